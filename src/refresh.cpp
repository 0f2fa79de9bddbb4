/*
 * Builds the job that updates the now-playing text. The shorter overloads fill in the Last.fm
 * fetcher or a fixed App and end in the last one, whose closure does the work each time it is
 * called.
 */
#include "refresh.h"

#include <utility>

#include "log/log.h"
#include "mvc/models/lastfm.h"

namespace app {

FetchLastTrack LastFMFetch() {
  return [](const std::string& username, const std::string& apiKey) {
    return models::LastFMGetLastTrack(username, apiKey);
  };
}

std::optional<std::string> NowPlayingOff(const models::Config& cfg) {
  if (!cfg.LastFMUsername.empty()) return std::nullopt;
  return "now playing is off: LastFMUsername is empty in config.json";
}

std::function<void()> refreshJob(std::shared_ptr<const models::App> app) {
  return refreshJob(std::move(app), LastFMFetch());
}

std::function<void()> refreshJob(std::shared_ptr<const models::App> app, FetchLastTrack fetch) {
  return refreshJob([app = std::move(app)] { return app; }, std::move(fetch));
}

std::function<void()> refreshJob(CurrentApp current, FetchLastTrack fetch) {
  return [current = std::move(current), fetch = std::move(fetch)] {
    // Asked for at each run, and held until the end so that the App outlives the network fetch
    // even if a reload replaces it meanwhile.
    const std::shared_ptr<const models::App> app = current();
    auto track = fetch(app->Cfg->LastFMUsername, app->Cfg->LastFMToken);
    if (!track) {
      porch::log::Print(track.error().message);
      return;
    }
    // The text is shared by every site a reload makes, so the one being served gets it too.
    app->LastfmLastTrack->Store(std::make_shared<const std::string>(std::move(*track)));
  };
}

}  // namespace app
