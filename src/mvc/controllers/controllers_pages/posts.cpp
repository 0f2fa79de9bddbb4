#include "mvc/controllers/controllers_pages/posts.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include "mvc/controllers/controllers_pages/rendered_page.h"
#include "mvc/models/models_pages/posts.h"

namespace controllers_pages {
namespace {

// The page number is the path's last element in decimal; anything else reads as
// 0. The route table only registers "/posts/N" for the existing pages, so this
// is the route's own number.
std::int64_t pageNumberOf(std::string_view link) {
  std::string_view last = link.substr(link.rfind('/') + 1);
  if (!last.empty() && last.front() == '+') last.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
  if (ec != std::errc() || end != last.data() + last.size()) return 0;
  return n;
}

}  // namespace

porch::http::Handler PostsPageHandler(std::shared_ptr<const models::App> app) {
  return [app = std::move(app)](porch::http::ResponseWriter& w, const porch::http::Request& r) {
    ServePage(w, r, *app->PagesCache, r.path,
              [&] {
                // The posts were listed, and their links joined, once at start-up.
                return models_pages::CreatePage(app->PostsIndex, pageNumberOf(r.path),
                                                app->Cfg->PostsMaxCountOnPage)
                    .RenderPostsPage(*app->Templates, app->Version);
              },
              {.contentType = kHTMLType, .status = 200, .cacheControl = app->Cfg->CacheControl});
  };
}

void sendPostsPage(porch::http::ResponseWriter& w, const models::PageForm& form) {
  sendPage(w, form, kHTMLType);
}

}  // namespace controllers_pages
