#include "mvc/controllers/controllers_pages/rendered_page.h"

#include <utility>

namespace controllers_pages {

void cacheAndSend(porch::http::ResponseWriter& w, models::Cache& cache, std::string key,
                  porch::Result<std::string> rendered, PageSender send) {
  if (!rendered) {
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
