#include "site.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "mvc/models/walk.h"
#include "routes.h"

namespace app {
namespace {

// FNV-1a, 64 bits.
void digest(std::uint64_t& h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= 0xff;  // ends the piece, so that "ab","c" and "a","bc" differ
  h *= 1099511628211ull;
}

std::uint64_t templatesDigest(const models::Config& cfg) {
  std::uint64_t h = 14695981039346656037ull;
  (void)models::walk(cfg.TemplatesDir,
                     [&](const std::string& path, const models::FileInfo& f,
                         const std::optional<porch::Error>& err) -> std::optional<porch::Error> {
                       if (err || f.IsDir || !std::string_view(f.Name).ends_with(cfg.TemplatesExt))
                         return std::nullopt;
                       digest(h, path);
                       if (auto text = models::readFile(path)) digest(h, *text);
                       return std::nullopt;
                     });
  return h;
}

bool samePost(const models_pages::Post& a, const models_pages::Post& b) {
  return a.Timestamp == b.Timestamp && a.Data == b.Data && a.Preview == b.Preview;
}

}  // namespace

porch::Result<std::shared_ptr<const Site>> LoadSite(const models::LoadOptions& options) {
  auto app = models::InitApp(options);
  if (!app) return std::unexpected(std::move(app.error()));
  return MakeSite(std::move(*app));
}

porch::Result<std::shared_ptr<const Site>> MakeSite(std::shared_ptr<const models::App> app) {
  auto site = std::make_shared<Site>();
  site->App = std::move(app);
  auto router = setupRoutes(site->App);
  if (!router) return std::unexpected(std::move(router.error()));
  site->Router = std::move(*router);
  site->TemplatesDigest = templatesDigest(*site->App->Cfg);
  return std::shared_ptr<const Site>(std::move(site));
}

std::uint64_t CurrentSite::nextGeneration() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

porch::http::Handler CurrentSite::Handler() const {
  return [this](porch::http::ResponseWriter& w, const porch::http::Request& r) {
    // The thread's own reference, taken again only after a swap: a request costs neither the
    // lock nor a write to the site's shared count. It holds the site until the thread's first
    // request after the next swap, so the whole answer comes from the site it started on.
    thread_local std::uint64_t seen = 0;
    thread_local std::shared_ptr<const Site> site;
    if (generation_.load(std::memory_order_acquire) != seen) {
      std::shared_ptr<const Site> fresh;
      {
        std::lock_guard lock(mu_);
        fresh = site_;
        seen = generation_.load(std::memory_order_relaxed);
      }
      site.swap(fresh);  // the one replaced is released after the lock
    }
    site->Router->ServeHTTP(w, r);
  };
}

std::string describeChanges(const Site& before, const Site& after) {
  const auto& was = before.App->PostsMap;
  const auto& now = after.App->PostsMap;
  std::size_t added = 0, changed = 0, removed = 0;
  for (const auto& [link, post] : now) {
    auto it = was.find(link);
    if (it == was.end()) {
      ++added;
    } else if (!samePost(*it->second, *post)) {
      ++changed;
    }
  }
  for (const auto& [link, post] : was) removed += now.contains(link) ? 0 : 1;

  std::vector<std::string> parts;
  auto count = [&](std::size_t n, std::string_view what) {
    if (n == 0) return;
    // The first count names the posts: "3 posts added, 1 changed".
    if (parts.empty()) {
      parts.push_back(fmt::format("{} {} {}", n, n == 1 ? "post" : "posts", what));
    } else {
      parts.push_back(fmt::format("{} {}", n, what));
    }
  };
  count(added, "added");
  count(changed, "changed");
  count(removed, "removed");
  if (before.TemplatesDigest != after.TemplatesDigest) parts.emplace_back("templates changed");
  if (before.App->Root.Names != after.App->Root.Names ||
      before.App->Root.WellKnown != after.App->Root.WellKnown) {
    parts.emplace_back("root files changed");
  }
  auto keys = models::changedSettings(*before.App->Cfg, *after.App->Cfg);
  if (!keys.empty()) {
    parts.push_back(fmt::format("settings changed ({})", fmt::join(keys, ", ")));
  }
  if (parts.empty()) return "nothing changed";
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::vector<std::string> listenerSettingsChanged(const models::Config& before,
                                                 const models::Config& after) {
  // The HTTPS settings are read once, when the TLS listener, its certificates and its answers'
  // HSTS field are set up; with HTTPS on, that includes ServerDomain (the first of the names the
  // certificates are for and the redirects keep).
  static constexpr std::string_view kListenerKeys[] = {
      "LocalIP",    "LocalPort",   "ServerIP",   "ServerPort", "TLSPort",
      "TLSNames",   "TLSCertFile", "TLSKeyFile", "ACMEEmail",  "ACMEDirectory",
      "ACMECAFile", "CertsDir",    "HSTSMaxAge"};
  const bool https = !before.TLSPort.empty();
  std::vector<std::string> keys = models::changedSettings(before, after);
  std::erase_if(keys, [https](const std::string& k) {
    if (https && k == "ServerDomain") return false;
    return std::find(std::begin(kListenerKeys), std::end(kListenerKeys), k) ==
           std::end(kListenerKeys);
  });
  return keys;
}

}  // namespace app
