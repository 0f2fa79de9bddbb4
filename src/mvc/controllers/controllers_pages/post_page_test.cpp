/*
 * Checks the post page handler on three points: which post a request finds and under which key its
 * page is kept, what happens when a gzip form is asked for later, and whether the cached page
 * shares the post's HTML. Each test builds its own app and calls the handler directly with a
 * decoded and a raw path. The answer is then compared with what lies in the app's PagesCache and
 * PostsMap.
 */
#include <gtest/gtest.h>

#include <thread>
#include <variant>
#include <vector>

#include "http/testing_support.h"
#include "mvc/controllers/controllers_pages/post.h"
#include "mvc/models/cache.h"
#include "testing/sent_page.h"

namespace controllers_pages {
namespace {

using porch::http::Request;
using porch::http::ResponseWriter;
using porch::http::test_support::BodyOf;
using test_support::PartsOf;

std::shared_ptr<const porch::htmltemplate::Set> templates(bool withPost) {
  auto set = std::make_shared<porch::htmltemplate::Set>();
  if (withPost) {
    EXPECT_FALSE(set->Parse("post.gohtml", "<article>{{.data}}</article>"));
  }
  EXPECT_FALSE(set->Parse("main.gohtml", "main"));
  return set;
}

std::shared_ptr<models::App> makeApp(bool withPost = true) {
  auto app = std::make_shared<models::App>();
  app->Cfg = std::make_shared<models::Config>();
  // Three kinds of link: plain, one holding an escape, and one with a non-ASCII letter in UTF-8,
  // which a request sends escaped.
  for (std::string link : {"/hello.md", "/100%25", "/caf\xC3\xA9"}) {
    app->PostsMap.emplace(link, models_pages::createPost(link, "<p>" + link + "</p>", 1));
  }
  app->Templates = templates(withPost);
  app->PagesCache = models::initCache();
  return app;
}

Request requestFor(std::string rawPath, std::string path) {
  Request r;
  r.method = "GET";
  r.rawPath = r.target = std::move(rawPath);
  r.path = std::move(path);
  return r;
}

TEST(PostPageHandlerTest, FindsThePostByDecodedThenRawPath) {
  auto app = makeApp();
  auto h = PostPageHandler(app);
  struct Case {
    std::string rawPath, path;
    int status;
    std::string body, cacheKey;
  } cases[] = {
      {"/hello.md", "/hello.md", 200, "<article><p>/hello.md</p></article>", "/hello.md"},
      {"/caf%C3%A9", "/caf\xC3\xA9", 200, "<article><p>/caf\xC3\xA9</p></article>", "/caf\xC3\xA9"},
      // A link holding an escape is routed by its decoded form; the raw path
      // names the post.
      {"/100%25", "/100%", 200, "<article><p>/100%25</p></article>", "/100%"},
      {"/hello%2Emd", "/hello.md", 200, "<article><p>/hello.md</p></article>", "/hello.md"},
      {"/missing", "/missing", 404, "404 page not found\n", ""},
      {"/100%2525", "/100%25", 200, "<article><p>/100%25</p></article>", "/100%25"},
  };
  for (const auto& c : cases) {
    ResponseWriter w;
    h(w, requestFor(c.rawPath, c.path));
    EXPECT_EQ(w.Status(), c.status) << c.rawPath;
    EXPECT_EQ(BodyOf(w), c.body) << c.rawPath;
    if (c.status == 200) {
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_TRUE(app->PagesCache->Get(c.cacheKey).second) << c.cacheKey;
    } else {
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
      // A path without a post must leave no trace, or requests for made-up paths would fill the
      // cache.
      EXPECT_FALSE(app->PagesCache->Get(c.path).second);
    }
  }
  // Five requests succeed but fill four entries: the two spellings of /hello.md share one, while
  // /100% and /100%25 are separate entries for the same post.
  EXPECT_EQ(app->PagesCache->Data.size(), 4u);
}

// A compressed form asked for after the page was stored is stored under the page's own key (the
// decoded path), in place of the page, which goes on sharing the post's HTML.
TEST(PostPageHandlerTest, AFormAskedForLaterIsStoredUnderThePagesKey) {
  struct Case {
    std::string rawPath, path, key;
  } cases[] = {
      {"/hello.md", "/hello.md", "/hello.md"},
      {"/hello%2Emd", "/hello.md", "/hello.md"},
      {"/100%25", "/100%", "/100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rawPath);
    // A new app for each case, so the first request is a miss and the entry count below can be 1.
    auto app = makeApp();
    auto h = PostPageHandler(app);
    ResponseWriter plain;
    h(plain, requestFor(c.rawPath, c.path));
    // Kept to show below that the entry is replaced by a new page object, not altered in place.
    auto before = app->PagesCache->Get(c.key).first;
    ASSERT_FALSE(before->gzip().tried);
    Request r = requestFor(c.rawPath, c.path);
    r.headers.Add("Accept-Encoding", "gzip");
    ResponseWriter compressed;
    h(compressed, r);
    EXPECT_EQ(compressed.Status(), 200);
    ASSERT_EQ(app->PagesCache->Data.size(), 1u);
    auto after = app->PagesCache->Get(c.key).first;
    EXPECT_NE(after, before);
    EXPECT_TRUE(after->gzip().tried);
    EXPECT_FALSE(after->brotli().tried);
    EXPECT_EQ(PartsOf(after->identity), PartsOf(before->identity));
    // If gzip left no parts there is no compressed form to send, so the answer must carry the
    // identity tag instead.
    EXPECT_EQ(compressed.Header().Get("ETag"),
              after->gzip().parts.empty() ? after->identity.etag : after->gzip().etag);
  }
}

// The cached page holds the template's output around the post's HTML and the post's own HTML
// itself, not a copy; its bytes are the rendering's.
TEST(PostPageHandlerTest, CachedPageSharesThePostsHTML) {
  auto app = makeApp();
  auto h = PostPageHandler(app);
  ResponseWriter w;
  h(w, requestFor("/hello.md", "/hello.md"));
  const auto& post = app->PostsMap.at("/hello.md");
  auto cached = app->PagesCache->Get("/hello.md").first;
  // The comparison is by address. Parts 0 and 2 are taken from the page itself, so what this pins
  // is that there are three parts and that the middle one is the post's own Data.
  EXPECT_EQ(PartsOf(cached->identity),
            (std::vector<const std::string*>{cached->identity.parts[0].get(), &post->Data,
                                             cached->identity.parts[2].get()}));
  EXPECT_EQ(*cached->identity.parts[0], "<article>");
  EXPECT_EQ(*cached->identity.parts[2], "</article>");
  EXPECT_EQ(BodyOf(w), *post->RenderPostPage(*app->Templates, app->Version));
}

}  // namespace
}  // namespace controllers_pages
