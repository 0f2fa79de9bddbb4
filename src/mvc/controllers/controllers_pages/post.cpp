/*
 * Serves a single post's page by handing ServePage a render function that finds the post and joins
 * the template's output with the post's stored HTML.
 */
#include "mvc/controllers/controllers_pages/post.h"

#include <optional>
#include <utility>

#include "mvc/controllers/controllers_pages/rendered_page.h"

namespace controllers_pages {

porch::http::Handler PostPageHandler(std::shared_ptr<const models::App> app) {
  return [app = std::move(app)](porch::http::ResponseWriter& w, const porch::http::Request& r) {
    auto render = [&]() -> std::optional<RenderedPage> {
      auto it = app->PostsMap.find(r.path);
      // A post linked as /100%25 arrives with path /100%, which finds nothing, so the raw path is
      // tried.
      if (it == app->PostsMap.end()) it = app->PostsMap.find(r.rawPath);
      if (it == app->PostsMap.end() || !it->second) return std::nullopt;
      const auto& post = it->second;
      // The page shares the post's HTML (the aliasing pointer keeps the post alive) rather than
      // holding a second copy of it.
      return RenderedPage{post->RenderPostPage(*app->Templates, app->Version),
                          std::shared_ptr<const std::string>(post, &post->Data)};
    };
    // A false result is answered as a 404, the case where render returned nullopt.
    if (!ServePage(
            w, r, *app->PagesCache, r.path, render,
            {.contentType = kHTMLType, .status = 200, .cacheControl = app->Cfg->CacheControl})) {
      porch::http::ErrorReply(w, "404 page not found", 404);
    }
  };
}

void sendPostPage(porch::http::ResponseWriter& w, const models::PageForm& form) {
  sendPage(w, form, kHTMLType);
}

}  // namespace controllers_pages
