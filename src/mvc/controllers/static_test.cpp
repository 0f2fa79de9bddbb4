/*
 * These tests drive the two file-serving handlers with hostile and ordinary request paths and
 * check that only files inside the allowed folder come back. The fixture builds a small site in a
 * temporary working directory, plants a marker string in files outside the assets folder, and
 * routes requests through a router whose catch-all answers with a fixed main page. A leak shows as
 * the marker in a body, or as a 200 whose body is not the main page. Some tests call a handler
 * directly, so that its own path check is tried without the router in front.
 */
#include "mvc/controllers/static.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "http/router.h"
#include "http/testing_support.h"
#include "http/url.h"
#include "testing/temp_dir.h"

namespace controllers {
namespace {

using porch::http::Request;
using porch::http::ResponseWriter;
using porch::http::test_support::BodyOf;

constexpr const char* kSecret = "SECRET-API-KEY-0123";
constexpr const char* kMainPage = "main page";

std::string header(const ResponseWriter& w, std::string_view name) {
  return std::string(w.Header().Get(name).value_or("<none>"));
}

// A request as the server builds it from a request target; the server refuses invalid escapes,
// so none of the targets here holds one.
Request makeRequest(std::string method, const std::string& target) {
  Request r = porch::http::test_support::RequestFor(std::move(method), target);
  EXPECT_TRUE(porch::http::PathUnescape(r.rawPath).has_value()) << target;
  return r;
}

// A site directory as the working directory: config.json (with a secret) beside the assets.
class StaticTest : public ::testing::Test {
 protected:
  // The assets handler is rooted at ".", so these relative names are reached only while the
  // temporary directory is the working directory.
  void SetUp() override {
    site_.write("config.json", std::string("{\"LastFMAPIKey\": \"") + kSecret + "\"}\n");
    site_.write("posts/1_secret.md", kSecret);
    site_.write("static/ok.txt", "ok\n");
    site_.write("static/css/site.css", "body{}\n");
    // The C++ literal holds a single backslash. On a POSIX file system that is an ordinary name
    // character, so this file lies inside static and does not name the config.json above it.
    site_.write("static/..\\config.json", "a file with backslashes in its name\n");
    // The name shares its first letters with static, so a check that compared the prefix without
    // the closing slash would let it through.
    site_.write("staticfoo/x.txt", kSecret);

    ASSERT_FALSE(router_.Handle("/static/", StaticHandler("/static/")));
    // This catch-all answers 200 for paths that no other pattern takes, so a test must compare the
    // body before it counts a 200 as a served file.
    ASSERT_FALSE(router_.Handle("/", [](ResponseWriter& w, const Request&) {
      w.WriteHeader(200);
      w.Write(kMainPage);
    }));
  }

  ResponseWriter viaRouter(const std::string& target, std::string method = "GET") {
    ResponseWriter w;
    router_.ServeHTTP(w, makeRequest(std::move(method), target));
    return w;
  }

