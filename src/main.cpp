// porch: serves one person's web site from the working directory.

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "certificates.h"
#include "check.h"
#include "export.h"
#include "http/server.h"
#include "http/server_address.h"
#include "http/tls_context.h"
#include "log/log.h"
#include "mvc/models/app.h"
#include "plain_port.h"
#include "refresh.h"
#include "reload.h"
#include "routes.h"
#include "schedule.h"
#include "site.h"
#include "tools/inet.h"
#include "tools/ticker.h"
#include "watch.h"

namespace {

constexpr std::string_view kVersion = "1.0.0";

constexpr std::string_view kUsage =
    "usage: porch [--check | --export DIR | --help | --version]\n"
    "\n"
    "Serves the site in the working directory: reads config.json there, converts the Markdown\n"
    "posts, loads the templates and listens on the address that config.json gives. Start it in\n"
    "the site's folder with no arguments (cd mysite && porch); every setting lives in\n"
    "config.json. The log goes to standard error, the list of post links to standard output.\n"
    "SIGHUP loads the whole site again; a site that fails to load leaves the one served as it\n"
    "was.\n"
    "\n"
    "      --check    load the site and render every page without serving; report every\n"
    "                 problem on standard error, exit 1 if any is an error\n"
    "      --export DIR  render the whole site once and write it as files into DIR (new or\n"
    "                 empty), with the manifest DIR/_porch/routes.json; exit 1 on an error\n"
    "  -h, --help     show this text\n"
    "      --version  show the version\n";

constexpr int kServe = -1;
constexpr int kCheck = -2;

// porch takes no arguments to serve; the others only check, answer and exit, and anything else
// is refused before a second server could start by mistake. Returns the exit status, kServe or
// kCheck.
int handleArguments(int argc, char** argv) {
  if (argc <= 1) return kServe;
  std::string_view arg = argv[1];
  if (argc == 2 && arg == "--check") return kCheck;
  if (argc == 3 && arg == "--export") return app::RunExport(argv[2]);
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

// The signals porch acts on, taken by one thread of its own (sigwait) rather than by handlers:
// blocked before any other thread starts, so every thread inherits the mask.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

// How long the answers in flight may take to finish after SIGTERM.
constexpr std::chrono::seconds kStopGrace{5};
// The server that SIGTERM ends in order, once it serves.
std::atomic<porch::http::Server*> gServer{nullptr};
std::atomic<bool> gStopping{false};

// SIGHUP reloads the site; SIGTERM ends serving in order (see serve).
void startSignalThread(sigset_t set) {
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGHUP) app::RequestReload();
      if (sig == SIGTERM && !gStopping.exchange(true)) {
        porch::log::Print("SIGTERM: no new connections; finishing the answers in flight");
        porch::http::Server* server = gServer.load();
        if (server == nullptr) {
          porch::log::Print("stopped");
          ::_exit(0);  // nothing serves yet
        }
        server->Shutdown(kStopGrace);
      }
    }
  }).detach();
}

// The listening sockets systemd passed (socket activation: LISTEN_FDS, LISTEN_PID), none
// without it. One that is no listening TCP socket is logged and closed.
std::vector<porch::http::Listener> passedListeners() {
  std::vector<porch::http::Listener> passed;
  int n = sd_listen_fds(1);  // unsets the variables: nothing started later takes them
  if (n < 0) {
    porch::log::Printf("socket activation: {}", porch::http::ErrnoText(-n));
    return passed;
  }
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + n; ++fd) {
    auto l = porch::http::AdoptListener(fd);
    if (!l) {
      porch::log::Printf("socket activation: {}; closed", l.error().message);
      ::close(fd);
      continue;
    }
    passed.push_back(std::move(*l));
  }
  return passed;
}

// The passed sockets for `wanted` (the plain address, then the TLS one), -1 for an address
// that opens its own; the others are logged and closed.
std::vector<int> placePassed(const std::vector<porch::http::Listener>& passed,
                             const std::vector<std::string>& wanted) {
  std::vector<int> placed = porch::http::PlaceListeners(passed, wanted);
  std::vector<int> fds;
  for (int i : placed) fds.push_back(i < 0 ? -1 : passed[static_cast<std::size_t>(i)].fd);
  for (std::size_t i = 0; i < passed.size(); ++i) {
    if (std::find(placed.begin(), placed.end(), static_cast<int>(i)) != placed.end()) continue;
    porch::log::Printf("socket activation: the socket on {} is not for a listener of porch; closed",
                       passed[i].addrText);
    ::close(passed[i].fd);
  }
  return fds;
}

// Serves until the server fails, then ends the process with the failure and `hint`; after
// SIGTERM, once the answers in flight are done, exits 0.
[[noreturn]] void serve(porch::http::Server& server, const std::string& hint);

