// porch: serves one person's web site from the working directory.

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

#include "http/server.h"
#include "log/log.h"
#include "mvc/models/app.h"
#include "refresh.h"
#include "routes.h"
#include "tools/inet.h"
#include "tools/ticker.h"

namespace {

// Serves on ip immediately followed by port (the port setting carries its own
// colon) until the server fails, then ends the process with the failure.
[[noreturn]] void runServer(const std::string& ip, const std::string& port,
                            porch::http::Handler router) {
  const std::string address = ip + port;
  porch::log::Print("Run on " + address);
  porch::Error err = porch::http::ListenAndServe(address, std::move(router));
  porch::log::Fatal(err.message);
}

}  // namespace

int main() {
  auto initialised = models::InitApp();
  if (!initialised) porch::log::Fatal(initialised.error().message);
  std::shared_ptr<models::App> app = std::move(*initialised);
  const models::Config& cfg = *app->Cfg;

  porch::log::SetPrefix(fmt::format("{} | ", cfg.ServerDomain));

  auto routes = app::setupRoutes(app);
  if (!routes) porch::log::Fatal(routes.error().message);
  porch::http::Handler router = [r = std::move(*routes)](porch::http::ResponseWriter& w,
                                                         const porch::http::Request& req) {
    r->ServeHTTP(w, req);
  };

  // The first refresh runs here, before anything listens; the refresher lives
  // as long as the process, so its stop signal is not kept.
  (void)tools::Ticker(app::refreshJob(app), std::chrono::seconds(cfg.LastFMUpdateInterval));

  auto inUse = tools::IsIPInUse(cfg.ServerIP);
  if (!inUse) porch::log::Fatal(inUse.error().message);
  if (*inUse) runServer(cfg.ServerIP, cfg.ServerPort, std::move(router));
  runServer(cfg.LocalIP, cfg.LocalPort, std::move(router));
}
