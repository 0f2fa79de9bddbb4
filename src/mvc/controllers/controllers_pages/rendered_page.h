#pragma once
// What the page handlers do with a page: keep it once rendered, and send the cached form that
// the request prefers.

#include <memory>
#include <string>

#include "error/error.h"
#include "http/http.h"
#include "mvc/models/cache.h"

namespace controllers_pages {

// Writes a page's answer (its Content-Type, status and the bytes of the chosen form).
using PageSender = void (*)(porch::http::ResponseWriter&, const models::PageForm&);

// Appends the form's parts to the body, each by reference.
void writePage(porch::http::ResponseWriter& w, const models::PageForm& form);

// Answers with `page` through `send`, in the form that the request's Accept-Encoding prefers
// (Content-Encoding for a compressed one). Every answer carries "Vary: Accept-Encoding" and the
// form's ETag; when If-None-Match names that tag (or "*"), GET and HEAD get 304 with no body,
// other methods 412.
void sendCachedPage(porch::http::ResponseWriter& w, const porch::http::Request& r,
                    const models::Page& page, PageSender send);

// Keeps the rendered page in `cache` under `key` in all its forms (models::MakeCachedPage, with
// `shared` as there) and answers with it as sendCachedPage does. A rendering error is answered
// 500 with its text and logged in one line, and nothing is cached, so that the next request
// renders again.
void cacheAndSend(porch::http::ResponseWriter& w, const porch::http::Request& r,
                  models::Cache& cache, std::string key, porch::Result<std::string> rendered,
                  PageSender send, const std::shared_ptr<const std::string>& shared = nullptr);

}  // namespace controllers_pages
