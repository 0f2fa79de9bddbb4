/*
 * Builds posts in memory with createPost, renders them with RenderFeed and checks the XML as text.
 * One test compares a whole feed byte for byte, which fixes the order of elements and the
 * indentation; the others search for fragments to cover the entry limit, link escaping, an empty
 * domain, an empty list and bytes XML forbids. RenderFeed takes its list in the order given, so
 * each test has to put the newest post first itself.
 */
#include "mvc/models/models_pages/feed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace models_pages {
namespace {

using PostList = std::vector<std::shared_ptr<const Post>>;

// Counts occurrences of `what`, overlapping ones too, as the search resumes one character after
// each match. `what` must not be empty.
std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The first post needs escaping in every part and the second has no heading, so its link stands in
// as the title.
TEST(RenderFeed, EntriesTitlesLinksDatesAndEscapedContent) {
  const PostList posts = {
      createPost("/tea & cake.md", "<h2 id=\"t\">Tea &amp; <em>cake</em></h2>\n<p>a]]>b</p>\n",
                 1700000000),
      createPost("/no-heading.md", "<p>x</p>", 1600000000),
  };
  // The heading's "&amp;" is decoded for the title and escaped once, but the content is escaped as
  // HTML source, so there it becomes "&amp;amp;". In the link the space turns into "%20" by URL
  // escaping, while "&" passes that step and is escaped for XML. The feed's date is the first
  // post's.
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<feed xmlns=\"http://www.w3.org/2005/Atom\">\n"
      "  <title>porch.example</title>\n"
      "  <id>https://porch.example/</id>\n"
      "  <link rel=\"alternate\" type=\"text/html\" href=\"https://porch.example/\"/>\n"
      "  <link rel=\"self\" type=\"application/atom+xml\" "
      "href=\"https://porch.example/feed.xml\"/>\n"
      "  <updated>2023-11-14T22:13:20Z</updated>\n"
      "  <author>\n"
      "    <name>porch.example</name>\n"
      "  </author>\n"
      "  <generator>porch</generator>\n"
      "  <entry>\n"
      "    <title>Tea &amp; cake</title>\n"
      "    <link rel=\"alternate\" type=\"text/html\" "
      "href=\"https://porch.example/tea%20&amp;%20cake.md\"/>\n"
      "    <id>https://porch.example/tea%20&amp;%20cake.md</id>\n"
      "    <updated>2023-11-14T22:13:20Z</updated>\n"
      "    <content type=\"html\">&lt;h2 id=&quot;t&quot;&gt;Tea &amp;amp; "
      "&lt;em&gt;cake&lt;/em&gt;&lt;/h2&gt;\n&lt;p&gt;a]]&gt;b&lt;/p&gt;\n</content>\n"
      "  </entry>\n"
      "  <entry>\n"
      "    <title>/no-heading.md</title>\n"
      "    <link rel=\"alternate\" type=\"text/html\" "
      "href=\"https://porch.example/no-heading.md\"/>\n"
      "    <id>https://porch.example/no-heading.md</id>\n"
      "    <updated>2020-09-13T12:26:40Z</updated>\n"
      "    <content type=\"html\">&lt;p&gt;x&lt;/p&gt;</content>\n"
      "  </entry>\n"
      "</feed>\n";
  EXPECT_EQ(RenderFeed(posts, "porch.example"), want);
}

TEST(RenderFeed, TheNewestTwentyInTheGivenOrder) {
  PostList posts;
  // Posts 25 down to 1, with timestamps 1025 down to 1001. Twenty entries reach from p25 to p6, so
  // p5 is the first one left out. 1025 seconds are 17 minutes and 5 seconds, the feed date checked
  // below.
  for (int i = 25; i >= 1; --i) {
    posts.push_back(createPost("/p" + std::to_string(i), "", 1000 + i));
  }
  const std::string feed = RenderFeed(posts, "d.example");
  EXPECT_EQ(count(feed, "<entry>"), kFeedEntries);
  EXPECT_NE(feed.find("<id>https://d.example/p25</id>"), std::string::npos);
  EXPECT_NE(feed.find("<id>https://d.example/p6</id>"), std::string::npos);
  EXPECT_EQ(feed.find("<id>https://d.example/p5</id>"), std::string::npos);
  // With no heading the titles are the links; the "<" after the number ends the match at the
  // closing tag.
  EXPECT_LT(feed.find("/p25<"), feed.find("/p24<"));
  // The feed's own date is the first post's.
  EXPECT_NE(feed.find("  <updated>1970-01-01T00:17:05Z</updated>\n  <author>"), std::string::npos);
}

// Two escapings follow each other: first as a URL path, then as XML. "?" and "#" must be encoded
// or they would end the path, while an existing "%25" must not turn into "%2525".
TEST(RenderFeed, LinksAreEscapedAsThePagesWriteThem) {
  struct Case {
    const char* link;
    const char* want;
  };
  const Case cases[] = {
      {"/plain-link.md", "https://d.example/plain-link.md"},
      {"/a?b#c.md", "https://d.example/a%3Fb%23c.md"},
      {"/caf\xC3\xA9.md", "https://d.example/caf%C3%A9.md"},
      {"/100%25.md", "https://d.example/100%25.md"},  // routed by its decoded form, "/100%.md"
      {"/x&y.md", "https://d.example/x&amp;y.md"},
  };
  for (const auto& c : cases) {
    const std::string feed = RenderFeed({createPost(c.link, "", 0)}, "d.example");
    EXPECT_NE(feed.find(std::string("<id>") + c.want + "</id>"), std::string::npos) << feed;
  }
}

TEST(RenderFeed, WithoutADomainLinksAreRelative) {
  const std::string feed = RenderFeed({createPost("/a.md", "", 0)}, "");
  EXPECT_NE(feed.find("<id>/a.md</id>"), std::string::npos) << feed;
  EXPECT_NE(feed.find("href=\"/a.md\""), std::string::npos) << feed;
  EXPECT_NE(feed.find("<id>/</id>"), std::string::npos) << feed;
  EXPECT_EQ(feed.find("https://"), std::string::npos) << feed;
}

TEST(RenderFeed, NoPostsGiveAnEmptyFeed) {
  const std::string feed = RenderFeed({}, "d.example");
  EXPECT_EQ(count(feed, "<entry>"), 0u);
  // Without a newest post the feed's date falls back to timestamp 0.
  EXPECT_NE(feed.find("<updated>1970-01-01T00:00:00Z</updated>"), std::string::npos) << feed;
  EXPECT_TRUE(feed.ends_with("</feed>\n"));
}

TEST(RenderFeed, BytesXMLCannotCarryBecomeReplacementCharacters) {
  // A vertical tab, a NUL, a lone continuation byte and U+FFFF: none may stand in XML 1.0. Tabs,
  // line ends and valid UTF-8 stay.
  const std::string feed = RenderFeed(
      {createPost("/x", std::string("<h1>a\vb</h1>\t\n\xC3\xA9\x00\x80\xEF\xBF\xBF", 21), 0)}, "");
  // The content ends in three of these: one for the NUL, one for the lone 0x80 and one for U+FFFF,
  // whose three bytes decode as a single code point. The input is given its length, 21, because a
  // plain C string would stop at the NUL.
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_NE(feed.find("<title>a" + fffd + "b</title>"), std::string::npos) << feed;
  EXPECT_NE(feed.find("&lt;/h1&gt;\t\n\xC3\xA9" + fffd + fffd + fffd + "</content>"),
            std::string::npos)
      << feed;
}

}  // namespace
}  // namespace models_pages
