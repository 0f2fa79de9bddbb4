#pragma once
// The sitemap, at "/sitemap.xml", and, past one file's limits, its parts "/sitemap-1.xml", ...

#include <cstddef>
#include <memory>
#include <string_view>

#include "http/http.h"
#include "mvc/models/app.h"

namespace controllers_pages {

inline constexpr std::string_view kSitemapType = "application/xml; charset=utf-8";

// Renders file `file` of the sitemap (0: "/sitemap.xml"; n: "/sitemap-n.xml") on its first
// request and keeps it in the page cache under the request's path, as the feed is kept.
porch::http::Handler SitemapHandler(std::shared_ptr<const models::App> app, std::size_t file);

}  // namespace controllers_pages
