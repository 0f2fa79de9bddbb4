#pragma once
// The Watch setting: porch watches the folders the site is loaded from (inotify) and asks for a
// reload by itself once a burst of saves is over. Editors save by writing a temporary file and
// renaming it over the old one, several files at once: a reload follows kQuiet after the last
// change of a burst (at most kLongest after its first), not one per event.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mvc/models/config.h"

namespace app {

class Watcher {
 public:
  static constexpr std::chrono::milliseconds kQuiet{150};
  static constexpr std::chrono::milliseconds kLongest{2000};

  // Starts the watching thread, which calls `changed` once per burst of changes (from that
  // thread), and follows `cfg`'s folders. Problems (no inotify, a folder that cannot be
  // watched) are logged; the site is served all the same.
  Watcher(const models::Config& cfg, std::function<void()> changed);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the folders that `cfg` names (config.json's folder, the posts, the drafts when they
  // are shown, the templates, the root files), each with every folder inside it, and lets go of
  // the others.
  void Follow(const models::Config& cfg);

 private:
  // What a watched folder is for: which names in it count as a change of the site.
  enum class Kind { Site, Posts, Templates, Root };
  struct Watched {
    std::string dir;
    Kind kind;
  };
  struct Root {
    std::string dir;
    Kind kind;
  };

  void run();
  void addTree(const std::string& dir, Kind kind, std::map<int, std::vector<Watched>>& into);
  bool counts(const Watched& w, const std::string& name, bool isDir) const;

  std::function<void()> changed_;
  int inotify_ = -1;
  int wake_ = -1;  // an eventfd that ends the thread
  std::mutex mu_;
  std::map<int, std::vector<Watched>> watches_;  // by watch descriptor
  std::vector<std::string> siteNames_;           // names in config.json's folder that count
  std::string templatesExt_;
  std::thread thread_;
};

}  // namespace app
