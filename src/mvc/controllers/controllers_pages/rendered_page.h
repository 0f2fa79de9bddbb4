#pragma once
// What the page handlers do with a page they have just rendered.

#include <memory>
#include <string>

#include "error/error.h"
#include "http/http.h"
#include "mvc/models/cache.h"

namespace controllers_pages {

// Writes a page's answer (its Content-Type, status and bytes).
using PageSender = void (*)(porch::http::ResponseWriter&, std::shared_ptr<const std::string>);

// Keeps the rendered page in `cache` under `key` and answers with it through `send`. A
// rendering error is answered 500 with its text and logged in one line, and nothing is cached,
// so that the next request renders again.
void cacheAndSend(porch::http::ResponseWriter& w, models::Cache& cache, std::string key,
                  porch::Result<std::string> rendered, PageSender send);

}  // namespace controllers_pages
