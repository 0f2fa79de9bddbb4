/*
 * Checks how a set of posts becomes numbered index pages. Posts go into a map, PostsList sorts
 * them by falling timestamp, IndexPosts joins their links into one text, and CreatePage cuts one
 * page out of the list. CreatePage also writes the joined links to standard output, so the tests
 * that call it capture that stream, either to compare it or to drop it. The posts stay behind
 * shared pointers through these steps, and some tests compare addresses to show that no record is
 * copied.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "mvc/models/models_pages/posts.h"

namespace {

using models_pages::CreatePage;
using models_pages::Post;
using PostRef = std::shared_ptr<const Post>;

// n posts with timestamps 1..n, stored in a map in no particular order.
models_pages::PostsMap postsMap(int n) {
  // Each i gives its own link, so the map holds exactly n entries and the newest-first order is n,
  // n-1, ..., 1, which the expected pages below rely on.
  models_pages::PostsMap m;
  for (int i = 1; i <= n; i++) {
    std::string link = "/p" + std::to_string(i) + ".md";
    m[link] = models_pages::createPost(link, "<p>" + std::to_string(i) + "</p>", i);
  }
  return m;
}

std::vector<std::int64_t> timestamps(const std::vector<PostRef>& list) {
  std::vector<std::int64_t> out;
  for (const auto& p : list) out.push_back(p->Timestamp);
  return out;
}

TEST(PostsList, NewestFirstSharingTheRecords) {
  models_pages::PostsMap m;
  // The timestamps are distinct because PostsList compares nothing else: posts of equal time would
  // have no defined order to expect.
  for (std::int64_t ts : {30, 10, -5, 20, 0}) {
    std::string link = "/t" + std::to_string(ts) + ".md";
    m[link] = models_pages::createPost(link, "", ts);
  }
  auto list = models_pages::PostsList(m);
  EXPECT_EQ(timestamps(list), (std::vector<std::int64_t>{30, 20, 10, 0, -5}));
  for (const auto& p : list) EXPECT_EQ(p.get(), m.at(p->Link).get());
  EXPECT_TRUE(models_pages::PostsList({}).empty());
}

// The count of index pages the routes register and the pages link to.
TEST(PagesCount, RoundsUpWithoutOverflow) {
  // Adding perPage - 1 before dividing would overflow for kMax. As kMax is odd, kMax / 2 leaves a
  // remainder of 1, which counts as one more page.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t posts, perPage, pages;
  } cases[] = {
      {0, 5, 0},
      {1, 5, 1},
      {5, 5, 1},
      {6, 5, 2},
      {11, 5, 3},
      {1, 1, 1},
      {7, 0, 0},
      {7, -3, 0},
      {kMax, 1, kMax},
      {kMax, kMax, 1},
      {kMax, 2, kMax / 2 + 1},
      {kMax - 1, kMax, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(models_pages::PagesCount(c.posts, c.perPage), c.pages) << c.posts << "/" << c.perPage;
  }
}

TEST(CreatePage, CutsPagesOfTheListNewestFirst) {
  struct Case {
    int posts, perPage, page;
    std::int64_t pagesCount;
    std::vector<std::int64_t> onPage;
  };
  const Case cases[] = {
      {1, 5, 0, 1, {1}},
      {1, 1, 0, 1, {1}},
      {10, 5, 0, 2, {10, 9, 8, 7, 6}},
      {10, 5, 1, 2, {5, 4, 3, 2, 1}},
      {11, 5, 0, 3, {11, 10, 9, 8, 7}},
      {11, 5, 2, 3, {1}},
      {10, 10, 0, 1, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {0, 5, 0, 0, {}},
  };
  for (const auto& c : cases) {
    auto m = postsMap(c.posts);
    auto index = models_pages::IndexPosts(models_pages::PostsList(m));
    // The links are written to the descriptor itself, which gtest's capture redirects; here the
    // text is read back and dropped.
    testing::internal::CaptureStdout();
    auto page = CreatePage(index, c.page, c.perPage);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(page.PageNumber, c.page);
    EXPECT_EQ(page.PagesCount, c.pagesCount) << c.posts << "/" << c.perPage;
    EXPECT_EQ(timestamps(page.PostsListOnPage), c.onPage) << c.posts << " page " << c.page;
    for (const auto& p : page.PostsListOnPage) EXPECT_EQ(p.get(), m.at(p->Link).get());
  }
}

TEST(CreatePage, PrintsEveryLinkOfTheWholeListEachTime) {
  // The map is a temporary, and the list's shared pointers keep the posts alive after it is gone.
  auto index = models_pages::IndexPosts(models_pages::PostsList(postsMap(11)));
  std::string want;
  for (int i = 11; i >= 1; i--) want += "/p" + std::to_string(i) + ".md\n";
  testing::internal::CaptureStdout();
  CreatePage(index, 1, 5);
  CreatePage(index, 2, 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), want + want);
}

// The joined links are the list's own, in its order, whatever the links hold.
TEST(IndexPosts, LinksAreTheListsLinksInOrder) {
  std::vector<std::shared_ptr<const Post>> list;
  // "/b.md" comes twice and must give two lines: nothing is merged, sorted or escaped.
  for (const char* link : {"/b.md", "/a b&<c>.md", "/caf\xC3\xA9", "/", "/b.md"}) {
    list.push_back(models_pages::createPost(link, "<p>x</p>", 1));
  }
  auto index = models_pages::IndexPosts(list);
  EXPECT_EQ(index.Links, "/b.md\n/a b&<c>.md\n/caf\xC3\xA9\n/\n/b.md\n");
  EXPECT_EQ(index.List, list);
  EXPECT_EQ(models_pages::IndexPosts({}).Links, "");
}

TEST(CreatePage, OutsideItsPreconditionsGivesAnEmptyPage) {
  auto index = models_pages::IndexPosts(models_pages::PostsList(postsMap(3)));
  testing::internal::CaptureStdout();
  auto zeroSize = CreatePage(index, 0, 0);
  // Three posts at two per page make pages 0 and 1, so page 7 is empty while the page count is
  // still 2.
  auto pastEnd = CreatePage(index, 7, 2);
  auto negative = CreatePage(index, -1, 2);
  // There is one page here, so CreatePage returns before it multiplies page number by page size,
  // which would overflow.
  auto huge = CreatePage(index, INT64_MAX, INT64_MAX);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(zeroSize.PostsListOnPage.empty());
  EXPECT_TRUE(pastEnd.PostsListOnPage.empty());
  EXPECT_EQ(pastEnd.PagesCount, 2);
  EXPECT_TRUE(negative.PostsListOnPage.empty());
  EXPECT_TRUE(huge.PostsListOnPage.empty());
}

TEST(PaginationLinks, WrapAroundAtBothEnds) {
  struct Case {
    std::int64_t page, pages;
    const char* want;
  };
  // For page 0 of 3 the previous page is 3 - 1 = 2; for page 2 of 3 the next is (2 + 1) % 3 = 0. A
  // single page links to itself both ways.
  const Case cases[] = {
      {0, 1, R"(<a href="/posts/0"><-</a>&nbsp;&nbsp;<a href="/posts/0">-></a>)"},
      {0, 2, R"(<a href="/posts/1"><-</a>&nbsp;&nbsp;<a href="/posts/1">-></a>)"},
      {1, 2, R"(<a href="/posts/0"><-</a>&nbsp;&nbsp;<a href="/posts/0">-></a>)"},
      {0, 3, R"(<a href="/posts/2"><-</a>&nbsp;&nbsp;<a href="/posts/1">-></a>)"},
      {1, 3, R"(<a href="/posts/0"><-</a>&nbsp;&nbsp;<a href="/posts/2">-></a>)"},
      {2, 3, R"(<a href="/posts/1"><-</a>&nbsp;&nbsp;<a href="/posts/0">-></a>)"},
      {12, 20, R"(<a href="/posts/11"><-</a>&nbsp;&nbsp;<a href="/posts/13">-></a>)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(models_pages::paginationLinks(c.page, c.pages), c.want) << c.page << "/" << c.pages;
  }
}

}  // namespace
