/*
 * Turns the site's posts into a flat list of absolute URLs and renders that list as sitemap XML,
 * either as one urlset or as an index plus numbered urlsets. SitemapURLs builds the list;
 * SitemapFilesCount and RenderSitemap both split it through fileStarts, so they agree only when
 * given the same URLs and limits. Nothing is kept between calls: the split is worked out anew each
 * time.
 */
#include "mvc/models/models_pages/sitemap.h"

#include <fmt/format.h>

#include <algorithm>

#include "http/url.h"
#include "mvc/models/models_pages/posts.h"
#include "text/ascii.h"
#include "text/html.h"
#include "tools/time_layout.h"

namespace models_pages {
namespace {

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
constexpr std::string_view kTail = "</urlset>\n";
constexpr std::string_view kIndexHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<sitemapindex xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
constexpr std::string_view kIndexTail = "</sitemapindex>\n";

// Appends one <url> (or, with `element` "sitemap", one <sitemap>) entry.
void appendEntry(std::string& out, std::string_view element, const SitemapURL& u) {
  out.append("  <").append(element).append(">\n    <loc>");
  porch::text::AppendXMLEscaped(out, u.loc);
  out += "</loc>\n";
  // An entry without a date gets no lastmod element at all, rather than an empty one.
  if (u.lastmod) {
    out += "    <lastmod>";
    porch::text::AppendXMLEscaped(out, tools::FormatTime(tools::kRFC3339Layout, *u.lastmod));
    out += "</lastmod>\n";
  }
  out.append("  </").append(element).append(">\n");
}

// Where each file's URLs begin, and where the last one's end: files in order, each holding as many
// URLs as its limits allow, at least one.
std::vector<std::size_t> fileStarts(const std::vector<SitemapURL>& urls,
                                    const SitemapLimits& limits) {
  std::vector<std::size_t> starts{0};
  // The head and tail count towards maxBytes, so each file starts at their size, not at zero.
  const std::size_t frame = kHead.size() + kTail.size();
  std::size_t count = 0, bytes = frame;
  std::string entry;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    entry.clear();
    // The entry is rendered just to measure it, since escaping and the date decide its real size.
    appendEntry(entry, "url", urls[i]);
    // With count at 0 the entry is taken whatever its size, so no file is empty. Nine small URLs
    // at maxURLs 4 give starts 0, 4, 8, 9.
    if (count > 0 && (count == limits.maxURLs || bytes + entry.size() > limits.maxBytes)) {
      starts.push_back(i);
      count = 0;
      bytes = frame;
    }
    ++count;
    bytes += entry.size();
  }
  // The closing end mark makes file n the range starts[n - 1] to starts[n]. An empty list gives 0,
  // 0: one file without entries.
  starts.push_back(urls.size());
  return starts;
}

std::string urlset(const std::vector<SitemapURL>& urls, std::size_t from, std::size_t to) {
  std::string out(kHead);
  for (std::size_t i = from; i < to; ++i) appendEntry(out, "url", urls[i]);
  out += kTail;
  return out;
}

}  // namespace

std::string SitemapLoc(std::string_view serverDomain, std::string_view path) {
  std::string out = "https://" + std::string(serverDomain);
  // Text between percent signs is escaped piece by piece: "/50%off" becomes "/50", "%25", "off".
  // Without a further "%", pct is path.size(), and from then passes the end and stops the loop.
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t pct = std::min(path.find('%', from), path.size());
    out += porch::http::EscapePath(path.substr(from, pct - from));
    if (pct < path.size()) {
      const bool escape = pct + 2 < path.size() && porch::text::IsASCIIHexDigit(path[pct + 1]) &&
                          porch::text::IsASCIIHexDigit(path[pct + 2]);
      // Only the sign is written here; its two digits follow with the next piece.
      out += escape ? "%" : "%25";
    }
    from = pct + 1;
  }
  return out;
}

std::vector<SitemapURL> SitemapURLs(const std::vector<std::shared_ptr<const Post>>& newestFirst,
                                    std::string_view serverDomain, std::int64_t perPage) {
  std::optional<std::int64_t> newest;
  // Relies on the list being sorted newest first.
  if (!newestFirst.empty()) newest = newestFirst.front()->Timestamp;
  const std::int64_t pages = PagesCount(static_cast<std::int64_t>(newestFirst.size()), perPage);
  std::vector<SitemapURL> urls;
  urls.reserve(1 + static_cast<std::size_t>(pages) + newestFirst.size());
  urls.push_back({SitemapLoc(serverDomain, "/"), newest});
  for (std::int64_t i = 0; i < pages; ++i) {
    urls.push_back({SitemapLoc(serverDomain, fmt::format("/posts/{}", i)), newest});
  }
  for (const auto& p : newestFirst)
    urls.push_back({SitemapLoc(serverDomain, p->Link), p->Timestamp});
  return urls;
}

std::size_t SitemapFilesCount(const std::vector<SitemapURL>& urls, const SitemapLimits& limits) {
  return std::max<std::size_t>(1, fileStarts(urls, limits).size() - 1);
}

std::string SitemapFilePath(std::size_t n) { return fmt::format("/sitemap-{}.xml", n); }

std::string RenderSitemap(const std::vector<SitemapURL>& urls, std::string_view serverDomain,
                          std::size_t file, const SitemapLimits& limits) {
  const std::vector<std::size_t> starts = fileStarts(urls, limits);
  const std::size_t files = starts.size() - 1;
  // A single file is served as file 0 only; asking for file 1 then gives an empty string.
  if (files <= 1) return file == 0 ? urlset(urls, 0, urls.size()) : std::string();
  if (file > files) return std::string();
  if (file > 0) return urlset(urls, starts[file - 1], starts[file]);
  std::string out(kIndexHead);
  for (std::size_t n = 1; n <= files; ++n) {
    SitemapURL entry{SitemapLoc(serverDomain, SitemapFilePath(n)), std::nullopt};
    // Scans the file's whole range for its latest date, so this step doesn't depend on the order
    // of the URLs.
    for (std::size_t i = starts[n - 1]; i < starts[n]; ++i) {
      if (urls[i].lastmod && (!entry.lastmod || *urls[i].lastmod > *entry.lastmod)) {
        entry.lastmod = urls[i].lastmod;
      }
    }
    appendEntry(out, "sitemap", entry);
  }
  out += kIndexTail;
  return out;
}

}  // namespace models_pages
