#include "mvc/controllers/controllers_pages/rendered_page.h"

#include <utility>

#include "log/log.h"

namespace controllers_pages {

void cacheAndSend(porch::http::ResponseWriter& w, models::Cache& cache, std::string key,
                  porch::Result<std::string> rendered, PageSender send) {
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
  // The page stays cached for the life of the process: keep no spare capacity with it.
  rendered->shrink_to_fit();
  auto page = std::make_shared<const std::string>(std::move(*rendered));
  cache.Set(std::move(key), page);
  send(w, std::move(page));
}

}  // namespace controllers_pages
