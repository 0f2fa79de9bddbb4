#include "mvc/controllers/controllers_pages/rendered_page.h"

#include <string_view>
#include <utility>

#include "log/log.h"

namespace controllers_pages {

namespace {

std::shared_ptr<const std::string> ownPart(std::string_view bytes) {
  return std::make_shared<const std::string>(bytes);
}

}  // namespace

models::Cache::PageRef makePage(std::string rendered,
                                const std::shared_ptr<const std::string>& shared) {
  auto page = std::make_shared<models::Page>();
  std::size_t at = shared && !shared->empty() ? std::string_view(rendered).find(*shared)
                                              : std::string_view::npos;
  if (at == std::string_view::npos) {
    // The page stays cached for the life of the process: keep no spare capacity with it.
    rendered.shrink_to_fit();
    page->Parts.push_back(std::make_shared<const std::string>(std::move(rendered)));
    return page;
  }
  std::string_view all(rendered);
  std::string_view before = all.substr(0, at), after = all.substr(at + shared->size());
  page->Parts.reserve(3);
  if (!before.empty()) page->Parts.push_back(ownPart(before));
  page->Parts.push_back(shared);
  if (!after.empty()) page->Parts.push_back(ownPart(after));
  return page;
}

void writePage(porch::http::ResponseWriter& w, const models::Page& page) {
  for (const auto& part : page.Parts) w.Write(part);
}

void cacheAndSend(porch::http::ResponseWriter& w, models::Cache& cache, std::string key,
                  porch::Result<std::string> rendered, PageSender send,
                  const std::shared_ptr<const std::string>& shared) {
  if (!rendered) {
    // The owner sees the failure in the log without having to visit the page; a control
    // character in the error cannot break the line.
    std::string line = "rendering " + key + " failed: ";
    for (unsigned char c : rendered.error().message) {
      if (c < 0x20 || c == 0x7F) {
        line += fmt::format("%{:02X}", c);
      } else {
        line += static_cast<char>(c);
      }
    }
    porch::log::Print(line);
    porch::http::ErrorReply(w, rendered.error().message, 500);
    return;
  }
  auto page = makePage(std::move(*rendered), shared);
  cache.Set(std::move(key), page);
  send(w, *page);
}

}  // namespace controllers_pages
