#include "acme/manager.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <random>

#include "log/log.h"

namespace porch::acme {

namespace {

std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string utc(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// "1m0s", "2h0m0s", "1d0h": the back-off steps as a reader wants them.
std::string span(std::chrono::seconds s) {
  long long v = s.count();
  if (v >= 86400) return fmt::format("{}d{}h", v / 86400, v % 86400 / 3600);
  if (v >= 3600) return fmt::format("{}h{}m{}s", v / 3600, v % 3600 / 60, v % 60);
  if (v >= 60) return fmt::format("{}m{}s", v / 60, v % 60);
  return fmt::format("{}s", v);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Challenges answered by the TLS server: tokens on the plain port, certificates by SNI name.
class TargetSolver final : public Solver {
 public:
  explicit TargetSolver(CertificateTarget& target) : target_(target) {}

  std::optional<Error> Present(std::string_view type, const std::string& identifier,
                               const std::string& token,
                               const std::string& keyAuthorization) override {
    if (type == kHttp01) {
      target_.SetHttpToken(token, keyAuthorization);
      return std::nullopt;
    }
    auto cert = AlpnChallengeCertificate(identifier, keyAuthorization);
    if (!cert) return cert.error();
    return target_.SetAlpnChallenge(identifier, cert->chainPem, cert->keyPem);
  }

  void Remove(std::string_view type, const std::string& identifier,
              const std::string& token) override {
    if (type == kHttp01) {
      target_.ClearHttpToken(token);
    } else {
      target_.ClearAlpnChallenge(identifier);
    }
  }

 private:
  CertificateTarget& target_;
};

}  // namespace

Manager::Manager(ManagerOptions options, CertificateTarget& target,
                 std::unique_ptr<HttpClient> http)
    : options_(std::move(options)),
      target_(target),
      http_(std::move(http)),
      store_(options_.certsDir) {
  for (std::string& n : options_.names) {
    std::transform(n.begin(), n.end(), n.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  }
}

Manager::~Manager() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string_view> Manager::ChallengeOrder() const {
  if (options_.plainPort == 80) return {kHttp01, kTlsAlpn01};
  return {kTlsAlpn01, kHttp01};
}

void Manager::status(const std::string& text) { target_.SetPendingStatus(text); }

bool Manager::covers(const LeafInfo& leaf) const {
  return std::all_of(options_.names.begin(), options_.names.end(), [&](const std::string& n) {
    return std::find(leaf.names.begin(), leaf.names.end(), n) != leaf.names.end();
  });
}

void Manager::InstallStored(std::int64_t now) {
  if (auto err = store_.Prepare()) {
    log::Printf("acme: certificates folder: {}", err->message);
    return;
  }
  auto stored = store_.LoadCertificate();
  if (!stored) {
    log::Printf("acme: stored certificate not used: {}; a new one is ordered",
                stored.error().message);
    return;
  }
  if (!*stored) return;
  const LeafInfo& leaf = (*stored)->leaf;
  if (now >= leaf.notAfter) {
    log::Printf("acme: stored certificate expired at {}; a new one is ordered", utc(leaf.notAfter));
    return;
  }
  if (auto err = target_.Install((*stored)->pair.chainPem, (*stored)->pair.keyPem)) {
    log::Printf("acme: stored certificate not used: {}; a new one is ordered", err->message);
    return;
  }
  installed_ = true;
  current_ = leaf;
  log::Printf("acme: using the stored certificate for {}, valid until {}", joined(leaf.names),
              utc(leaf.notAfter));
}

void Manager::Start() {
  InstallStored(systemNow());
  thread_ = std::thread([this] {
    // A CA that hangs up mid-request must not end the process: writes here get EPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    ManagerClock clock;
    clock.now = systemNow;
    clock.wait = [this](std::chrono::milliseconds d) {
      std::unique_lock lock(mu_);
      return !cv_.wait_for(lock, d, [this] { return stopping_; });
    };
    clock.unit = [] {
      static thread_local std::mt19937_64 rng(std::random_device{}());
      return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    };
    Run(clock);
  });
}

bool Manager::ensureAccountKey() {
  if (accountKey_) return true;
  auto stored = store_.LoadAccountKey();
  if (!stored) {
    log::Printf("acme: stored account key not used: {}; a new account is registered",
                stored.error().message);
  } else if (*stored) {
    auto key = EcKey::FromPem(**stored);
    if (key) accountKey_ = std::move(*key);
  }
  if (!accountKey_) {
    auto key = EcKey::Generate();
    if (!key) {
      log::Printf("acme: account key: {}", key.error().message);
      return false;
    }
    if (auto err = store_.SaveAccountKey(key->Pem())) {
      // The key still serves this run; the next start registers again.
      log::Printf("acme: account key not stored: {}", err->message);
    }
    accountKey_ = std::move(*key);
  }
  client_ = std::make_unique<Client>(*http_, options_.directoryUrl, *accountKey_, options_.email);
  return true;
}

std::int64_t Manager::renewAt(const ManagerClock& clock) {
  std::int64_t at = RenewalTime(*current_);
  if (client_ && client_->LoadDirectory() && client_->OffersRenewalInfo()) {
    auto window = client_->GetRenewalInfo(*current_);
    // A window that closed before this certificate began was meant for an older one.
    if (window && window->end > current_->notBefore) {
      at = std::min(at, RenewalTimeInWindow(*window, clock.unit()));
    } else if (!window) {
      log::Printf("acme: renewal info: {}", window.error().message);
    }
  }
  return at;
}

Outcome<Issued> Manager::orderOnce(const ManagerClock& clock, int attempt) {
  TargetSolver solver(target_);
  auto say = [this](const std::string& s) { status(s); };
  Outcome<Issued> result = Failed("no challenge type to try");
  for (std::string_view type : ChallengeOrder()) {
    log::Printf("acme: ordering a certificate for {} by {} (attempt {})", joined(options_.names),
                type, attempt);
    result = ObtainCertificate(*client_, options_.names, type, solver, clock.wait, say);
    if (!result && result.error().message == kStopped) return result;
    if (result) {
      log::Printf("acme: certificate for {} obtained by {}", joined(options_.names), type);
      return result;
    }
    const Failure& f = result.error();
    log::Printf("acme: order for {} by {} failed: {}", joined(options_.names), type, f.message);
    // A refused challenge spoils its order; the other type gets a new order at once. Any other
    // failure (the CA down, a rate limit) would fail the other type too.
    if (!f.challengeFailed) break;
  }
  return result;
}

void Manager::Run(const ManagerClock& outer) {
  // Remembers a refused wait, so that an order cut short by the stop is not logged as failed.
  bool stop = false;
  ManagerClock clock = outer;
  clock.wait = [&stop, &outer](std::chrono::milliseconds d) {
    if (!stop && !outer.wait(d)) stop = true;
    return !stop;
  };
  for (;;) {
    if (!ensureAccountKey()) {
      if (!clock.wait(backoff_.Next(std::nullopt))) return;
      continue;
    }
    std::int64_t now = clock.now();
    if (current_ && covers(*current_)) {
      std::int64_t at = renewAt(clock);
      if (now < at) {
        auto sleep =
            std::min<std::chrono::milliseconds>(std::chrono::seconds(at - now), kLongestSleep);
        if (at != loggedRenewAt_) {
          log::Printf("acme: certificate for {} valid until {}; renewal at {}",
                      joined(current_->names), utc(current_->notAfter), utc(at));
          loggedRenewAt_ = at;
        }
        backoff_.Reset();
        if (!clock.wait(sleep)) return;
        continue;
      }
      log::Printf("acme: renewing the certificate for {} (valid until {})", joined(current_->names),
                  utc(current_->notAfter));
    } else if (current_) {
      log::Printf("acme: the certificate names {}, the site {}: a new one is ordered",
                  joined(current_->names), joined(options_.names));
    }

    auto issued = orderOnce(clock, backoff_.Failures() + 1);
    if (stop) return;
    if (issued) {
      auto leaf = ReadLeaf(issued->chainPem);
      if (auto err = store_.SaveCertificate(PemPair{issued->chainPem, issued->keyPem})) {
        log::Printf("acme: certificate not stored (it is used all the same): {}", err->message);
      }
      if (auto err = target_.Install(issued->chainPem, issued->keyPem)) {
        log::Printf("acme: the TLS server refused the new certificate: {}", err->message);
      } else if (leaf) {
        installed_ = true;
        current_ = *leaf;
        backoff_.Reset();
        log::Printf("acme: new certificate for {} in use, valid until {}", joined(leaf->names),
                    utc(leaf->notAfter));
        continue;
      }
    }
    std::optional<std::chrono::seconds> asked;
    if (!issued) asked = issued.error().retryAfter;
    std::chrono::seconds delay = backoff_.Next(asked);
    std::string why = issued ? "the new certificate was refused" : issued.error().message;
    if (asked) {
      log::Printf("acme: the CA asks to wait {}; next try in {}", span(*asked), span(delay));
    } else {
      log::Printf("acme: next try in {} (after {} failed attempts)", span(delay),
                  backoff_.Failures());
    }
    if (!installed_) status("no order has succeeded yet, next try in " + span(delay) + ": " + why);
    if (!clock.wait(delay)) return;
  }
}

}  // namespace porch::acme
