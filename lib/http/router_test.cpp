/*
 * Drives the router with requests built in memory and inspects the ResponseWriter it fills,
 * without a socket. A fixture registers a fixed set of patterns whose handlers append to a shared
 * list, so a test can tell which pattern served a request, or that none did because the router
 * answered by itself. Further tests use a router without a "/" pattern and call CleanPath
 * directly.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/testing_support.h"

namespace porch::http {
namespace {

using test_support::BodyOf;

// A request for `target` in the given HTTP version; "*" (the asterisk form) has no path.
Request makeRequest(std::string method, std::string target, unsigned version = 11) {
  Request r;
  // ServeHTTP answers "*" from the target, method and version before it looks at a path, so the
  // path fields can stay empty here.
  if (target == "*") {
    r.method = std::move(method);
    r.target = std::move(target);
  } else {
    r = test_support::RequestFor(std::move(method), std::move(target));
  }
  // Set last, because the assignment from RequestFor replaces the whole request.
  r.version = version;
  return r;
}

std::string header(const ResponseWriter& w, std::string_view name) {
  return std::string(w.Header().Get(name).value_or("<none>"));
}

// Every handler records which pattern served the request and what the request looked like.
struct Seen {
  std::string pattern, method, target, rawPath, path, rawQuery;
};

// The fixture is built anew for each test, so patterns that one test adds do not reach another.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three nested "/deep/" patterns exercise the longest-match search. "/" catches whatever
    // no other pattern takes, so with this set an unmatched path reaches a handler instead of a
    // 404.
    for (const char* p : {"/static/", "/", "/posts/0", "/posts/1", "/posts/2", "/hello.md",
                          "/api/lastfm", "/a%2Fb", "/deep/", "/deep/er/", "/deep/er/x"}) {
      // Handle returns an error or nothing, so false means registered. A fatal failure in SetUp
      // keeps the test body from running on a half-filled router.
      ASSERT_FALSE(router.Handle(p, recorder(p))) << p;
    }
  }

  // The handler holds a pointer to the fixture and its own copy of the pattern. It must not be
  // called after the fixture is gone, which holds because the router is a member.
  Handler recorder(std::string pattern) {
    return [this, pattern](ResponseWriter& w, const Request& r) {
      seen.push_back({pattern, r.method, r.target, r.rawPath, r.path, r.rawQuery});
      w.Header().Set("Content-Type", "text/plain");
      w.WriteHeader(200);
      w.Write("routed");
    };
  }

  Router router;
  std::vector<Seen> seen;
};

struct RouteCase {
  std::string method, target, pattern, decodedPath;
};

TEST_F(RouterTest, ChoosesTheMostSpecificPatternAndPassesTheRequestUnchanged) {
  // "/deep/er/x/" shows the search. Its final "/" rules out the exact table, so the subtree keys
  // "deep/er/x/" and then "deep/er/" are tried, and the second one hits. "example.com:443" under
  // CONNECT has an empty raw path, which goes straight to the "/" pattern.
  const std::vector<RouteCase> cases = {
      {"GET", "/posts/1", "/posts/1", "/posts/1"},
      {"GET", "/posts/1?x=2", "/posts/1", "/posts/1"},
      {"GET", "/posts/%31", "/posts/1", "/posts/1"},  // escapes resolved for matching
      {"GET", "/posts/01", "/", "/posts/01"},         // exact means exact
      {"GET", "/posts/1/", "/", "/posts/1/"},         // no "/" appended to an exact pattern
      {"GET", "/posts/3", "/", "/posts/3"},
      {"GET", "/hello.md", "/hello.md", "/hello.md"},
      {"GET", "/hello.md/", "/", "/hello.md/"},
      {"GET", "/hello.md/x", "/", "/hello.md/x"},
      {"GET", "/static/", "/static/", "/static/"},
      {"GET", "/static/css/site.css", "/static/", "/static/css/site.css"},
      {"GET", "/st%61tic/x", "/static/", "/static/x"},
      {"GET", "/", "/", "/"},
      {"GET", "/nothing/here", "/", "/nothing/here"},
      {"GET", "/a%2Fb", "/a%2Fb", "/a/b"},  // an escaped "/" stays inside its segment
      {"GET", "/a%2fb", "/a%2Fb", "/a/b"},
      {"GET", "/a/b", "/", "/a/b"},
      {"GET", "/%2e%2e/x", "/", "/../x"},  // escaped dots are not path elements when cleaning
      {"GET", "/deep/er/x", "/deep/er/x", "/deep/er/x"},
      {"GET", "/deep/er/y", "/deep/er/", "/deep/er/y"},
      {"GET", "/deep/er/", "/deep/er/", "/deep/er/"},
      {"GET", "/deep/y", "/deep/", "/deep/y"},
      {"GET", "/deep/er/x/", "/deep/er/", "/deep/er/x/"},
      {"COUNT", "/api/lastfm", "/api/lastfm", "/api/lastfm"},
      {"LOVE", "/elsewhere", "/", "/elsewhere"},
      {"CONNECT", "/a/../posts/0", "/", "/a/../posts/0"},  // CONNECT is not cleaned
      {"CONNECT", "example.com:443", "/", ""},             // the authority form has no path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The cases share one router and one list, so what the previous case recorded has to go first.
    seen.clear();
    Request r = makeRequest(c.method, c.target);
    ResponseWriter w;
    router.ServeHTTP(w, r);
    // Fatal, because the lines below index seen[0]. It also catches a request that was handed to
    // two handlers.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].pattern, c.pattern);
    EXPECT_EQ(seen[0].path, c.decodedPath);
    // These compare what the handler saw with the request as it was sent, so "/posts/%31" must
    // arrive with its escape although matching resolved it.
    EXPECT_EQ(seen[0].method, r.method);
    EXPECT_EQ(seen[0].target, r.target);
    EXPECT_EQ(seen[0].rawPath, r.rawPath);
    EXPECT_EQ(seen[0].rawQuery, r.rawQuery);
    EXPECT_EQ(BodyOf(w), "routed");
  }
}

struct RedirectCase {
  std::string method, target, location;
};

TEST_F(RouterTest, RedirectsUncleanPathsAndSubtreesWithoutTheirSlash) {
  // "/a/../static" is cleaned to "/static", which is found among the subtree patterns, so a single
  // 301 leads to "/static/" instead of two in a row. "/posts/./0/" does match "/", but its cleaned
  // path differs from the raw one, so the redirect comes before the handler.
  const std::vector<RedirectCase> cases = {
      {"GET", "/static", "/static/"},
      {"GET", "/static?v=1&w=2", "/static/?v=1&w=2"},
      {"GET", "/static?", "/static/"},  // an empty query is not kept
      {"GET", "/st%61tic", "/st%61tic/"},
      {"GET", "/deep/er", "/deep/er/"},
      {"GET", "/a/../posts/0", "/posts/0"},
      {"GET", "//posts/0", "/posts/0"},
      {"GET", "/posts/0/.", "/posts/0"},
      {"GET", "/posts/./0/", "/posts/0/"},
      {"GET", "/posts/./0/?page=2", "/posts/0/?page=2"},
      {"GET", "/x/..?q=1", "/?q=1"},
      {"GET", "/a/../static", "/static/"},  // cleaned first, then the subtree redirect
      {"GET", "", "/"},
      {"GET", "posts/0", "/posts/0"},
      {"GET", "/a%20b/../c%2F", "/c%2F"},  // escapes kept as they stand, not escaped again
      {"GET", "/caf\xC3\xA9/./", "/caf%C3%A9/"},
      {"GET", "/\\evil.example//", "/%5Cevil.example/"},  // never "/\host": a link to another site
      {"POST", "/static", "/static/"},
      {"HEAD", "//x", "/x"},
      {"CONNECT", "/static", "/static/"},  // CONNECT still gets the subtree redirect
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    seen.clear();
    ResponseWriter w;
    router.ServeHTTP(w, makeRequest(c.method, c.target));
    // The streamed text is evaluated only when the check fails, so seen[0] is not read from an
    // empty list.
    EXPECT_TRUE(seen.empty()) << "reached " << seen[0].pattern;
    EXPECT_EQ(w.Status(), 301);
    EXPECT_EQ(header(w, "Location"), c.location);
  }
}

TEST_F(RouterTest, RedirectAnswerHasHtmlBodyOnlyForGet) {
  {
    ResponseWriter w;
    router.ServeHTTP(w, makeRequest("GET", "/static?a=1&b=<2>"));
    EXPECT_EQ(header(w, "Content-Type"), "text/html; charset=utf-8");
    // The query's "&", "<" and ">" must be escaped in the HTML, or they would be read as markup
    // inside the link.
    EXPECT_EQ(BodyOf(w), "<a href=\"/static/?a=1&amp;b=&lt;2&gt;\">Moved Permanently</a>.\n\n");
  }
  {
    // The body names the target as it is; only the header escapes the non-ASCII bytes.
    ResponseWriter w;
    router.ServeHTTP(w, makeRequest("GET", "/\"caf\xC3\xA9'/./"));
    EXPECT_EQ(header(w, "Location"), "/\"caf%C3%A9'/");
    // HTML escaping is applied on top of the percent-escaped target: the quotes become entities,
    // while "%C3%A9" reads as it does in Location.
    EXPECT_EQ(BodyOf(w), "<a href=\"/&#34;caf%C3%A9&#39;/\">Moved Permanently</a>.\n\n");
  }
  {
    ResponseWriter w;
    router.ServeHTTP(w, makeRequest("HEAD", "/static"));
    // HEAD gets the same Content-Type as GET, but no body.
    EXPECT_EQ(header(w, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(w.Body().empty());
  }
  for (const char* method : {"POST", "COUNT", "DELETE"}) {
    ResponseWriter w;
    router.ServeHTTP(w, makeRequest(method, "/static"));
    EXPECT_EQ(w.Status(), 301) << method;
    EXPECT_FALSE(w.Header().Has("Content-Type")) << method;
    EXPECT_TRUE(w.Body().empty()) << method;
  }
}

TEST_F(RouterTest, AsteriskTargetNeverReachesARoute) {
  struct Case {
    std::string method;
    unsigned version;
    int status;
    std::string connection, contentLength;
  };
  // "Connection: close" is set from version 11 upwards, so the HTTP/1.0 row expects a 400 without
  // it.
  const std::vector<Case> cases = {
      {"GET", 11, 400, "close", "<none>"},
      {"POST", 11, 400, "close", "<none>"},
      {"GET", 10, 400, "<none>", "<none>"},
      {"OPTIONS", 11, 200, "<none>", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ResponseWriter w;
    router.ServeHTTP(w, makeRequest(c.method, "*", c.version));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(header(w, "Connection"), c.connection);
    EXPECT_EQ(header(w, "Content-Length"), c.contentLength);
    EXPECT_TRUE(w.Body().empty());
  }
}

TEST_F(RouterTest, RefusesBadAndCollidingPatterns) {
  // "/posts/%31", "/st%61tic/" and "/a%2fb" look new but resolve to the keys of patterns
  // registered in SetUp. "GET /x" fails on its blank and "host.example/x" on its first character,
  // since patterns carry neither method nor host.
  const std::vector<std::string> refused = {
      "",           "posts",      "static/",  "/a b",       "/a\tb",
      "/{id}",      "/posts/{$}", "/posts/1", "/posts/%31", "/static/",
      "/st%61tic/", "/",          "/a%2fb",   "GET /x",     "host.example/x",
  };
  for (const auto& p : refused) {
    auto err = router.Handle(p, recorder(p));
    ASSERT_TRUE(err.has_value()) << p;
    // The message must quote the pattern as it was passed in, escapes included, so that its caller
    // can find it.
    EXPECT_NE(err->message.find("\"" + p + "\""), std::string::npos) << err->message;
  }
  // Exact and subtree forms of one path, and an escaped "/" against a real one, do not collide.
  for (const char* p : {"/posts/1/", "/hello.md/", "/a/b", "/static"}) {
    // "/posts/1/" and "/posts/1" share the key "posts/1/" but live in separate tables. "/a/b"
    // differs from "/a%2Fb" because a slash inside a segment is stored as NUL and a tag.
    EXPECT_FALSE(router.Handle(p, recorder(p))) << p;
  }
  // The pattern is fine here; the empty handler alone causes the refusal.
  EXPECT_TRUE(router.Handle("/null", Handler()).has_value());
}

TEST_F(RouterTest, ExactAndSubtreeOfOnePathAreSeparateRoutes) {
  ASSERT_FALSE(router.Handle("/hello.md/", recorder("/hello.md/")));
  // With this exact pattern present, "/static" is found before the subtree table is consulted, so
  // the redirect seen in the earlier test no longer happens.
  ASSERT_FALSE(router.Handle("/static", recorder("/static")));
  for (auto [target, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"/hello.md", "/hello.md"},
           {"/hello.md/", "/hello.md/"},
           {"/hello.md/x", "/hello.md/"},
           {"/static", "/static"},  // an exact pattern wins over the subtree redirect
           {"/static/", "/static/"}}) {
    seen.clear();
    ResponseWriter w;
    router.ServeHTTP(w, makeRequest("GET", target));
    ASSERT_EQ(seen.size(), 1u) << target;
    EXPECT_EQ(seen[0].pattern, pattern) << target;
  }
}

TEST(RouterStandalone, WithoutRootPatternUnmatchedPathsAreNotFound) {
  Router router;
  ASSERT_FALSE(router.Handle("/only", [](ResponseWriter& w, const Request&) { w.Write("x"); }));
  ResponseWriter w;
  // No subtree pattern is registered, so the search runs out at the empty key and the router
  // answers 404 itself.
  router.ServeHTTP(w, makeRequest("GET", "/other"));
  EXPECT_EQ(w.Status(), 404);
  // The router is itself a handler.
  Handler h = router;
  ResponseWriter w2;
  h(w2, makeRequest("GET", "/only"));
  EXPECT_EQ(BodyOf(w2), "x");
}

TEST(CleanPathTest, Table) {
  // The trailing "/" is judged on the input: "/a/b/../" ends in one and gives "/a/", while
  // "/a/b/.." does not and gives "/a". Escaped dots and backslashes are ordinary characters here.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"//", "/"},
      {"/a//b//", "/a/b/"},
      {"/a/./b/", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"/../", "/"},
      {"/./", "/"},
      {"/a/.", "/a"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/%2e%2e/x", "/%2e%2e/x"},
      {"/a\\..\\b", "/a\\..\\b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

}  // namespace
}  // namespace porch::http
