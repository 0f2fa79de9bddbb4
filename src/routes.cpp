#include "routes.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "mvc/controllers/controllers_pages/main.h"
#include "mvc/controllers/controllers_pages/post.h"
#include "mvc/controllers/controllers_pages/posts.h"
#include "mvc/controllers/lastfm.h"
#include "mvc/controllers/middlewares.h"
#include "mvc/controllers/static.h"

namespace app {

porch::Result<std::shared_ptr<const porch::http::Router>> setupRoutes(
    const std::shared_ptr<const models::App>& app) {
  const models::Config& cfg = *app->Cfg;
  const std::int64_t perPage = cfg.PostsMaxCountOnPage;
  if (perPage < 1) {
    return porch::Fail(fmt::format("PostsMaxCountOnPage is {}: it must be at least 1", perPage));
  }
  const std::string& assets = cfg.AssetsDir;
  if (assets.size() < 2 || assets.front() != '/' || assets.back() != '/') {
    return porch::Fail(
        fmt::format("AssetsDir is \"{}\": it must be a path that begins and "
                    "ends with \"/\", other than \"/\"",
                    assets));
  }

  auto router = std::make_shared<porch::http::Router>();
  const controllers::Middleware m = controllers::MiddlewaresChain;
  std::optional<porch::Error> refused;
  auto handle = [&](std::string pattern, porch::http::Handler h) {
    if (!refused) refused = router->Handle(std::move(pattern), m(std::move(h)));
  };

  handle(assets, controllers::StaticHandler(assets));
  handle("/", controllers_pages::MainPageHandler(app));
  // (n + k - 1) / k pages, computed without overflow.
  const auto n = static_cast<std::int64_t>(app->PostsMap.size());
  const std::int64_t postsPagesCount = n / perPage + (n % perPage != 0 ? 1 : 0);
  for (std::int64_t i = 0; i < postsPagesCount && !refused; ++i) {
    handle(fmt::format("/posts/{}", i), controllers_pages::PostsPageHandler(app));
  }
  for (const auto& [postLink, post] : app->PostsMap) {
    if (refused) break;
    handle(postLink, controllers_pages::PostPageHandler(app));
  }
  handle("/api/lastfm", controllers::LastFMHandler(app));

  if (refused) return std::unexpected(*refused);
  return std::shared_ptr<const porch::http::Router>(std::move(router));
}

}  // namespace app
