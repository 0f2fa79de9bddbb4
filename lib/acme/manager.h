#pragma once
// The certificate manager: keeps a certificate for the site's names installed in the TLS
// server, ordering and renewing it from an ACME CA on a thread of its own, so serving never
// waits for the CA.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "acme/client.h"
#include "acme/http.h"
#include "acme/renewal.h"
#include "acme/store.h"

namespace porch::acme {

// What the TLS server offers the manager.
class CertificateTarget {
 public:
  virtual ~CertificateTarget() = default;
  // The pair for new handshakes; an error leaves the one in use.
  virtual std::optional<Error> Install(std::string_view chainPem, std::string_view keyPem) = 0;
  virtual std::optional<Error> SetAlpnChallenge(std::string name, std::string_view chainPem,
                                                std::string_view keyPem) = 0;
  virtual void ClearAlpnChallenge(const std::string& name) = 0;
  virtual void SetHttpToken(std::string token, std::string keyAuthorization) = 0;
  virtual void ClearHttpToken(const std::string& token) = 0;
  // What handshakes refused for want of a certificate are told in the log.
  virtual void SetPendingStatus(std::string status) = 0;
};

struct ManagerOptions {
  std::string directoryUrl;
  std::string email;
  std::string certsDir;
  std::vector<std::string> names;  // the first is the site's main name
  int plainPort = 80;              // 80: HTTP-01 first, else TLS-ALPN-01 first
};

// The clock the manager lives by: now, and a wait that returns false when it is to stop.
struct ManagerClock {
  std::function<std::int64_t()> now;
  std::function<bool(std::chrono::milliseconds)> wait;
  std::function<double()> unit;  // uniform in [0, 1), to spread ARI renewals
};

class Manager {
 public:
  // The longest the manager sleeps before it looks again (clock jumps, ARI updates).
  static constexpr std::chrono::hours kLongestSleep{6};

  Manager(ManagerOptions options, CertificateTarget& target, std::unique_ptr<HttpClient> http);
  ~Manager();  // stops the thread

  // Uses the stored certificate at once when it is still valid; then orders and renews on a
  // thread of its own.
  void Start();

  // The loop itself, on the caller's thread, living by `clock` (tests).
  void Run(const ManagerClock& clock);
  // The stored certificate into the target (part of Start).
  void InstallStored(std::int64_t now);

  // The challenge types in the order they are tried.
  std::vector<std::string_view> ChallengeOrder() const;

 private:
  bool ensureAccountKey();
  Outcome<Issued> orderOnce(const ManagerClock& clock, int attempt);
  bool covers(const LeafInfo& leaf) const;
  std::int64_t renewAt(const ManagerClock& clock);
  void status(const std::string& text);

  ManagerOptions options_;
  CertificateTarget& target_;
  std::unique_ptr<HttpClient> http_;
  Store store_;
  std::optional<EcKey> accountKey_;
  std::unique_ptr<Client> client_;
  std::optional<LeafInfo> current_;
  bool installed_ = false;
  Backoff backoff_;
  std::int64_t loggedRenewAt_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace porch::acme
