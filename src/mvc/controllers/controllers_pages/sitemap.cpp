/*
 * Builds the handler for one sitemap file: a cached copy is answered directly, and only a miss
 * builds the URL list and renders it, after which ServePage stores the text.
 */
#include "mvc/controllers/controllers_pages/sitemap.h"

#include <utility>

#include "mvc/controllers/controllers_pages/rendered_page.h"
#include "mvc/models/models_pages/sitemap.h"

namespace controllers_pages {

porch::http::Handler SitemapHandler(std::shared_ptr<const models::App> app, std::size_t file) {
  const std::string key =
      file == 0 ? std::string(models_pages::kSitemapPath) : models_pages::SitemapFilePath(file);
  // The handler co-owns `app`, so the cache and config it refers to last as long as it does.
  return [app = std::move(app), file, key](porch::http::ResponseWriter& w,
                                           const porch::http::Request& r) {
    ServePage(w, r, *app->PagesCache, key,
              [&] {
                // Runs inside ServePage, before it returns, so capturing by reference is enough.
                const std::string& domain = app->Cfg->ServerDomain;
                return models_pages::RenderSitemap(
                    models_pages::SitemapURLs(app->PostsIndex.List, domain,
                                              app->Cfg->PostsMaxCountOnPage),
                    domain, file);
              },
              {.contentType = kSitemapType, .status = 200, .cacheControl = app->Cfg->CacheControl});
  };
}

}  // namespace controllers_pages
