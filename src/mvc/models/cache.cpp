#include "mvc/models/cache.h"

#include <mutex>

#include "http/content_coding.h"
#include "http/etag.h"

namespace models {
namespace {

using Part = std::shared_ptr<const std::string>;

Part ownPart(std::string_view bytes) { return std::make_shared<const std::string>(bytes); }

// The page compressed, when that makes it smaller; otherwise no form.
PageForm compressedForm(porch::http::ContentCoding coding, std::string_view page) {
  auto packed = porch::http::Compress(coding, page);
  if (!packed || packed->size() >= page.size()) return {};
  std::string etag = porch::http::BytesETag(*packed);
  return {{std::make_shared<const std::string>(std::move(*packed))}, std::move(etag)};
}

// The rendering as parts: the bytes around the first occurrence of `shared`, and `shared`
// itself; or the whole rendering as one part.
std::vector<Part> splitAround(std::string rendered, const Part& shared) {
  std::size_t at = shared && !shared->empty() ? std::string_view(rendered).find(*shared)
                                              : std::string_view::npos;
  if (at == std::string_view::npos) {
    // The page stays cached for the life of the process: keep no spare capacity with it.
    rendered.shrink_to_fit();
    return {std::make_shared<const std::string>(std::move(rendered))};
  }
  std::string_view all(rendered);
  std::string_view before = all.substr(0, at), after = all.substr(at + shared->size());
  std::vector<Part> parts;
  parts.reserve(3);
  if (!before.empty()) parts.push_back(ownPart(before));
  parts.push_back(shared);
  if (!after.empty()) parts.push_back(ownPart(after));
  return parts;
}

const Cache::PageRef& emptyPage() {
  // Never destroyed, so that a lookup made while the process exits still finds it.
  static const auto* empty = new Cache::PageRef(MakeCachedPage(std::string()));
  return *empty;
}

}  // namespace

std::shared_ptr<const Page> MakeCachedPage(std::string rendered, const Part& shared) {
  // Compressed and tagged whole, before the identity bytes are split into parts, so that they
  // never have to be joined again.
  auto out = std::make_shared<Page>();
  out->brotli = compressedForm(porch::http::ContentCoding::Brotli, rendered);
  out->gzip = compressedForm(porch::http::ContentCoding::Gzip, rendered);
  out->identity.etag = porch::http::BytesETag(rendered);
  out->identity.parts = splitAround(std::move(rendered), shared);
  return out;
}

std::pair<Cache::PageRef, bool> Cache::Get(std::string_view key) const {
  // Shared by every miss, so a miss allocates nothing either.
  const PageRef& empty = emptyPage();
  std::shared_lock lock(Mu);
  auto it = Data.find(key);
  if (it == Data.end()) return {empty, false};
  return {it->second, true};
}

void Cache::Set(std::string key, PageRef page) {
  if (!page) page = emptyPage();
  std::unique_lock lock(Mu);
  Data.insert_or_assign(std::move(key), std::move(page));
}

std::shared_ptr<Cache> initCache() { return std::make_shared<Cache>(); }

}  // namespace models
