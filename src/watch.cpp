/*
 * Turns bursts of inotify events into single calls of changed_. Follow works out which folders and
 * names matter and fills watches_, with addTree adding a folder and its subfolders; the thread in
 * run() looks events up there and lets counts() judge the names. A change that counts only moves a
 * deadline, and changed_ runs once that has passed. mu_ guards watches_, siteNames_ and
 * templatesExt_, which Follow and the thread share; addTree and counts expect it held.
 */
#include "watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "mvc/models/root_files.h"

namespace app {
namespace {

// A save by renaming arrives as IN_MOVED_TO, a direct write as IN_MODIFY and IN_CLOSE_WRITE.
// IN_ONLYDIR makes adding a watch fail if the path is no folder.
constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM |
                                IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool isDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first component of a relative folder setting ("posts" of "posts/2024" or "./posts"),
// whose appearing in config.json's folder counts as a change; empty for an absolute one.
std::string firstComponent(const std::string& dir) {
  std::filesystem::path p = std::filesystem::path(dir).lexically_normal();
  if (p.empty() || p.is_absolute()) return "";
  std::string first = p.begin()->string();
  return first == "." || first == ".." ? "" : first;
}

}  // namespace

Watcher::Watcher(const models::Config& cfg, std::function<void()> changed)
    : changed_(std::move(changed)) {
  // Non-blocking, because run() reads until the queue is empty: a blocking read would hang there
  // and not see wake_.
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (inotify_ < 0 || wake_ < 0) {
    porch::log::Printf("Watch is true in config.json, but the folders cannot be watched: {}",
                       std::strerror(errno));
    return;
  }
  Follow(cfg);
  porch::log::Print("Watch is true in config.json: a saved change of the site reloads it");
  thread_ = std::thread([this] { run(); });
}

Watcher::~Watcher() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Joined before the descriptors close, since the thread polls both. A reload in progress is
    // waited for, so changed_ must not destroy the Watcher.
    thread_.join();
  }
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
}

void Watcher::addTree(const std::string& dir, Kind kind,
                      std::map<int, std::vector<Watched>>& into) {
  if (!isDir(dir)) return;  // no folder (yet): config.json's folder tells when it appears
  // Watched before it is listed: a subfolder made in between is then either in the listing or
  // reported as an event.
  int wd = ::inotify_add_watch(inotify_, dir.c_str(), kMask);
  if (wd < 0) {
    porch::log::Printf("Watch: cannot watch {}: {}", dir, std::strerror(errno));
    return;
  }
  auto& list = into[wd];
  for (const auto& w : list) {
    if (w.kind == kind) return;  // reached twice (a folder inside another setting's folder)
  }
  list.push_back({dir, kind});
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) addTree(it->path().string(), kind, into);
  }
}

void Watcher::Follow(const models::Config& cfg) {
  if (inotify_ < 0) return;
  std::vector<Root> roots{{".", Kind::Site},
                          {cfg.PostsDir, Kind::Posts},
                          {cfg.TemplatesDir, Kind::Templates},
                          {models::kRootDir, Kind::Root}};
  if (cfg.ShowDrafts && !cfg.DraftsDir.empty()) roots.push_back({cfg.DraftsDir, Kind::Posts});

  std::lock_guard lock(mu_);
  siteNames_ = {"config.json"};
  for (const auto& r : roots) {
    if (r.kind == Kind::Site || r.dir.empty()) continue;
    if (auto first = firstComponent(r.dir); !first.empty()) siteNames_.push_back(first);
  }
  templatesExt_ = cfg.TemplatesExt;
  // Built beside the old map. inotify gives a folder that is already watched the same descriptor,
  // so a folder in both configs keeps its watch, and only descriptors absent from next are
  // removed.
  std::map<int, std::vector<Watched>> next;
  for (const auto& r : roots) {
    if (r.dir.empty()) continue;
    if (r.kind == Kind::Site) {
      // Only the names in it count, not its subfolders.
      int wd = ::inotify_add_watch(inotify_, ".", kMask);
      if (wd >= 0) next[wd].push_back({".", Kind::Site});
      continue;
    }
    addTree(r.dir, r.kind, next);
  }
  for (const auto& [wd, list] : watches_) {
    if (!next.contains(wd)) ::inotify_rm_watch(inotify_, wd);
  }
  watches_ = std::move(next);
}

bool Watcher::counts(const Watched& w, const std::string& name, bool dir) const {
  switch (w.kind) {
    case Kind::Site:
      for (const auto& n : siteNames_) {
        if (n == name) return true;
      }
      return false;
    case Kind::Posts:
      return dir || std::string_view(name).ends_with(".md");
    case Kind::Templates:
      // Every string ends with "", so without the first check an empty extension would make all
      // files count.
      return dir || (!templatesExt_.empty() && std::string_view(name).ends_with(templatesExt_));
    case Kind::Root:
      return true;
  }
  return false;
}

void Watcher::run() {
  using Clock = std::chrono::steady_clock;
  bool pending = false;           // a burst not yet reloaded
  Clock::time_point first, last;  // its first and last change
  auto note = [&] {
    last = Clock::now();
    if (!pending) first = last;
    pending = true;
  };
  // With a save every 100 ms from 0 on, last + 150 keeps moving; after the one at 1900 it is 2050,
  // so first + 2000 wins and the reload is due at 2000.
  auto due = [&] { return std::min(last + kQuiet, first + kLongest); };
  alignas(inotify_event) char buf[16384];
  for (;;) {
    int timeout = -1;
    if (pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due() - Clock::now());
      // The cast cuts 0.6 ms to 0, which would make poll return early again and again, hence the
      // added 1. A negative timeout means forever, so a passed deadline becomes 0.
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count() + 1));
    }
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (n > 0 && fds[0].revents) {
      ssize_t len;
      while ((len = ::read(inotify_, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        for (char* p = buf; p < buf + len;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + ev->len;
          if (ev->mask & IN_Q_OVERFLOW) {  // events were lost: one of them may have counted
            note();
            continue;
          }
          auto it = watches_.find(ev->wd);
          if (it == watches_.end()) continue;
          if (ev->mask & IN_IGNORED) {
            watches_.erase(it);
            continue;
          }
          // ev->len counts the padding zeros too, so the name is read up to its first zero. Events
          // about the watched folder itself carry no name.
          const std::string name = ev->len ? std::string(ev->name) : std::string();
          const bool dir = (ev->mask & IN_ISDIR) != 0;
          bool change = (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
          const std::vector<Watched> list = it->second;  // addTree may add to the map
          for (const auto& w : list) {
            if (name.empty() || !counts(w, name, dir)) continue;
            change = true;
            // A folder made or moved in: watched at once, so the files saved into it next count.
            if (dir && w.kind != Kind::Site && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
              addTree(w.dir + "/" + name, w.kind, watches_);
            }
          }
          if (change) note();
        }
      }
    }
    if (pending && Clock::now() >= due()) {
      // Cleared first, and mu_ is free here, so changed_ can call Follow. Changes made meanwhile
      // wait in the inotify queue and start a new burst.
      pending = false;
      changed_();
    }
  }
}

}  // namespace app
