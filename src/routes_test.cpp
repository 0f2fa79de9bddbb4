/*
 * Checks the route table by sending requests through a router that setupRoutes built from an
 * in-memory App. makeApp supplies posts, templates and an empty page cache, and its short template
 * texts show in the body which handler answered. The RoutesTest cases run in a temporary working
 * directory, since assets and root files are read from disk, and they compare status, headers,
 * body and cached pages. The SetupRoutesTest cases cover tables that must be refused, and look for
 * the offending value or path in the error.
 */
#include "routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <variant>

#include "http/testing_support.h"
#include "http/url.h"
#include "log/log.h"
#include "mvc/models/cache.h"
#include "testing/log_capture.h"
#include "testing/sent_page.h"
#include "testing/temp_dir.h"

namespace app {
namespace {

using porch::http::ResponseWriter;
using porch::http::test_support::BodyOf;
using porch::http::test_support::RequestFor;
using test_support::CaptureLog;

// Timestamps rise from 1001 in list order, with extraLinks first and /p1, /p2, ... after them, so
// the last link is the newest post. makeApp(5) therefore lists /p5 and /p4 on index page 0.
std::shared_ptr<models::App> makeApp(int posts, std::vector<std::string> extraLinks = {}) {
  auto app = std::make_shared<models::App>();
  auto cfg = std::make_shared<models::Config>();
  cfg->PostsMaxCountOnPage = 2;
  cfg->AssetsDir = "/static/";
  cfg->ServerDomain = "example.org";
  app->Cfg = cfg;
  for (int i = 1; i <= posts; ++i) extraLinks.push_back("/p" + std::to_string(i));
  std::int64_t ts = 1000;
  for (const auto& link : extraLinks) {
    // The link doubles as the post's data, so a body such as "POST /p1" tells which post was
    // rendered.
    app->PostsMap.emplace(link, models_pages::createPost(link, link, ++ts));
  }
  // Has to follow the loop: the index is made from the map's posts as they are at this moment.
  app->PostsIndex = models_pages::IndexPosts(models_pages::PostsList(app->PostsMap));
  auto set = std::make_shared<porch::htmltemplate::Set>();
  // Parse gives back an error or nothing, so false here means that the template was accepted.
  EXPECT_FALSE(set->Parse("main.gohtml", "MAIN"));
  EXPECT_FALSE(set->Parse("posts.gohtml", "POSTS{{range .posts}} {{.Link}}{{end}}"));
  EXPECT_FALSE(set->Parse("post.gohtml", "POST {{.data}}"));
  app->Templates = set;
  app->PagesCache = models::initCache();
  app->SetLastTrack("None");
  return app;
}

// Runs the test from a site folder holding static/site.css.
class RoutesTest : public ::testing::Test {
 protected:
  // Written relative to the working directory, where the handler for "/static/" finds it.
  void SetUp() override { dir_.write("static/site.css", "body{}"); }

  struct Case {
    std::string method, target;
    int status;
    std::string body;    // for 301: the Location
    bool logged = true;  // reached a route
  };

  // Runs the cases in order against one router and one App, so a page rendered for an early case
  // may answer a later one from the cache. A refused table ends this helper with a fatal failure
  // before the first request.
  void check(const std::shared_ptr<models::App>& app, const std::vector<Case>& cases) {
    auto router = setupRoutes(app);
    ASSERT_TRUE(router.has_value()) << router.error().message;
    for (const auto& c : cases) {
      ResponseWriter w;
      std::string log =
          CaptureLog([&] { (*router)->ServeHTTP(w, RequestFor(c.method, c.target)); });
      EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.target;
      if (c.status == 301) {
        EXPECT_EQ(w.Header().Get("Location"), c.body) << c.target;
      } else {
        EXPECT_EQ(BodyOf(w), c.body) << c.method << " " << c.target;
      }
      // The middleware chain wraps the handlers and logs one line for a request. A redirect that
      // the router makes itself reaches no handler, so it logs nothing; those cases set logged to
      // false.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.logged ? 1 : 0)
          << c.target << ": " << log;
    }
  }

