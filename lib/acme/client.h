#pragma once
// An ACME client (RFC 8555): the directory, nonces, the account, orders, authorizations,
// challenges, finalization and the certificate's download, plus ACME Renewal Information. Every
// HTTP call goes through an HttpClient, so the whole protocol is tested against a fake CA.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/csr.h"
#include "acme/http.h"
#include "acme/jws.h"

namespace porch::acme {

// Why an ACME step failed: a line for the log, and what the manager acts on.
struct Failure {
  std::string message;      // "<problem type>: <detail>" for a CA's problem document
  std::string problemType;  // the problem's type (urn:ietf:params:acme:error:…), or empty
  std::optional<std::chrono::seconds> retryAfter;  // what the CA asked to wait, if anything
  bool challengeFailed = false;                    // a challenge was refused: the order is spoiled
};

template <typename T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> Failed(std::string message) {
  return std::unexpected<Failure>(Failure{std::move(message), {}, std::nullopt, false});
}

inline constexpr std::string_view kHttp01 = "http-01";
inline constexpr std::string_view kTlsAlpn01 = "tls-alpn-01";

struct Challenge {
  std::string type;
  std::string url;
  std::string token;
  std::string status;
  std::string error;  // the problem of an invalid challenge, "type: detail"
};

struct Authorization {
  std::string url;
  std::string identifier;  // the DNS name
  std::string status;
  std::vector<Challenge> challenges;
};

struct Order {
  std::string url;
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  std::string error;
  std::optional<std::chrono::seconds> retryAfter;
};

struct RenewalWindow {
  std::int64_t start = 0;  // Unix seconds
  std::int64_t end = 0;
  std::optional<std::chrono::seconds> retryAfter;  // when to ask again
};

// The parts of RFC 7807's problem document porch uses, read from an error answer.
struct Problem {
  std::string type;
  std::string detail;
};
std::optional<Problem> ParseProblem(const HttpResponse& response);
// Retry-After as seconds from `now`: a number of seconds or an HTTP date.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::int64_t now);
// RFC 3339 (as ACME writes it, with Z or an offset, fractions allowed) to Unix seconds.
std::optional<std::int64_t> ParseRfc3339(std::string_view text);
// ARI's certificate identifier: base64url(authority key id) "." base64url(serial).
std::string RenewalCertId(const LeafInfo& leaf);

class Client {
 public:
  // A badNonce answer is retried with the nonce it carries, this many times.
  static constexpr int kBadNonceRetries = 5;

  Client(HttpClient& http, std::string directoryUrl, const EcKey& accountKey, std::string email);

  // Reads the directory (once; later calls return at once). True when it is there.
  Outcome<bool> LoadDirectory();
  // Registers the account key (or finds its account), and remembers the account's URL.
  Outcome<std::string> Register();
  Outcome<Order> NewOrder(const std::vector<std::string>& names);
  Outcome<Order> GetOrder(const std::string& url);
  Outcome<Authorization> GetAuthorization(const std::string& url);
  // Tells the CA the challenge is ready to be checked.
  Outcome<Challenge> Respond(const std::string& challengeUrl);
  Outcome<Order> Finalize(const Order& order, std::string_view csrDer);
  Outcome<std::string> Download(const std::string& certificateUrl);
  // Whether the CA offers ACME Renewal Information (after LoadDirectory).
  bool OffersRenewalInfo() const { return !renewalInfo_.empty(); }
  Outcome<RenewalWindow> GetRenewalInfo(const LeafInfo& leaf);

  const std::string& AccountUrl() const { return kid_; }
  const EcKey& AccountKey() const { return key_; }

 private:
  Outcome<HttpResponse> post(const std::string& url, std::string_view payload);
  Outcome<HttpResponse> postOnce(const std::string& url, std::string_view payload, bool useJwk);
  Outcome<std::string> nonce();
  void keepNonce(const HttpResponse& r);
  Failure failureOf(const HttpResponse& r, std::string_view what) const;

  HttpClient& http_;
  std::string directoryUrl_;
  const EcKey& key_;
  std::string email_;
  std::string newNonce_, newAccount_, newOrder_, renewalInfo_;
  bool haveDirectory_ = false;
  std::string nonce_;
  std::string kid_;
};

// What a challenge needs from the server while the CA checks it.
class Solver {
 public:
  virtual ~Solver() = default;
  virtual std::optional<Error> Present(std::string_view type, const std::string& identifier,
                                       const std::string& token,
                                       const std::string& keyAuthorization) = 0;
  virtual void Remove(std::string_view type, const std::string& identifier,
                      const std::string& token) = 0;
};

// Waits between polls; returns false when the work is to stop (the process ends). An order
// cut short so fails with the message kStopped.
inline constexpr std::string_view kStopped = "stopped";
using Waiter = std::function<bool(std::chrono::milliseconds)>;

struct Issued {
  std::string chainPem;
  std::string keyPem;
};

// One whole order for names by one challenge type: account, order, every authorization, the
// challenge answered and polled, finalize with a fresh P-256 key, download. `status` hears what
// the order is doing ("ordering for NAMES by TYPE: …").
Outcome<Issued> ObtainCertificate(Client& client, const std::vector<std::string>& names,
                                  std::string_view challengeType, Solver& solver,
                                  const Waiter& wait,
                                  const std::function<void(const std::string&)>& status);

}  // namespace porch::acme
