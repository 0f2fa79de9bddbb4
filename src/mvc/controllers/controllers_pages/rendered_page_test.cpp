#include "mvc/controllers/controllers_pages/rendered_page.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http/testing_coding.h"
#include "http/testing_support.h"
#include "testing/sent_page.h"

namespace controllers_pages {
namespace {

using porch::http::ContentCoding;
using porch::http::Request;
using porch::http::ResponseWriter;
using porch::http::test_support::BodyOf;

// A page answered as the pages are when no Cache-Control is set.
const PageAnswer kHTML{.contentType = kHTMLType, .status = 200, .cacheControl = {}};

std::shared_ptr<const std::string> bytes(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

std::string bigPage() {
  std::string page = "<!doctype html><ul>\n";
  for (int i = 0; i < 50; ++i) page += "<li><a href=\"/p" + std::to_string(i) + ".md\">post</a>\n";
  return page + "</ul>\n";
}

Request request(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  Request r = porch::http::test_support::RequestFor(std::move(method), "/posts/0");
  for (auto& [k, v] : headers) r.headers.Add(k, std::move(v));
  return r;
}

// The page with both compressed forms made.
models::Cache::PageRef withBothForms(std::string html) {
  auto page = models::MakeCachedPage(std::move(html));
  return models::WithForm(*models::WithForm(*page, ContentCoding::Brotli), ContentCoding::Gzip);
}

TEST(SendCachedPageTest, EncodingAndRevalidation) {
  const std::string html = bigPage();
  const auto page = withBothForms(html);
  models::Cache cache;
  cache.Set("/posts/0", page);
  ASSERT_EQ(page->brotli().parts.size(), 1u);
  ASSERT_EQ(page->gzip().parts.size(), 1u);
  const std::string id = page->identity.etag, br = page->brotli().etag, gz = page->gzip().etag;
  struct Case {
    std::string what, method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const models::PageForm* form;         // the form answered with, or whose tag a 304 carries
    std::optional<ContentCoding> coding;  // nullopt: no body
  } cases[] = {
      {"plain", "GET", {}, 200, &page->identity, ContentCoding::Identity},
      {"brotli",
       "GET",
       {{"Accept-Encoding", "gzip, deflate, br"}},
       200,
       &page->brotli(),
       ContentCoding::Brotli},
      {"gzip", "GET", {{"Accept-Encoding", "gzip"}}, 200, &page->gzip(), ContentCoding::Gzip},
      {"gzip by q",
       "GET",
       {{"Accept-Encoding", "br;q=0.1, gzip;q=0.9"}},
       200,
       &page->gzip(),
       ContentCoding::Gzip},
      {"no known coding",
       "GET",
       {{"Accept-Encoding", "deflate"}},
       200,
       &page->identity,
       ContentCoding::Identity},
      {"HEAD has the form's headers",
       "HEAD",
       {{"Accept-Encoding", "br"}},
       200,
       &page->brotli(),
       ContentCoding::Brotli},
      {"other methods get the page",
       "POST",
       {{"Accept-Encoding", "br"}},
       200,
       &page->brotli(),
       ContentCoding::Brotli},
      {"revalidated", "GET", {{"If-None-Match", id}}, 304, &page->identity, std::nullopt},
      {"revalidated, weakly",
       "GET",
       {{"If-None-Match", "\"x\", W/" + id}},
       304,
       &page->identity,
       std::nullopt},
      {"revalidated with HEAD",
       "HEAD",
       {{"If-None-Match", id}},
       304,
       &page->identity,
       std::nullopt},
      {"revalidated brotli form",
       "GET",
       {{"Accept-Encoding", "br"}, {"If-None-Match", br}},
       304,
       &page->brotli(),
       std::nullopt},
      {"another form's tag does not match",
       "GET",
       {{"Accept-Encoding", "br"}, {"If-None-Match", id + ", " + gz}},
       200,
       &page->brotli(),
       ContentCoding::Brotli},
      {"a stale tag",
       "GET",
       {{"If-None-Match", "\"0-0\""}},
       200,
       &page->identity,
       ContentCoding::Identity},
      {"any tag", "GET", {{"If-None-Match", "*"}}, 304, &page->identity, std::nullopt},
      {"a matching tag on POST fails",
       "POST",
       {{"If-None-Match", id}},
       412,
       &page->identity,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResponseWriter w;
    sendCachedPage(w, request(c.method, c.headers), cache, "/posts/0", page, kHTML);
    EXPECT_EQ(cache.Get("/posts/0").first, page);  // every form was there: nothing stored
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Header().Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(w.Header().Get("ETag"), c.form->etag);
    if (!c.coding) {
      EXPECT_EQ(w.BodySize(), 0u);
      EXPECT_FALSE(w.Header().Has("Content-Type"));
      EXPECT_FALSE(w.Header().Has("Content-Encoding"));
      continue;
    }
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
    if (*c.coding == ContentCoding::Identity) {
      EXPECT_FALSE(w.Header().Has("Content-Encoding"));
    } else {
      EXPECT_EQ(w.Header().Get("Content-Encoding"), porch::http::CodingName(*c.coding));
    }
    // The stored bytes themselves, not a copy, and they read back as the page.
    EXPECT_EQ(test_support::PartsOf(w), test_support::PartsOf(*c.form));
    EXPECT_EQ(porch::http::test_support::Decode(*c.coding, BodyOf(w)), html);
  }
}

TEST(SendCachedPageTest, APageNotWorthCompressingGoesAsItIs) {
  models::Cache cache;
  cache.Set("/tiny", models::MakeCachedPage("<p>tiny</p>"));
  for (int round = 0; round < 2; ++round) {  // the request that tries the forms, then another
    SCOPED_TRACE(round);
    const auto page = cache.Get("/tiny").first;
    ResponseWriter w;
    sendCachedPage(w, request("GET", {{"Accept-Encoding", "br, gzip"}}), cache, "/tiny", page,
                   kHTML);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_FALSE(w.Header().Has("Content-Encoding"));
    EXPECT_EQ(w.Header().Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(w.Header().Get("ETag"), page->identity.etag);
    EXPECT_EQ(BodyOf(w), "<p>tiny</p>");
    // Both forms tried once and kept as tried; the second request stores nothing.
    const auto stored = cache.Get("/tiny").first;
    if (round == 1) {
      EXPECT_EQ(stored, page);
    }
    for (const auto* form : {&stored->brotli(), &stored->gzip()}) {
      EXPECT_TRUE(form->tried);
      EXPECT_TRUE(form->parts.empty());
    }
  }
}

// A request without Accept-Encoding and If-None-Match gets the answer pages always had: the
// status, the content type and the very stored bytes, with two headers more.
TEST(SendCachedPageTest, AnswerWithoutTheAdditionsIsUnchanged) {
  const auto page = models::MakeCachedPage(bigPage());
  models::Cache cache;
  cache.Set("/posts/0", page);
  for (const char* method : {"GET", "HEAD", "POST", "BREW"}) {
    ResponseWriter w;
    sendCachedPage(w, request(method, {{"Accept", "*/*"}}), cache, "/posts/0", page, kHTML);
    EXPECT_EQ(w.Status(), 200) << method;
    // Nothing compressed, nothing stored.
    EXPECT_EQ(cache.Get("/posts/0").first, page) << method;
    EXPECT_FALSE(page->brotli().tried || page->gzip().tried) << method;
    std::vector<std::pair<std::string, std::string>> want = {
        {"Vary", "Accept-Encoding"},
        {"ETag", page->identity.etag},
        {"Content-Type", "text/html; charset=utf-8"}};
    EXPECT_EQ(w.Header().Entries(), want) << method;
    EXPECT_EQ(test_support::PartsOf(w), test_support::PartsOf(page->identity)) << method;
  }
}

TEST(CacheAndSendTest, StoresThePageWithThePreferredForm) {
  models::Cache cache;
  ResponseWriter w;
  cacheAndSend(w, request("GET", {{"Accept-Encoding", "gzip"}}), cache, "/posts/0", bigPage(),
               kHTML);
  auto [stored, ok] = cache.Get("/posts/0");
  ASSERT_TRUE(ok);
  EXPECT_EQ(test_support::BytesOf(stored->identity), bigPage());
  EXPECT_EQ(w.Header().Get("Content-Encoding"), "gzip");
  // The request that stored it sends the same bytes; the form nobody asked for is not made.
  EXPECT_EQ(test_support::PartsOf(w), test_support::PartsOf(stored->gzip()));
  EXPECT_EQ(stored->gzip().parts.size(), 1u);
  EXPECT_FALSE(stored->brotli().tried);
  EXPECT_TRUE(stored->brotli().parts.empty());

  ResponseWriter failed;
  cacheAndSend(failed, request("GET", {{"Accept-Encoding", "gzip"}}), cache, "/posts/1",
               porch::Fail("template: no posts.gohtml"), kHTML);
  EXPECT_EQ(failed.Status(), 500);
  EXPECT_FALSE(failed.Header().Has("Vary"));  // the error reply is as it always was
  EXPECT_FALSE(failed.Header().Has("Content-Encoding"));
  EXPECT_EQ(BodyOf(failed), "template: no posts.gohtml\n");
  EXPECT_FALSE(cache.Get("/posts/1").second);
}

// A page that shares bytes is sent as its very parts, shared ones included, in every form's
// answer where it has parts; a compressed form is the whole page compressed.
TEST(CacheAndSendTest, StoresThePageAndSendsItsVeryParts) {
  models::Cache cache;
  auto html = bytes(bigPage());
  const std::string rendered = "<a>" + *html + "<b>";
  for (const char* accept : {"", "br", "gzip"}) {
    SCOPED_TRACE(accept);
    ResponseWriter w;
    const std::string key = std::string("/p.md") + accept;
    cacheAndSend(w, request("GET", {{"Accept-Encoding", accept}}), cache, key, rendered, kHTML,
                 html);
    auto [page, ok] = cache.Get(key);
    ASSERT_TRUE(ok);
    ASSERT_EQ(page->identity.parts.size(), 3u);
    EXPECT_EQ(page->identity.parts[1], html);
    EXPECT_EQ(test_support::BytesOf(page->identity), rendered);
    const models::PageForm& form = std::string_view(accept) == "br"     ? page->brotli()
                                   : std::string_view(accept) == "gzip" ? page->gzip()
                                                                        : page->identity;
    EXPECT_EQ(test_support::PartsOf(w), test_support::PartsOf(form));
    EXPECT_EQ(w.BodySize(), test_support::BytesOf(form).size());
    const ContentCoding coding = std::string_view(accept) == "br"     ? ContentCoding::Brotli
                                 : std::string_view(accept) == "gzip" ? ContentCoding::Gzip
                                                                      : ContentCoding::Identity;
    EXPECT_EQ(porch::http::test_support::Decode(coding, BodyOf(w)), rendered);
    // Only the form asked for is made.
    for (auto other : {ContentCoding::Brotli, ContentCoding::Gzip}) {
      if (other != coding) {
        EXPECT_FALSE(page->Form(other).tried);
      }
    }
  }
}

// Bytes that no compressor makes smaller: a stand-in for an already compressed or random page.
std::string noise(std::size_t n) {
  std::string out;
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;  // xorshift
    out += static_cast<char>(x & 0xFF);
  }
  return out;
}

// A compressed form is made the first time a request prefers it, and stored with the page in
// place of the page without it; later requests are sent the very bytes stored. Requests that
// prefer no compressed form make none, and a form found not smaller is never made again. The
// first request of each case is the miss that renders and stores the page.
TEST(SendCachedPageTest, MakesEachFormOnceWhenFirstPreferred) {
  enum State { None, Kept, NotKept };
  struct Step {
    const char* accept;  // nullptr: no Accept-Encoding
    ContentCoding sent;
    bool stores;  // whether the request stores a new page
    State brotli, gzip;
  };
  struct Case {
    std::string what, page;
    std::vector<Step> steps;
  } cases[] = {
      {"compressible",
       bigPage(),
       {
           {nullptr, ContentCoding::Identity, true, None, None},
           {nullptr, ContentCoding::Identity, false, None, None},
           {"identity, br;q=0.5", ContentCoding::Identity, false, None, None},
           {"br;q=0", ContentCoding::Identity, false, None, None},
           {"deflate", ContentCoding::Identity, false, None, None},
           {"br", ContentCoding::Brotli, true, Kept, None},
           {"br", ContentCoding::Brotli, false, Kept, None},
           {"gzip, br", ContentCoding::Brotli, false, Kept, None},
           {"gzip", ContentCoding::Gzip, true, Kept, Kept},
           {"gzip", ContentCoding::Gzip, false, Kept, Kept},
           {"br", ContentCoding::Brotli, false, Kept, Kept},
           {nullptr, ContentCoding::Identity, false, Kept, Kept},
       }},
      {"compressible, first asked for in gzip",
       bigPage(),
       {
           {"gzip;q=0.5, br;q=0.2", ContentCoding::Gzip, true, None, Kept},
           {"br", ContentCoding::Brotli, true, Kept, Kept},
           {"br, gzip", ContentCoding::Brotli, false, Kept, Kept},
       }},
      {"incompressible",
       noise(4096),
       {
           {nullptr, ContentCoding::Identity, true, None, None},
           {"br", ContentCoding::Identity, true, NotKept, None},
           {"br", ContentCoding::Identity, false, NotKept, None},
           {"br, gzip", ContentCoding::Identity, true, NotKept, NotKept},
           {"gzip", ContentCoding::Identity, false, NotKept, NotKept},
           {nullptr, ContentCoding::Identity, false, NotKept, NotKept},
       }},
      {"incompressible, first asked for in both",
       noise(4096),
       {
           {"br, gzip", ContentCoding::Identity, true, NotKept, NotKept},
           {"gzip, br", ContentCoding::Identity, false, NotKept, NotKept},
       }},
  };
  auto stateOf = [](const models::PageForm& form) {
    return !form.tried ? None : form.parts.empty() ? NotKept : Kept;
  };
  for (const auto& c : cases) {
    models::Cache cache;
    const std::string key = "/posts/7";
    models::Cache::PageRef before;  // the page stored before the step
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(c.what + ", step " + std::to_string(i) + ": " +
                   (step.accept ? step.accept : "no Accept-Encoding"));
      std::vector<std::pair<std::string, std::string>> headers;
      if (step.accept) headers = {{"Accept-Encoding", step.accept}};
      ResponseWriter w;
      if (i == 0) {
        cacheAndSend(w, request("GET", headers), cache, key, c.page, kHTML);
      } else {
        sendCachedPage(w, request("GET", headers), cache, key, before, kHTML);
      }
      auto [stored, ok] = cache.Get(key);
      ASSERT_TRUE(ok);
      EXPECT_EQ(cache.Data.size(), 1u);
      EXPECT_EQ(stateOf(stored->brotli()), step.brotli);
      EXPECT_EQ(stateOf(stored->gzip()), step.gzip);
      if (before) {
        EXPECT_EQ(stored != before, step.stores);
        // The page replaced is left as it was, for whoever still holds it.
        EXPECT_EQ(stateOf(before->brotli()), c.steps[i - 1].brotli);
        EXPECT_EQ(stateOf(before->gzip()), c.steps[i - 1].gzip);
        EXPECT_EQ(test_support::PartsOf(stored->identity), test_support::PartsOf(before->identity));
        EXPECT_EQ(stored->identity.etag, before->identity.etag);
        // A form made before is carried over as the very bytes, never made again.
        for (auto coding : {ContentCoding::Brotli, ContentCoding::Gzip}) {
          if (stateOf(before->Form(coding)) == Kept) {
            EXPECT_EQ(test_support::PartsOf(stored->Form(coding)),
                      test_support::PartsOf(before->Form(coding)));
          }
        }
      }
      // The answer is the stored form itself, by reference, and reads back as the page.
      EXPECT_EQ(w.Status(), 200);
      EXPECT_EQ(w.Header().Get("ETag"), stored->Form(step.sent).etag);
      EXPECT_EQ(w.Header().Get("Vary"), "Accept-Encoding");
      if (step.sent == ContentCoding::Identity) {
        EXPECT_FALSE(w.Header().Has("Content-Encoding"));
      } else {
        EXPECT_EQ(w.Header().Get("Content-Encoding"), porch::http::CodingName(step.sent));
      }
      EXPECT_EQ(test_support::PartsOf(w), test_support::PartsOf(stored->Form(step.sent)));
      EXPECT_EQ(porch::http::test_support::Decode(step.sent, BodyOf(w)), c.page);
      before = stored;
    }
  }
}

}  // namespace
}  // namespace controllers_pages
