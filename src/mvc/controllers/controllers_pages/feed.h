#pragma once
// The site's Atom feed, at "/feed.xml".

#include <memory>
#include <string>
#include <string_view>

#include "http/http.h"
#include "mvc/models/app.h"

namespace controllers_pages {

// Renders the feed of the newest posts on its first request and keeps it in the page cache under
// "/feed.xml", as the pages are kept.
porch::http::Handler FeedHandler(std::shared_ptr<const models::App> app);

inline constexpr std::string_view kFeedType = "application/atom+xml; charset=utf-8";

void sendFeed(porch::http::ResponseWriter& w, const models::PageForm& form);

}  // namespace controllers_pages
