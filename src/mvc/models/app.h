#pragma once
// The application state that every handler reads. Only LastfmLastTrack changes after start-up,
// and it is always replaced whole.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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
  SharedText LastfmLastTrack;
  std::int64_t Version = 0;  // Unix seconds when InitApp began
  RootFiles Root;            // the files at the site's root, listed at start-up

  std::shared_ptr<const std::string> LastTrack() const;
  void SetLastTrack(std::string text);
};

// Version, "config.json", the posts (and their index), the templates, an empty cache, the last
// track "None" and the files at the site's root, in this order. The first failing step's error is
// returned unchanged.
porch::Result<std::shared_ptr<App>> InitApp();

}  // namespace models
