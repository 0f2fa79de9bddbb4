#include "mvc/models/app.h"

#include "mvc/models/templates.h"
#include "tools/unix_time.h"

namespace models {

std::shared_ptr<const std::string> App::LastTrack() const { return LastfmLastTrack.Load(); }

void App::SetLastTrack(std::string text) {
  LastfmLastTrack.Store(std::make_shared<const std::string>(std::move(text)));
}

porch::Result<std::shared_ptr<App>> InitApp() {
  auto app = std::make_shared<App>();
  app->Version = tools::UnixSeconds();

  auto cfg = loadConfig("config.json");
  if (!cfg) return std::unexpected(std::move(cfg.error()));
  app->Cfg = std::make_shared<const Config>(std::move(*cfg));

  auto posts = models_pages::LoadPosts(app->Cfg->PostsDir);
  if (!posts) return std::unexpected(std::move(posts.error()));
  app->PostsMap = std::move(*posts);
  app->PostsIndex = models_pages::IndexPosts(models_pages::PostsList(app->PostsMap));

  auto templates = loadTemplates(app->Cfg->TemplatesDir, app->Cfg->TemplatesExt);
  if (!templates) return std::unexpected(std::move(templates.error()));
  app->Templates = std::move(*templates);

  app->PagesCache = initCache();
  app->SetLastTrack("None");
  return app;
}

}  // namespace models
