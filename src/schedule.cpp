#include "schedule.h"

#include <algorithm>
#include <utility>

namespace app {

PostScheduler::PostScheduler(std::function<void()> due) : due_(std::move(due)) {
  thread_ = std::thread([this] { run(); });
}

PostScheduler::~PostScheduler() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void PostScheduler::Arm(std::optional<std::int64_t> at) {
  {
    std::lock_guard lock(mu_);
    at_ = at;
  }
  cv_.notify_one();
}

void PostScheduler::run() {
  using Clock = std::chrono::system_clock;
  // Waits of at most a day at a time: a post dated centuries ahead does not overflow the clock,
  // and a wall clock set forward or back is noticed within a day at worst.
  constexpr std::chrono::hours kLongestWait(24);
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (!at_) {
      cv_.wait(lock, [&] { return stopping_ || at_.has_value(); });
      continue;
    }
    const auto now = Clock::now();
    const std::int64_t nowSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (*at_ <= nowSeconds) {
      at_.reset();
      lock.unlock();
      due_();
      lock.lock();
      continue;
    }
    const std::int64_t left = std::min<std::int64_t>(
        *at_ - nowSeconds, std::chrono::duration_cast<std::chrono::seconds>(kLongestWait).count());
    const auto until = Clock::time_point(std::chrono::seconds(nowSeconds + left));
    const std::optional<std::int64_t> armed = at_;
    cv_.wait_until(lock, until, [&] { return stopping_ || at_ != armed; });
  }
}

}  // namespace app
