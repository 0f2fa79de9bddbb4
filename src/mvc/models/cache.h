#pragma once
// The page cache: rendered pages by key, kept for the life of the process. Pages are shared,
// immutable byte strings; neither a store nor a lookup copies them.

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

struct Cache {
  using PageBytes = std::shared_ptr<const std::string>;

  std::unordered_map<std::string, PageBytes, CacheKeyHash, std::equal_to<>> Data;
  mutable std::shared_mutex Mu;  // shared by lookups, exclusive for stores

  // The stored bytes and true, or empty bytes (never null) and false. An entry of no bytes is
  // a hit.
  std::pair<PageBytes, bool> Get(std::string_view key) const;
  // Stores data under key, replacing an earlier entry.
  void Set(std::string key, PageBytes data);
};

std::shared_ptr<Cache> initCache();

}  // namespace models
