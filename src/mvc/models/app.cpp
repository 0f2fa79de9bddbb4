/*
 * Loads one complete site from the working directory into a new App, or returns the error that
 * stopped it. InitApp reads and checks the settings, then loads the posts, indexes them, parses
 * the templates with that index and finally lists the root files, so each step can rely on what
 * earlier ones stored in the App. The App reaches the caller only after the last step succeeds.
 * Problems that needn't stop loading go through one warning path, to the caller's list or the log.
 */
#include "mvc/models/app.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "log/log.h"
#include "mvc/models/templates.h"
#include "tools/unix_time.h"

namespace models {

std::shared_ptr<const std::string> App::LastTrack() const { return LastfmLastTrack->Load(); }

void App::SetLastTrack(std::string text) {
  LastfmLastTrack->Store(std::make_shared<const std::string>(std::move(text)));
}

namespace {

// Where a relative folder setting is looked for.
std::string absolutePath(const std::string& path) {
  // With the error_code overload a failed lookup gives back the path as configured instead of
  // throwing.
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// Because lstat does not follow a final link, a dangling symlink counts as existing; any lstat
// failure counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

porch::Error emptyFolderSetting(const char* key, const char* what, const char* example) {
  return porch::Error(
      fmt::format("{} is \"\" in config.json: set it to the folder of the {}, such as \"{}\"", key,
                  what, example));
}

// A loading error; when the configured folder itself does not exist, it also names the setting
// and the path looked for.
porch::Error folderError(const char* key, const std::string& dir, porch::Error err) {
  if (exists(dir)) return err;
  return porch::Error(fmt::format("{} ({} is \"{}\" in config.json; looked for {})", err.message,
                                  key, dir, absolutePath(dir)));
}

// Drafts kept inside the posts folder would be walked with the posts and published whatever
// ShowDrafts says; the folders are compared as paths, without reading either.
std::optional<porch::Error> draftsInsidePosts(const Config& c) {
  if (c.DraftsDir.empty()) return std::nullopt;
  const std::string posts = absolutePath(c.PostsDir);
  const std::string drafts = absolutePath(c.DraftsDir);
  // A shared prefix must end at a folder boundary: with posts "/site/posts", drafts
  // "/site/posts-drafts" has '-' at index 11 and is outside, while "/site/posts/drafts" has '/'
  // there and is inside. The index is in range, since a differing path that starts with posts is
  // longer.
  const bool inside = drafts == posts || (drafts.starts_with(posts) &&
                                          (posts.ends_with('/') || drafts[posts.size()] == '/'));
  if (!inside) return std::nullopt;
  return porch::Error(fmt::format(
      "DraftsDir is \"{}\" in config.json, inside PostsDir \"{}\", so its drafts would be "
      "published as posts: keep the drafts in a folder beside the posts, such as \"drafts\"",
      c.DraftsDir, c.PostsDir));
}

}  // namespace

porch::Result<std::shared_ptr<App>> InitApp() { return InitApp(LoadOptions{}); }

porch::Result<std::shared_ptr<App>> InitApp(const LoadOptions& options) {
  auto app = std::make_shared<App>();
  app->Version = tools::UnixSeconds();
  auto warn = [&](std::string line) {
    if (options.Warnings) {
      options.Warnings->push_back(std::move(line));
    } else {
      porch::log::Print(line);
    }
  };

  std::vector<std::string> warnings;
  // Warnings are held until the TLS check has passed too; if either step fails, only its error is
  // reported.
  auto cfg = loadConfig("config.json", &warnings);
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  if (auto err = tlsSettingsError(*cfg, &warnings)) return std::unexpected(std::move(*err));
  for (auto& w : warnings) warn(std::move(w));
  app->Cfg = std::make_shared<const Config>(std::move(*cfg));
  const Config& c = *app->Cfg;

  if (auto err = addressSettingsError(c); !err.empty()) return porch::Fail(std::move(err));
  if (c.PostsDir.empty()) return std::unexpected(emptyFolderSetting("PostsDir", "posts", "posts"));
  // Checked even when ShowDrafts is false, because the posts walk would pick such drafts up
  // anyway.
  if (auto err = draftsInsidePosts(c)) return std::unexpected(std::move(*err));
  std::vector<std::string> postDirs{c.PostsDir};
  if (c.ShowDrafts && !c.DraftsDir.empty()) postDirs.push_back(c.DraftsDir);
  if (c.ShowDrafts && c.DraftsDir.empty()) {
    warn("ShowDrafts is true in config.json, but DraftsDir is \"\": there are no drafts to show");
  }
  auto posts = models_pages::LoadPosts(postDirs, !options.Strict);
  if (!posts) {
    // Each call adds its note only if its own folder is missing, so an error can end up naming
    // PostsDir, DraftsDir or both.
    porch::Error err = folderError("PostsDir", c.PostsDir, std::move(posts.error()));
    if (postDirs.size() > 1) err = folderError("DraftsDir", c.DraftsDir, std::move(err));
    return std::unexpected(std::move(err));
  }
  app->PostsMap = std::move(*posts);
  // Must come before indexing, so that held-back posts are also absent from PostsIndex and from
  // the list given to the templates.
  if (c.ScheduleFuturePosts) {
    app->NextScheduledPost = models_pages::HoldBackFuturePosts(app->PostsMap, tools::UnixSeconds());
  }
  app->PostsIndex = models_pages::IndexPosts(models_pages::PostsList(app->PostsMap));

  if (c.TemplatesDir.empty()) {
    return std::unexpected(emptyFolderSetting("TemplatesDir", "templates", "templates"));
  }
  auto templates = loadTemplates(c.TemplatesDir, c.TemplatesExt, app->PostsIndex.List);
  if (!templates) {
    return std::unexpected(
        folderError("TemplatesDir", c.TemplatesDir, std::move(templates.error())));
  }
  app->Templates = std::move(*templates);
  auto problems = checkPageTemplates(*app->Templates, c.TemplatesDir, c.TemplatesExt);
  // A given Errors list takes precedence over Strict: the problems move there, loading continues,
  // and the cleared vector leaves nothing to warn about below.
  if (options.Errors) {
    for (auto& problem : problems) options.Errors->push_back(std::move(problem));
    problems.clear();
  } else if (options.Strict && !problems.empty()) {
    std::string all = problems.front();
    for (std::size_t i = 1; i < problems.size(); ++i) all += "; " + problems[i];
    return porch::Fail(std::move(all));
  }
  for (auto& problem : problems) warn(std::move(problem));

  // The assets are looked up under the working directory by their URL path.
  if (c.AssetsDir.size() > 1 && c.AssetsDir.front() == '/' && !exists("." + c.AssetsDir)) {
    warn(fmt::format(
        "AssetsDir is \"{}\" in config.json, but there is no folder {}: every asset answers 404",
        c.AssetsDir, absolutePath(c.AssetsDir.substr(1))));
  }

  app->PagesCache = initCache();
  if (options.LastTrack) {
    app->LastfmLastTrack = options.LastTrack;
  } else {
    app->SetLastTrack("None");
  }

  auto root = loadRootFiles(kRootDir, publishedFolders(c.AssetsDir));
  if (!root) return std::unexpected(std::move(root.error()));
  app->Root = std::move(*root);
  return app;
}

}  // namespace models
