#pragma once
// The page cache: rendered pages by key, kept for the life of the process. Pages are shared and
// immutable; neither a store nor a lookup copies them.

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

// One cached page: the bytes of its body as a short list of shared parts, sent in order with one
// gather write. A part may be bytes that the page shares with something that outlives it (the
// HTML of the post a page shows), so that those bytes are held once, not once more per page.
struct Page {
  std::vector<std::shared_ptr<const std::string>> Parts;
};

// Lets the map be searched with a string_view, so a lookup builds no key string.
struct CacheKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

struct Cache {
  using PageRef = std::shared_ptr<const Page>;

  std::unordered_map<std::string, PageRef, CacheKeyHash, std::equal_to<>> Data;
  mutable std::shared_mutex Mu;  // shared by lookups, exclusive for stores

  // The stored page and true, or an empty page (never null) and false. A page of no bytes is a
  // hit.
  std::pair<PageRef, bool> Get(std::string_view key) const;
  // Stores page under key, replacing an earlier entry.
  void Set(std::string key, PageRef page);
};

std::shared_ptr<Cache> initCache();

}  // namespace models
