// The data each page hands to its template, and what a renderer returns on errors.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "mvc/models/models_pages/main.h"
#include "mvc/models/models_pages/post.h"
#include "mvc/models/models_pages/posts.h"

namespace {

namespace ht = porch::htmltemplate;

// Whole seconds since the Unix epoch, the unit the pages use for renderingTimestamp.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every key of the data, in sorted order, then each value the page contract names.
constexpr const char* kKeys = "{{range $k, $v := .}}{{$k}};{{end}}";

std::unique_ptr<ht::Set> pages() {
  auto set = std::make_unique<ht::Set>();
  std::string keys = kKeys;
  for (auto [name, text] : {
           std::pair{"main.gohtml", keys + "|{{.version}}|{{.renderingTimestamp}}"},
           std::pair{"post.gohtml",
                     keys + "|{{.version}}|{{.renderingTimestamp}}|{{.data}}|{{.modTimestamp}}"},
           std::pair{"posts.gohtml", keys + "|{{.version}}|{{.renderingTimestamp}}|{{.pagi}}|"
                                            "{{range .posts}}[{{.Link}} {{.Preview}} {{.Data}} "
                                            "{{.Timestamp}}]{{end}}"},
       }) {
    // Parse returns an error only on failure, so an empty optional means the template was
    // accepted.
    auto err = set->Parse(name, text);
    EXPECT_FALSE(err.has_value()) << err->message;
  }
  return set;
}

// Splits "a|b|c" at '|'.
std::vector<std::string> fields(const std::string& s) {
  // Starts with one empty field, so n separators give n + 1 fields and an empty string gives one.
  // A value that holds "|" itself would shift the rest, which the size checks in the tests would
  // catch.
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == '|') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// The renderers read the clock themselves, so the value can only be bounded by readings taken just
// before and after the call. Both bounds are inclusive, since all three often fall in the same
// second.
void expectRenderingTimestamp(const std::string& field, std::int64_t before, std::int64_t after) {
  std::int64_t ts = std::stoll(field);
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
}

TEST(RenderMainPage, HandsVersionAndRenderingTimestamp) {
  auto set = pages();
  std::int64_t before = now();
  auto page = models_pages::RenderMainPage(*set, 1700000123);
  std::int64_t after = now();
  ASSERT_TRUE(page.has_value()) << page.error().message;
  auto f = fields(*page);
  ASSERT_EQ(f.size(), 3u) << *page;
  EXPECT_EQ(f[0], "renderingTimestamp;version;");
  EXPECT_EQ(f[1], "1700000123");
  expectRenderingTimestamp(f[2], before, after);
}

// The post's HTML must come out byte for byte, with "T&amp;C" not escaped again. The link is not
// among the keys, and a negative timestamp is passed through as it is.
TEST(RenderPostPage, HandsThePostsHTMLUnescaped) {
  auto set = pages();
  auto post = models_pages::createPost("/a<b>.md", "<h1 id=\"x\">T&amp;C</h1>", -42);
  std::int64_t before = now();
  auto page = post->RenderPostPage(*set, 7);
  std::int64_t after = now();
  ASSERT_TRUE(page.has_value()) << page.error().message;
  auto f = fields(*page);
  ASSERT_EQ(f.size(), 5u) << *page;
  EXPECT_EQ(f[0], "data;modTimestamp;renderingTimestamp;version;");
  EXPECT_EQ(f[1], "7");
  expectRenderingTimestamp(f[2], before, after);
  EXPECT_EQ(f[3], "<h1 id=\"x\">T&amp;C</h1>");
  EXPECT_EQ(f[4], "-42");
}

TEST(RenderPostsPage, HandsPaginationVersionAndThePostsOfThePage) {
  auto set = pages();
  models_pages::PostsMap m;
  // The older post comes first here, yet the page must list timestamp 30 before 10: the order
  // comes from IndexPosts, not from the map.
  for (auto [link, ts] : {std::pair{"/old.md", 10}, std::pair{"/new&.md", 30}}) {
    m[link] = models_pages::createPost(link, "<p>" + std::to_string(ts) + "</p>", ts);
  }
  // Anything printed while the page is built is captured and dropped, so it doesn't mix with the
  // test output.
  testing::internal::CaptureStdout();
  auto postsPage =
      models_pages::CreatePage(models_pages::IndexPosts(models_pages::PostsList(m)), 0, 5);
  testing::internal::GetCapturedStdout();
  std::int64_t before = now();
  auto page = postsPage.RenderPostsPage(*set, 99);
  std::int64_t after = now();
  ASSERT_TRUE(page.has_value()) << page.error().message;
  auto f = fields(*page);
  ASSERT_EQ(f.size(), 5u) << *page;
  EXPECT_EQ(f[0], "pagi;posts;renderingTimestamp;version;");
  EXPECT_EQ(f[1], "99");
  expectRenderingTimestamp(f[2], before, after);
  EXPECT_EQ(f[3], models_pages::paginationLinks(0, 1));
  // Link is ordinary text and escaped; Preview and Data are trusted HTML.
  EXPECT_EQ(f[4], "[/new&amp;.md <p>30</p> <p>30</p> 30][/old.md <p>10</p> <p>10</p> 10]");
}

// With five posts to a page, 10 posts fill pages 0 and 1, and 11 need a third. The links wrap
// around: with 11 posts, page 0 points back to page 2 and page 2 points on to page 0. A single
// page links to itself both ways. The template prints only the links, so the whole output is
// compared, and "<-" must arrive unescaped.
TEST(RenderPostsPage, PaginationLinksOfEveryPage) {
  ht::Set set;
  ASSERT_FALSE(set.Parse("posts.gohtml", "{{.pagi}}").has_value());
  struct Case {
    int posts;
    std::int64_t page;
    const char* want;
  };
  const Case cases[] = {
      {1, 0, R"(<a href="/posts/0"><-</a>&nbsp;&nbsp;<a href="/posts/0">-></a>)"},
      {10, 0, R"(<a href="/posts/1"><-</a>&nbsp;&nbsp;<a href="/posts/1">-></a>)"},
      {10, 1, R"(<a href="/posts/0"><-</a>&nbsp;&nbsp;<a href="/posts/0">-></a>)"},
      {11, 0, R"(<a href="/posts/2"><-</a>&nbsp;&nbsp;<a href="/posts/1">-></a>)"},
      {11, 2, R"(<a href="/posts/1"><-</a>&nbsp;&nbsp;<a href="/posts/0">-></a>)"},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<const models_pages::Post>> list;
    // Timestamps run downwards, newest first. The posts may share one link because this is a list,
    // not a map keyed by link.
    for (int i = c.posts; i >= 1; i--) list.push_back(models_pages::createPost("/p.md", "", i));
    testing::internal::CaptureStdout();
    auto postsPage = models_pages::CreatePage(models_pages::IndexPosts(list), c.page, 5);
    testing::internal::GetCapturedStdout();
    auto page = postsPage.RenderPostsPage(set, 0);
    ASSERT_TRUE(page.has_value()) << page.error().message;
    EXPECT_EQ(*page, c.want) << c.posts << " posts, page " << c.page;
  }
}

TEST(Renderers, MissingTemplateIsUndefined) {
  ht::Set empty;
  auto post = models_pages::createPost("/x.md", "x", 1);
  // Filled in directly, without IndexPosts or CreatePage: one post, page 0.
  models_pages::PostsPage postsPage{{post}, 0, 1};
  const std::pair<const char*, porch::Result<std::string>> results[] = {
      {"main.gohtml", models_pages::RenderMainPage(empty, 1)},
      {"post.gohtml", post->RenderPostPage(empty, 1)},
      {"posts.gohtml", postsPage.RenderPostsPage(empty, 1)},
  };
  for (const auto& [name, result] : results) {
    ASSERT_FALSE(result.has_value()) << name;
    // Only the end of the message is compared, so text in front of the quoted template name is
    // allowed.
    std::string want = std::string(1, '"').append(name).append("\" is undefined");
    EXPECT_TRUE(result.error().message.ends_with(want)) << result.error().message;
  }
}

// Each template has already produced text and the version when it tries to index an integer, which
// is an execution error. The result must then be an error alone, so a caller can't send or keep
// half a page.
TEST(Renderers, ExecutionErrorMidwayGivesNoBytes) {
  ht::Set set;
  for (const char* name : {"main.gohtml", "post.gohtml", "posts.gohtml"}) {
    ASSERT_FALSE(set.Parse(name, "a long start of the page {{.version}} {{index .version 1}} end")
                     .has_value());
  }
  auto post = models_pages::createPost("/x.md", "x", 1);
  models_pages::PostsPage postsPage{{post}, 0, 1};
  EXPECT_FALSE(models_pages::RenderMainPage(set, 1).has_value());
  EXPECT_FALSE(post->RenderPostPage(set, 1).has_value());
  EXPECT_FALSE(postsPage.RenderPostsPage(set, 1).has_value());
}

}  // namespace
