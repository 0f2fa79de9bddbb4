/*
 * Reloads the site on a background thread, with requests merged into one flag. RequestReload finds
 * the registered Reloader and sets its flag; run wakes, clears it and calls ReloadNow, which loads
 * a full new site beside the old one and swaps it in only on success.
 */
#include "reload.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "log/log.h"

namespace app {
namespace {

std::mutex gReloaderMu;
Reloader* gReloader = nullptr;  // the one RequestReload reaches

}  // namespace

void RequestReload() {
  // Held through the call, so the destructor, which takes the same mutex to unregister, cannot
  // destroy the Reloader in between.
  std::lock_guard lock(gReloaderMu);
  if (gReloader) gReloader->Request();
}

Reloader::Reloader(CurrentSite& current, std::string serving, SwapHook onSwap)
    : current_(current), serving_(std::move(serving)), onSwap_(std::move(onSwap)) {
  thread_ = std::thread([this] { run(); });
  std::lock_guard lock(gReloaderMu);
  gReloader = this;
}

Reloader::~Reloader() {
  {
    std::lock_guard lock(gReloaderMu);
    // Cleared only if it is still this one: a newer Reloader may have registered itself since.
    if (gReloader == this) gReloader = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void Reloader::Request() {
  {
    std::lock_guard lock(mu_);
    requested_ = true;
  }
  cv_.notify_one();
}

void Reloader::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return requested_ || stopping_; });
    // Stopping wins over a pending request, which is then dropped.
    if (stopping_) return;
    // Cleared before the load starts, so a request that arrives during it sets the flag again and
    // causes one more pass; five such requests still cause only one.
    requested_ = false;
    lock.unlock();
    ReloadNow();
    lock.lock();
  }
}

bool Reloader::ReloadNow() {
  const auto started = std::chrono::steady_clock::now();
  // Keeps the old site alive for the comparisons and the hook after the swap.
  const std::shared_ptr<const Site> before = current_.Load();

  std::vector<std::string> warnings;
  models::LoadOptions options;
  options.Strict = true;
  options.Warnings = &warnings;
  options.LastTrack = before->App->LastfmLastTrack;
  auto loaded = LoadSite(options);
  for (const auto& w : warnings) porch::log::Print(w);
  if (!loaded) {
    porch::log::Printf("reload failed, the site is served as it was: {}", loaded.error().message);
    return false;
  }
  const std::shared_ptr<const Site>& after = *loaded;

  for (const auto& key : listenerSettingsChanged(*before->App->Cfg, *after->App->Cfg)) {
    porch::log::Printf(
        "{} changed in config.json: it needs a restart to take effect (the listeners and HTTPS "
        "keep what the start set up); serving on {} as before until then",
        key, serving_);
  }
  current_.Exchange(after);
  if (before->App->Cfg->ServerDomain != after->App->Cfg->ServerDomain) {
    porch::log::SetPrefix(fmt::format("{} | ", after->App->Cfg->ServerDomain));
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  porch::log::Printf("reloaded in {}ms: {}", took.count(), describeChanges(*before, *after));
  if (onSwap_) onSwap_(*before, *after);
  return true;
}

}  // namespace app
