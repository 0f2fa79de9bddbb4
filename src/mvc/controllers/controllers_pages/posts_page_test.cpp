/*
 * Checks the index page handler on a site of numbered posts, two to a page: how the posts are cut
 * into pages, which key a page is cached under, and what is printed to stdout. Each test makes one
 * app and sends it several requests in a row, so a later request may find a page that an earlier
 * one stored. The answers are compared with literal text and with the entries in PagesCache.
 */
#include <gtest/gtest.h>

#include <thread>
#include <variant>
#include <vector>

#include "http/testing_support.h"
#include "mvc/controllers/controllers_pages/posts.h"
#include "mvc/models/cache.h"
#include "testing/sent_page.h"

namespace controllers_pages {
namespace {

using porch::http::Request;
using porch::http::ResponseWriter;
using porch::http::test_support::BodyOf;
using test_support::PartsOf;

std::shared_ptr<const porch::htmltemplate::Set> templates(bool withPosts) {
  auto set = std::make_shared<porch::htmltemplate::Set>();
  if (withPosts) {
    EXPECT_FALSE(set->Parse("posts.gohtml", "{{range .posts}}[{{.Link}}]{{end}} v{{.version}}"));
  }
  EXPECT_FALSE(set->Parse("main.gohtml", "main"));
  return set;
}

// Posts /p1 ... /pN, /pN the newest.
std::shared_ptr<models::App> makeApp(int posts, bool withPosts = true) {
  auto app = std::make_shared<models::App>();
  auto cfg = std::make_shared<models::Config>();
  cfg->PostsMaxCountOnPage = 2;
  app->Cfg = cfg;
  for (int i = 1; i <= posts; ++i) {
    std::string link = "/p" + std::to_string(i);
    // Later posts get larger values, 1001 for /p1 up to 1005 for /p5, which is what sorts /p5
    // first.
    app->PostsMap.emplace(link, models_pages::createPost(link, "<p>" + link + "</p>", 1000 + i));
  }
  app->PostsIndex = models_pages::IndexPosts(models_pages::PostsList(app->PostsMap));
  app->Templates = templates(withPosts);
  app->PagesCache = models::initCache();
  app->Version = 7;
  return app;
}

Request requestFor(std::string path, std::string query = "") {
  Request r;
  r.method = "GET";
  r.path = r.rawPath = std::move(path);
  // Has to come before the next line, which moves query away.
  r.hasQuery = !query.empty();
  r.rawQuery = std::move(query);
  r.target = r.rawPath + (r.hasQuery ? "?" + r.rawQuery : "");
  return r;
}

TEST(PostsPageHandlerTest, PagesNewestFirst) {
  auto app = makeApp(5);
  auto h = PostsPageHandler(app);
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/posts/0", "[/p5][/p4] v7"},
      {"/posts/1", "[/p3][/p2] v7"},
      {"/posts/2", "[/p1] v7"},
      {"/posts/x", "[/p5][/p4] v7"},  // not a number: page 0
  };
  // Five posts at two a page leave /p1 alone on page 2.
  for (const auto& c : cases) {
    ResponseWriter w;
    h(w, requestFor(c.path));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(BodyOf(w), c.body) << c.path;
  }
}

TEST(PostsPageHandlerTest, CachedUnderThePathWithoutQuery) {
  auto app = makeApp(5);
  auto h = PostsPageHandler(app);
  ResponseWriter first;
  h(first, requestFor("/posts/1", "x=2"));
  ResponseWriter second;
  h(second, requestFor("/posts/1"));
  ResponseWriter other;
  h(other, requestFor("/posts/0", "a=b&c"));

  // Three requests, two entries: x=2 and no query both lead to the page kept under /posts/1.
  ASSERT_EQ(app->PagesCache->Data.size(), 2u);
  auto [cached, ok] = app->PagesCache->Get("/posts/1");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(app->PagesCache->Get("/posts/0").second);
  EXPECT_EQ(test_support::BytesOf(cached->identity), "[/p3][/p2] v7");
  for (const auto* w : {&first, &second}) EXPECT_EQ(PartsOf(*w), PartsOf(cached->identity));
  EXPECT_FALSE(cached->brotli().tried || cached->gzip().tried);  // no Accept-Encoding: nothing made

  // A form asked for later goes under the same key, the query left out as before.
  Request compressed = requestFor("/posts/1", "x=3");
  compressed.headers.Add("Accept-Encoding", "br");
  ResponseWriter third;
  h(third, compressed);
  EXPECT_EQ(third.Status(), 200);
  EXPECT_EQ(app->PagesCache->Data.size(), 2u);
  // The upgraded page replaces the entry, yet its uncompressed parts must be the very strings
  // stored before, not a new rendering.
  auto upgraded = app->PagesCache->Get("/posts/1").first;
  EXPECT_TRUE(upgraded->brotli().tried);
  EXPECT_FALSE(upgraded->gzip().tried);
  EXPECT_EQ(PartsOf(upgraded->identity), PartsOf(cached->identity));
  // Only the page asked for gains a form; its neighbour stays as it was.
  EXPECT_FALSE(app->PagesCache->Get("/posts/0").first->brotli().tried);
}

// A miss prints every link, newest first, one per line (the same bytes whichever page is cut);
// a hit prints nothing.
TEST(PostsPageHandlerTest, MissPrintsEveryLinkNewestFirst) {
  auto app = makeApp(5);
  auto h = PostsPageHandler(app);
  const std::string links = "/p5\n/p4\n/p3\n/p2\n/p1\n";
  struct Case {
    std::string path, printed;
  } cases[] = {
      {"/posts/2", links},
      {"/posts/0", links},
      {"/posts/2", ""},
      {"/posts/1", links},
  };
  // The rows depend on their order: the second /posts/2 prints nothing because the first one
  // stored the page, and /posts/1 prints again because it is a key of its own.
  for (const auto& c : cases) {
    ResponseWriter w;
    testing::internal::CaptureStdout();
    h(w, requestFor(c.path));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.path;
  }
}

}  // namespace
}  // namespace controllers_pages
