#pragma once
// The count behind the COUNT method: how many journal entries of a service mention a text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "error/error.h"

namespace tools {

// The number, as decimal text, of the system journal's entries of the unit serviceName +
// ".service" from the last hoursAgo hours whose MESSAGE contains grepPattern as fixed text.
// Read through sd-journal (no shell, no child process). Without a journal (no journal
// directory, or no journal file that can be opened) the error is "not a linux" and the text
// is empty. The outcome, error included, is kept for 60 seconds, and only one caller at a time
// computes it, so a flood of requests costs one journal scan a minute.
porch::Result<std::string> GetJournalctlLogsCount(const std::string& serviceName,
                                                  const std::string& grepPattern,
                                                  std::int64_t hoursAgo);

// The uncached count. journalDir names a directory of journal files to read instead of the
// system journal (tests).
porch::Result<std::string> countJournalEntries(const std::optional<std::string>& journalDir,
                                               const std::string& serviceName,
                                               const std::string& grepPattern,
                                               std::int64_t hoursAgo);

// Keeps the last outcome of compute for ttl, per argument set; callers that arrive while it is
// being computed wait for it instead of computing it again.
class CachedCount {
 public:
  using Compute = std::function<porch::Result<std::string>(const std::string&, const std::string&,
                                                           std::int64_t)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  CachedCount(
      Compute compute, std::chrono::nanoseconds ttl,
      Clock now = [] { return std::chrono::steady_clock::now(); });

  porch::Result<std::string> Get(const std::string& serviceName, const std::string& grepPattern,
                                 std::int64_t hoursAgo);

 private:
  struct Entry {
    std::string serviceName, grepPattern;
    std::int64_t hoursAgo = 0;
    std::chrono::steady_clock::time_point computedAt;
    porch::Result<std::string> outcome;
  };

  Compute compute_;
  std::chrono::nanoseconds ttl_;
  Clock now_;
  std::mutex mu_;  // held while computing: one scan at a time
  std::optional<Entry> last_;
};

}  // namespace tools
