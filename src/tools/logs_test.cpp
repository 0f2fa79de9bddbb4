#include "tools/logs.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/journal.h"
#include "testing/temp_dir.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::journalRemote;
using test_support::TempDir;
using test_support::writeJournal;

TEST(CountJournalEntriesTest, NoJournalIsNotALinux) {
  TempDir empty;
  TempDir garbage;
  std::ofstream(garbage / "system.journal") << "this is not a journal file";
  const std::optional<std::string> dirs[] = {
      empty / "missing",
      empty.path(),
      garbage.path(),
  };
  for (const auto& dir : dirs) {
    auto got = countJournalEntries(dir, "server", "example.org", 24);
    ASSERT_FALSE(got.has_value()) << *dir << ": " << *got;
    EXPECT_EQ(got.error().message, "not a linux") << *dir;
  }
}

TEST(CountJournalEntriesTest, CountsUnitEntriesWithPatternInWindow) {
  if (journalRemote().empty()) GTEST_SKIP() << "systemd-journal-remote is not installed";
  TempDir dir;
  ASSERT_TRUE(writeJournal(
      dir.path(),
      {
          {48, {"_SYSTEMD_UNIT=server.service", "MESSAGE=too old example.org"}},
          {30, {"_SYSTEMD_UNIT=server.service", "MESSAGE=older example.org"}},
          {2, {"_SYSTEMD_UNIT=server.service", "MESSAGE=GET / example.org"}},
          {2, {"_SYSTEMD_UNIT=server.service", "MESSAGE=example.org | started"}},
          {2, {"_SYSTEMD_UNIT=server.service", "MESSAGE=exampleXorg: a fixed text, no regex"}},
          {2, {"_SYSTEMD_UNIT=server.service", "MESSAGE=nothing here"}},
          {2, {"_SYSTEMD_UNIT=server.service", "PRIORITY=6"}},
          {1, {"_SYSTEMD_UNIT=other.service", "MESSAGE=example.org elsewhere"}},
          {1, {"_SYSTEMD_UNIT=server2.service", "MESSAGE=example.org near name"}},
          {1, {"_PID=1", "UNIT=server.service", "MESSAGE=Started server.service example.org"}},
          {1, {"_PID=77", "UNIT=server.service", "MESSAGE=not the manager example.org"}},
      }));
  struct Case {
    std::string service, pattern;
    std::int64_t hours;
    std::string want;
  } cases[] = {
      {"server", "example.org", 24, "3"},
      {"server", "example.org", 36, "4"},
      {"server", "example.org", 72, "5"},
      {"server", "example.org", 0, "0"},
      {"server", "example.org", -5, "0"},
      {"server", "", 24, "5"},  // every entry with a message
      {"server", "EXAMPLE.ORG", 24, "0"},
      {"other", "example.org", 24, "1"},
      {"nobody", "example.org", 24, "0"},
      {"server", "example.org", std::numeric_limits<std::int64_t>::max(), "5"},
  };
  for (const auto& c : cases) {
    auto got = countJournalEntries(dir.path(), c.service, c.pattern, c.hours);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want) << c.service << " " << c.pattern << " " << c.hours;
  }
}

// A controllable clock for the cache.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  CachedCount::Clock fn() {
    return [this] { return now; };
  }
};

TEST(CachedCountTest, KeepsOutcomeForTtlPerArguments) {
  FakeClock clock;
  int calls = 0;
  porch::Result<std::string> next = std::string("7");
  CachedCount cache(
      [&](const std::string&, const std::string&, std::int64_t) {
        ++calls;
        return next;
      },
      60s, clock.fn());

  EXPECT_EQ(cache.Get("server", "a", 24), "7");
  next = porch::Fail("not a linux");
  clock.now += 59s;
  EXPECT_EQ(cache.Get("server", "a", 24), "7");
  EXPECT_EQ(calls, 1);

  clock.now += 1s;  // 60 s on: computed again, and an error is kept like a count
  auto failed = cache.Get("server", "a", 24);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "not a linux");
  next = std::string("8");
  EXPECT_FALSE(cache.Get("server", "a", 24).has_value());
  EXPECT_EQ(calls, 2);

  // Other arguments are another question.
  EXPECT_EQ(cache.Get("server", "b", 24), "8");
  EXPECT_EQ(cache.Get("server", "b", 12), "8");
  EXPECT_EQ(calls, 4);
}

TEST(CachedCountTest, ConcurrentCallersShareOneComputation) {
  std::atomic<int> calls = 0;
  std::atomic<bool> go = false;
  CachedCount cache(
      [&](const std::string&, const std::string&, std::int64_t) {
        ++calls;
        std::this_thread::sleep_for(50ms);  // a slow scan that the others wait for
        return porch::Result<std::string>("3");
      },
      60s);
  std::vector<std::thread> threads;
  std::atomic<int> right = 0;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      if (cache.Get("server", "x", 24) == "3") ++right;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(right, 16);
}

// Callers that must not block (event loops) never wait for a walk: the first one is answered
// when the walk ends, later ones at once with the last outcome, also while a new walk runs.
TEST(CachedCountTest, AsyncCallersNeverWaitForAWalk) {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int calls = 0;
  CachedCount cache(
      [&](const std::string&, const std::string&, std::int64_t) {
        std::unique_lock lock(mu);
        int n = ++calls;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        release = false;
        return porch::Result<std::string>(std::to_string(n));
      },
      60s, clock.fn());
  std::vector<std::string> got;  // guarded by mu
  auto record = [&](porch::Result<std::string> r) {
    std::lock_guard lock(mu);
    got.push_back(r.value_or("error"));
    cv.notify_all();
  };
  auto letWalkEnd = [&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  };
  auto waitUntil = [&](auto pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, pred);
  };

  cache.Get("server", "x", 24, record);  // returns while the first walk runs
  ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(got.empty());
  }
  letWalkEnd();
  ASSERT_TRUE(waitUntil([&] { return got.size() == 1; }));

  clock.now += 61s;  // stale: the next caller starts a walk and gets the last outcome at once
  cache.Get("server", "x", 24, record);
  ASSERT_TRUE(waitUntil([&] { return calls == 2 && got.size() == 2; }));
  cache.Get("server", "x", 24, record);  // during the walk
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got, (std::vector<std::string>{"1", "1", "1"}));
    EXPECT_EQ(calls, 2);
  }
  letWalkEnd();
  // Once the walk is done its outcome is kept (the waiting synchronous caller sees it).
  EXPECT_EQ(cache.Get("server", "x", 24), "2");
}

TEST(GetJournalctlLogsCountTest, TextOrNotALinux) {
  // The machine's own journal: either a decimal count or, without a journal, "not a linux".
  auto got = GetJournalctlLogsCount("server", "porch-test-pattern", 24);
  if (got.has_value()) {
    EXPECT_FALSE(got->empty());
    EXPECT_EQ(got->find_first_not_of("0123456789"), std::string::npos) << *got;
  } else {
    EXPECT_EQ(got.error().message, "not a linux");
  }
  // Asked again within the minute, the same outcome.
  EXPECT_EQ(GetJournalctlLogsCount("server", "porch-test-pattern", 24), got);
}

}  // namespace
}  // namespace tools
