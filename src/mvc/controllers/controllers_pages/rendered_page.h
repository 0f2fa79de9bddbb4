#pragma once
// What the page handlers do with a page: keep it once rendered, and send the cached form that
// the request prefers, making that form the first time it is asked for.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error/error.h"
#include "http/http.h"
#include "mvc/models/cache.h"

namespace controllers_pages {

inline constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

// Appends the form's parts to the body, each by reference.
void writePage(porch::http::ResponseWriter& w, const models::PageForm& form);

// Writes a page's answer: its Content-Type, status and the bytes of the form.
void sendPage(porch::http::ResponseWriter& w, const models::PageForm& form,
              std::string_view contentType, int status = 200);

// How a page is answered.
struct PageAnswer {
  std::string_view contentType;
  // A status other than 200 (the 404 page) is sent without ETag and Cache-Control, and the
  // request's If-None-Match is not looked at: conditions apply to successful answers only.
  int status = 200;
  std::string_view cacheControl;  // sent as Cache-Control with the page (and its 304) unless empty
};

// Answers with `page`, the one stored in `cache` under `key`, as `how` says, in the form that the
// request's Accept-Encoding prefers (Content-Encoding for a compressed one), a form not made yet
// counting as one the page has. Such a form is made then (models::WithForm) and the page with it
// stored under `key` in place of `page`; when it turns out not smaller, it is stored as tried and
// the request gets its next choice. A request that prefers no compressed form makes and stores
// nothing. With form workers running (models::StartFormWorkers), a form not made yet is asked of
// them instead (models::MakeFormLater) and this request gets the form it prefers among those that
// exist meanwhile, identity at worst. Every answer carries "Vary: Accept-Encoding", and a 200 one
// the form's ETag and the
// Cache-Control of `how`; when If-None-Match names that tag (or "*"), GET and HEAD get 304 with no
// body, other methods 412.
void sendCachedPage(porch::http::ResponseWriter& w, const porch::http::Request& r,
                    models::Cache& cache, std::string_view key, const models::Cache::PageRef& page,
                    const PageAnswer& how);

// Keeps the rendered page in `cache` under `key` (models::MakeCachedPage, with `shared` as
// there), with the compressed form the request prefers if it prefers one, and answers with it as
// sendCachedPage does. A rendering error is answered 500 with its text and logged in one line,
// and nothing is cached, so that the next request renders again.
void cacheAndSend(porch::http::ResponseWriter& w, const porch::http::Request& r,
                  models::Cache& cache, std::string key, porch::Result<std::string> rendered,
                  const PageAnswer& how,
                  const std::shared_ptr<const std::string>& shared = nullptr);

// A page as rendered: its text, or the error that stopped the rendering, and a string that the
// text holds (models::MakeCachedPage then shares that one instead of copying it), if any.
struct RenderedPage {
  porch::Result<std::string> text;
  std::shared_ptr<const std::string> shared;
};

// Serves the page kept in `cache` under `key` (sendCachedPage), or, when there is none yet,
// renders it and keeps it (cacheAndSend). `render` returns the page's text (a std::string or a
// porch::Result<std::string>), or a std::optional<RenderedPage> that is empty when there is no
// such page: then nothing is written, and false is returned.
template <typename Render>
bool ServePage(porch::http::ResponseWriter& w, const porch::http::Request& r, models::Cache& cache,
               std::string_view key, Render&& render, const PageAnswer& how) {
  if (auto [page, ok] = cache.Get(key); ok) {
    sendCachedPage(w, r, cache, key, page, how);
    return true;
  }
  auto rendered = std::forward<Render>(render)();
  if constexpr (std::is_convertible_v<decltype(rendered), porch::Result<std::string>>) {
    cacheAndSend(w, r, cache, std::string(key), porch::Result<std::string>(std::move(rendered)),
                 how);
  } else {
    static_assert(std::is_same_v<decltype(rendered), std::optional<RenderedPage>>);
    if (!rendered) return false;
    cacheAndSend(w, r, cache, std::string(key), std::move(rendered->text), how, rendered->shared);
  }
  return true;
}

}  // namespace controllers_pages
