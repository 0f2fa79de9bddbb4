#include "mvc/models/cache.h"

#include <mutex>

#include "http/content_coding.h"
#include "http/etag.h"

namespace models {
namespace {

PageForm formOf(PageBytes bytes) {
  std::string etag = porch::http::BytesETag(*bytes);
  return {std::move(bytes), std::move(etag)};
}

// The page compressed, when that makes it smaller; otherwise no form.
PageForm compressedForm(porch::http::ContentCoding coding, const std::string& page) {
  auto packed = porch::http::Compress(coding, page);
  if (!packed || packed->size() >= page.size()) return {};
  return formOf(std::make_shared<const std::string>(std::move(*packed)));
}

const std::shared_ptr<const CachedPage>& emptyPage() {
  static const auto* empty =
      new std::shared_ptr<const CachedPage>(std::make_shared<const CachedPage>(
          CachedPage{formOf(std::make_shared<const std::string>()), {}, {}}));
  return *empty;
}

}  // namespace

std::shared_ptr<const CachedPage> MakeCachedPage(std::string page) {
  // The page stays cached for the life of the process: keep no spare capacity with it.
  page.shrink_to_fit();
  auto out = std::make_shared<CachedPage>();
  out->brotli = compressedForm(porch::http::ContentCoding::Brotli, page);
  out->gzip = compressedForm(porch::http::ContentCoding::Gzip, page);
  out->identity = formOf(std::make_shared<const std::string>(std::move(page)));
  return out;
}

std::pair<Cache::Page, bool> Cache::Get(std::string_view key) const {
  // Shared by every miss, so a miss allocates nothing either.
  const Page& empty = emptyPage();
  std::shared_lock lock(Mu);
  auto it = Data.find(key);
  if (it == Data.end()) return {empty, false};
  return {it->second, true};
}

void Cache::Set(std::string key, Page data) {
  if (!data) data = emptyPage();
  std::unique_lock lock(Mu);
  Data.insert_or_assign(std::move(key), std::move(data));
}

std::shared_ptr<Cache> initCache() { return std::make_shared<Cache>(); }

}  // namespace models
