#include "tools/ticker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tools {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the runs of a ticked function, can hold a chosen run until released, and notes any
// overlap of two runs.
class Runs {
 public:
  std::function<void()> fn() {
    return [this] {
      std::unique_lock lock(mu_);
      ++active_;
      overlapped_ = overlapped_ || active_ > 1;
      int n = ++count_;
      threads_.push_back(std::this_thread::get_id());
      cv_.notify_all();
      cv_.wait(lock, [&] { return n != holdRun_; });
      --active_;
    };
  }

  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

  // Waits, with a generous bound, until at least n runs have started.
  bool waitFor(int n, std::chrono::milliseconds bound = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return count_ >= n; });
  }

  void hold(int run) {
    std::lock_guard lock(mu_);
    holdRun_ = run;
  }

  void release() {
    {
      std::lock_guard lock(mu_);
      holdRun_ = 0;
    }
    cv_.notify_all();
  }

  bool overlapped() {
    std::lock_guard lock(mu_);
    return overlapped_;
  }

  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  int active_ = 0;
  int holdRun_ = 0;
  bool overlapped_ = false;
  std::vector<std::thread::id> threads_;
};

// Ticks fall at whole multiples of the interval after the timer's start, which lies after
// `before`; so by now at most this many runs can have started: the first, one per tick.
int mostRunsSince(Clock::time_point before, Clock::duration interval) {
  return 1 + static_cast<int>((Clock::now() - before) / interval);
}

// Stops the ticker and waits for its thread, failing instead of hanging if it does not end.
void stopAndJoin(const std::shared_ptr<StopSignal>& stop) {
  stop->Stop();
  auto joined = std::async(std::launch::async, [&] { stop->Join(); });
  ASSERT_EQ(joined.wait_for(20s), std::future_status::ready) << "the ticker thread did not end";
}

TEST(TickerTest, FirstRunIsOnTheCallersThreadBeforeReturning) {
  Runs runs;
  auto stop = Ticker(runs.fn(), 1h);
  EXPECT_EQ(runs.count(), 1);
  ASSERT_EQ(runs.threads().size(), 1u);
  EXPECT_EQ(runs.threads()[0], std::this_thread::get_id());
  stopAndJoin(stop);
  EXPECT_EQ(runs.count(), 1);
}

TEST(TickerTest, RunsOnEveryTickOnOneBackgroundThread) {
  Runs runs;
  auto before = Clock::now();
  auto stop = Ticker(runs.fn(), 20ms);
  ASSERT_TRUE(runs.waitFor(6));
  EXPECT_LE(runs.count(), mostRunsSince(before, 20ms));
  stopAndJoin(stop);
  auto threads = runs.threads();
  EXPECT_NE(threads[1], std::this_thread::get_id());
  EXPECT_TRUE(
      std::all_of(threads.begin() + 1, threads.end(), [&](auto id) { return id == threads[1]; }));
  EXPECT_FALSE(runs.overlapped());
}

TEST(TickerTest, ZeroOrNegativeIntervalMeansOneSecond) {
  // In whole seconds, as start-up passes LastFMUpdateInterval; a count of seconds too negative
  // for nanoseconds is still negative.
  for (std::chrono::seconds interval :
       {0s, -5s, std::chrono::seconds(-10'000'000'000), std::chrono::seconds::min()}) {
    SCOPED_TRACE(interval.count());
    Runs runs;
    auto before = Clock::now();
    auto stop = Ticker(runs.fn(), interval);
    ASSERT_TRUE(runs.waitFor(3));
    // A ticker taking the interval as it stands would have run far more often.
    EXPECT_LE(runs.count(), mostRunsSince(before, 1s));
    stopAndJoin(stop);
  }
}

TEST(TickerTest, SlowFirstRunIsFollowedAtOnceBySecond) {
  constexpr auto interval = 1s;
  Runs runs;
  auto fn = runs.fn();
  // The first run outlasts the interval, so the tick at one interval is held for the thread:
  // the second run comes at once, not at the next regular tick almost a second later.
  auto stop = Ticker(
      [&] {
        fn();
        if (runs.count() == 1) std::this_thread::sleep_for(interval + 100ms);
      },
      interval);
  EXPECT_TRUE(runs.waitFor(2, 800ms));
  stopAndJoin(stop);
}

TEST(TickerTest, SlowRunIsFollowedByExactlyOneMoreNotABurst) {
  constexpr auto interval = 300ms;
  Runs runs;
  runs.hold(2);
  auto stop = Ticker(runs.fn(), interval);
  ASSERT_TRUE(runs.waitFor(2));
  // While run 2 is held, several ticks fall due; at most one of them may survive.
  std::this_thread::sleep_for(5 * interval);
  auto released = Clock::now();
  runs.release();
  ASSERT_TRUE(runs.waitFor(3));  // the held tick
  std::this_thread::sleep_for(interval / 3);
  // Every run after the third needs a tick of its own that fell after the release.
  EXPECT_LE(runs.count() - 3, mostRunsSince(released, interval));
  ASSERT_TRUE(runs.waitFor(5));  // and the ticker keeps going
  stopAndJoin(stop);
  EXPECT_FALSE(runs.overlapped());
}

TEST(TickerTest, StopEndsTheThreadAndTheRuns) {
  Runs runs;
  auto stop = Ticker(runs.fn(), 10ms);
  ASSERT_TRUE(runs.waitFor(3));
  stopAndJoin(stop);
  int after = runs.count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.count(), after);
}

TEST(TickerTest, StopDuringARunLetsItFinishAndEnds) {
  Runs runs;
  runs.hold(2);
  auto stop = Ticker(runs.fn(), 10ms);
  ASSERT_TRUE(runs.waitFor(2));
  stop->Stop();
  std::this_thread::sleep_for(50ms);  // ticks fall due meanwhile
  runs.release();
  stopAndJoin(stop);
  EXPECT_EQ(runs.count(), 2);
}

}  // namespace
}  // namespace tools
