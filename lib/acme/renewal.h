#pragma once
// When to renew, and how long to wait after a failure. Pure functions of times, so they are
// tested without a clock.

#include <chrono>
#include <cstdint>
#include <optional>

#include "acme/client.h"
#include "acme/csr.h"

namespace porch::acme {

// The moment a third of the certificate's lifetime remains (Unix seconds).
std::int64_t RenewalTime(const LeafInfo& leaf);

// A moment inside the CA's suggested window, `unit` (in [0, 1)) of the way through it; ARI
// asks clients to spread their renewals over the window.
std::int64_t RenewalTimeInWindow(const RenewalWindow& window, double unit);

// Exponential back-off after failed orders: one minute, doubling, at most a day; never less
// than what a rate-limit answer's Retry-After asked.
class Backoff {
 public:
  static constexpr std::chrono::seconds kFirst{60};
  static constexpr std::chrono::seconds kMost{24 * 3600};

  std::chrono::seconds Next(std::optional<std::chrono::seconds> retryAfter);
  void Reset() { failures_ = 0; }
  int Failures() const { return failures_; }

 private:
  int failures_ = 0;
};

}  // namespace porch::acme
