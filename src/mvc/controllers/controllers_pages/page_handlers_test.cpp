// What every page handler does the same way: render on the first request, keep the page under its
// key, send the very stored bytes after that, answer a failed rendering with 500 and keep nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/testing_support.h"
#include "mvc/controllers/controllers_pages/feed.h"
#include "mvc/controllers/controllers_pages/main.h"
#include "mvc/controllers/controllers_pages/post.h"
#include "mvc/controllers/controllers_pages/posts.h"
#include "mvc/controllers/controllers_pages/rendered_page.h"
#include "mvc/controllers/controllers_pages/sitemap.h"
#include "mvc/models/cache.h"
#include "mvc/models/models_pages/feed.h"
#include "mvc/models/models_pages/sitemap.h"
#include "testing/log_capture.h"
#include "testing/sent_page.h"

namespace controllers_pages {
namespace {

using porch::http::Request;
using porch::http::ResponseWriter;
using porch::http::test_support::BodyOf;
using test_support::PartsOf;

// The site's templates, all but `without`.
std::shared_ptr<const porch::htmltemplate::Set> templates(std::string_view without = "") {
  // The name passed in is skipped by the loop below, so a test can make exactly one kind of page
  // fail while the other two templates stay in place.
  const std::pair<std::string_view, std::string_view> all[] = {
      {"main.gohtml", "<p>main v{{.version}}</p>"},
      {"posts.gohtml", "{{range .posts}}[{{.Link}}]{{end}} v{{.version}}"},
      {"post.gohtml", "<article>{{.data}}</article>"},
  };
  auto set = std::make_shared<porch::htmltemplate::Set>();
  for (const auto& [name, text] : all) {
    if (name != without) {
      EXPECT_FALSE(set->Parse(std::string(name), std::string(text)));
    }
  }
  return set;
}

// Posts /p1 ... /p5 (/p5 the newest) and "/100%25", two to an index page.
std::shared_ptr<models::App> makeApp(std::string_view withoutTemplate = "") {
  auto app = std::make_shared<models::App>();
  auto cfg = std::make_shared<models::Config>();
  cfg->ServerDomain = "example.org";
  cfg->PostsMaxCountOnPage = 2;
  app->Cfg = cfg;
  // The last argument rises with i, from 1001 to 1005, which puts /p5 first; the 1 given to
  // /100%25 below puts that post last, so index page 2 holds /p1 and /100%25.
  for (int i = 1; i <= 5; ++i) {
    std::string link = "/p" + std::to_string(i);
    app->PostsMap.emplace(link, models_pages::createPost(link, "<p>" + link + "</p>", 1000 + i));
  }
  app->PostsMap.emplace("/100%25", models_pages::createPost("/100%25", "<p>100</p>", 1));
  app->PostsIndex = models_pages::IndexPosts(models_pages::PostsList(app->PostsMap));
  app->Templates = templates(withoutTemplate);
  app->PagesCache = models::initCache();
  app->Version = 7;
  return app;
}

// Nothing is decoded here: the caller gives both forms, such as /100%25 as sent and /100% as
// decoded, because a handler may look at either.
Request requestFor(std::string rawPath, std::string path) {
  Request r;
  r.method = "GET";
  r.rawPath = r.target = std::move(rawPath);
  r.path = std::move(path);
  return r;
}

// One page a handler serves: the request's paths, the key it is kept under, its body.
struct Page {
  // The key need not equal the path: both main page requests share main.gohtml, so a test that
  // counts cache entries must count distinct keys.
  std::string rawPath, path, key, body;
};

// What sets one handler apart from the next, so that the same checks can run on them in a loop.
// The make function takes the app, which lets a test build the handler on a site of its own, with
// a template left out or a changed config.
struct HandlerCase {
  std::string name;
  std::function<porch::http::Handler(std::shared_ptr<const models::App>)> make;
  std::string templateName;  // the template the pages need; empty when they need none
  std::string contentType;
  std::vector<Page> pages;
};

std::vector<HandlerCase> handlerCases() {
  // This site only serves to work out the expected feed and sitemap. The tests build their own
  // apps, and the bodies match because makeApp creates the same posts each time.
  const auto site = makeApp();
  const auto& posts = site->PostsIndex.List;
  const std::string feed = models_pages::RenderFeed(posts, "example.org");
  // The 2 repeats PostsMaxCountOnPage from makeApp, and the 0 repeats the one given to
  // SitemapHandler below; if either drifts apart, the expected sitemap may no longer match the one
  // served.
  const std::string sitemap = models_pages::RenderSitemap(
      models_pages::SitemapURLs(posts, "example.org", 2), "example.org", 0);
  return {
      {"main",
       [](auto app) { return MainPageHandler(std::move(app)); },
       "main.gohtml",
       "text/html; charset=utf-8",
       {{"/", "/", "main.gohtml", "<p>main v7</p>"},
        {"/some/path", "/some/path", "main.gohtml", "<p>main v7</p>"}}},
      {"posts",
       [](auto app) { return PostsPageHandler(std::move(app)); },
       "posts.gohtml",
       "text/html; charset=utf-8",
       {{"/posts/0", "/posts/0", "/posts/0", "[/p5][/p4] v7"},
        {"/posts/1", "/posts/1", "/posts/1", "[/p3][/p2] v7"},
        {"/posts/2", "/posts/2", "/posts/2", "[/p1][/100%25] v7"}}},
      {"post",
       [](auto app) { return PostPageHandler(std::move(app)); },
       "post.gohtml",
       "text/html; charset=utf-8",
       {{"/p1", "/p1", "/p1", "<article><p>/p1</p></article>"},
        {"/100%25", "/100%", "/100%", "<article><p>100</p></article>"}}},
      {"feed",
       [](auto app) { return FeedHandler(std::move(app)); },
       "",
       "application/atom+xml; charset=utf-8",
       {{"/feed.xml", "/feed.xml", "/feed.xml", feed}}},
      {"sitemap",
       [](auto app) { return SitemapHandler(std::move(app), 0); },
       "",
       "application/xml; charset=utf-8",
       {{"/sitemap.xml", "/sitemap.xml", "/sitemap.xml", sitemap}}},
  };
}

TEST(PageHandlersTest, FirstRequestRendersAndKeepsThePageUnderItsKey) {
  for (const auto& c : handlerCases()) {
    SCOPED_TRACE(c.name);
    auto app = makeApp();
    auto h = c.make(app);
    // A set, since two pages can share a key: main's two requests add one entry, the three index
    // pages add three.
    std::set<std::string> keys;
    for (const auto& p : c.pages) {
      SCOPED_TRACE(p.rawPath);
      ResponseWriter w;
      testing::internal::CaptureStdout();  // the index pages list the posts on a miss
      h(w, requestFor(p.rawPath, p.path));
      testing::internal::GetCapturedStdout();
      keys.insert(p.key);
      EXPECT_EQ(w.Status(), 200);
      EXPECT_TRUE(w.StatusWritten());
      EXPECT_EQ(w.Header().Values("Content-Type"), std::vector<std::string_view>{c.contentType});
      EXPECT_EQ(BodyOf(w), p.body);
      auto [cached, ok] = app->PagesCache->Get(p.key);
      ASSERT_TRUE(ok);
      EXPECT_EQ(test_support::BytesOf(cached->identity), p.body);
      EXPECT_EQ(w.Header().Get("ETag"), cached->identity.etag);
      // Requests without Accept-Encoding compress nothing.
      EXPECT_FALSE(cached->brotli().tried || cached->gzip().tried);
    }
    // Catches a page stored under an extra key as well, which the lookups above would not notice.
    EXPECT_EQ(app->PagesCache->Data.size(), keys.size());
  }
}

TEST(PageHandlersTest, HitSendsTheStoredBytes) {
  for (const auto& c : handlerCases()) {
    SCOPED_TRACE(c.name);
    auto app = makeApp();
    auto h = c.make(app);
    for (const auto& p : c.pages) {
      SCOPED_TRACE(p.rawPath);
      // Two writers on one app: the first request stores the page and the second finds it. For
      // main's second path both are hits, as the key is already filled by then.
      ResponseWriter first, second;
      testing::internal::CaptureStdout();
      h(first, requestFor(p.rawPath, p.path));
      h(second, requestFor(p.rawPath, p.path));
      testing::internal::GetCapturedStdout();
      auto [cached, ok] = app->PagesCache->Get(p.key);
      ASSERT_TRUE(ok);
      // PartsOf gives the addresses of the strings sent, so equal text in a fresh copy would fail;
      // both answers must hold the cached strings themselves.
      for (const auto* w : {&first, &second}) EXPECT_EQ(PartsOf(*w), PartsOf(cached->identity));
    }
  }
}

TEST(PageHandlersTest, FailedRenderingAnswers500AndCachesNothing) {
  for (const auto& c : handlerCases()) {
    if (c.templateName.empty()) continue;  // a page without a template cannot fail
    SCOPED_TRACE(c.name);
    auto app = makeApp(c.templateName);
    auto h = c.make(app);
    const Page& p = c.pages.front();
    // The second round shows that a failure is not remembered: it must render, fail and log again
    // just like the first.
    for (int i = 0; i < 2; ++i) {
      ResponseWriter w;
      // A length left over from before would not fit the error text, so the handler has to drop
      // it.
      w.Header().Set("Content-Length", "99");
      testing::internal::CaptureStdout();
      // Each failure is also one log line with the error, so the owner sees it without visiting.
      std::string log = test_support::CaptureLog([&] { h(w, requestFor(p.rawPath, p.path)); });
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      // The body already ends in a newline, so this also pins the error as the end of the log
      // line.
      EXPECT_NE(log.find("rendering " + p.key + " failed: " + BodyOf(w)), std::string::npos) << log;
      EXPECT_EQ(w.Status(), 500);
      EXPECT_FALSE(w.Header().Has("Content-Length"));
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
      std::string body = BodyOf(w);
      EXPECT_NE(body.find(c.templateName), std::string::npos) << body;
      EXPECT_TRUE(body.ends_with("\n"));
      EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 1);
      EXPECT_TRUE(app->PagesCache->Data.empty());
    }
    // The next request renders again: with the template in place it succeeds and is kept.
    app->Templates = templates();
    ResponseWriter w;
    testing::internal::CaptureStdout();
    // h was built while the template was absent, so this succeeds only if the handler reads
    // app->Templates at request time instead of keeping the set it saw first.
    h(w, requestFor(p.rawPath, p.path));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(BodyOf(w), p.body);
    EXPECT_TRUE(app->PagesCache->Get(p.key).second);
  }
}

TEST(PageHandlersTest, ConcurrentFirstRequests) {
  for (const auto& c : handlerCases()) {
    SCOPED_TRACE(c.name);
    auto app = makeApp();
    auto h = c.make(app);
    constexpr std::size_t kThreads = 16;
    // Sized up front so that each thread writes just its own element: no lock is needed, and no
    // growth can move the elements meanwhile.
    std::vector<int> statuses(kThreads);
    std::vector<std::string> bodies(kThreads);
    std::vector<std::thread> threads;
    // Stdout capture is process-wide, so it is started once before the threads and ended after the
    // join, not inside each request.
    testing::internal::CaptureStdout();
    for (std::size_t i = 0; i < kThreads; ++i) {
      // i is copied because the loop goes on changing it; the rest is captured by reference and
      // outlives the threads, which are joined below.
      threads.emplace_back([&, i] {
        // With three index pages, threads 0, 3, 6, 9, 12 and 15 ask for /posts/0, so several first
        // requests meet on one key.
        const Page& p = c.pages[i % c.pages.size()];
        ResponseWriter w;
        h(w, requestFor(p.rawPath, p.path));
        statuses[i] = w.Status();
        bodies[i] = BodyOf(w);
      });
    }
    for (auto& t : threads) t.join();
    testing::internal::GetCapturedStdout();
    std::set<std::string> keys;
    for (std::size_t i = 0; i < kThreads; ++i) {
      const Page& p = c.pages[i % c.pages.size()];
      keys.insert(p.key);
      EXPECT_EQ(statuses[i], 200) << p.rawPath;
      EXPECT_EQ(bodies[i], p.body) << p.rawPath;
    }
    EXPECT_EQ(app->PagesCache->Data.size(), keys.size());
  }
}

// CacheControl goes with every page answer and its 304, nowhere else; without it the answers are
// header for header those of a site that has never heard of it.
TEST(PageHandlersTest, CacheControlOnPagesAndTheir304) {
  const std::string value = "public, max-age=300, stale-while-revalidate=86400";
  for (const auto& c : handlerCases()) {
    SCOPED_TRACE(c.name);
    auto plainApp = makeApp(), app = makeApp();
    auto cfg = std::make_shared<models::Config>(*app->Cfg);
    cfg->CacheControl = value;
    app->Cfg = cfg;
    auto plain = c.make(plainApp), h = c.make(app);
    const Page& p = c.pages.front();
    // Sends one request with a fresh request and writer, so no header carries over between rows.
    // The headers come by value, which lets the loop move from them without emptying the table.
    auto ask = [&](const porch::http::Handler& handler, std::string method,
                   std::vector<std::pair<std::string, std::string>> headers) {
      Request r = requestFor(p.rawPath, p.path);
      r.method = std::move(method);
      for (auto& [k, v] : headers) r.headers.Add(k, std::move(v));
      ResponseWriter w;
      testing::internal::CaptureStdout();
      handler(w, r);
      testing::internal::GetCapturedStdout();
      return w;
    };
    // The tag comes from the plain site but is sent to both, which works only if the two give the
    // page the same tag. This request also fills the plain cache, so the first row compares a hit
    // with a first rendering.
    const std::string etag = std::string(ask(plain, "GET", {}).Header().Get("ETag").value_or(""));
    ASSERT_FALSE(etag.empty());
    // A matching If-None-Match gives 304 on GET and HEAD but 412 on other methods, as HTTP asks;
    // that 412 carries no page, hence no Cache-Control.
    struct Ask {
      std::string method;
      std::vector<std::pair<std::string, std::string>> headers;
      int status;
      bool cacheControl;
    } asks[] = {
        {"GET", {}, 200, true},
        {"HEAD", {}, 200, true},
        {"GET", {{"Accept-Encoding", "gzip"}}, 200, true},
        {"GET", {{"If-None-Match", etag}}, 304, true},
        {"HEAD", {{"If-None-Match", "*"}}, 304, true},
        {"POST", {{"If-None-Match", etag}}, 412, false},
    };
    for (const auto& a : asks) {
      SCOPED_TRACE(a.method);
      ResponseWriter without = ask(plain, a.method, a.headers);
      ResponseWriter with = ask(h, a.method, a.headers);
      EXPECT_EQ(without.Status(), a.status);
      EXPECT_EQ(with.Status(), a.status);
      EXPECT_FALSE(without.Header().Has("Cache-Control"));
      auto entries = with.Header().Entries();
      auto cc = std::find_if(entries.begin(), entries.end(),
                             [](const auto& e) { return e.first == "Cache-Control"; });
      EXPECT_EQ(cc != entries.end(), a.cacheControl);
      if (cc != entries.end()) {
        EXPECT_EQ(cc->second, value);
        // With that one entry removed, the remaining headers must match those of the plain site,
        // names, values and order.
        entries.erase(cc);
      }
      EXPECT_EQ(entries, without.Header().Entries());
      EXPECT_EQ(BodyOf(with), BodyOf(without));
    }
  }
  // A failed rendering is no page: no Cache-Control on its 500.
  auto app = makeApp("main.gohtml");
  auto cfg = std::make_shared<models::Config>(*app->Cfg);
  cfg->CacheControl = value;
  app->Cfg = cfg;
  ResponseWriter w;
  test_support::CaptureLog([&] { MainPageHandler(app)(w, requestFor("/", "/")); });
  EXPECT_EQ(w.Status(), 500);
  EXPECT_FALSE(w.Header().Has("Cache-Control"));
}

// The senders: a page form as a 200 answer of the page's type, in place of the Content-Type the
// writer held, other headers kept.
TEST(PageSendersTest, StatusTypeAndBody) {
  const models::PageForm page{
      {std::make_shared<const std::string>("<ul>"), std::make_shared<const std::string>("</ul>")},
      {}};
  struct Case {
    std::string name;
    void (*send)(ResponseWriter&, const models::PageForm&);
    std::string contentType;
  } cases[] = {
      {"main", sendMainPage, "text/html; charset=utf-8"},
      {"posts", sendPostsPage, "text/html; charset=utf-8"},
      {"post", sendPostPage, "text/html; charset=utf-8"},
      {"feed", sendFeed, "application/atom+xml; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWriter w;
    // Values further down must list one type only, so the sender has to replace this one, not add
    // a second.
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Set("X-Other", "kept");
    c.send(w, page);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_TRUE(w.StatusWritten());
    EXPECT_EQ(w.Header().Values("Content-Type"), std::vector<std::string_view>{c.contentType});
    EXPECT_EQ(w.Header().Get("X-Other"), "kept");
    EXPECT_EQ(BodyOf(w), "<ul></ul>");
    // Compares addresses: the sender passes on the page's own strings and does not join them into
    // a new one.
    EXPECT_EQ(PartsOf(w), PartsOf(page));
  }
}

}  // namespace
}  // namespace controllers_pages
