#include "mvc/controllers/controllers_pages/rendered_page.h"

#include <gtest/gtest.h>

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

void sendHTML(ResponseWriter& w, const models::PageForm& form) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  writePage(w, form);
}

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

TEST(SendCachedPageTest, EncodingAndRevalidation) {
  const std::string html = bigPage();
  const auto page = models::MakeCachedPage(html);
  ASSERT_EQ(page->brotli.parts.size(), 1u);
  ASSERT_EQ(page->gzip.parts.size(), 1u);
  const std::string id = page->identity.etag, br = page->brotli.etag, gz = page->gzip.etag;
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
       &page->brotli,
       ContentCoding::Brotli},
      {"gzip", "GET", {{"Accept-Encoding", "gzip"}}, 200, &page->gzip, ContentCoding::Gzip},
      {"gzip by q",
       "GET",
       {{"Accept-Encoding", "br;q=0.1, gzip;q=0.9"}},
       200,
       &page->gzip,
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
       &page->brotli,
       ContentCoding::Brotli},
      {"other methods get the page",
       "POST",
       {{"Accept-Encoding", "br"}},
       200,
       &page->brotli,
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
       &page->brotli,
       std::nullopt},
      {"another form's tag does not match",
       "GET",
       {{"Accept-Encoding", "br"}, {"If-None-Match", id + ", " + gz}},
       200,
       &page->brotli,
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
    sendCachedPage(w, request(c.method, c.headers), *page, sendHTML);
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
  const auto page = models::MakeCachedPage("<p>tiny</p>");
  ResponseWriter w;
  sendCachedPage(w, request("GET", {{"Accept-Encoding", "br, gzip"}}), *page, sendHTML);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_FALSE(w.Header().Has("Content-Encoding"));
  EXPECT_EQ(w.Header().Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(BodyOf(w), "<p>tiny</p>");
}

// A request without Accept-Encoding and If-None-Match gets the answer pages always had: the
// status, the content type and the very stored bytes, with two headers more.
TEST(SendCachedPageTest, AnswerWithoutTheAdditionsIsUnchanged) {
  const auto page = models::MakeCachedPage(bigPage());
  for (const char* method : {"GET", "HEAD", "POST", "BREW"}) {
    ResponseWriter w;
    sendCachedPage(w, request(method, {{"Accept", "*/*"}}), *page, sendHTML);
    EXPECT_EQ(w.Status(), 200) << method;
    std::vector<std::pair<std::string, std::string>> want = {
        {"Vary", "Accept-Encoding"},
        {"ETag", page->identity.etag},
        {"Content-Type", "text/html; charset=utf-8"}};
    EXPECT_EQ(w.Header().Entries(), want) << method;
    EXPECT_EQ(test_support::PartsOf(w), test_support::PartsOf(page->identity)) << method;
  }
}

TEST(CacheAndSendTest, StoresTheFormsAndAnswersWithThePreferredOne) {
  models::Cache cache;
  ResponseWriter w;
  cacheAndSend(w, request("GET", {{"Accept-Encoding", "gzip"}}), cache, "/posts/0", bigPage(),
               sendHTML);
  auto [stored, ok] = cache.Get("/posts/0");
  ASSERT_TRUE(ok);
  EXPECT_EQ(test_support::BytesOf(stored->identity), bigPage());
  EXPECT_EQ(w.Header().Get("Content-Encoding"), "gzip");
  // The request that stored it sends the same bytes.
  EXPECT_EQ(test_support::PartsOf(w), test_support::PartsOf(stored->gzip));

  ResponseWriter failed;
  cacheAndSend(failed, request("GET", {{"Accept-Encoding", "gzip"}}), cache, "/posts/1",
               porch::Fail("template: no posts.gohtml"), sendHTML);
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
    cacheAndSend(w, request("GET", {{"Accept-Encoding", accept}}), cache, key, rendered, sendHTML,
                 html);
    auto [page, ok] = cache.Get(key);
    ASSERT_TRUE(ok);
    ASSERT_EQ(page->identity.parts.size(), 3u);
    EXPECT_EQ(page->identity.parts[1], html);
    EXPECT_EQ(test_support::BytesOf(page->identity), rendered);
    const models::PageForm& form = std::string_view(accept) == "br"     ? page->brotli
                                   : std::string_view(accept) == "gzip" ? page->gzip
                                                                        : page->identity;
    EXPECT_EQ(test_support::PartsOf(w), test_support::PartsOf(form));
    EXPECT_EQ(w.BodySize(), test_support::BytesOf(form).size());
    const ContentCoding coding = std::string_view(accept) == "br"     ? ContentCoding::Brotli
                                 : std::string_view(accept) == "gzip" ? ContentCoding::Gzip
                                                                      : ContentCoding::Identity;
    EXPECT_EQ(porch::http::test_support::Decode(coding, BodyOf(w)), rendered);
  }
}

}  // namespace
}  // namespace controllers_pages
