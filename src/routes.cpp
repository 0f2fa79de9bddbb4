#include "routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/url.h"
#include "mvc/controllers/controllers_pages/feed.h"
#include "mvc/controllers/controllers_pages/main.h"
#include "mvc/controllers/controllers_pages/post.h"
#include "mvc/controllers/controllers_pages/posts.h"
#include "mvc/controllers/controllers_pages/sitemap.h"
#include "mvc/controllers/lastfm.h"
#include "mvc/controllers/middlewares.h"
#include "mvc/controllers/static.h"
#include "mvc/models/models_pages/feed.h"
#include "mvc/models/models_pages/posts.h"
#include "mvc/models/models_pages/sitemap.h"

namespace app {
namespace {

// A pattern as the router compares it: percent-escapes resolved.
std::string resolved(const std::string& pattern) {
  return porch::http::PathUnescape(pattern).value_or(pattern);
}

}  // namespace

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

  // Sent as header values as they stand: a line break would end the header early.
  for (const auto& [name, value] :
       {std::pair<std::string_view, const std::string&>{"CacheControl", cfg.CacheControl},
        {"AssetsCacheControl", cfg.AssetsCacheControl}}) {
    auto bad = std::find_if(value.begin(), value.end(),
                            [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
    if (bad != value.end()) {
      return porch::Fail(fmt::format(
          "{} in config.json holds a control character (byte {}): a header value cannot; write "
          "it on one line, such as \"public, max-age=300\"",
          name, bad - value.begin() + 1));
    }
  }

  auto router = std::make_shared<porch::http::Router>();
  const controllers::Middleware m = controllers::MiddlewaresChain;
  std::optional<porch::Error> refused;
  // What each path is taken by, so that a file at the site's root that wants a taken path can be
  // refused with both names.
  std::map<std::string, std::string, std::less<>> taken;
  auto handle = [&](std::string pattern, porch::http::Handler h, std::string what) {
    if (refused) return;
    std::string key = resolved(pattern);
    if (key.size() > 1 && key.back() == '/') key.pop_back();  // "/static/" also takes "/static"
    taken.emplace(std::move(key), std::move(what));
    refused = router->Handle(std::move(pattern), m(std::move(h)));
  };

  handle(assets, controllers::StaticHandler(assets, cfg.AssetsCacheControl),
         fmt::format("the assets \"{}\"", assets));
  handle("/", controllers_pages::MainPageHandler(app), "the main page");
  const std::int64_t postsPagesCount =
      models_pages::PagesCount(static_cast<std::int64_t>(app->PostsMap.size()), perPage);
  for (std::int64_t i = 0; i < postsPagesCount && !refused; ++i) {
    std::string page = fmt::format("/posts/{}", i);
    std::string what = fmt::format("the index page \"{}\"", page);
    handle(std::move(page), controllers_pages::PostsPageHandler(app), std::move(what));
  }
  for (const auto& [postLink, post] : app->PostsMap) {
    if (refused) break;
    handle(postLink, controllers_pages::PostPageHandler(app),
           fmt::format("the post \"{}\"", postLink));
  }
  handle("/api/lastfm", controllers::LastFMHandler(app), "the route \"/api/lastfm\"");

  // The files at the site's root, each at "/NAME" (its pattern escaped, so that any name is a
  // plain pattern), and the ".well-known" folder as a subtree, since an ACME client writes its
  // files there while the server runs.
  const std::string rootDir = models::kRootDir;
  auto handleRoot = [&](const std::string& path, std::string pattern) {
    if (refused) return;
    if (auto it = taken.find(path); it != taken.end()) {
      refused = porch::Error(fmt::format("the file \"{}{}\" at the site's root collides with {}",
                                         rootDir, path, it->second));
      return;
    }
    handle(std::move(pattern),
           controllers::RootFilesHandler(rootDir, path, cfg.AssetsCacheControl, assets),
           fmt::format("the file \"{}{}\" at the site's root", rootDir, path));
  };
  for (const std::string& name : app->Root.Names) {
    handleRoot("/" + name, porch::http::EscapePath("/" + name));
  }
  if (app->Root.WellKnown) handleRoot("/.well-known", "/.well-known/");

  // The feed, unless a file at the root or a post already has its path.
  const std::string feed(models_pages::kFeedPath);
  if (!taken.contains(feed)) {
    handle(feed, controllers_pages::FeedHandler(app), "the feed \"/feed.xml\"");
  }

  // The sitemap, when the site has a domain (its URLs must be absolute) and no root file or post
  // has one of its paths.
  if (!cfg.ServerDomain.empty()) {
    const std::size_t files = models_pages::SitemapFilesCount(
        models_pages::SitemapURLs(app->PostsIndex.List, cfg.ServerDomain, perPage));
    std::vector<std::string> paths{std::string(models_pages::kSitemapPath)};
    for (std::size_t n = 1; files > 1 && n <= files; ++n) {
      paths.push_back(models_pages::SitemapFilePath(n));
    }
    if (std::none_of(paths.begin(), paths.end(),
                     [&](const std::string& p) { return taken.contains(p); })) {
      for (std::size_t i = 0; i < paths.size(); ++i) {
        handle(paths[i], controllers_pages::SitemapHandler(app, i),
               fmt::format("the sitemap \"{}\"", paths[i]));
      }
    }
  }

  if (refused) return std::unexpected(*refused);
  return std::shared_ptr<const porch::http::Router>(std::move(router));
}

}  // namespace app
