#include "mvc/models/cache.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "http/etag.h"

namespace models {
namespace {

using Part = std::shared_ptr<const std::string>;
using porch::http::ContentCoding;

Part ownPart(std::string_view bytes) { return std::make_shared<const std::string>(bytes); }

// The page compressed, when that makes it smaller; otherwise a form tried and not kept.
PageForm compressedForm(ContentCoding coding, std::string_view page) {
  auto packed = porch::http::Compress(coding, page);
  PageForm form;
  form.tried = true;
  if (!packed || packed->size() >= page.size()) return form;
  // Kept for the life of the process: no spare room from the compressor's worst-case buffer.
  packed->shrink_to_fit();
  form.etag = porch::http::BytesETag(*packed);
  form.parts.push_back(std::make_shared<const std::string>(std::move(*packed)));
  return form;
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

// What a page without compressed forms answers for them: not made. Never destroyed, as above.
const PageForm& notMade() {
  static const auto* none = new PageForm();
  return *none;
}

}  // namespace

const PageForm& Page::brotli() const { return packed ? packed->brotli : notMade(); }

const PageForm& Page::gzip() const { return packed ? packed->gzip : notMade(); }

const PageForm& Page::Form(ContentCoding coding) const {
  switch (coding) {
    case ContentCoding::Brotli:
      return brotli();
    case ContentCoding::Gzip:
      return gzip();
    case ContentCoding::Identity:
      break;
  }
  return identity;
}

bool Page::Offers(ContentCoding coding) const {
  const PageForm& form = Form(coding);
  return coding == ContentCoding::Identity || !form.tried || !form.parts.empty();
}

std::shared_ptr<const Page> MakeCachedPage(std::string rendered, const Part& shared) {
  auto out = std::make_shared<Page>();
  out->identity.etag = porch::http::BytesETag(rendered);
  out->identity.parts = splitAround(std::move(rendered), shared);
  return out;
}

std::shared_ptr<const Page> WithForm(const Page& page, ContentCoding coding) {
  auto out = std::make_shared<Page>(page);
  if (coding == ContentCoding::Identity) return out;
  // Compressed and tagged as the whole page, whatever its identity bytes share; a page of one
  // part is compressed where it lies.
  const auto& parts = page.identity.parts;
  std::string joined;
  std::string_view whole;
  if (parts.size() == 1) {
    whole = *parts[0];
  } else {
    std::size_t size = 0;
    for (const auto& part : parts) size += part->size();
    joined.reserve(size);
    for (const auto& part : parts) joined += *part;
    whole = joined;
  }
  auto forms =
      page.packed ? std::make_shared<PackedForms>(*page.packed) : std::make_shared<PackedForms>();
  (coding == ContentCoding::Brotli ? forms->brotli : forms->gzip) = compressedForm(coding, whole);
  out->packed = std::move(forms);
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

void Cache::AddForm(std::string_view key, const Page& from, ContentCoding coding, PageForm form) {
  if (coding == ContentCoding::Identity) return;
  std::unique_lock lock(Mu);
  auto it = Data.find(key);
  if (it == Data.end() || !it->second || it->second->identity.etag != from.identity.etag ||
      it->second->Form(coding).tried)
    return;
  auto out = std::make_shared<Page>(*it->second);
  auto forms =
      out->packed ? std::make_shared<PackedForms>(*out->packed) : std::make_shared<PackedForms>();
  (coding == ContentCoding::Brotli ? forms->brotli : forms->gzip) = std::move(form);
  out->packed = std::move(forms);
  it->second = std::move(out);
}

std::shared_ptr<Cache> initCache() { return std::make_shared<Cache>(); }

namespace {

// The workers and their queue. Never destroyed while a worker runs: the workers are joined by
// the destructor of the one instance, at exit.
class FormWorkers {
 public:
  struct Job {
    std::shared_ptr<Cache> cache;
    std::string key;
    Cache::PageRef page;
    ContentCoding coding;
  };

  ~FormWorkers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void Start(unsigned threads, std::size_t limit) {
    std::lock_guard lock(mu_);
    if (!threads_.empty() || threads == 0) return;
    limit_ = limit;
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }

  FormJob Add(Cache& cache, std::string_view key, const Cache::PageRef& page,
              ContentCoding coding) {
    std::shared_ptr<Cache> owner = cache.weak_from_this().lock();
    std::lock_guard lock(mu_);
    if (threads_.empty() || !owner) return FormJob::NoWorkers;
    Pending id{owner.get(), std::string(key), coding};
    if (pending_.contains(id)) return FormJob::Queued;
    if (queue_.size() >= limit_) return FormJob::Full;
    pending_.insert(std::move(id));
    queue_.push_back({std::move(owner), std::string(key), page, coding});
    wake_.notify_one();
    return FormJob::Queued;
  }

  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return pending_.empty(); });
  }

 private:
  using Pending = std::tuple<const Cache*, std::string, ContentCoding>;

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        auto made = WithForm(*job.page, job.coding);
        job.cache->AddForm(job.key, *job.page, job.coding, made->Form(job.coding));
      } catch (const std::exception&) {
        // Out of memory: the page keeps going out as it is, and a later request asks again.
      }
      lock.lock();
      pending_.erase(Pending{job.cache.get(), job.key, job.coding});
      if (pending_.empty()) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, idle_;
  std::deque<Job> queue_;
  std::set<Pending> pending_;
  std::vector<std::thread> threads_;
  std::size_t limit_ = 0;
  bool stopping_ = false;
};

FormWorkers& formWorkers() {
  static FormWorkers workers;
  return workers;
}

}  // namespace

void StartFormWorkers(unsigned threads, std::size_t queueLimit) {
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u);
  formWorkers().Start(threads, queueLimit);
}

FormJob MakeFormLater(Cache& cache, std::string_view key, const Cache::PageRef& page,
                      ContentCoding coding) {
  return formWorkers().Add(cache, key, page, coding);
}

void WaitForFormWorkers() { formWorkers().WaitIdle(); }

}  // namespace models
