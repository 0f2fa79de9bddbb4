#include "mvc/controllers/controllers_pages/rendered_page.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/testing_support.h"
#include "testing/sent_page.h"

namespace controllers_pages {
namespace {

using porch::http::ResponseWriter;
using porch::http::test_support::BodyOf;

std::shared_ptr<const std::string> bytes(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// Whatever the page shares, its parts joined are the rendering, byte for byte; the shared
// bytes are referred to, never copied, when they occur in it.
TEST(MakePage, SharesTheGivenBytesWhereTheyOccur) {
  auto html = bytes("<p>post</p>");
  struct Case {
    const char* name;
    std::string rendered;
    std::shared_ptr<const std::string> shared;
    std::vector<std::string> parts;  // "*" marks the shared bytes
  } cases[] = {
      {"middle", "<main><p>post</p></main>", html, {"<main>", "*", "</main>"}},
      {"start", "<p>post</p></main>", html, {"*", "</main>"}},
      {"end", "<main><p>post</p>", html, {"<main>", "*"}},
      {"whole", "<p>post</p>", html, {"*"}},
      {"twice: the first is shared", "a<p>post</p>b<p>post</p>", html, {"a", "*", "b<p>post</p>"}},
      {"escaped by the template", "&lt;p&gt;post&lt;/p&gt;", html, {"&lt;p&gt;post&lt;/p&gt;"}},
      {"nothing shared", "<main></main>", nullptr, {"<main></main>"}},
      {"empty shared bytes", "<main></main>", bytes(""), {"<main></main>"}},
      {"empty rendering", "", html, {""}},
  };
  for (const auto& c : cases) {
    auto page = makePage(c.rendered, c.shared);
    EXPECT_EQ(test_support::BytesOf(*page), c.rendered) << c.name;
    ASSERT_EQ(page->Parts.size(), c.parts.size()) << c.name;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      if (c.parts[i] == "*") {
        EXPECT_EQ(page->Parts[i], c.shared) << c.name;
      } else {
        EXPECT_EQ(*page->Parts[i], c.parts[i]) << c.name;
      }
    }
  }
}

TEST(CacheAndSend, StoresThePageAndSendsItsVeryParts) {
  models::Cache cache;
  auto html = bytes("<p>post</p>");
  ResponseWriter w;
  cacheAndSend(
      w, cache, "/p.md", std::string("<a><p>post</p><b>"),
      [](porch::http::ResponseWriter& rw, const models::Page& page) {
        rw.WriteHeader(200);
        writePage(rw, page);
      },
      html);
  auto [page, ok] = cache.Get("/p.md");
  ASSERT_TRUE(ok);
  EXPECT_EQ(BodyOf(w), "<a><p>post</p><b>");
  EXPECT_EQ(w.BodySize(), test_support::BytesOf(*page).size());
  EXPECT_EQ(test_support::PartsOf(w), test_support::PartsOf(*page));
  EXPECT_EQ(page->Parts.size(), 3u);
}

}  // namespace
}  // namespace controllers_pages