  test_support::WorkingTempDir dir_;
};

// Five posts at two a page make three index pages, 0 to 2, so /posts/3 falls through to "/". So
// does /posts/01, as paths match by text and not by number, while /posts/%31 matches because it
// decodes to /posts/1. A LOVE request gets its own answer where the main page handler takes it,
// and the ordinary page or file on the other routes.
TEST_F(RoutesTest, FivePostsTwoPerPage) {
  check(makeApp(5), {
                        {"GET", "/posts/0", 200, "POSTS /p5 /p4"},
                        {"GET", "/posts/1", 200, "POSTS /p3 /p2"},
                        {"GET", "/posts/2", 200, "POSTS /p1"},
                        {"GET", "/posts/3", 200, "MAIN"},
                        {"GET", "/posts/01", 200, "MAIN"},
                        {"GET", "/posts/1/", 200, "MAIN"},
                        {"GET", "/posts/%31", 200, "POSTS /p3 /p2"},
                        {"GET", "/p1", 200, "POST /p1"},
                        {"GET", "/p1/", 200, "MAIN"},
                        {"GET", "/p1/x", 200, "MAIN"},
                        {"GET", "/", 200, "MAIN"},
                        {"GET", "/nowhere?x=1", 200, "MAIN"},
                        {"GET", "/api/lastfm", 200, "None"},
                        {"GET", "/static/site.css", 200, "body{}"},
                        {"GET", "/static", 301, "/static/", false},
                        {"GET", "/static?v=2", 301, "/static/?v=2", false},
                        {"GET", "/a/../posts/0", 301, "/posts/0", false},
                        {"GET", "//posts/0", 301, "/posts/0", false},
                        {"LOVE", "/anything", 200, "13.01.2005\n"},
                        {"LOVE", "/posts/0", 200, "POSTS /p5 /p4"},
                        {"LOVE", "/p2", 200, "POST /p2"},
                        {"LOVE", "/api/lastfm", 200, "None"},
                        {"LIMINAL", "/static/site.css", 200, "body{}"},
                    });
}

// With a 404 page, every GET or HEAD that the main page took for a path other than "/" is
// answered with it: index pages past the last, links of no post, any other path. The assets keep
// the file server's 404, and other methods answer as before.
TEST_F(RoutesTest, TheNotFoundPageTakesWhatNoRouteTakes) {
  // Starts from the usual App and replaces its config and templates before check() builds the
  // router. The added template is named "404" plus the TemplatesExt set below, an extension that
  // makeApp does not set.
  auto app = makeApp(5);
  auto cfg = std::make_shared<models::Config>(*app->Cfg);
  cfg->TemplatesExt = ".gohtml";
  app->Cfg = cfg;
  auto set = std::make_shared<porch::htmltemplate::Set>();
  EXPECT_FALSE(set->Parse("main.gohtml", "MAIN"));
  EXPECT_FALSE(set->Parse("posts.gohtml", "POSTS{{range .posts}} {{.Link}}{{end}}"));
  EXPECT_FALSE(set->Parse("post.gohtml", "POST {{.data}}"));
  EXPECT_FALSE(set->Parse("404.gohtml", "GONE"));
  app->Templates = set;
  check(app, {
                 {"GET", "/", 200, "MAIN"},
                 {"GET", "/posts/2", 200, "POSTS /p1"},
                 {"GET", "/posts/3", 404, "GONE"},
                 {"HEAD", "/posts/01", 404, "GONE"},
                 {"GET", "/p1", 200, "POST /p1"},
                 {"GET", "/p1/", 404, "GONE"},
                 {"GET", "/p1.md", 404, "GONE"},
                 {"GET", "/nowhere?x=1", 404, "GONE"},
                 {"GET", "/static/missing.png", 404, "404 page not found\n"},
                 {"GET", "/static/site.css", 200, "body{}"},
                 {"POST", "/nowhere", 200, "MAIN"},
                 {"LOVE", "/anything", 200, "13.01.2005\n"},
                 {"GET", "/static", 301, "/static/", false},
             });
}

// The Cache-Control settings reach the pages and the assets through the route table; a value
// that could not be a header's stops it.
TEST_F(RoutesTest, CacheControlSettings) {
  // Gives the table a root file, which setupRoutes serves with AssetsCacheControl and not with the
  // setting for pages.
  dir_.write("root/robots.txt", "User-agent: *");
  auto app = makeApp(1);
  auto cfg = std::make_shared<models::Config>(*app->Cfg);
  cfg->CacheControl = "public, max-age=300";
  cfg->AssetsCacheControl = "public, max-age=31536000, immutable";
  app->Cfg = cfg;
  app->Root = *models::loadRootFiles("root");
  auto router = setupRoutes(app);
  ASSERT_TRUE(router.has_value()) << router.error().message;
  const struct {
    std::string target;
    // No value means that the header must be absent, as it is for a missing asset and for
    // /api/lastfm.
    std::optional<std::string> cacheControl;
  } cases[] = {
      {"/", "public, max-age=300"},
      {"/posts/0", "public, max-age=300"},
      {"/p1", "public, max-age=300"},
      {"/feed.xml", "public, max-age=300"},
      {"/static/site.css", "public, max-age=31536000, immutable"},
      {"/robots.txt", "public, max-age=31536000, immutable"},
      {"/static/missing.css", std::nullopt},
      {"/api/lastfm", std::nullopt},
  };
  for (const auto& c : cases) {
    ResponseWriter w;
    CaptureLog([&] { (*router)->ServeHTTP(w, RequestFor("GET", c.target)); });
    auto got = w.Header().Get("Cache-Control");
    // Turns the looked-up header into an optional string, so that one comparison covers both a
    // wrong value and a header that should not be there.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.cacheControl) << c.target;
  }

  // The first value has its carriage return at byte 12, after the 11 characters of "max-age=300";
  // the second ends in DEL, and the third is a lone line feed. setupRoutes refuses bytes below
  // 0x20 other than tab, and 0x7F.
  for (const char* bad : {"max-age=300\r\nSet-Cookie: x=1", "a\x7F", "\n"}) {
    for (bool assets : {false, true}) {
      // Copied from the valid config, so the one field overwritten below is the sole reason for a
      // refusal.
      auto broken = std::make_shared<models::Config>(*cfg);
      (assets ? broken->AssetsCacheControl : broken->CacheControl) = bad;
      app->Cfg = broken;
      auto refused = setupRoutes(app);
      ASSERT_FALSE(refused.has_value()) << bad;
      // Compares the start of the message, because "AssetsCacheControl" also contains
      // "CacheControl" and a plain search could not tell the two settings apart.
      EXPECT_TRUE(refused.error().message.starts_with(assets ? "AssetsCacheControl in config.json"
                                                             : "CacheControl in config.json"))
          << refused.error().message;
      EXPECT_NE(refused.error().message.find("control character"), std::string::npos);
    }
  }
}

// Four posts fill two pages exactly. A page count that rounded up wrongly would add an empty
// /posts/2, which must reach the main page instead.
TEST_F(RoutesTest, FourPostsGiveTwoIndexPages) {
  check(makeApp(4), {
                        {"GET", "/posts/0", 200, "POSTS /p4 /p3"},
                        {"GET", "/posts/1", 200, "POSTS /p2 /p1"},
                        {"GET", "/posts/2", 200, "MAIN"},
                    });
}

// With no posts the page count is 0, so not even /posts/0 is registered and the main page answers
// it. The assets and /api/lastfm do not depend on posts.
TEST_F(RoutesTest, NoPostsNoIndex) {
  check(makeApp(0), {
                        {"GET", "/posts/0", 200, "MAIN"},
                        {"GET", "/api/lastfm", 200, "None"},
                        {"GET", "/static/site.css", 200, "body{}"},
                    });
}

// The body still shows "/100%25" because makeApp stores the link as it is written; decoding
// affects the matching and not the post's data.
TEST_F(RoutesTest, PostLinkWithAnEscape) {
  // The link "/100%25" is matched in its decoded form, "/100%".
  check(makeApp(0, {"/100%25"}), {
                                     {"GET", "/100%25", 200, "POST /100%25"},
                                 });
}

// Names with a blank or a percent sign work because setupRoutes escapes them into patterns: "a
// b.txt" becomes "/a%20b.txt". An ordinary subfolder is not served, so /sub/x reaches the main
// page. Below .well-known a missing file, a folder and an escaped ".." all give the file handler's
// 404.
TEST_F(RoutesTest, FilesAtTheRoot) {
  dir_.write("root/robots.txt", "User-agent: *");
  dir_.write("root/a b.txt", "spaced");
  dir_.write("root/100%.txt", "percent");
  dir_.write("root/sub/x", "not at the root");
  dir_.write("root/.well-known/acme-challenge/tok", "tok");
  auto app = makeApp(1);
  auto root = models::loadRootFiles("root");
  ASSERT_TRUE(root.has_value()) << root.error().message;
  // Names holds plain files at the top level, in sorted order; sub and .well-known are not among
  // them.
  EXPECT_EQ(root->Names, (std::vector<std::string>{"100%.txt", "a b.txt", "robots.txt"}));
  app->Root = *root;
  // Written after the folder was listed, as an ACME client writes its token.
  dir_.write("root/.well-known/acme-challenge/late", "late");
  // This text comes from the file handlers, so it shows that a request stayed within .well-known;
  // a path that no route takes would give "MAIN".
  const std::string notFound = "404 page not found\n";
  check(app, {
                 {"GET", "/robots.txt", 200, "User-agent: *"},
                 {"HEAD", "/robots.txt", 200, "User-agent: *"},
                 {"GET", "/a%20b.txt", 200, "spaced"},
                 {"GET", "/100%25.txt", 200, "percent"},
                 {"GET", "/.well-known/acme-challenge/tok", 200, "tok"},
                 {"GET", "/.well-known/acme-challenge/late", 200, "late"},
                 {"GET", "/.well-known/acme-challenge/missing", 404, notFound},
                 {"GET", "/.well-known/acme-challenge/", 404, notFound},  // no listing
                 {"GET", "/.well-known/acme-challenge", 404, notFound},
                 {"GET", "/.well-known/", 404, notFound},
                 {"GET", "/.well-known/%2e%2e/robots.txt", 404, notFound},
                 {"GET", "/.well-known", 301, "/.well-known/", false},
                 {"GET", "/robots.txt/", 200, "MAIN"},
                 {"GET", "/sub/x", 200, "MAIN"},
                 {"GET", "/sub", 200, "MAIN"},
                 {"LOVE", "/robots.txt", 200, "User-agent: *"},
                 {"GET", "/p1", 200, "POST /p1"},
             });
}

// A root folder that does not exist is no error: it loads as an empty listing. The request for
// /root/x shows that the folder's name is not itself a path on the site.
TEST_F(RoutesTest, WithoutARootFolderNothingChanges) {
  auto app = makeApp(1);
  auto root = models::loadRootFiles("root");
  ASSERT_TRUE(root.has_value()) << root.error().message;
  EXPECT_TRUE(root->Names.empty());
  EXPECT_FALSE(root->WellKnown);
  app->Root = *root;
  check(app, {
                 {"GET", "/robots.txt", 200, "MAIN"},
                 {"GET", "/.well-known/acme-challenge/tok", 200, "MAIN"},
                 {"GET", "/.well-known", 200, "MAIN"},
                 {"GET", "/root/x", 200, "MAIN"},
             });
}

// In each case /feed.xml answers 200, so the content type and the start of the body are what tell
// the generated feed, a root file and a post page apart.
TEST_F(RoutesTest, TheFeedUnlessARootFileOrAPostHasItsPath) {
  struct FeedCase {
    std::vector<std::string> links;
    const char* rootFeed;  // root/feed.xml, or none
    const char* wantType;
    const char* wantStart;
  };
  const FeedCase cases[] = {
      {{"/p1"}, nullptr, "application/atom+xml; charset=utf-8", "<?xml version=\"1.0\""},
      {{"/p1"}, "<mine/>", "application/xml", "<mine/>"},
      {{"/feed.xml"}, nullptr, "text/html; charset=utf-8", "POST /feed.xml"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears what the case before wrote; a leftover root/feed.xml would otherwise take the path in
    // the next case too.
    std::filesystem::remove_all("root", ec);
    if (c.rootFeed) dir_.write("root/feed.xml", c.rootFeed);
    // Asks for no numbered posts, so the links of the case are the whole site.
    auto app = makeApp(0, c.links);
    app->Root = *models::loadRootFiles("root");
    auto router = setupRoutes(app);
    ASSERT_TRUE(router.has_value()) << router.error().message;
    ResponseWriter w;
    CaptureLog([&] { (*router)->ServeHTTP(w, RequestFor("GET", "/feed.xml")); });
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Type"), c.wantType);
    EXPECT_TRUE(BodyOf(w).starts_with(c.wantStart)) << BodyOf(w);
    // The feed is kept like a page; a root file or a post's page under that path is not a feed.
    auto [kept, found] = app->PagesCache->Get("/feed.xml");
    // Holds for the first case alone: the second has a root file at the path and the third has a
    // post there.
    const bool isFeed = !c.rootFeed && c.links[0] != "/feed.xml";
    // Of the three cases, just the root file leaves no cache entry. In the third case isFeed is
    // false, yet an entry is found, because the post's link is the same string as the feed's path.
    EXPECT_EQ(found, isFeed || !c.rootFeed);  // the post's page is cached under its link
    if (found) {
      // The uncompressed form in the cache must be byte for byte what the client was sent.
      EXPECT_EQ(test_support::BytesOf(kept->identity), BodyOf(w));
    }
    if (isFeed) {
      // Kept like a page, it is revalidated like one.
      EXPECT_EQ(w.Header().Get("ETag"), kept->identity.etag);
      // Sends back the ETag just received. As the page has not changed, the reply must be 304 with
      // an empty body.
      auto again = RequestFor("GET", "/feed.xml");
      again.headers.Add("If-None-Match", kept->identity.etag);
      ResponseWriter w2;
      (*router)->ServeHTTP(w2, again);
      EXPECT_EQ(w2.Status(), 304);
      EXPECT_EQ(w2.BodySize(), 0u);
    }
  }
}

// The sitemap needs the domain (its URLs are absolute); a root file or a post with its path takes
// it, as they take the feed's. Without it the path answers as any other path does.
TEST_F(RoutesTest, TheSitemapUnlessThereIsNoDomainOrItsPathIsTaken) {
  // Each case changes one thing against the first: no domain, a root file at the path, or a post
  // at the path.
  struct SitemapCase {
    std::string domain;
    std::vector<std::string> links;
    const char* rootSitemap;
    const char* wantType;
    const char* wantStart;
  };
  const SitemapCase cases[] = {
      {"example.org",
       {"/p1"},
       nullptr,
       "application/xml; charset=utf-8",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset "},
      {"", {"/p1"}, nullptr, "text/html; charset=utf-8", "MAIN"},
      {"example.org", {"/p1"}, "<mine/>", "application/xml", "<mine/>"},
      {"example.org", {"/sitemap.xml"}, nullptr, "text/html; charset=utf-8", "POST /sitemap.xml"},
  };
  for (const auto& c : cases) {
    // Labels failures with the expected start of the body, which differs in each case.
    SCOPED_TRACE(c.wantStart);
    std::error_code ec;
    // As in the feed test, an old root/sitemap.xml must not carry over into the next case.
    std::filesystem::remove_all("root", ec);
    if (c.rootSitemap) dir_.write("root/sitemap.xml", c.rootSitemap);
    auto app = makeApp(0, c.links);
    // The config is copied so that the domain can be set for this case; makeApp's own value,
    // "example.org", would always bring a sitemap.
    auto cfg = std::make_shared<models::Config>(*app->Cfg);
    cfg->ServerDomain = c.domain;
    app->Cfg = cfg;
    app->Root = *models::loadRootFiles("root");
    auto router = setupRoutes(app);
    ASSERT_TRUE(router.has_value()) << router.error().message;
    ResponseWriter w;
    CaptureLog([&] { (*router)->ServeHTTP(w, RequestFor("GET", "/sitemap.xml")); });
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Type"), c.wantType);
    EXPECT_TRUE(BodyOf(w).starts_with(c.wantStart)) << BodyOf(w);
    // setupRoutes adds the numbered parts when the URLs need more than one file. These few URLs
    // fit in one, so /sitemap-1.xml is an unknown path in all four cases.
    ResponseWriter part;
    CaptureLog([&] { (*router)->ServeHTTP(part, RequestFor("GET", "/sitemap-1.xml")); });
    EXPECT_EQ(BodyOf(part), "MAIN");  // one file: no parts
  }
}

// Through the router, every kind of page is stored as rendered by a request that asks for no
// compression, and gets the compressed form a later request prefers under the same key.
TEST_F(RoutesTest, CompressedFormsAreMadeWhenFirstAskedFor) {
  // The key is what the page is cached under, which can differ from the request path: the main
  // page goes by its template name, and /posts/%31 by its decoded path.
  struct PageCase {
    std::string target, key;
  } cases[] = {
      {"/", "main.gohtml"},       {"/posts/%31", "/posts/1"},       {"/p1", "/p1"},
      {"/feed.xml", "/feed.xml"}, {"/sitemap.xml", "/sitemap.xml"},
  };
  // Thirty posts give the feed enough text for the last check, which needs its compressed form to
  // be kept.
  auto app = makeApp(30);
  auto router = setupRoutes(app);
  ASSERT_TRUE(router.has_value()) << router.error().message;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ResponseWriter plain;
    CaptureLog([&] { (*router)->ServeHTTP(plain, RequestFor("GET", c.target)); });
    EXPECT_EQ(plain.Status(), 200);
    // Counted after the plain request has stored the page, so that any extra entry made by the
    // compressed request would show.
    const std::size_t pages = app->PagesCache->Data.size();
    auto [stored, found] = app->PagesCache->Get(c.key);
    ASSERT_TRUE(found);
    // A request that accepts no encoding must not cause compression work: neither form has been
    // tried yet.
    EXPECT_FALSE(stored->brotli().tried || stored->gzip().tried);
    EXPECT_EQ(plain.Header().Get("ETag"), stored->identity.etag);

    // The same page again, now for a client that accepts Brotli; this is the request that makes
    // the compressed form.
    auto br = RequestFor("GET", c.target);
    br.headers.Add("Accept-Encoding", "br");
    ResponseWriter compressed;
    CaptureLog([&] { (*router)->ServeHTTP(compressed, br); });
    EXPECT_EQ(compressed.Status(), 200);
    // The compressed form joins the existing entry and does not get a key of its own.
    EXPECT_EQ(app->PagesCache->Data.size(), pages);
    // Looked up again, because the entry read before the second request is not relied on to show
    // the new form.
    auto upgraded = app->PagesCache->Get(c.key).first;
    EXPECT_TRUE(upgraded->brotli().tried);
    // Just the form that was asked for is made; gzip waits for a client that prefers it.
    EXPECT_FALSE(upgraded->gzip().tried);
    EXPECT_EQ(test_support::BytesOf(upgraded->identity), BodyOf(plain));
    // A form can be tried and still have no parts, which means it was not kept. The reply is then
    // the uncompressed page without a Content-Encoding header, so both outcomes are accepted here.
    const bool kept = !upgraded->brotli().parts.empty();
    if (kept) {
      EXPECT_EQ(compressed.Header().Get("Content-Encoding"), "br");
    } else {
      EXPECT_FALSE(compressed.Header().Has("Content-Encoding"));
    }
    // The ETag has to belong to the form that was sent, so that a later revalidation compares like
    // with like.
    EXPECT_EQ(compressed.Header().Get("ETag"),
              kept ? upgraded->brotli().etag : upgraded->identity.etag);
  }
  // The feed of 20 posts is large enough to be kept compressed.
  EXPECT_FALSE(app->PagesCache->Get("/feed.xml").first->brotli().parts.empty());
}

// Two routes must not share a path, and the error has to name both sides. "/x%41.md" resolves to
// "/xA.md" and so collides with the file xA.md. The assets pattern "/static/" also claims
// "/static", which blocks a root file called static, and the same rule catches a .well-known
// folder when the assets use that path.
TEST(SetupRoutesTest, RefusesARootFileWhosePathIsTaken) {
  struct Case {
    std::vector<std::string> links;
    std::vector<std::string> names;
    bool wellKnown;
    std::string assets;
    std::string named;  // what the error must name besides the file
    std::string file;
  } cases[] = {
      {{"/x.md"}, {"robots.txt", "x.md"}, false, "/static/", "the post \"/x.md\"", "root/x.md"},
      {{"/x%41.md"}, {"xA.md"}, false, "/static/", "the post \"/x%41.md\"", "root/xA.md"},
      {{}, {"static"}, false, "/static/", "the assets \"/static/\"", "root/static"},
      {{}, {}, true, "/.well-known/", "the assets \"/.well-known/\"", "root/.well-known"},
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<models::App>();
    auto cfg = std::make_shared<models::Config>();
    cfg->PostsMaxCountOnPage = 2;
    cfg->AssetsDir = c.assets;
    app->Cfg = cfg;
    for (const auto& link : c.links)
      app->PostsMap.emplace(link, models_pages::createPost(link, "", 1));
    // Names are set directly, with no files on disk, since the collision is found from the paths
    // alone. In the first case robots.txt is accepted before x.md is refused, and there is still
    // no router.
    app->Root.Names = c.names;
    app->Root.WellKnown = c.wellKnown;
    app->PagesCache = models::initCache();
    auto router = setupRoutes(app);
    ASSERT_FALSE(router.has_value()) << c.file;
    EXPECT_NE(router.error().message.find(c.named), std::string::npos) << router.error().message;
    // The quotes are part of the search, so the message must hold the full file name and not
    // merely a longer name that contains it.
    EXPECT_NE(router.error().message.find("\"" + c.file + "\""), std::string::npos)
        << router.error().message;
  }
}

// The page sizes and the first four assets values fail the checks at the top of setupRoutes. "/a
// b/" and "/{x}/" pass those and are refused by the router, as are the links with a blank, a tab
// or a brace. The remaining links duplicate another route: one post makes one index page, so a
// post at "/posts/0" meets a path already in use.
TEST(SetupRoutesTest, RefusesAPartialTable) {
  struct Case {
    std::int64_t perPage;
    std::string assets;
    std::vector<std::string> links;
    std::string named;  // what the error must name
  } cases[] = {
      {0, "/static/", {}, "0"},
      {-3, "/static/", {}, "-3"},
      {2, "", {}, "\"\""},
      {2, "/", {}, "\"/\""},
      {2, "/static", {}, "/static"},
      {2, "static/", {}, "static/"},
      {2, "/a b/", {}, "/a b/"},
      {2, "/{x}/", {}, "/{x}/"},
      {2, "/static/", {"/a b"}, "/a b"},
      {2, "/static/", {"/a\tb"}, "/a\tb"},
      {2, "/static/", {"/{id}"}, "/{id}"},
      {2, "/static/", {"/api/lastfm"}, "/api/lastfm"},
      {2, "/static/", {"/static/"}, "/static/"},
      {2, "/static/", {"/posts/0"}, "/posts/0"},
      {2, "/static/", {"/x%41", "/xA"}, "/x"},
  };
  // In the last case "/x%41" and "/xA" resolve to the same path. The expected text is their common
  // start, "/x", so the test does not depend on which of the two the error names.
  for (const auto& c : cases) {
    auto app = std::make_shared<models::App>();
    auto cfg = std::make_shared<models::Config>();
    cfg->PostsMaxCountOnPage = c.perPage;
    cfg->AssetsDir = c.assets;
    app->Cfg = cfg;
    for (const auto& link : c.links)
      app->PostsMap.emplace(link, models_pages::createPost(link, "", 1));
    app->PagesCache = models::initCache();
    auto router = setupRoutes(app);
    ASSERT_FALSE(router.has_value()) << c.assets << " " << c.perPage;
    // A substring is enough, as the wording differs between the checks in setupRoutes and the
    // router's own errors; what matters is that the bad value can be found in the message.
    EXPECT_NE(router.error().message.find(c.named), std::string::npos)
        << router.error().message << " should name " << c.named;
  }
}

}  // namespace
}  // namespace app
