#pragma once
// The site as one value: the application state that InitApp loads and the route table built
// on it. The server answers every request with the current site, which a reload replaces whole
// (one shared pointer, swapped):
// a request takes the site once and is answered entirely by it, while the next one may already
// get its successor. What outlives a reload (the last track, the refresher, the listeners)
// lives outside it.
//
// A handler that finishes its answer later (ResponseWriter::Defer) must hold what it still
// needs by shared pointer, since the site it started on may be replaced and released meanwhile.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "error/error.h"
#include "http/http.h"
#include "http/router.h"
#include "mvc/models/app.h"

namespace app {

struct Site {
  std::shared_ptr<const models::App> App;
  std::shared_ptr<const porch::http::Router> Router;
  // A digest of the template files' names and bytes, to tell a reload whether they changed.
  std::uint64_t TemplatesDigest = 0;
};

// The site of a loaded App: setupRoutes on it, or its error.
porch::Result<std::shared_ptr<const Site>> MakeSite(std::shared_ptr<const models::App> app);

// InitApp with `options`, then MakeSite. The first error of either is returned.
porch::Result<std::shared_ptr<const Site>> LoadSite(const models::LoadOptions& options);

// The site being served, replaced whole. The lock is held only to copy or swap the pointer
// (libstdc++ 12's std::atomic<std::shared_ptr> locks as well, in a way ThreadSanitizer cannot
// follow). Each value it holds has a generation of its own, unique in the process, so that a
// serving thread can keep its own reference to the current site and take the lock only once
// the site has changed.
class CurrentSite {
 public:
  explicit CurrentSite(std::shared_ptr<const Site> site)
      : site_(std::move(site)), generation_(nextGeneration()) {}
  std::shared_ptr<const Site> Load() const {
    std::lock_guard lock(mu_);
    return site_;
  }
  // Makes `site` current and returns the one it replaces (released by the caller, after the
  // lock).
  std::shared_ptr<const Site> Exchange(std::shared_ptr<const Site> site) {
    std::lock_guard lock(mu_);
    site_.swap(site);
    generation_.store(nextGeneration(), std::memory_order_release);
    return site;
  }
  // Serves a request with the current site's router. The CurrentSite must outlive the handler.
  porch::http::Handler Handler() const;

 private:
  static std::uint64_t nextGeneration();

  mutable std::mutex mu_;
  std::shared_ptr<const Site> site_;
  std::atomic<std::uint64_t> generation_;
};

// What a reload changed, for its log line: "3 posts added, 1 changed, 2 removed, templates
// changed, root files changed, settings changed (PostsMaxCountOnPage)", or "nothing changed".
std::string describeChanges(const Site& before, const Site& after);

// The settings that choose a listener (the address and port, plain or TLS) or that its TLS side
// reads once (names, certificates, ACME, HSTS). A running server keeps its listeners, so a
// change of one takes effect only at the next start.
std::vector<std::string> listenerSettingsChanged(const models::Config& before,
                                                 const models::Config& after);

}  // namespace app
