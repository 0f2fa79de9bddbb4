#include "mvc/controllers/controllers_pages/rendered_page.h"

#include <utility>

#include "http/content_coding.h"
#include "http/etag.h"
#include "log/log.h"

namespace controllers_pages {

void writePage(porch::http::ResponseWriter& w, const models::PageForm& form) {
  for (const auto& part : form.parts) w.Write(part);
}

void sendPage(porch::http::ResponseWriter& w, const models::PageForm& form,
              std::string_view contentType, int status) {
  w.Header().Set("Content-Type", std::string(contentType));
  w.WriteHeader(status);
  writePage(w, form);
}

namespace {

using porch::http::ContentCoding;

// The form a request is answered with, and the page that has it when it had to be made.
struct Choice {
  ContentCoding coding = ContentCoding::Identity;
  models::Cache::PageRef made;  // null when `page` already had the form
};

// The coding that the request prefers among those the page offers, made if it has not been yet.
// A form made and found not smaller is no longer offered, and the request chooses again: at most
// once per compressed coding, so this ends. With form workers running, a form not made yet is
// asked of them instead (`page` is what `cache` holds under `key`), and the request chooses
// among the forms that exist.
Choice choose(const porch::http::Request& r, const models::Cache::PageRef& page,
              models::Cache& cache, std::string_view key) {
  Choice out;
  const models::Page* at = page.get();
  bool later[2] = {false, false};  // brotli, gzip: asked of the workers
  while (true) {
    out.coding = porch::http::ChooseCoding(
        r.headers, {.brotli = at->Offers(ContentCoding::Brotli) && !later[0],
                    .gzip = at->Offers(ContentCoding::Gzip) && !later[1]});
    if (out.coding == ContentCoding::Identity || at->Form(out.coding).tried) return out;
    if (!out.made &&
        models::MakeFormLater(cache, key, page, out.coding) != models::FormJob::NoWorkers) {
      later[out.coding == ContentCoding::Brotli ? 0 : 1] = true;
      continue;
    }
    out.made = models::WithForm(*at, out.coding);
    at = out.made.get();
  }
}

void answer(porch::http::ResponseWriter& w, const porch::http::Request& r, const models::Page& page,
            ContentCoding coding, const PageAnswer& how) {
  const models::PageForm& form = page.Form(coding);
  w.Header().Set("Vary", "Accept-Encoding");
  if (how.status == 200) {
    w.Header().Set("ETag", form.etag);
    const bool match = porch::http::MatchETagList(r.headers, "If-None-Match", form.etag,
                                                  /*weak=*/true) == porch::http::TagMatch::Match;
    const bool notModified = match && (r.method == "GET" || r.method == "HEAD");
    // A 304 carries the Cache-Control that the 200 would have carried.
    if (!how.cacheControl.empty() && (!match || notModified)) {
      w.Header().Set("Cache-Control", std::string(how.cacheControl));
    }
    if (match) {
      w.WriteHeader(notModified ? 304 : 412);
      return;
    }
  }
  if (coding != ContentCoding::Identity) {
    w.Header().Set("Content-Encoding", std::string(porch::http::CodingName(coding)));
  }
  sendPage(w, form, how.contentType, how.status);
}

}  // namespace

void sendCachedPage(porch::http::ResponseWriter& w, const porch::http::Request& r,
                    models::Cache& cache, std::string_view key, const models::Cache::PageRef& page,
                    const PageAnswer& how) {
  Choice choice = choose(r, page, cache, key);
  if (!choice.made) {
    answer(w, r, *page, choice.coding, how);
    return;
  }
  // Requests racing here may each make the form and store it: the forms are equal, and the last
  // store wins.
  cache.Set(std::string(key), choice.made);
  answer(w, r, *choice.made, choice.coding, how);
}

void cacheAndSend(porch::http::ResponseWriter& w, const porch::http::Request& r,
                  models::Cache& cache, std::string key, porch::Result<std::string> rendered,
                  const PageAnswer& how, const std::shared_ptr<const std::string>& shared) {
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
  // Stored with the form this request prefers already made; with form workers running, stored
  // first, so that they add the form to it.
  models::Cache::PageRef page = models::MakeCachedPage(std::move(*rendered), shared);
  cache.Set(key, page);
  Choice choice = choose(r, page, cache, key);
  if (choice.made) {
    page = std::move(choice.made);
    cache.Set(std::move(key), page);
  }
  answer(w, r, *page, choice.coding, how);
}

}  // namespace controllers_pages
