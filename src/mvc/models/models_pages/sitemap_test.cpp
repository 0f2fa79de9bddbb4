/*
 * Checks the sitemap functions from the bottom up: the encoding of one location, the list of URLs
 * for a set of posts, the XML of a single file, and the split into several files. Posts are made
 * in memory with createPost, and expected documents are compared as whole strings, so a change in
 * whitespace or element order fails too. The split test uses the unsplit document as its reference
 * and checks that the parts add up to it.
 */
#include "mvc/models/models_pages/sitemap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mvc/models/models_pages/posts.h"
#include "tools/time_layout.h"

namespace models_pages {
namespace {

using PostList = std::vector<std::shared_ptr<const Post>>;

// Covers both layers of the encoding: characters that a path can't hold, and percent signs that
// may already begin an escape. "&" stays as it is here, because escaping it for XML happens only
// at rendering. In "/%zz%41" the first sign is escaped and the second kept, which shows that each
// is judged by itself.
TEST(SitemapLoc, PercentEncodedAsAURLPath) {
  struct Case {
    std::string path, loc;
  } cases[] = {
      {"/", "https://example.org/"},
      {"/hello.md", "https://example.org/hello.md"},
      {"/posts/3", "https://example.org/posts/3"},
      {"/tea & cake.md", "https://example.org/tea%20&%20cake.md"},
      {"/caf\xC3\xA9", "https://example.org/caf%C3%A9"},
      {"/q?a#b", "https://example.org/q%3Fa%23b"},
      {"/\"<x>\"", "https://example.org/%22%3Cx%3E%22"},
      // An escape stays: the link is routed by its decoded form. A lone "%" is escaped.
      {"/100%25", "https://example.org/100%25"},
      {"/50%off", "https://example.org/50%25off"},
      {"/end%", "https://example.org/end%25"},
      {"/%4", "https://example.org/%254"},
      {"/%zz%41", "https://example.org/%25zz%41"},
  };
  for (const auto& c : cases) EXPECT_EQ(SitemapLoc("example.org", c.path), c.loc) << c.path;
}

TEST(SitemapURLs, MainPageIndexPagesThenPostsNewestFirst) {
  // Three posts at two a page fill two index pages, so the list has 1 + 2 + 3 = 6 entries.
  const PostList posts = {createPost("/c.md", "c", 300), createPost("/b.md", "b", 200),
                          createPost("/a.md", "a", 100)};
  auto urls = SitemapURLs(posts, "example.org", 2);
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& u : urls) {
    // Must stop the test on failure, since the next line reads the optional's value.
    ASSERT_TRUE(u.lastmod.has_value()) << u.loc;
    got.emplace_back(u.loc, *u.lastmod);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{
                     {"https://example.org/", 300},
                     {"https://example.org/posts/0", 300},
                     {"https://example.org/posts/1", 300},
                     {"https://example.org/c.md", 300},
                     {"https://example.org/b.md", 200},
                     {"https://example.org/a.md", 100},
                 }));
  // Without posts, the main page alone, with no date to give.
  auto none = SitemapURLs({}, "example.org", 2);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].loc, "https://example.org/");
  EXPECT_FALSE(none[0].lastmod.has_value());
}

// The "&" in the link passes through the URL encoding and then becomes "&amp;" in the XML, while
// the space is already "%20" by then. The timestamp 1719997200 is 2024-07-03T09:00:00Z, which all
// three entries carry because there is only one post.
TEST(RenderSitemap, OneURLSetWithEscapedLocationsAndDates) {
  const PostList posts = {createPost("/tea & cake.md", "x", 1719997200)};
  auto urls = SitemapURLs(posts, "example.org", 5);
  EXPECT_EQ(SitemapFilesCount(urls), 1u);
  EXPECT_EQ(RenderSitemap(urls, "example.org", 0),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
            "  <url>\n    <loc>https://example.org/</loc>\n"
            "    <lastmod>2024-07-03T09:00:00Z</lastmod>\n  </url>\n"
            "  <url>\n    <loc>https://example.org/posts/0</loc>\n"
            "    <lastmod>2024-07-03T09:00:00Z</lastmod>\n  </url>\n"
            "  <url>\n    <loc>https://example.org/tea%20&amp;%20cake.md</loc>\n"
            "    <lastmod>2024-07-03T09:00:00Z</lastmod>\n  </url>\n"
            "</urlset>\n");
  EXPECT_EQ(RenderSitemap(urls, "example.org", 1), "");  // no parts
  // Without posts the document still has the main page, and its entry has no lastmod element.
  EXPECT_EQ(RenderSitemap(SitemapURLs({}, "example.org", 5), "example.org", 0),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n"
            "  <url>\n    <loc>https://example.org/</loc>\n  </url>\n"
            "</urlset>\n");
}

