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

namespace models {

// Lets the map be searched with a string_view, so a lookup builds no key string.
struct CacheKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

using PageBytes = std::shared_ptr<const std::string>;

// One form in which a page is kept: its bytes and their strong entity tag.
struct PageForm {
  PageBytes bytes;  // null when the page is not kept in this form
  std::string etag;
};

// A page as the cache keeps it: the rendered bytes, and the brotli and gzip forms of them where
// they are smaller, each with its tag. All of it is made once, by MakeCachedPage, when the page
// is stored, so that a hit only picks a form.
struct CachedPage {
  PageForm identity;  // its bytes are never null
  PageForm brotli;
  PageForm gzip;
};

// Compresses a rendered page and tags every form.
std::shared_ptr<const CachedPage> MakeCachedPage(std::string page);

struct Cache {
  using Page = std::shared_ptr<const CachedPage>;

  std::unordered_map<std::string, Page, CacheKeyHash, std::equal_to<>> Data;
  mutable std::shared_mutex Mu;  // shared by lookups, exclusive for stores

  // The stored page and true, or an empty page (never null, its bytes empty) and false. An
  // entry of no bytes is a hit.
  std::pair<Page, bool> Get(std::string_view key) const;
  // Stores data under key, replacing an earlier entry.
  void Set(std::string key, Page data);
};

std::shared_ptr<Cache> initCache();

}  // namespace models
