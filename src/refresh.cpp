/*
 * Builds a closure that runs one refresh per call; the one-argument form passes the real Last.fm
 * request to the other.
 */
#include "refresh.h"

#include <utility>

#include "log/log.h"
#include "mvc/models/lastfm.h"

namespace app {

std::function<void()> refreshJob(std::shared_ptr<models::App> app) {
  return refreshJob(std::move(app), [](const std::string& username, const std::string& apiKey) {
    return models::LastFMGetLastTrack(username, apiKey);
  });
}

std::function<void()> refreshJob(std::shared_ptr<models::App> app, FetchLastTrack fetch) {
  // The closure shares ownership of the App and reads Cfg anew on each run.
  return [app = std::move(app), fetch = std::move(fetch)] {
    auto track = fetch(app->Cfg->LastFMUsername, app->Cfg->LastFMToken);
    if (!track) {
      porch::log::Print(track.error().message);
      return;
    }
    app->SetLastTrack(std::move(*track));
  };
}

}  // namespace app
