#pragma once
// The site's Atom 1.0 feed: the newest posts, rendered once and kept like the pages.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mvc/models/models_pages/post.h"

namespace models_pages {

inline constexpr std::size_t kFeedEntries = 20;
inline constexpr std::string_view kFeedPath = "/feed.xml";

// The feed of the first kFeedEntries posts of `newestFirst` (the index's order). Each entry's
// title is the text of the post's first heading, or its link when it has none; its link and id
// are "https://" + serverDomain + the link (the link alone when serverDomain is empty); its
// updated date is its timestamp in RFC 3339; its content is its HTML, as type="html". The feed's
// updated date is its newest post's (the Unix epoch when there are none). Everything is escaped
// for XML, and bytes that XML cannot carry (invalid UTF-8, control characters) become U+FFFD, so
// the feed is well-formed whatever the posts hold.
std::string RenderFeed(const std::vector<std::shared_ptr<const Post>>& newestFirst,
                       std::string_view serverDomain);

}  // namespace models_pages
