#pragma once
// A periodic runner: runs a function once at once, then on every tick of a periodic timer, on
// one background thread of its own.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tools {

// The one-shot signal that Ticker returns. Stop makes the background thread stop its timer and
// end (a run in progress is finished first, never interrupted). Dropping the signal without
// Stop leaves the thread running for the life of the process.
class StopSignal {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };

  StopSignal(std::shared_ptr<State> state, std::thread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal();

  void Stop();
  // Waits for the background thread to end; call after Stop (tests).
  void Join();

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

namespace detail {
std::shared_ptr<StopSignal> ticker(std::function<void()> fn, std::chrono::nanoseconds interval);
}

// Starts a timer that ticks at every whole multiple of interval (0 or less: one second)
// counted from now, runs fn once on the calling thread, then starts the background thread,
// which runs fn on each tick, one run after the other. While fn runs, at most one tick is held
// (fn then runs again as soon as it returns) and further ticks are dropped. Returns after the
// first run.
template <class Rep, class Period>
std::shared_ptr<StopSignal> Ticker(std::function<void()> fn,
                                   std::chrono::duration<Rep, Period> interval) {
  // Checked before any conversion: a count of seconds too negative for nanoseconds would wrap
  // round to a long positive interval.
  if (interval <= interval.zero()) return detail::ticker(std::move(fn), std::chrono::seconds(1));
  // An interval beyond a century is taken as a century: the clock's arithmetic would overflow.
  constexpr std::chrono::hours kLongest(24 * 365 * 100);
  if (std::chrono::duration<double>(interval) > std::chrono::duration<double>(kLongest)) {
    return detail::ticker(std::move(fn), kLongest);
  }
  return detail::ticker(std::move(fn),
                        std::chrono::duration_cast<std::chrono::nanoseconds>(interval));
}

}  // namespace tools
