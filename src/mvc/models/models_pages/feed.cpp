#include "mvc/models/models_pages/feed.h"

#include <algorithm>
#include <cstdint>

#include "http/url.h"
#include "text/html.h"
#include "tools/heading_text.h"
#include "tools/time_layout.h"

namespace models_pages {
namespace {

void element(std::string& out, std::string_view indent, std::string_view name,
             std::string_view text) {
  out.append(indent).append("<").append(name).append(">");
  porch::text::AppendXMLEscaped(out, text);
  out.append("</").append(name).append(">\n");
}

}  // namespace

std::string RenderFeed(const std::vector<std::shared_ptr<const Post>>& newestFirst,
                       std::string_view serverDomain) {
  // Absolute URLs under the site's domain. The path is escaped as a URL path, so a link that
  // holds "?", "#" or a non-ASCII byte still names the post, but a "%" stays as it is, as the
  // pages' href="{{.Link}}" writes it: a link is routed by its decoded form.
  const std::string base = serverDomain.empty() ? "" : "https://" + std::string(serverDomain);
  auto url = [&](std::string_view path) {
    std::string out = base;
    for (std::size_t from = 0; from <= path.size();) {
      std::size_t pct = std::min(path.find('%', from), path.size());
      out += porch::http::EscapePath(path.substr(from, pct - from));
      if (pct < path.size()) out += '%';
      from = pct + 1;
    }
    return out;
  };
  const std::size_t n = std::min(newestFirst.size(), kFeedEntries);
  const std::int64_t updated = n > 0 ? newestFirst[0]->Timestamp : 0;

  std::size_t bytes = 1024;
  for (std::size_t i = 0; i < n; ++i) bytes += newestFirst[i]->Data.size() * 5 / 4 + 512;
  std::string out;
  out.reserve(bytes);
  out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += "<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
  // The site has no name of its own in the configuration: its domain names it.
  const std::string_view siteName = serverDomain.empty() ? "porch" : serverDomain;
  element(out, "  ", "title", siteName);
  element(out, "  ", "id", url("/"));
  out += "  <link rel=\"alternate\" type=\"text/html\" href=\"";
  porch::text::AppendXMLEscaped(out, url("/"));
  out += "\"/>\n  <link rel=\"self\" type=\"application/atom+xml\" href=\"";
  porch::text::AppendXMLEscaped(out, url(kFeedPath));
  out += "\"/>\n";
  element(out, "  ", "updated", tools::FormatTime(tools::kRFC3339Layout, updated));
  out += "  <author>\n";
  element(out, "    ", "name", siteName);
  out += "  </author>\n";
  element(out, "  ", "generator", "porch");
  for (std::size_t i = 0; i < n; ++i) {
    const Post& p = *newestFirst[i];
    std::string title = tools::HeadingText(p.Data);
    if (title.empty()) title = p.Link;
    const std::string link = url(p.Link);
    out += "  <entry>\n";
    element(out, "    ", "title", title);
    out += "    <link rel=\"alternate\" type=\"text/html\" href=\"";
    porch::text::AppendXMLEscaped(out, link);
    out += "\"/>\n";
    element(out, "    ", "id", link);
    element(out, "    ", "updated", tools::FormatTime(tools::kRFC3339Layout, p.Timestamp));
    out += "    <content type=\"html\">";
    porch::text::AppendXMLEscaped(out, p.Data);
    out += "</content>\n  </entry>\n";
  }
  out += "</feed>\n";
  return out;
}

}  // namespace models_pages
