/*
 * Works out renewal moments in whole Unix seconds, and retry delays from a count of failures.
 */
#include "acme/renewal.h"

#include <algorithm>

namespace porch::acme {

std::int64_t RenewalTime(const LeafInfo& leaf) {
  return leaf.notAfter - (leaf.notAfter - leaf.notBefore) / 3;
}

std::int64_t RenewalTimeInWindow(const RenewalWindow& window, double unit) {
  unit = std::clamp(unit, 0.0, 1.0);
  return window.start +
         static_cast<std::int64_t>(static_cast<double>(window.end - window.start) * unit);
}

std::chrono::seconds Backoff::Next(std::optional<std::chrono::seconds> retryAfter) {
  std::chrono::seconds delay = kFirst;
  // With 11 failures counted, 60 s doubles to 122880 s, which the min below cuts to 86400.
  for (int i = 0; i < failures_ && delay < kMost; ++i) delay *= 2;
  delay = std::min(delay, kMost);
  // Counted even when Retry-After wins, so the next delay still doubles.
  ++failures_;
  if (retryAfter && *retryAfter > delay) return *retryAfter;
  return delay;
}

}  // namespace porch::acme