  test_support::WorkingTempDir site_;
  porch::http::Router router_;
};

TEST_F(StaticTest, ServesTheAssetsDirectory) {
  struct Case {
    std::string target;
    int status;
    std::string location, body;
  };
  // "%6F" decodes to "o", so "/static/%6Fk.txt" names ok.txt. The redirects differ: "/static" gets
  // an absolute location and a link as body, while the other two have a relative location and an
  // empty body.
  const std::vector<Case> cases = {
      {"/static/ok.txt", 200, "<none>", "ok\n"},
      {"/static/css/site.css", 200, "<none>", "body{}\n"},
      {"/static/%6Fk.txt", 200, "<none>", "ok\n"},
      {"/static", 301, "/static/", "<a href=\"/static/\">Moved Permanently</a>.\n\n"},
      {"/static/css", 301, "css/", ""},  // the file server's redirect
      {"/static/index.html", 301, "./", ""},
      {"/static/missing.css", 404, "<none>", "404 page not found\n"},
      {"/static/..\\config.json", 200, "<none>", "a file with backslashes in its name\n"},
  };
  for (const auto& c : cases) {
    ResponseWriter w = viaRouter(c.target);
    EXPECT_EQ(w.Status(), c.status) << c.target;
    EXPECT_EQ(header(w, "Location"), c.location) << c.target;
    EXPECT_EQ(BodyOf(w), c.body) << c.target;
  }
  ResponseWriter listing = viaRouter("/static/");
  EXPECT_EQ(listing.Status(), 200);
  EXPECT_NE(BodyOf(listing).find("<a href=\"ok.txt\">ok.txt</a>\n"), std::string::npos);
}

// Whatever the spelling, nothing outside the assets directory is served.
TEST_F(StaticTest, TraversalSpellingsNeverLeaveTheAssetsDirectory) {
  // The spellings mix plain dots, escaped dots and slashes, backslashes, NUL bytes, overlong UTF-8
  // forms and repeated escaping. A path is decoded once: "%252e" becomes the literal text "%2e",
  // not a dot, so it must be looked up as a name.
  const std::vector<std::string> targets = {
      "/static/../config.json",
      "/static/./../config.json",
      "/static/css/../../config.json",
      "/static/%2e%2e/config.json",
      "/static/%2E%2E/config.json",
      "/static/%2E%2E%2Fconfig.json",
      "/static/..%2fconfig.json",
      "/static/..%2Fconfig.json",
      "/static/.%2e/config.json",
      "/static/%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd",
      "/static/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "/static/../../../../etc/passwd",
      "/static%2F..%2Fconfig.json",
      "/static%2f%2e%2e%2fconfig.json",
      "/static/%5c..%5cconfig.json",
      "/static/..%5c..%5cconfig.json",
      "/static/%00../config.json",
      "/static/ok.txt%00",
      "/static/%c0%ae%c0%ae/config.json",
      "/static/%c0%ae%c0%ae%c0%afconfig.json",
      "/static/%e0%80%ae%e0%80%ae/config.json",
      "/static/%252e%252e/config.json",
      "/static/%252e%252e%252fconfig.json",
      "/static/%25252e%25252e/config.json",
      "/static/..;/config.json",
      "/static/../posts/1_secret.md",
      "/static/%2e%2e/posts/1_secret.md",
      "/staticfoo/x.txt",
      "/static/../staticfoo/x.txt",
      "/static/%2e%2e/staticfoo/x.txt",
      "/static/%2e%2e/static%66oo/x.txt",
      "/config.json",
      "//config.json",
      "/%2e%2e/config.json",
      "/static/../config.json?x=1",
  };
  for (const auto& target : targets) {
    for (const char* method : {"GET", "HEAD", "POST", "CONNECT"}) {
      ResponseWriter w = viaRouter(target, method);
      const std::string body = BodyOf(w);
      EXPECT_EQ(body.find(kSecret), std::string::npos) << method << " " << target;
      // A 200 passes only with the main page as body. This also catches files without the marker,
      // such as /etc/passwd, which the search above would miss.
      EXPECT_TRUE(w.Status() == 404 || w.Status() == 301 ||
                  (w.Status() == 200 && body == kMainPage))
          << method << " " << target << " -> " << w.Status() << " " << body;
    }
  }
}

// Random paths built from the pieces that traversal attempts are made of: whatever comes out,
// no byte of a file outside the assets directory is ever in an answer.
TEST_F(StaticTest, RandomTraversalAttemptsNeverLeaveTheAssetsDirectory) {
  // Every "%" here has its two hex digits within the same piece, so no joining can form an invalid
  // escape, which makeRequest would report. Pieces can still combine: "%25" followed by "2e" gives
  // "%252e".
  const std::vector<std::string> pieces = {
      "/",      "..",  ".",  "%2e",    "%2E",     "%2f", "%2F",         "%5c",   "\\",
      "%00",    "%25", "2e", "static", "static/", "css", "config.json", "posts", "%c0%ae",
      "%c0%af", ";",   "x",  "%252e",  "//",      "?",   "1_secret.md",
  };
  // The fixed seed repeats the same targets on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), len(1, 12);
  int served = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string target = "/static/";
    for (size_t n = len(rng); n > 0; --n) target += pieces[pick(rng)];
    ResponseWriter w = viaRouter(target);
    const std::string body = BodyOf(w);
    ASSERT_EQ(body.find(kSecret), std::string::npos) << target;
    // Adds 1 for a 200 that is not the catch-all's page. If the count stayed at zero, the loop
    // would have passed without testing the file server at all.
    served += w.Status() == 200 && body != kMainPage;
  }
  EXPECT_GT(served, 0);  // the walk does reach real assets
}

TEST_F(StaticTest, PathCheckOnItsOwn) {
  // Called without the router (no cleaning before): the handler checks the decoded path itself.
  auto h = StaticHandler("/static/");
  struct Case {
    std::string path;
    int status;
  };
  // "/static/a/../ok.txt" cleans to "/static/ok.txt" and is served although no folder "a" exists.
  // "static/ok.txt" first gains a leading slash. The empty path becomes "/", which is outside the
  // folder. "/static" equals the folder itself, so it passes the check and the file server
  // redirects it.
  const std::vector<Case> cases = {
      {"/static/ok.txt", 200},
      {"/static/../config.json", 404},
      {"/config.json", 404},
      {"/staticfoo/x.txt", 404},
      {"/static", 301},
      {"/static/a/../ok.txt", 200},
      {"static/ok.txt", 200},
      {"/static/../../x", 404},
      {"/", 404},
      {"", 404},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = "GET";
    r.target = r.rawPath = r.path = c.path;
    ResponseWriter w;
    h(w, r);
    EXPECT_EQ(w.Status(), c.status) << c.path;
    EXPECT_EQ(BodyOf(w).find(kSecret), std::string::npos) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(BodyOf(w), "404 page not found\n") << c.path;
    }
  }
}

