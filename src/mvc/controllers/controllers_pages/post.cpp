/*
 * Answers a request for one post's page. A page already in the cache is sent at once; on a miss
 * the post is found and rendered, and cacheAndSend stores the result and sends it through
 * sendPostPage, as a hit does.
 */
#include "mvc/controllers/controllers_pages/post.h"

#include <utility>

#include "mvc/controllers/controllers_pages/rendered_page.h"

namespace controllers_pages {

porch::http::Handler PostPageHandler(std::shared_ptr<const models::App> app) {
  return [app = std::move(app)](porch::http::ResponseWriter& w, const porch::http::Request& r) {
    const std::string& link = r.path;
    if (auto [page, ok] = app->PagesCache->Get(link); ok) {
      sendCachedPage(w, r, *page, sendPostPage);
      return;
    }
    auto it = app->PostsMap.find(link);
    // A post linked as "/100%25" arrives decoded as "/100%", which finds nothing above; the path
    // as sent then finds it.
    if (it == app->PostsMap.end()) it = app->PostsMap.find(r.rawPath);
    if (it == app->PostsMap.end() || !it->second) {
      porch::http::ErrorReply(w, "404 page not found", 404);
      return;
    }
    const auto& post = it->second;
    // The page shares the post's HTML (the aliasing pointer keeps the post alive) rather than
    // holding a second copy of it.
    cacheAndSend(w, r, *app->PagesCache, link, post->RenderPostPage(*app->Templates, app->Version),
                 sendPostPage, std::shared_ptr<const std::string>(post, &post->Data));
  };
}

void sendPostPage(porch::http::ResponseWriter& w, const models::PageForm& form) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  writePage(w, form);
}

}  // namespace controllers_pages
