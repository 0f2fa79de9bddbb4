/*
 * Checks the main route's handler and the senders of its fixed answers on in-memory writers,
 * without a server or a journal. The handler tests build a small app with makeApp, pass a count
 * source that answers at once, call the handler directly and then look at the writer, the page
 * cache and the log. As these sources finish inside the call, a COUNT answer can be read as soon
 * as the handler returns. Tests that need other templates or settings put them on the app before
 * they build the handler, which works out the name of the 404 template at that moment.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <thread>
#include <variant>
#include <vector>

#include "http/testing_support.h"
#include "log/log.h"
#include "mvc/controllers/controllers_pages/main.h"
#include "mvc/models/cache.h"
#include "testing/log_capture.h"
#include "testing/sent_page.h"

namespace controllers_pages {
namespace {

using porch::http::Request;
using porch::http::ResponseWriter;
using porch::http::test_support::BodyOf;
using test_support::CaptureLog;

// Without main.gohtml the main page cannot be rendered, which some tests want. Parse returns an
// error when it fails, so EXPECT_FALSE here means that the template was accepted.
std::shared_ptr<const porch::htmltemplate::Set> templates(bool withMain) {
  auto set = std::make_shared<porch::htmltemplate::Set>();
  if (withMain) {
    EXPECT_FALSE(set->Parse("main.gohtml", "<p>main v{{.version}}</p>"));
  }
  EXPECT_FALSE(set->Parse("post.gohtml", "<p>post</p>"));
  return set;
}

// TemplatesExt is not set here, so tests that need an extension swap in a changed copy of the
// config. The version is fixed, which makes the rendered bytes predictable: "v{{.version}}"
// becomes "v1700000000".
std::shared_ptr<models::App> makeApp(bool withMain = true) {
  auto app = std::make_shared<models::App>();
  auto cfg = std::make_shared<models::Config>();
  cfg->ServerDomain = "example.org";
  cfg->PostsMaxCountOnPage = 2;
  app->Cfg = cfg;
  app->Templates = templates(withMain);
  app->PagesCache = models::initCache();
  app->SetLastTrack("None");
  app->Version = 1700000000;
  return app;
}

// Nothing is parsed: a path such as "/x?y=1" stays whole in all three fields, with no query split
// off.
Request requestFor(std::string method, std::string path = "/") {
  Request r;
  r.method = std::move(method);
  r.path = r.rawPath = r.target = std::move(path);
  return r;
}

// A count source that records how it was asked.
struct FakeCount {
  explicit FakeCount(porch::Result<std::string> o) : outcome(std::move(o)) {}
  // Handed out again on each call, whether it is a text or an error.
  porch::Result<std::string> outcome;
  // Service, pattern and hours of each call, in the order they came.
  std::vector<std::tuple<std::string, std::string, std::int64_t>> calls;
  CountFunc fn() {  // refers to this object, which must outlive the handler
    return [this](const std::string& s, const std::string& p, std::int64_t h) {
      calls.emplace_back(s, p, h);
      return outcome;
    };
  }
};

// For tests that do not look at the arguments. The text is copied into the function, so unlike
// FakeCount nothing has to outlive the handler.
CountFunc fixedCount(std::string text) {
  return [text](const std::string&, const std::string&, std::int64_t) {
    return porch::Result<std::string>(text);
  };
}

TEST(MainPageHandlerTest, MethodsAreTestedByteForByte) {
  auto app = makeApp();
  FakeCount count(std::string("12"));
  auto h = MainPageHandler(app, count.fn());
  const std::string mainPage = "<p>main v1700000000</p>";
  // The near misses differ from a special method in case ("count", "love") or in length
  // ("LIMINALS", "COUN") and have to fall through to the main page. HEAD expects the whole body,
  // since the handler treats it like GET.
  struct Case {
    std::string method;
    std::string contentType, body;
  } cases[] = {
      {"COUNT", "text/plain; charset=utf-8", "12"},
      {"LOVE", "text/plain; charset=utf-8", "13.01.2005\n"},
      {"LIMINAL", "text/plain; charset=utf-8", std::string(kLiminalText)},
      {"GET", "text/html; charset=utf-8", mainPage},
      {"HEAD", "text/html; charset=utf-8", mainPage},
      {"POST", "text/html; charset=utf-8", mainPage},
      {"count", "text/html; charset=utf-8", mainPage},
      {"Count", "text/html; charset=utf-8", mainPage},
      {"love", "text/html; charset=utf-8", mainPage},
      {"LIMINALS", "text/html; charset=utf-8", mainPage},
      {"COUN", "text/html; charset=utf-8", mainPage},
      {"BREW", "text/html; charset=utf-8", mainPage},
  };
  for (const auto& c : cases) {
    ResponseWriter w;
    // The path is not "/", yet the pages answer 200 because the app has no 404 template.
    h(w, requestFor(c.method, "/anything/else"));
    EXPECT_EQ(w.Status(), 200) << c.method;
    EXPECT_TRUE(w.StatusWritten());
    EXPECT_EQ(w.Header().Get("Content-Type"), c.contentType) << c.method;
    EXPECT_EQ(BodyOf(w), c.body) << c.method;
  }
  // Of the twelve requests only the exact "COUNT" reached the source; "count", "Count" and "COUN"
  // did not.
  ASSERT_EQ(count.calls.size(), 1u);
  EXPECT_EQ(count.calls[0],
            std::make_tuple(std::string("server"), std::string("example.org"), std::int64_t{24}));
}

TEST(MainPageHandlerTest, LiminalTextForm) {
  // Pins the length in bytes, so that a space lost where two pieces of the literal join is
  // noticed.
  EXPECT_EQ(kLiminalText.size(), 312u);
  EXPECT_TRUE(kLiminalText.starts_with(
      "If you're not careful and you slip out of reality in the wrong place"));
  EXPECT_TRUE(kLiminalText.ends_with(".\n"));
  EXPECT_EQ(std::count(kLiminalText.begin(), kLiminalText.end(), '\n'), 1);
  // One sentence: its only full stop is the last character before the newline.
  EXPECT_EQ(kLiminalText.find('.'), kLiminalText.size() - 2);
  // ASCII only, so the bytes counted above are also the characters, and a plain text viewer shows
  // them alike in any common charset.
  EXPECT_TRUE(std::all_of(kLiminalText.begin(), kLiminalText.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

TEST(MainPageHandlerTest, CountErrorIsLoggedAndAnsweredEmpty) {
  auto app = makeApp();
  FakeCount count(porch::Fail("not a linux"));
  auto h = MainPageHandler(app, count.fn());
  // Two rounds show that the handler does not remember a failure: the second request asks the
  // source and logs again.
  for (int i = 0; i < 2; ++i) {
    ResponseWriter w;
    std::string log = CaptureLog([&] { h(w, requestFor("COUNT")); });
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.BodySize(), 0u);
    // regex_match has to cover the whole log, so a second line, or a message without its
    // timestamp, fails the test.
    EXPECT_TRUE(std::regex_match(
        log, std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} not a linux\n")))
        << log;
  }
  EXPECT_EQ(count.calls.size(),
            2u);  // the handler asks every time; the source may cache
  // COUNT answers never enter the page cache, not even as an empty page.
  EXPECT_TRUE(app->PagesCache->Data.empty());
}

TEST(MainPageHandlerTest, CountWithoutErrorLogsNothing) {
  auto app = makeApp();
  // "0" is a real count and has to arrive as text, unlike the empty body that stands for a
  // failure.
  FakeCount count(std::string("0"));
  ResponseWriter w;
  std::string log = CaptureLog([&] { MainPageHandler(app, count.fn())(w, requestFor("COUNT")); });
  EXPECT_EQ(log, "");
  EXPECT_EQ(BodyOf(w), "0");
}

TEST(MainPageHandlerTest, MainPageIsCachedOnceUnderItsKey) {
  auto app = makeApp();
  auto h = MainPageHandler(app, fixedCount("1"));
  for (const char* method : {"LOVE", "LIMINAL"}) {
    ResponseWriter w;
    h(w, requestFor(method));
  }
  EXPECT_TRUE(app->PagesCache->Data.empty());  // the fixed answers touch no cache

  // The first page request renders and stores the page. Its key is the fixed name "main.gohtml",
  // not "/some/path", so the paths tried below find the same entry.
  ResponseWriter first;
  h(first, requestFor("GET", "/some/path"));
  ASSERT_EQ(app->PagesCache->Data.size(), 1u);
  auto [cached, ok] = app->PagesCache->Get("main.gohtml");
  ASSERT_TRUE(ok);
  EXPECT_EQ(test_support::BytesOf(cached->identity), "<p>main v1700000000</p>");

  // Every other path is served the very bytes stored, not a copy.
  for (const char* path : {"/", "/x?y=1", "/posts/99"}) {
    ResponseWriter w;
    h(w, requestFor("GET", path));
    EXPECT_EQ(test_support::PartsOf(w), test_support::PartsOf(cached->identity));
  }
  EXPECT_EQ(app->PagesCache->Data.size(), 1u);
  // None of the requests so far sent Accept-Encoding, so no compressed form may even have been
  // attempted.
  EXPECT_FALSE(cached->brotli().tried || cached->gzip().tried);

  // A compressed form asked for on any path is made for the one main page, under its key.
  Request gzip = requestFor("GET", "/posts/99");
  gzip.headers.Add("Accept-Encoding", "gzip");
  ResponseWriter compressed;
  h(compressed, gzip);
  EXPECT_EQ(app->PagesCache->Data.size(), 1u);
  // Looked up afresh instead of read from cached, so the check holds whether the form is added to
  // the entry or a new entry takes its place.
  EXPECT_TRUE(app->PagesCache->Get("main.gohtml").first->gzip().tried);
  EXPECT_FALSE(app->PagesCache->Get("main.gohtml").first->brotli().tried);
}

// The fixed answers do not need the template: they answer while the main page fails to render.
TEST(MainPageHandlerTest, FixedAnswersNeedNoTemplate) {
  auto app = makeApp(/*withMain=*/false);
  auto h = MainPageHandler(app, fixedCount("4"));
  // One handler is used for both requests: GET fails for want of main.gohtml, and LOVE still
  // answers 200 right after it.
  ResponseWriter failed;
  test_support::CaptureLog([&] { h(failed, requestFor("GET")); });
  EXPECT_EQ(failed.Status(), 500);
  ResponseWriter love;
  h(love, requestFor("LOVE"));
  EXPECT_EQ(love.Status(), 200);
  EXPECT_EQ(BodyOf(love), "13.01.2005\n");
  // The failed render has left no entry that a later request could be served.
  EXPECT_TRUE(app->PagesCache->Data.empty());
}

