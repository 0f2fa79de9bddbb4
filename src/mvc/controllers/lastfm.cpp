/*
 * Each call reads the app's last track afresh and passes the shared string to sendLastFM, which
 * sets the headers before the status and body.
 */
#include "mvc/controllers/lastfm.h"

#include <utility>

namespace controllers {

porch::http::Handler LastFMHandler(std::shared_ptr<const models::App> app) {
  // The captured pointer keeps app alive as long as the handler.
  return [app = std::move(app)](porch::http::ResponseWriter& w, const porch::http::Request&) {
    sendLastFM(w, app->LastTrack());
  };
}

void sendLastFM(porch::http::ResponseWriter& w, std::shared_ptr<const std::string> data) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.Write(std::move(data));
}

}  // namespace controllers
