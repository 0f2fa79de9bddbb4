/*
 * Counts a service's journal entries that contain a text, and caches the count.
 * countJournalEntries does one scan: open the journal, add the unit's matches, seek to the start
 * time, then test each entry. CachedCount runs such scans one at a time on its walker thread: Get
 * answers from last_ or queues a waiter and calls request, and walk computes, stores the outcome
 * and hands it to the waiters. mu_ guards the state they share and is released while a scan or a
 * callback runs.
 */
#include "tools/logs.h"

#include <systemd/sd-journal.h>
#include <time.h>

#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

namespace tools {
namespace {

constexpr std::string_view kNoJournal = "not a linux";

// The sd-journal calls return a negated errno value, so the sign is turned back for strerror.
porch::Error journalError(std::string_view what, int negErrno) {
  return porch::Error(std::string(what) + ": " + std::strerror(-negErrno));
}

// Owns an open journal handle.
struct Journal {
  sd_journal* j = nullptr;
  ~Journal() {
    if (j != nullptr) sd_journal_close(j);
  }
};

// The matches that select a unit's entries: what its processes wrote, and what the service
// manager and the coredump handler wrote about it.
int addUnitMatches(sd_journal* j, const std::string& unit) {
  // Both terms of a row must hold, while the rows are alternatives joined by a disjunction. An
  // empty second term is skipped.
  const std::string terms[][2] = {
      {"_SYSTEMD_UNIT=" + unit, ""},
      {"MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1", "COREDUMP_UNIT=" + unit},
      {"_PID=1", "UNIT=" + unit},
      {"_UID=0", "OBJECT_SYSTEMD_UNIT=" + unit},
  };
  bool first = true;
  for (const auto& term : terms) {
    if (!first) {
      if (int r = sd_journal_add_disjunction(j); r < 0) return r;
    }
    first = false;
    for (const auto& m : term) {
      if (m.empty()) continue;
      if (int r = sd_journal_add_match(j, m.data(), m.size()); r < 0) return r;
    }
  }
  return 0;
}

// Microseconds since the epoch, hoursAgo hours before now, saturated at the int64 range.
std::uint64_t sinceUsec(std::int64_t hoursAgo) {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const std::int64_t now = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
  constexpr std::int64_t kHourUsec = 3'600'000'000;
  std::int64_t back;
  // A product too large for int64 is pinned to the limit on its own side. A huge positive hoursAgo
  // then ends at 0, the epoch; a huge negative one overflows the subtraction too and ends at the
  // int64 maximum, far in the future.
  if (__builtin_mul_overflow(hoursAgo, kHourUsec, &back)) {
    back = hoursAgo > 0 ? std::numeric_limits<std::int64_t>::max()
                        : std::numeric_limits<std::int64_t>::min();
  }
  std::int64_t since;
  if (__builtin_sub_overflow(now, back, &since)) {
    since = back > 0 ? 0 : std::numeric_limits<std::int64_t>::max();
  }
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

}  // namespace

porch::Result<std::string> countJournalEntries(const std::optional<std::string>& journalDir,
                                               const std::string& serviceName,
                                               const std::string& grepPattern,
                                               std::int64_t hoursAgo) {
  Journal journal;
  int r = journalDir ? sd_journal_open_directory(&journal.j, journalDir->c_str(), 0)
                     : sd_journal_open(&journal.j, SD_JOURNAL_LOCAL_ONLY);
  if (r < 0) return porch::Fail(std::string(kNoJournal));
  // Opening succeeds even where no file could be opened; the files' usage tells.
  std::uint64_t usage = 0;
  if (sd_journal_get_usage(journal.j, &usage) < 0 || usage == 0) {
    return porch::Fail(std::string(kNoJournal));
  }
  sd_journal* j = journal.j;
  // Whole messages, however long: a pattern may sit past the default 64 KiB threshold.
  if (r = sd_journal_set_data_threshold(j, 0); r < 0)
    return std::unexpected(journalError("sd_journal_set_data_threshold", r));
  if (r = addUnitMatches(j, serviceName + ".service"); r < 0) {
    return std::unexpected(journalError("sd_journal_add_match", r));
  }
  const std::uint64_t since = sinceUsec(hoursAgo);
  if (r = sd_journal_seek_realtime_usec(j, since); r < 0) {
    return std::unexpected(journalError("sd_journal_seek_realtime_usec", r));
  }

  constexpr std::string_view kField = "MESSAGE=";
  std::uint64_t count = 0;
  while ((r = sd_journal_next(j)) > 0) {
    // Seeking is a bisection over timestamps; files whose clock went backwards can place older
    // entries after the seek point, so each entry's own time is checked too.
    std::uint64_t at = 0;
    if (sd_journal_get_realtime_usec(j, &at) < 0 || at < since) continue;
    const void* data = nullptr;
    std::size_t len = 0;
    // An entry without a MESSAGE field is not counted.
    if (sd_journal_get_data(j, "MESSAGE", &data, &len) < 0) continue;
    std::string_view field(static_cast<const char*>(data), len);
    if (field.size() < kField.size()) continue;
    // The data comes as "MESSAGE=text", so the name is cut off first, or a pattern such as
    // "MESSAGE" would match every entry. An empty pattern matches every message.
    if (field.substr(kField.size()).find(grepPattern) != std::string_view::npos) ++count;
  }
  // The loop ends on 0 at the end of the journal and on a negative value for an error, which must
  // not pass for a complete count.
  if (r < 0) return std::unexpected(journalError("sd_journal_next", r));
  return std::to_string(count);
}

CachedCount::CachedCount(Compute compute, std::chrono::nanoseconds ttl, Clock now)
    : compute_(std::move(compute)), ttl_(ttl), now_(std::move(now)) {}

CachedCount::~CachedCount() {
  {
    // Set under the lock, so the walker can't miss it between testing its condition and going to
    // sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (walker_.joinable()) walker_.join();
}

// At most one walk runs and one is wanted. A newer request replaces a wanted one that has not
// begun; if the replaced arguments have a waiter, walk comes back to them later.
void CachedCount::request(const Args& args) {
  if (running_ || wanted_) {
    if (!running_) wanted_ = args;
    return;  // the waiters left after the walk under way ask for the next one
  }
  wanted_ = args;
  // The new thread first blocks on mu_, held by the caller, then finds wanted_ set, so it does not
  // depend on the notification.
  if (!walker_.joinable()) walker_ = std::thread([this] { walk(); });
  wake_.notify_one();
}

void CachedCount::walk() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) return;
    Args args = std::move(*wanted_);
    wanted_.reset();
    running_ = true;
    // Unlocked for the slow part, so that callers can still be served from last_ or join the
    // waiters.
    lock.unlock();
    auto outcome = compute_(args.serviceName, args.grepPattern, args.hoursAgo);
    // Read after the scan, so ttl counts from its end, however long it took.
    const auto at = now_();
    lock.lock();
    running_ = false;
    // Only one outcome is kept: a walk for other arguments replaces it.
    last_ = Entry{args, at, outcome};
    std::vector<Done> ready;
    std::erase_if(waiters_, [&](auto& w) {
      if (w.first != args) return false;
      ready.push_back(std::move(w.second));
      return true;
    });
    // Waiters for other arguments get their walk next, the longest waiting first. No notification
    // is needed, since the wait above tests wanted_ before it sleeps.
    if (!waiters_.empty() && !wanted_) wanted_ = waiters_.front().first;
    lock.unlock();
    // Called without the lock because the callback of the blocking Get takes mu_ itself, and would
    // deadlock here otherwise.
    for (auto& done : ready) done(outcome);
    lock.lock();
  }
}