// Both patterns reduce to an empty directory name. Without the handler's test for that, the
// required prefix would be "/", which every cleaned path has, and config.json would be served.
TEST_F(StaticTest, PatternWithoutADirectoryServesNothing) {
  for (const char* pattern : {"/", ""}) {
    auto h = StaticHandler(pattern);
    for (const char* path : {"/config.json", "/static/ok.txt", "/"}) {
      Request r;
      r.method = "GET";
      r.target = r.rawPath = r.path = path;
      ResponseWriter w;
      h(w, r);
      EXPECT_EQ(w.Status(), 404) << pattern << " " << path;
    }
  }
}

// With a Cache-Control setting, every answer that carries a file (or its 304) gets it and
// nothing else changes; errors and redirects never get it, and without the setting there is none.
TEST_F(StaticTest, CacheControlOnAnswersThatHaveTheFile) {
  site_.write("root/robots.txt", "User-agent: *\n");
  const std::string value = "public, max-age=31536000, immutable";
  // The two handlers of a pair differ only in the setting, so any other difference between their
  // answers is an error.
  struct Case {
    std::string name;
    porch::http::Handler plain, withSetting;
  } handlers[] = {
      {"assets", StaticHandler("/static/"), StaticHandler("/static/", value)},
      {"root", RootFilesHandler("root", "/robots.txt"),
       RootFilesHandler("root", "/robots.txt", value)},
  };
  struct Ask {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // ok.txt holds three bytes: "bytes=0-0" asks for the first, while "bytes=99-" starts past the
  // end and gives 416. The date in 2100 is later than the file's modification time, hence 304.
  const std::vector<Ask> assets = {
      {"/static/ok.txt", {}, 200},
      {"/static/ok.txt", {{"Range", "bytes=0-0"}}, 206},
      {"/static/ok.txt", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304},
      {"/static/missing.txt", {}, 404},
      {"/static/../config.json", {}, 404},
      {"/static", {}, 301},
      {"/static/ok.txt", {{"Range", "bytes=99-"}}, 416},
  };
  // "/robots.txt/x" passes the prefix check, since it begins with "/robots.txt/", but robots.txt
  // is a file and has nothing beneath it, so the answer is still 404.
  const std::vector<Ask> root = {
      {"/robots.txt", {}, 200},
      {"/robots.txt", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304},
      {"/robots.txt/x", {}, 404},
  };
  for (const auto& h : handlers) {
    for (const auto& c : h.name == "assets" ? assets : root) {
      SCOPED_TRACE(h.name + " " + c.target);
      Request r;
      r.method = "GET";
      r.target = r.rawPath = r.path = c.target;
      for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
      ResponseWriter without, with;
      h.plain(without, r);
      h.withSetting(with, r);
      EXPECT_EQ(without.Status(), c.status);
      EXPECT_EQ(with.Status(), c.status);
      EXPECT_FALSE(without.Header().Has("Cache-Control"));
      EXPECT_EQ(BodyOf(with), BodyOf(without));
      // Starts from the headers sent without the setting and adds the one expected extra at the
      // end, so the comparison also fails on a header that was lost, changed or moved.
      auto entries = without.Header().Entries();
      if (c.status == 200 || c.status == 206 || c.status == 304) {
        entries.emplace_back("Cache-Control", value);
      }
      EXPECT_EQ(with.Header().Entries(), entries);
    }
  }
}

}  // namespace
}  // namespace controllers
