// porch: serves one person's web site from the working directory.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "http/server.h"
#include "log/log.h"
#include "mvc/models/app.h"
#include "refresh.h"
#include "routes.h"
#include "tools/inet.h"
#include "tools/ticker.h"

namespace {

constexpr std::string_view kVersion = "1.0.0";

constexpr std::string_view kUsage =
    "usage: porch [--help | --version]\n"
    "\n"
    "Serves the site in the working directory: reads config.json there, converts the Markdown\n"
    "posts, loads the templates and listens on the address that config.json gives. Start it in\n"
    "the site's folder with no arguments (cd mysite && porch); every setting lives in\n"
    "config.json. The log goes to standard error, the list of post links to standard output.\n"
    "\n"
    "  -h, --help     show this text\n"
    "      --version  show the version\n";

// porch takes no arguments; these two only answer and exit, and anything else is refused
// before a second server could start by mistake. Returns the exit status, or -1 to serve.
int handleArguments(int argc, char** argv) {
  if (argc <= 1) return -1;
  std::string_view arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::printf("porch %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  std::fprintf(stderr, "porch: unexpected argument \"%s\"\n%.*s", argc == 2 ? argv[1] : argv[2],
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// Serves on ip immediately followed by port (the port setting carries its own colon) until the
// server fails, then ends the process with the failure, followed by `hint` (what is wrong with
// the settings, if anything).
[[noreturn]] void runServer(const std::string& ip, const std::string& port,
                            porch::http::Handler router, const std::string& hint) {
  const std::string address = ip + port;
  porch::log::Print("Run on " + address);
  porch::Error err = porch::http::ListenAndServe(address, std::move(router));
  if (hint.empty()) porch::log::Fatal(err.message);
  porch::log::Fatal(err.message + "; " + hint);
}

}  // namespace

int main(int argc, char** argv) {
  if (int status = handleArguments(argc, argv); status >= 0) return status;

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
  if (*inUse) {
    runServer(cfg.ServerIP, cfg.ServerPort, std::move(router), models::listenHint(cfg, true));
  }
  runServer(cfg.LocalIP, cfg.LocalPort, std::move(router), models::listenHint(cfg, false));
}
