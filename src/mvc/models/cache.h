#pragma once
// The page cache: rendered pages by key, kept for the life of the process. A page and its
// compressed forms are shared and immutable; neither a store nor a lookup copies them. A page is
// stored as rendered; a compressed form is added later, by storing a new page that has it.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/content_coding.h"
#include "tools/read_write_lock.h"

namespace models {

// Lets the map be searched with a string_view, so a lookup builds no key string.
struct CacheKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

// One form in which a page is kept: its bytes as a short list of shared parts, sent in order
// with one gather write, and the strong entity tag of those bytes joined. A part may be bytes
// that the page shares with something that outlives it (the HTML of the post a page shows), so
// that those bytes are held once, not once more per page.
struct PageForm {
  // None when the page is not kept in this form; a compressed form is one part.
  std::vector<std::shared_ptr<const std::string>> parts;
  std::string etag;  // "" when the form is not kept
  // A compressed form only: whether it has been made. Made and without parts, it was not smaller
  // than the page (or the compressor failed), and it is not made again.
  bool tried = false;
};

// The brotli and gzip forms of a page, as far as they have been asked for.
struct PackedForms {
  PageForm brotli;
  PageForm gzip;
};

// A page as the cache keeps it: the rendered bytes with their tag, and the brotli and gzip forms
// of them that have been asked for and are smaller, each with its own tag. The rendered form is
// made when the page is stored (MakeCachedPage); a compressed one the first time a request
// prefers it (WithForm), so that a page nobody asks to be compressed costs neither the time nor
// the memory of its compressed forms: only an empty pointer.
struct Page {
  PageForm identity;                          // always kept, even when it has no bytes
  std::shared_ptr<const PackedForms> packed;  // null until a compressed form is made

  // The compressed forms; not made (no parts, not tried) while `packed` is null.
  const PageForm& brotli() const;
  const PageForm& gzip() const;
  // The form of `coding`: identity, brotli or gzip.
  const PageForm& Form(porch::http::ContentCoding coding) const;
  // Whether `coding`'s form is kept or not yet tried: the codings a request may be offered.
  bool Offers(porch::http::ContentCoding coding) const;
};

// The rendered page, tagged, without compressed forms. Where the bytes of `shared` (which
// outlive the page, as a post's HTML does) occur in the rendering, the identity form refers to
// them rather than holding a copy: its parts are then the rendering's bytes before them, `shared`
// itself and the bytes after them. The identity parts joined are always exactly `rendered`.
std::shared_ptr<const Page> MakeCachedPage(
    std::string rendered, const std::shared_ptr<const std::string>& shared = nullptr);

// A new page with the forms of `page` (shared, not copied) and `coding`'s form made: the identity
// bytes compressed at the coding's highest level and tagged, kept where smaller, and marked as
// tried either way. `page` itself is left as it was, for whoever still holds it. Identity gives
// a copy of `page`.
std::shared_ptr<const Page> WithForm(const Page& page, porch::http::ContentCoding coding);

struct Cache : std::enable_shared_from_this<Cache> {
  using PageRef = std::shared_ptr<const Page>;

  std::unordered_map<std::string, PageRef, CacheKeyHash, std::equal_to<>> Data;
  mutable tools::ReadWriteLock Mu;  // shared by lookups, exclusive for stores

  // The stored page and true, or an empty page (never null, no bytes in any form) and false. A
  // page of no bytes is a hit.
  std::pair<PageRef, bool> Get(std::string_view key) const;
  // Stores page under key, replacing an earlier entry.
  void Set(std::string key, PageRef page);
  // Adds `form`, `coding`'s form of `from`, to the page stored under `key`, when that is still
  // the same rendering as `from` (the same identity tag) and lacks the form; otherwise does
  // nothing (the page was rendered again meanwhile, or the form is there already).
  void AddForm(std::string_view key, const Page& from, porch::http::ContentCoding coding,
               PageForm form);
};

// The first compressed form of a page is made apart from the serving threads, on a few workers
// of its own, so that a flood of requests for new forms costs those workers, never the event
// loops; meanwhile the requests are answered with the forms that exist.
enum class FormJob {
  Queued,     // queued now, or already waiting or being made
  Full,       // the queue is full: answer without it; a later request asks again
  NoWorkers,  // no workers run (or the cache is not shared): make the form in place
};
// Starts `threads` workers (0: a quarter of the CPUs, at least one and at most four), with room
// for `queueLimit` jobs waiting; once per process (later calls do nothing). Until then every job
// is NoWorkers. The workers stop at exit.
void StartFormWorkers(unsigned threads = 0, std::size_t queueLimit = 256);
// Asks for `coding`'s form of `page`, stored in `cache` under `key`: made once, at most one job
// per page and coding at a time, and added with Cache::AddForm.
FormJob MakeFormLater(Cache& cache, std::string_view key, const Cache::PageRef& page,
                      porch::http::ContentCoding coding);
// Waits until no job is waiting or being made (for tests).
void WaitForFormWorkers();

std::shared_ptr<Cache> initCache();

}  // namespace models
