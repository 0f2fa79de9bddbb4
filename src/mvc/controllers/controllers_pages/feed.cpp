/*
 * Answers from the page cache when the feed is there, and otherwise renders it and passes it on to
 * be stored and sent. Both paths are given the same sender, so the content type is set in one
 * place.
 */
#include "mvc/controllers/controllers_pages/feed.h"

#include <utility>

#include "mvc/controllers/controllers_pages/rendered_page.h"
#include "mvc/models/models_pages/feed.h"

namespace controllers_pages {

porch::http::Handler FeedHandler(std::shared_ptr<const models::App> app) {
  return [app = std::move(app)](porch::http::ResponseWriter& w, const porch::http::Request& r) {
    const std::string key(models_pages::kFeedPath);
    if (auto [feed, ok] = app->PagesCache->Get(key); ok) {
      sendCachedPage(w, r, *feed, sendFeed);
      return;
    }
    // Uses the key looked up above, so that a later request finds the stored feed.
    cacheAndSend(w, r, *app->PagesCache, key,
                 models_pages::RenderFeed(app->PostsIndex.List, app->Cfg->ServerDomain), sendFeed);
  };
}

void sendFeed(porch::http::ResponseWriter& w, const models::PageForm& form) {
  w.Header().Set("Content-Type", "application/atom+xml; charset=utf-8");
  w.WriteHeader(200);
  writePage(w, form);
}

}  // namespace controllers_pages