// The refresher follows the served site: each run uses the current site's account, and a
// reload that changes a Last.fm setting starts it again (a first run at once, then the new
// interval).
class Refresher {
 public:
  explicit Refresher(app::CurrentSite& current) : current_(current) {}
  void Start(const models::Config& cfg) {
    std::lock_guard lock(mu_);
    if (stop_) stop_->Stop();
    stop_.reset();
    if (auto off = app::NowPlayingOff(cfg)) {
      // No account, so no request at all: /api/lastfm keeps answering "None".
      current_.Load()->App->LastfmLastTrack->Store(std::make_shared<const std::string>("None"));
      porch::log::Print(*off);
      return;
    }
    stop_ =
        tools::Ticker(app::refreshJob([this] { return current_.Load()->App; }, app::LastFMFetch()),
                      std::chrono::seconds(cfg.LastFMUpdateInterval));
  }

 private:
  app::CurrentSite& current_;
  std::mutex mu_;
  std::shared_ptr<tools::StopSignal> stop_;
};

bool lastFMChanged(const models::Config& a, const models::Config& b) {
  return a.LastFMUsername != b.LastFMUsername || a.LastFMToken != b.LastFMToken ||
         a.LastFMUpdateInterval != b.LastFMUpdateInterval;
}

// Ends the process with a listener's failure, followed by `hint` (what is wrong with the
// settings, if anything).
[[noreturn]] void fatalWithHint(const porch::Error& err, const std::string& hint) {
  if (hint.empty()) porch::log::Fatal(err.message);
  porch::log::Fatal(err.message + "; " + hint);
}

void serve(porch::http::Server& server, const std::string& hint) {
  gServer.store(&server);
  if (gStopping.load()) server.Shutdown(kStopGrace);  // SIGTERM came during the start
  porch::Error err = server.Serve();
  if (gStopping.load()) {
    porch::log::Print("stopped");
    std::fflush(stdout);
    ::_exit(0);  // other threads (the refresher, a reload) may still run: no destructors
  }
  fatalWithHint(err, hint);
}

// Why a certificate pair read at start-up does not load, naming the setting of the file at
// fault (or both when the pair does not fit together).
std::string certificateFilesError(const models::Config& cfg, const porch::Error& err) {
  const std::string& m = err.message;
  auto about = [&m](const std::string& path) {
    return m.starts_with("open " + path + ":") || m.starts_with("read " + path + ":");
  };
  if (about(cfg.TLSCertFile)) return fmt::format("TLSCertFile in config.json: {}", m);
  if (about(cfg.TLSKeyFile)) return fmt::format("TLSKeyFile in config.json: {}", m);
  return fmt::format(
      "TLSCertFile \"{}\" and TLSKeyFile \"{}\" in config.json do not load: {}; set them to a "
      "PEM certificate chain (the site's certificate first) and its private key",
      cfg.TLSCertFile, cfg.TLSKeyFile, m);
}

// Opens the plain listener: on the socket systemd passed for it, else on `address`.
void listenPlain(porch::http::Server& server, int passed, const std::string& address,
                 const std::string& hint) {
  if (passed >= 0) {
    if (auto err = server.ListenOn(passed)) fatalWithHint(*err, hint);
    porch::log::Print("Run on " + server.Address(0));
    return;
  }
  porch::log::Print("Run on " + address);
  if (auto err = server.Listen(address)) fatalWithHint(*err, hint);
}

