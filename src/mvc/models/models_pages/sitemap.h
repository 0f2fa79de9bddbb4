#pragma once
// The site's sitemap, at "/sitemap.xml": the main page, every index page and every post, under
// the site's domain, so that a search engine finds each page. Rendered once and kept like the
// feed. Past the protocol's limits of one file, "/sitemap.xml" is a sitemap index of
// "/sitemap-1.xml", "/sitemap-2.xml", ...

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mvc/models/models_pages/post.h"

namespace models_pages {

inline constexpr std::string_view kSitemapPath = "/sitemap.xml";

// What one sitemap file may hold: the protocol's 50,000 URLs and 50 MiB (uncompressed).
struct SitemapLimits {
  std::size_t maxURLs = 50000;
  std::size_t maxBytes = 50 * 1024 * 1024;
};

// One page of the site as a sitemap lists it: its absolute URL, and the time its content last
// changed (the post's timestamp; the newest post's for the main and index pages; none when there
// are no posts).
struct SitemapURL {
  std::string loc;
  std::optional<std::int64_t> lastmod;
};

// "https://" + serverDomain + the path, the path percent-encoded as RFC 3986 asks. A "%" followed
// by two hex digits is kept (a post's link is routed by its decoded form, as the pages and the feed
// write it); any other "%" becomes "%25".
std::string SitemapLoc(std::string_view serverDomain, std::string_view path);

// The main page, then the index pages "/posts/0" ... in order, then every post, newest first.
std::vector<SitemapURL> SitemapURLs(const std::vector<std::shared_ptr<const Post>>& newestFirst,
                                    std::string_view serverDomain, std::int64_t perPage);

// How many files the URLs fill, in order, each within `limits`: 1 when they fit in one (also
// when there are none).
std::size_t SitemapFilesCount(const std::vector<SitemapURL>& urls,
                              const SitemapLimits& limits = {});

// The path of file n (from 1) when there are several: "/sitemap-n.xml".
std::string SitemapFilePath(std::size_t n);

// The document at "/sitemap.xml" (file 0): the one urlset when the URLs fit in one file, else the
// sitemap index of the files; or file n (from 1), the n-th urlset. Locations and dates are
// escaped for XML. Empty when there is no such file.
std::string RenderSitemap(const std::vector<SitemapURL>& urls, std::string_view serverDomain,
                          std::size_t file, const SitemapLimits& limits = {});

}  // namespace models_pages
