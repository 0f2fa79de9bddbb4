#include "mvc/controllers/controllers_pages/rendered_page.h"

#include <utility>

#include "http/content_coding.h"
#include "http/etag.h"

namespace controllers_pages {

void sendCachedPage(porch::http::ResponseWriter& w, const porch::http::Request& r,
                    const models::CachedPage& page, PageSender send) {
  using porch::http::ContentCoding;
  const ContentCoding coding = porch::http::ChooseCoding(
      r.headers, {.brotli = page.brotli.bytes != nullptr, .gzip = page.gzip.bytes != nullptr});
  const models::PageForm& form = coding == ContentCoding::Brotli ? page.brotli
                                 : coding == ContentCoding::Gzip ? page.gzip
                                                                 : page.identity;
  w.Header().Set("Vary", "Accept-Encoding");
  w.Header().Set("ETag", form.etag);
  if (porch::http::MatchETagList(r.headers, "If-None-Match", form.etag, /*weak=*/true) ==
      porch::http::TagMatch::Match) {
    w.WriteHeader(r.method == "GET" || r.method == "HEAD" ? 304 : 412);
    return;
  }
  if (coding != ContentCoding::Identity) {
    w.Header().Set("Content-Encoding", std::string(porch::http::CodingName(coding)));
  }
  send(w, form.bytes);
}

void cacheAndSend(porch::http::ResponseWriter& w, const porch::http::Request& r,
                  models::Cache& cache, std::string key, porch::Result<std::string> rendered,
                  PageSender send) {
  if (!rendered) {
    porch::http::ErrorReply(w, rendered.error().message, 500);
    return;
  }
  auto page = models::MakeCachedPage(std::move(*rendered));
  cache.Set(std::move(key), page);
  sendCachedPage(w, r, *page, send);
}

}  // namespace controllers_pages