// Past a file's limits, by count or by size, the URLs go into files of their own, in order, and
// "/sitemap.xml" lists them with the newest date of each.
TEST(RenderSitemap, AnIndexOfFilesPastTheLimits) {
  PostList posts;
  // Counts down so that the list is newest first, as SitemapURLs expects: /p7 dated 7000 down to
  // /p1 dated 1000.
  for (int i = 7; i >= 1; --i) posts.push_back(createPost("/p" + std::to_string(i), "", i * 1000));
  const auto urls = SitemapURLs(posts, "example.org", 100);  // 1 + 1 + 7 = 9 URLs
  // Rendered with the default limits, this is the single file that the cases below are measured
  // against and compared with.
  std::string one = RenderSitemap(urls, "example.org", 0);
  // Each case pairs limits with the number of URLs expected in each file. A size limit of exactly
  // one.size() still fits all nine; one byte less pushes the last entry into a second file.
  struct Case {
    SitemapLimits limits;
    std::vector<std::size_t> urlsPerFile;
  } cases[] = {
      {{.maxURLs = 9, .maxBytes = 1 << 20}, {9}},
      {{.maxURLs = 8, .maxBytes = 1 << 20}, {8, 1}},
      {{.maxURLs = 4, .maxBytes = 1 << 20}, {4, 4, 1}},
      {{.maxURLs = 1, .maxBytes = 1 << 20}, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      // The whole file with its frame is the size limit.
      {{.maxURLs = 100, .maxBytes = one.size()}, {9}},
      {{.maxURLs = 100, .maxBytes = one.size() - 1}, {8, 1}},
      {{.maxURLs = 100, .maxBytes = 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1}},  // one each, at least
  };
  for (const auto& c : cases) {
    // Both limits are added to any failure message, to tell which case failed.
    SCOPED_TRACE(c.limits.maxURLs);
    SCOPED_TRACE(c.limits.maxBytes);
    ASSERT_EQ(SitemapFilesCount(urls, c.limits), c.urlsPerFile.size());
    const std::string first = RenderSitemap(urls, "example.org", 0, c.limits);
    // When everything fits, file 0 is the urlset itself and there is no index to check.
    if (c.urlsPerFile.size() == 1) {
      EXPECT_EQ(first, one);
      continue;
    }
    std::string index =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<sitemapindex xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
    std::string entries;  // every file's <url> entries joined: those of the single file
    // Position in urls of the current file's first entry. At four URLs a file it is 0, 4 and 8, so
    // the expected newest dates are 7000, 5000 and 1000.
    std::size_t at = 0;
    for (std::size_t n = 1; n <= c.urlsPerFile.size(); ++n) {
      const std::string file = RenderSitemap(urls, "example.org", n, c.limits);
      ASSERT_TRUE(file.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset "));
      // With a limit of one byte, each file exceeds it by having to hold one entry, so the size
      // check is left out.
      if (c.limits.maxBytes > 1) {
        EXPECT_LE(file.size(), c.limits.maxBytes);
      }
      std::size_t inFile = 0;
      // The closing bracket in the pattern keeps the "<urlset" root from being counted.
      for (auto p = file.find("<url>"); p != std::string::npos; p = file.find("<url>", p + 1)) {
        ++inFile;
      }
      EXPECT_EQ(inFile, c.urlsPerFile[n - 1]) << n;
      // Starts at the indentation before the first entry, so that the joined pieces match the
      // single file byte for byte.
      const auto body = file.find("  <url>");
      entries += file.substr(body, file.rfind("</urlset>") - body);
      // The newest of the file's dates: the main and index pages carry the newest post's.
      const std::int64_t newest = at < 2 ? 7000 : (9 - static_cast<std::int64_t>(at)) * 1000;
      index += "  <sitemap>\n    <loc>https://example.org/sitemap-" + std::to_string(n) +
               ".xml</loc>\n    <lastmod>" + tools::FormatTime(tools::kRFC3339Layout, newest) +
               "</lastmod>\n  </sitemap>\n";
      at += c.urlsPerFile[n - 1];
    }
    EXPECT_EQ(first, index + "</sitemapindex>\n");
    const auto body = one.find("  <url>");
    // Proves that no URL is lost, repeated or moved by the split.
    EXPECT_EQ(entries, one.substr(body, one.rfind("</urlset>") - body));
    // One past the last file is no document.
    EXPECT_EQ(RenderSitemap(urls, "example.org", c.urlsPerFile.size() + 1, c.limits), "");
  }
}

}  // namespace
}  // namespace models_pages
