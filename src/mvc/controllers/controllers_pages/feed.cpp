/*
 * Answers feed requests through ServePage, giving it the feed's cache key, its type and a renderer
 * over the app's post index.
 */
#include "mvc/controllers/controllers_pages/feed.h"

#include <utility>

#include "mvc/controllers/controllers_pages/rendered_page.h"
#include "mvc/models/models_pages/feed.h"

namespace controllers_pages {

porch::http::Handler FeedHandler(std::shared_ptr<const models::App> app) {
  return [app = std::move(app)](porch::http::ResponseWriter& w, const porch::http::Request& r) {
    // The renderer captures by reference, so it has to run before this call returns.
    ServePage(
        w, r, *app->PagesCache, models_pages::kFeedPath,
        [&] { return models_pages::RenderFeed(app->PostsIndex.List, app->Cfg->ServerDomain); },
        {.contentType = kFeedType, .status = 200, .cacheControl = app->Cfg->CacheControl});
  };
}

void sendFeed(porch::http::ResponseWriter& w, const models::PageForm& form) {
  sendPage(w, form, kFeedType);
}

}  // namespace controllers_pages