// HTTPS beside the plain port: the site on TLSPort (same IP), and on the plain port the
// redirects to it. Serves until the server fails, then ends the process.
[[noreturn]] void runWithTLS(const app::CurrentSite& current, const std::string& ip,
                             const std::string& port, porch::http::Handler router,
                             const std::string& hint, const char* portKey) {
  const std::shared_ptr<const app::Site> site = current.Load();
  const models::Config& cfg = *site->App->Cfg;
  if (auto clash = models::tlsPortClash(cfg, port, portKey); !clash.empty())
    porch::log::Fatal(clash);
  std::vector<std::string> names{cfg.ServerDomain};
  names.insert(names.end(), cfg.TLSNames.begin(), cfg.TLSNames.end());
  auto store = porch::http::TlsStore::Make(std::move(names));
  // Kept until the process ends.
  std::unique_ptr<porch::http::CertificateFiles> files;
  if (!cfg.TLSCertFile.empty()) {
    auto watched = porch::http::CertificateFiles::Watch(cfg.TLSCertFile, cfg.TLSKeyFile, store);
    if (!watched) porch::log::Fatal(certificateFilesError(cfg, watched.error()));
    files = std::move(*watched);
  }
  const std::string address = ip + port;
  const std::string tlsAddress = ip + cfg.TLSPort;
  const std::vector<int> passed = placePassed(passedListeners(), {address, tlsAddress});
  static porch::http::Server server(app::PlainPortHandler(current, store, cfg.TLSPort));
  listenPlain(server, passed[0], address, hint);
  // Certificates that porch orders itself: started once the plain port listens (the CA may
  // call there for a challenge) and before the TLS port does, so that a stored certificate is
  // in the store for the first handshake. Kept until the process ends.
  std::unique_ptr<app::Certificates> certificates;
  if (!cfg.ACMEEmail.empty()) certificates = app::StartCertificates(cfg, store, port);
  porch::http::ListenerOptions tls;
  tls.handler = std::move(router);
  tls.transport = [store](int fd) { return porch::http::MakeTlsTransport(fd, store); };
  if (cfg.HSTSMaxAge > 0)
    tls.extraFields = fmt::format("Strict-Transport-Security: max-age={}\r\n", cfg.HSTSMaxAge);
  if (passed[1] >= 0) {
    if (auto err = server.ListenOn(passed[1], std::move(tls))) porch::log::Fatal(err->message);
    porch::log::Print("Run on " + server.Address(1) + " with TLS");
  } else {
    porch::log::Print("Run on " + tlsAddress + " with TLS");
    if (auto err = server.ListenWith(tlsAddress, std::move(tls))) porch::log::Fatal(err->message);
  }
  serve(server, "");
}

// Serves on ip immediately followed by port (the port setting, `portKey`, carries its own colon),
// and on TLSPort when it is set, until the server fails; then ends the process. The sockets that
// systemd passes are served instead of opening new ones. Every request is answered by the
// current site.
[[noreturn]] void runServer(const app::CurrentSite& current, const std::string& ip,
                            const std::string& port, const std::string& hint, const char* portKey) {
  // The first compressed form of each page is made on workers of its own, off the event loops.
  models::StartFormWorkers();
  porch::http::Handler router = current.Handler();
  if (!current.Load()->App->Cfg->TLSPort.empty())
    runWithTLS(current, ip, port, std::move(router), hint, portKey);
  const std::string address = ip + port;
  const std::vector<int> passed = placePassed(passedListeners(), {address});
  static porch::http::Server server(std::move(router));
  listenPlain(server, passed[0], address, hint);
  serve(server, hint);
}

}  // namespace

int main(int argc, char** argv) {
  int status = handleArguments(argc, argv);
  if (status == kCheck) return app::RunCheck();
  if (status >= 0) return status;

  const sigset_t signals = handledSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto initialised = models::InitApp();
  if (!initialised) porch::log::Fatal(initialised.error().message);
  std::shared_ptr<models::App> app = std::move(*initialised);
  const models::Config& cfg = *app->Cfg;

  porch::log::SetPrefix(fmt::format("{} | ", cfg.ServerDomain));

  auto site = app::MakeSite(app);
  if (!site) porch::log::Fatal(site.error().message);
  // Lives as long as the process: the server's threads answer with it to the end.
  static app::CurrentSite current(std::move(*site));

  // The first refresh runs here, before anything listens.
  static Refresher refresher(current);
  refresher.Start(cfg);

  auto inUse = tools::IsIPInUse(cfg.ServerIP);
  if (!inUse) porch::log::Fatal(inUse.error().message);
  const bool server = *inUse;
  const std::string address = server ? cfg.ServerIP + cfg.ServerPort : cfg.LocalIP + cfg.LocalPort;

  // With Watch, saved changes reload the site; a reload may turn it on or off.
  static std::unique_ptr<app::Watcher> watcher;
  if (cfg.Watch) watcher = std::make_unique<app::Watcher>(cfg, app::RequestReload);
  // Posts held back for their time: the site is loaded again when the next one comes due.
  static app::PostScheduler scheduler([] { app::RequestReload(); });
  static app::Reloader reloader(
      current, address, [](const app::Site& before, const app::Site& after) {
        const models::Config& now = *after.App->Cfg;
        if (lastFMChanged(*before.App->Cfg, now)) refresher.Start(now);
        scheduler.Arm(after.App->NextScheduledPost);
        if (!now.Watch) {
          watcher.reset();
        } else if (watcher) {
          watcher->Follow(now);
        } else {
          watcher = std::make_unique<app::Watcher>(now, app::RequestReload);
        }
      });
  scheduler.Arm(current.Load()->App->NextScheduledPost);
  startSignalThread(signals);

  runServer(current, server ? cfg.ServerIP : cfg.LocalIP, server ? cfg.ServerPort : cfg.LocalPort,
            models::listenHint(cfg, server), server ? "ServerPort" : "LocalPort");
}
