#pragma once
// The post store: every post under the posts directory, by link, loaded once at start-up;
// and the post index cut into pages.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/error.h"
#include "htmltemplate/htmltemplate.h"
#include "mvc/models/models_pages/post.h"
#include "mvc/models/walk.h"

namespace models_pages {

using PostsMap = std::unordered_map<PostLink, std::shared_ptr<const Post>>;

// Walks dir (depth first, names in byte order, symbolic links not followed) and converts every
// "*.md" file. Returns the first error of the walk or of a read. A post file whose name does not
// start with a signed 64-bit decimal number and an underscore ends the process through the fatal
// log with postNameError (or, without badNameIsFatal, as when a running site is reloaded, is
// returned as that error). Of several files with the same link the last one visited is served,
// and one log line names each file it replaces.
porch::Result<PostsMap> LoadPosts(const std::string& dir, bool badNameIsFatal = true);

// The same over several folders, walked one after the other as if they were one: a link
// shared across folders goes to the file visited last (that of the later folder), and a walk
// error stops the loading there.
porch::Result<PostsMap> LoadPosts(const std::vector<std::string>& dirs, bool badNameIsFatal = true);

// The visit function of the walk, one entry at a time: passes on the error met reaching the
// entry, skips directories and files not named "*.md", and keeps the path of every post file in
// walk order. LoadPosts then reads and converts the kept files (in parallel) and stores them in
// that same order, so the outcome is that of visiting them one by one.
std::optional<porch::Error> visitPost(std::vector<std::string>& postFiles, const std::string& path,
                                      const models::FileInfo& f,
                                      const std::optional<porch::Error>& err);

// The parts of a post file name: the timestamp before the first underscore, and the link.
// Empty when the name is not a post name.
struct PostName {
  std::int64_t Timestamp;
  PostLink Link;
};
std::optional<PostName> parsePostName(std::string_view name);

// "post name parse error", the path of the post file and the form of a post file name.
std::string postNameError(std::string_view path);

// Takes the posts dated after `now` (Unix seconds) out of the map, to be published at their
// time; returns the earliest of their times, or nothing when none was taken.
std::optional<std::int64_t> HoldBackFuturePosts(PostsMap& posts, std::int64_t now);

// Every post of the map, newest first (equal timestamps in no particular order).
std::vector<std::shared_ptr<const Post>> PostsList(const PostsMap& m);

// One page of the post index.
struct PostsPage {
  std::vector<std::shared_ptr<const Post>> PostsListOnPage;
  std::int64_t PageNumber = 0;
  std::int64_t PagesCount = 0;

  // Renders "posts.gohtml" with this page and its pagination links; needs PagesCount >= 1.
  porch::Result<std::string> RenderPostsPage(const porch::htmltemplate::Set& templates,
                                             std::int64_t version) const;
};

// A post list and what cutting a page of it prints: the link of every post, each followed by a
// line feed, in list order. The posts never change after start-up, so the application makes
// this once, and a page of the index costs one write of Links and a copy of the page's slice.
struct PostsIndex {
  std::vector<std::shared_ptr<const Post>> List;
  std::string Links;
};
PostsIndex IndexPosts(std::vector<std::shared_ptr<const Post>> postsList);

// How many index pages `posts` posts fill at `perPage` a page (the last one maybe not full); none
// when perPage is below 1.
std::int64_t PagesCount(std::int64_t posts, std::int64_t perPage);

// Prints the links of the whole list to standard output, then cuts page pageNumber of
// postsMaxCountOnPage posts out of it.
PostsPage CreatePage(const PostsIndex& posts, std::int64_t pageNumber,
                     std::int64_t postsMaxCountOnPage);

// The links to the previous and the next index page, wrapping around at both ends.
std::string paginationLinks(std::int64_t pageNumber, std::int64_t pagesCount);

}  // namespace models_pages
