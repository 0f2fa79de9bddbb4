/*
 * Stores rendered pages and answers with the plain, brotli or gzip form that suits the request. A
 * new page goes through cacheAndSend, which stores it and hands it to sendCachedPage, so first and
 * later answers are built by the same steps. The sender runs last, and only when the tag check has
 * not already settled the answer.
 */
#include "mvc/controllers/controllers_pages/rendered_page.h"

#include <utility>

#include "http/content_coding.h"
#include "http/etag.h"
#include "log/log.h"

namespace controllers_pages {

void writePage(porch::http::ResponseWriter& w, const models::PageForm& form) {
  for (const auto& part : form.parts) w.Write(part);
}

void sendCachedPage(porch::http::ResponseWriter& w, const porch::http::Request& r,
                    const models::Page& page, PageSender send) {
  using porch::http::ContentCoding;
  // A compressed form without parts is passed as unavailable.
  const ContentCoding coding = porch::http::ChooseCoding(
      r.headers, {.brotli = !page.brotli.parts.empty(), .gzip = !page.gzip.parts.empty()});
  const models::PageForm& form = coding == ContentCoding::Brotli ? page.brotli
                                 : coding == ContentCoding::Gzip ? page.gzip
                                                                 : page.identity;
  // Set ahead of the tag check, so that a 304 or 412 carries both headers too.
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
  send(w, form);
}

void cacheAndSend(porch::http::ResponseWriter& w, const porch::http::Request& r,
                  models::Cache& cache, std::string key, porch::Result<std::string> rendered,
                  PageSender send, const std::shared_ptr<const std::string>& shared) {
  if (!rendered) {
    // The owner sees the failure in the log without having to visit the page; a control
    // character in the error cannot break the line.
    std::string line = "rendering " + key + " failed: ";
    // Read as unsigned, so that UTF-8 bytes from 0x80 up do not count as below 0x20 where char is
    // signed; a newline becomes "%0A".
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
  auto page = models::MakeCachedPage(std::move(*rendered), shared);
  // The local pointer is kept for the send below, which therefore needs no second lookup.
  cache.Set(std::move(key), page);
  sendCachedPage(w, r, *page, send);
}

}  // namespace controllers_pages
