#pragma once
// The refresh job: fetches the track last played on Last.fm and publishes it in
// the App.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error/error.h"
#include "mvc/models/app.h"

namespace app {

// Fetches the last track's text for (username, apiKey).
using FetchLastTrack =
    std::function<porch::Result<std::string>(const std::string&, const std::string&)>;

// The App a run of the job works for: the one being served when the site is reloaded.
using CurrentApp = std::function<std::shared_ptr<const models::App>()>;

// The job given to the refresher. On success it replaces App.LastfmLastTrack
// whole (the network request is done before the swap, so readers never wait for
// it); on failure it logs one line with the error's text and keeps the previous
// text. fetch stands in for Last.fm in tests.
std::function<void()> refreshJob(std::shared_ptr<const models::App> app);
std::function<void()> refreshJob(std::shared_ptr<const models::App> app, FetchLastTrack fetch);
// The same for the App that `current` gives at each run, with its account.
std::function<void()> refreshJob(CurrentApp current, FetchLastTrack fetch);

// Fetches from Last.fm itself.
FetchLastTrack LastFMFetch();

// Now playing is off when there is no Last.fm account to ask: the refresher is not started, and
// this line says so. Empty when it is on.
std::optional<std::string> NowPlayingOff(const models::Config& cfg);

}  // namespace app
