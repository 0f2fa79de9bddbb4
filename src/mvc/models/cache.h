#pragma once
// The page cache: rendered pages by key, kept for the life of the process. A page and its
// compressed forms are shared and immutable; neither a store nor a lookup copies them.

#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
};

// A page as the cache keeps it: the rendered bytes, and the brotli and gzip forms of them where
// they are smaller, each with its tag. All of it is made once, by MakeCachedPage, when the page
// is stored, so that a hit only picks a form.
struct Page {
  PageForm identity;  // always kept, even when it has no bytes
  PageForm brotli;
  PageForm gzip;
};

// Compresses a rendered page and tags every form. Where the bytes of `shared` (which outlive
// the page, as a post's HTML does) occur in the rendering, the identity form refers to them
// rather than holding a copy: its parts are then the rendering's bytes before them, `shared`
// itself and the bytes after them. The identity parts joined are always exactly `rendered`.
std::shared_ptr<const Page> MakeCachedPage(
    std::string rendered, const std::shared_ptr<const std::string>& shared = nullptr);

struct Cache {
  using PageRef = std::shared_ptr<const Page>;

  std::unordered_map<std::string, PageRef, CacheKeyHash, std::equal_to<>> Data;
  mutable std::shared_mutex Mu;  // shared by lookups, exclusive for stores

  // The stored page and true, or an empty page (never null, no bytes in any form) and false. A
  // page of no bytes is a hit.
  std::pair<PageRef, bool> Get(std::string_view key) const;
  // Stores page under key, replacing an earlier entry.
  void Set(std::string key, PageRef page);
};

std::shared_ptr<Cache> initCache();

}  // namespace models
