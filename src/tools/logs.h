#pragma once
// The count behind the COUNT method: how many journal entries of a service mention a text.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "error/error.h"

namespace tools {

// The number, as decimal text, of the system journal's entries of the unit serviceName +
// ".service" from the last hoursAgo hours whose MESSAGE contains grepPattern as fixed text.
// Read through sd-journal (no shell, no child process). Without a journal (no journal
// directory, or no journal file that can be opened) the error is "not a linux" and the text
// is empty. The outcome, error included, is kept for 60 seconds and computed on a thread of its
// own, one walk at a time, so a flood of requests costs one journal scan a minute.
porch::Result<std::string> GetJournalctlLogsCount(const std::string& serviceName,
                                                  const std::string& grepPattern,
                                                  std::int64_t hoursAgo);

// The uncached count. journalDir names a directory of journal files to read instead of the
// system journal (tests).
porch::Result<std::string> countJournalEntries(const std::optional<std::string>& journalDir,
                                               const std::string& serviceName,
                                               const std::string& grepPattern,
                                               std::int64_t hoursAgo);

// Keeps the last outcome of compute for ttl, per argument set, and computes on a thread of its
// own, so that a slow journal walk never holds up a caller that must not block (an event loop).
class CachedCount {
 public:
  using Compute = std::function<porch::Result<std::string>(const std::string&, const std::string&,
                                                           std::int64_t)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Done = std::function<void(porch::Result<std::string>)>;

  CachedCount(
      Compute compute, std::chrono::nanoseconds ttl,
      Clock now = [] { return std::chrono::steady_clock::now(); });
  ~CachedCount();  // waits for a walk under way
  CachedCount(const CachedCount&) = delete;
  CachedCount& operator=(const CachedCount&) = delete;

  // Hands `done` the outcome without waiting for a walk: at once, on the calling thread, the last
  // outcome for these arguments (starting a new walk when it is older than ttl); without one yet,
  // on the walking thread once the first walk for them ends. Callers during a walk share it.
  void Get(const std::string& serviceName, const std::string& grepPattern, std::int64_t hoursAgo,
           Done done);

  // The outcome at most ttl old, waiting for a walk when there is none.
  porch::Result<std::string> Get(const std::string& serviceName, const std::string& grepPattern,
                                 std::int64_t hoursAgo);

 private:
  struct Args {
    std::string serviceName, grepPattern;
    std::int64_t hoursAgo = 0;
    bool operator==(const Args&) const = default;
  };
  struct Entry {
    Args args;
    std::chrono::steady_clock::time_point computedAt;
    porch::Result<std::string> outcome;
  };

  // Asks for a walk; the caller holds mu_.
  void request(const Args& args);
  void walk();

  Compute compute_;
  std::chrono::nanoseconds ttl_;
  Clock now_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<Entry> last_;
  std::optional<Args> wanted_;  // the next walk to run
  bool running_ = false, stopping_ = false;
  std::vector<std::pair<Args, Done>> waiters_;  // for a first outcome
  std::thread walker_;                          // started with the first walk
};

// GetJournalctlLogsCount without waiting: `done` gets the count as CachedCount::Get hands it.
void GetJournalctlLogsCountAsync(const std::string& serviceName, const std::string& grepPattern,
                                 std::int64_t hoursAgo, CachedCount::Done done);

}  // namespace tools
