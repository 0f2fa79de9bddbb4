#include "schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::system_clock;

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

// When each call of `due` came, in Unix seconds (with their fraction).
class Calls {
 public:
  void Record() {
    std::lock_guard lock(mu_);
    at_.push_back(std::chrono::duration<double>(Clock::now().time_since_epoch()).count());
    cv_.notify_all();
  }
  // Waits (at most `deadline`) for the nth call and returns the times so far.
  std::vector<double> WaitFor(std::size_t n, std::chrono::seconds deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, deadline, [&] { return at_.size() >= n; });
    return at_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<double> at_;
};

TEST(PostScheduler, ComesDueAtItsTimeNotBefore) {
  Calls calls;
  app::PostScheduler scheduler([&] { calls.Record(); });
  const std::int64_t at = nowSeconds() + 1;
  scheduler.Arm(at);
  auto got = calls.WaitFor(1, std::chrono::seconds(10));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got[0], static_cast<double>(at));
}

TEST(PostScheduler, ALaterArmReplacesTheEarlierOne) {
  Calls calls;
  app::PostScheduler scheduler([&] { calls.Record(); });
  const std::int64_t now = nowSeconds();
  scheduler.Arm(now + 1);
  scheduler.Arm(std::nullopt);  // nothing held back any more
  scheduler.Arm(now + 2);
  auto got = calls.WaitFor(1, std::chrono::seconds(10));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got[0], static_cast<double>(now + 2)) << "the time armed first did not count";
  // Each arming comes due once; the next is armed by whoever publishes.
  scheduler.Arm(0);  // already past: at once
  EXPECT_EQ(calls.WaitFor(2, std::chrono::seconds(10)).size(), 2u);
}

TEST(PostScheduler, AFarTimeWaitsAndStopsAtOnce) {
  // A post dated in milliseconds lies tens of thousands of years ahead: no overflow, no call,
  // and the scheduler ends without waiting for it.
  Calls calls;
  const auto started = std::chrono::steady_clock::now();
  {
    app::PostScheduler scheduler([&] { calls.Record(); });
    scheduler.Arm(1735722000000);
    scheduler.Arm(INT64_MAX);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(calls.WaitFor(1, std::chrono::seconds(0)).empty());
}

}  // namespace
