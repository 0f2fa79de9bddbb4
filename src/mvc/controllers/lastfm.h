#pragma once
// "/api/lastfm": the track the site's owner last played, as the refresher last stored it.

#include <memory>
#include <string>

#include "http/http.h"
#include "mvc/models/app.h"

namespace controllers {

// Sends the stored text at each request, never cached, so an answer is always the current one.
porch::http::Handler LastFMHandler(std::shared_ptr<const models::App> app);

// 200 with the text byte for byte. The text comes from a third party (a title and an artist from
// Last.fm), so it goes out as plain text with sniffing off: served as HTML, markup in a title
// would run as script on the site's own origin.
void sendLastFM(porch::http::ResponseWriter& w, std::shared_ptr<const std::string> data);

}  // namespace controllers
