#pragma once
// The application state that every handler reads: one loaded site. Only the last track changes
// after loading, and it is always replaced whole; a reload builds a new App beside the old one,
// both sharing the one last track.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"
#include "htmltemplate/htmltemplate.h"
#include "mvc/models/cache.h"
#include "mvc/models/config.h"
#include "mvc/models/models_pages/posts.h"
#include "mvc/models/root_files.h"

namespace models {

// An immutable text replaced whole: readers get the old or the new text, never a mixture. The
// lock is held only to copy or swap the pointer, never while a text is made or sent.
class SharedText {
 public:
  std::shared_ptr<const std::string> Load() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Store(std::shared_ptr<const std::string> text) {
    std::lock_guard lock(mu_);
    text_.swap(text);  // the old text is released after the lock
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::string> text_;
};

struct App {
  std::shared_ptr<const Config> Cfg;
  models_pages::PostsMap PostsMap;
  models_pages::PostsIndex PostsIndex;  // PostsMap's posts newest first, made with it
  std::shared_ptr<const porch::htmltemplate::Set> Templates;
  std::shared_ptr<Cache> PagesCache;
  // Shared with the Apps of the reloads that follow, so the refresher writes it for all of them.
  std::shared_ptr<SharedText> LastfmLastTrack = std::make_shared<SharedText>();
  std::int64_t Version = 0;  // Unix seconds when InitApp began
  RootFiles Root;            // the files at the site's root, listed at start-up
  // With ScheduleFuturePosts, the time (Unix seconds) of the earliest post held back because it
  // is dated later than the loading; the site is loaded again then, to publish it.
  std::optional<std::int64_t> NextScheduledPost;

  std::shared_ptr<const std::string> LastTrack() const;
  void SetLastTrack(std::string text);
};

// How InitApp reports what it finds besides its result.
struct LoadOptions {
  // A reload (or a check): a bad post file name is an error instead of the end of the process,
  // and a page template that cannot be used is an error instead of a warning, since the site
  // already served is better than one that answers 500.
  bool Strict = false;
  // When given, the warnings are added here instead of being logged.
  std::vector<std::string>* Warnings = nullptr;
  // When given, the problems of the page templates are added here and loading goes on (a
  // check lists every problem it finds).
  std::vector<std::string>* Errors = nullptr;
  // When given, the new App shares this last track (left as it is) instead of a new "None".
  std::shared_ptr<SharedText> LastTrack;
};

// Version, "config.json", the posts (and their index), the templates, an empty cache, the last
// track "None" and the files at the site's root, in this order. The first failing step's error is
// returned unchanged.
porch::Result<std::shared_ptr<App>> InitApp();
porch::Result<std::shared_ptr<App>> InitApp(const LoadOptions& options);

}  // namespace models