TEST(MainPageHandlerTest, MissAndHitAnswerInThePreferredForm) {
  auto app = makeApp();
  auto set = std::make_shared<porch::htmltemplate::Set>();
  // The same line five times over, so that the page has repetition to compress.
  ASSERT_FALSE(set->Parse("main.gohtml",
                          "<p>main v{{.version}}</p>\n"
                          "<p>main v{{.version}}</p>\n<p>main v{{.version}}</p>\n"
                          "<p>main v{{.version}}</p>\n<p>main v{{.version}}</p>\n"));
  app->Templates = set;
  auto h = MainPageHandler(app, fixedCount("1"));
  std::vector<std::string> bodies;
  for (int i = 0; i < 2; ++i) {  // the miss that renders, then a hit
    Request r = requestFor("GET", "/anything");
    // gzip is named first and neither coding has a weight, yet br is expected: the order in the
    // header does not decide.
    r.headers.Add("Accept-Encoding", "gzip, br");
    ResponseWriter w;
    h(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Encoding"), "br");
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
    bodies.push_back(BodyOf(w));
  }
  auto [cached, ok] = app->PagesCache->Get("main.gohtml");
  ASSERT_TRUE(ok);
  ASSERT_EQ(cached->brotli().parts.size(), 1u);
  // Both bodies equal the one kept form, so the miss was already answered compressed and not first
  // sent plain.
  EXPECT_EQ(bodies, std::vector<std::string>(2, test_support::BytesOf(cached->brotli())));
  EXPECT_FALSE(cached->gzip().tried);  // made only when a request prefers it

  // Revalidating with the tag just sent.
  Request again = requestFor("HEAD", "/");
  // The tag belongs to the brotli form, so the request accepts br again. It is a HEAD for "/"
  // while the page was first made for "/anything"; the tag still matches because both paths share
  // one entry.
  again.headers.Add("Accept-Encoding", "br");
  again.headers.Add("If-None-Match", cached->brotli().etag);
  ResponseWriter w;
  h(w, again);
  EXPECT_EQ(w.Status(), 304);
  EXPECT_EQ(w.BodySize(), 0u);
  // COUNT, LOVE and LIMINAL are no pages: neither compressed nor tagged.
  for (const char* method : {"LOVE", "LIMINAL", "COUNT"}) {
    Request fixed = requestFor(method);
    fixed.headers.Add("Accept-Encoding", "br");
    // "*" matches whatever exists, so an answer that took part in revalidation would not come out
    // as a plain 200.
    fixed.headers.Add("If-None-Match", "*");
    ResponseWriter f;
    h(f, fixed);
    EXPECT_EQ(f.Status(), 200) << method;
    EXPECT_FALSE(f.Header().Has("Content-Encoding")) << method;
    EXPECT_FALSE(f.Header().Has("ETag")) << method;
    EXPECT_FALSE(f.Header().Has("Vary")) << method;
  }
}

// With "404" + TemplatesExt among the templates, a GET or HEAD of any path but "/" answers 404
// with that page, rendered once with the main page's data, compressed like the pages, without
// ETag or Cache-Control, whatever the request's conditions; everything else answers as before.
TEST(MainPageHandlerTest, NotFoundPageForEveryOtherPath) {
  auto app = makeApp();
  // A changed copy replaces the config before the handler is built, because that is when "404" and
  // ".gohtml" are joined. CacheControl is set so that its absence from the 404 answers below
  // proves something.
  auto cfg = std::make_shared<models::Config>(*app->Cfg);
  cfg->TemplatesExt = ".gohtml";
  cfg->CacheControl = "public, max-age=300";
  app->Cfg = cfg;
  auto set = std::make_shared<porch::htmltemplate::Set>();
  ASSERT_FALSE(set->Parse("main.gohtml", "<p>main v{{.version}}</p>"));
  std::string notFound = "<h1>Not here</h1> v{{.version}}\n";
  // Twenty equal lines make the page long and repetitive enough to be worth compressing in the
  // gzip check further down.
  for (int i = 0; i < 20; ++i) notFound += "<p>Nothing lives at this address any more.</p>\n";
  ASSERT_FALSE(set->Parse("404.gohtml", notFound));
  app->Templates = set;
  auto h = MainPageHandler(app, fixedCount("3"));
  // The expected page is rendered straight from the template set, with the version that makeApp
  // gives the app, so the handler's bytes are compared with the engine's own output.
  std::string want404;
  ASSERT_FALSE(set->Execute(
      want404, "404.gohtml",
      porch::htmltemplate::Value::Map({{"version", porch::htmltemplate::Value::Int(1700000000)}})));
  const std::string mainPage = "<p>main v1700000000</p>";
  // The two rows with conditions could turn an ordinary page into a 304; here they have to change
  // nothing. The rows after them show what stays outside the 404 page: "/" itself, methods other
  // than GET and HEAD, and the special methods, which are compared before the path.
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/nothing/here", {}, 404, want404},
      {"HEAD", "/posts/99", {}, 404, want404},
      {"GET", "/hello", {{"If-None-Match", "*"}}, 404, want404},
      {"GET", "/x?y=1", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 404, want404},
      {"GET", "/", {}, 200, mainPage},
      {"POST", "/nothing/here", {}, 200, mainPage},
      {"BREW", "/nothing/here", {}, 200, mainPage},
      {"LOVE", "/nothing/here", {}, 200, "13.01.2005\n"},
      {"COUNT", "/nothing/here", {}, 200, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request r = requestFor(c.method, c.path);
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    ResponseWriter w;
    h(w, r);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(BodyOf(w), c.body);
    if (c.status == 404) {
      std::vector<std::pair<std::string, std::string>> want = {
          {"Vary", "Accept-Encoding"}, {"Content-Type", "text/html; charset=utf-8"}};
      // Compares the complete list of fields in order, so an ETag, a Cache-Control or any other
      // extra field fails here.
      EXPECT_EQ(w.Header().Entries(), want);
    }
  }
  // One page for every path, under the template's name; the main page beside it.
  EXPECT_EQ(app->PagesCache->Data.size(), 2u);
  auto [kept, ok] = app->PagesCache->Get("404.gohtml");
  ASSERT_TRUE(ok);
  EXPECT_EQ(test_support::BytesOf(kept->identity), want404);
  for (const char* path : {"/a", "/b/c"}) {
    ResponseWriter w;
    h(w, requestFor("GET", path));
    EXPECT_EQ(test_support::PartsOf(w), test_support::PartsOf(kept->identity)) << path;
  }

  // Compressed like the pages.
  Request gzip = requestFor("GET", "/missing");
  gzip.headers.Add("Accept-Encoding", "gzip");
  ResponseWriter compressed;
  h(compressed, gzip);
  EXPECT_EQ(compressed.Status(), 404);
  EXPECT_EQ(compressed.Header().Get("Content-Encoding"), "gzip");
  EXPECT_FALSE(compressed.Header().Has("ETag"));
  // Fetched again after the request, since kept was taken before anyone had asked for gzip.
  auto upgraded = app->PagesCache->Get("404.gohtml").first;
  ASSERT_FALSE(upgraded->gzip().parts.empty());
  EXPECT_EQ(test_support::PartsOf(compressed), test_support::PartsOf(upgraded->gzip()));
}

TEST(MainPageHandlerTest, NotFoundPageThatFailsAnswers500) {
  auto app = makeApp();
  auto set = std::make_shared<porch::htmltemplate::Set>();
  ASSERT_FALSE(set->Parse("main.gohtml", "<p>main</p>"));
  // With no TemplatesExt the page is named plain "404". It parses, but executing it fails because
  // it calls a template that does not exist, so the error comes only while a request is answered.
  ASSERT_FALSE(set->Parse("404", "{{template \"nowhere\"}}"));
  app->Templates = set;
  auto h = MainPageHandler(app, fixedCount("1"));
  ResponseWriter w;
  std::string log = CaptureLog([&] { h(w, requestFor("GET", "/gone")); });
  // A 404 page that cannot be rendered does not fall back to the main page, although that one
  // would work.
  EXPECT_EQ(w.Status(), 500);
  EXPECT_NE(log.find("rendering 404 failed: "), std::string::npos) << log;
  // Nothing is kept from the failed attempt, neither under "404" nor under the main page's key.
  EXPECT_TRUE(app->PagesCache->Data.empty());
}

// Without the 404 template every path is answered the main page, byte for byte and header for
// header as "/" is.
TEST(MainPageHandlerTest, WithoutNotFoundPageEveryPathIsTheMainPage) {
  auto app = makeApp();
  auto cfg = std::make_shared<models::Config>(*app->Cfg);
  cfg->TemplatesExt = ".gohtml";
  app->Cfg = cfg;
  auto h = MainPageHandler(app, fixedCount("1"));
  ResponseWriter root;
  h(root, requestFor("GET", "/"));
  // The last two paths spell the names a 404 template could have: a request path is not looked up
  // as a template name.
  for (const char* path : {"/nothing/here", "/posts/99", "/404.gohtml", "/404"}) {
    for (const char* method : {"GET", "HEAD"}) {
      ResponseWriter w;
      h(w, requestFor(method, path));
      EXPECT_EQ(w.Status(), 200) << path;
      EXPECT_EQ(w.Header().Entries(), root.Header().Entries()) << path;
      EXPECT_EQ(test_support::PartsOf(w), test_support::PartsOf(root)) << path;
    }
  }
  // All nine requests, one for "/" and two methods on each of four paths, share a single entry.
  EXPECT_EQ(app->PagesCache->Data.size(), 1u);
}

// The fixed answers' senders (the pages' own are tested with the other page handlers).
TEST(SendersTest, StatusTypeAndBody) {
  struct Case {
    // Gives senders with and without a data argument one signature, so that a single loop checks
    // them all.
    std::function<void(ResponseWriter&)> send;
    std::string contentType, body;
  } cases[] = {
      {[](ResponseWriter& w) { sendCount(w, "42"); }, "text/plain; charset=utf-8", "42"},
      {[](ResponseWriter& w) { sendCount(w, ""); }, "text/plain; charset=utf-8", ""},
      {[](ResponseWriter& w) { sendLove(w); }, "text/plain; charset=utf-8", "13.01.2005\n"},
      {[](ResponseWriter& w) { sendLiminal(w); }, "text/plain; charset=utf-8",
       std::string(kLiminalText)},
  };
  for (const auto& c : cases) {
    ResponseWriter w;
    // A type set earlier has to be replaced, not joined by a second one, while a field the sender
    // does not know stays as it was.
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("X-Other", "kept");
    c.send(w);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_TRUE(w.StatusWritten());
    EXPECT_EQ(w.Header().Values("Content-Type").size(), 1u);
    EXPECT_EQ(w.Header().Get("Content-Type"), c.contentType);
    EXPECT_EQ(w.Header().Get("X-Other"), "kept");
    EXPECT_EQ(BodyOf(w), c.body);
  }
}

}  // namespace
}  // namespace controllers_pages