void CachedCount::Get(const std::string& serviceName, const std::string& grepPattern,
                      std::int64_t hoursAgo, Done done) {
  Args args{serviceName, grepPattern, hoursAgo};
  std::unique_lock lock(mu_);
  if (last_ && last_->args == args) {
    // A copy, since the walker may replace last_ as soon as the lock is released.
    porch::Result<std::string> outcome = last_->outcome;
    // An outcome past its ttl is still handed out; the walk asked for here serves later calls.
    if (now_() - last_->computedAt >= ttl_) request(args);
    lock.unlock();
    done(std::move(outcome));
    return;
  }
  waiters_.emplace_back(args, std::move(done));
  request(args);
}

porch::Result<std::string> CachedCount::Get(const std::string& serviceName,
                                            const std::string& grepPattern, std::int64_t hoursAgo) {
  Args args{serviceName, grepPattern, hoursAgo};
  std::unique_lock lock(mu_);
  // Unlike the overload with a callback, this one waits for a new walk once the outcome is too
  // old. It must therefore not be called from a callback on the walker thread, which would wait
  // for itself.
  if (last_ && last_->args == args && now_() - last_->computedAt < ttl_) return last_->outcome;
  std::optional<porch::Result<std::string>> got;
  std::condition_variable ready;
  // The callback refers to locals of this call, which stay alive because the call returns only
  // after got is set.
  waiters_.emplace_back(args, [&](porch::Result<std::string> outcome) {
    std::lock_guard inner(mu_);
    got = std::move(outcome);
    // Notified while mu_ is held, so the waiting call can't return and destroy ready before
    // notify_one is done.
    ready.notify_one();
  });
  request(args);
  ready.wait(lock, [&] { return got.has_value(); });
  return std::move(*got);
}

namespace {

// Both functions below use this one cache, so blocking and asynchronous callers share its walks.
CachedCount& journalCount() {
  // Never destroyed: request threads may still count while the process exits.
  static CachedCount* cache =
      new CachedCount([](const std::string& s, const std::string& p,
                         std::int64_t h) { return countJournalEntries(std::nullopt, s, p, h); },
                      std::chrono::seconds(60));
  return *cache;
}

}  // namespace

porch::Result<std::string> GetJournalctlLogsCount(const std::string& serviceName,
                                                  const std::string& grepPattern,
                                                  std::int64_t hoursAgo) {
  return journalCount().Get(serviceName, grepPattern, hoursAgo);
}

void GetJournalctlLogsCountAsync(const std::string& serviceName, const std::string& grepPattern,
                                 std::int64_t hoursAgo, CachedCount::Done done) {
  journalCount().Get(serviceName, grepPattern, hoursAgo, std::move(done));
}

}  // namespace tools
