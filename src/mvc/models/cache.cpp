#include "mvc/models/cache.h"

#include <mutex>

namespace models {

std::pair<Cache::PageRef, bool> Cache::Get(std::string_view key) const {
  // Shared by every miss, so a miss allocates nothing either.
  static const PageRef kEmpty = std::make_shared<const Page>();
  std::shared_lock lock(Mu);
  auto it = Data.find(key);
  if (it == Data.end()) return {kEmpty, false};
  return {it->second, true};
}

void Cache::Set(std::string key, PageRef page) {
  if (!page) page = std::make_shared<const Page>();
  std::unique_lock lock(Mu);
  Data.insert_or_assign(std::move(key), std::move(page));
}

std::shared_ptr<Cache> initCache() { return std::make_shared<Cache>(); }

}  // namespace models
