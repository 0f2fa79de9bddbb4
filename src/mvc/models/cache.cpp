#include "mvc/models/cache.h"

#include <mutex>

namespace models {

std::size_t Page::Size() const {
  std::size_t n = 0;
  for (const auto& part : Parts) n += part->size();
  return n;
}

std::string Page::Bytes() const {
  std::string out;
  out.reserve(Size());
  for (const auto& part : Parts) out += *part;
  return out;
}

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
