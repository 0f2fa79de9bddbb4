#include "tools/ticker.h"

namespace tools {

StopSignal::~StopSignal() {
  if (thread_.joinable()) thread_.detach();
}

void StopSignal::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }
  state_->cv.notify_all();
}

void StopSignal::Join() {
  if (thread_.joinable()) thread_.join();
}

namespace detail {

std::shared_ptr<StopSignal> ticker(std::function<void()> fn, std::chrono::nanoseconds interval) {
  using Clock = std::chrono::steady_clock;
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(1);
  // The timer starts before the first run, so a first run longer than the interval is followed
  // at once by a second one.
  const Clock::time_point start = Clock::now();
  auto state = std::make_shared<StopSignal::State>();

  fn();

  std::thread thread([state, fn = std::move(fn), interval, start] {
    Clock::time_point next = start + interval;
    for (;;) {
      {
        std::unique_lock lock(state->mu);
        // A tick due while fn ran is taken at once; it stands for every tick missed since.
        state->cv.wait_until(lock, next, [&] { return state->stopped || Clock::now() >= next; });
        if (state->stopped) return;
      }
      // The next tick keeps to the schedule: the first multiple of the interval after now.
      auto elapsed = Clock::now() - start;
      next = start + interval * (elapsed / interval + 1);
      fn();
    }
  });
  return std::make_shared<StopSignal>(std::move(state), std::move(thread));
}

}  // namespace detail
}  // namespace tools
