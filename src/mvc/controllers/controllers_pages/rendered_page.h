#pragma once
// What the page handlers do with a page they have just rendered, and how a cached page is sent.

#include <memory>
#include <string>

#include "error/error.h"
#include "http/http.h"
#include "mvc/models/cache.h"

namespace controllers_pages {

// Writes a page's answer (its Content-Type, status and bytes).
using PageSender = void (*)(porch::http::ResponseWriter&, const models::Page&);

// The cached form of a rendering. Where the bytes of `shared` (which outlive the page, as a
// post's HTML does) occur in it, the page refers to them rather than holding a copy: the page is
// then the rendering's bytes before them, `shared` itself and the bytes after them. The parts
// joined are always exactly `rendered`.
models::Cache::PageRef makePage(std::string rendered,
                                const std::shared_ptr<const std::string>& shared = nullptr);

// Appends the page's parts to the body, each by reference.
void writePage(porch::http::ResponseWriter& w, const models::Page& page);

// Keeps the rendered page in `cache` under `key` and answers with it through `send`. A
// rendering error is answered 500 with its text and logged in one line, and nothing is cached,
// so that the next request renders again. `shared` is as for makePage.
void cacheAndSend(porch::http::ResponseWriter& w, models::Cache& cache, std::string key,
                  porch::Result<std::string> rendered, PageSender send,
                  const std::shared_ptr<const std::string>& shared = nullptr);

}  // namespace controllers_pages
