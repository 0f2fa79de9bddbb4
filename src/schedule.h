#pragma once
// Publishing posts at their time: a timer for the next post held back because it is dated in
// the future. When it comes due, the site is loaded again (which publishes the post and names
// the next one), without a restart.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace app {

class PostScheduler {
 public:
  // `due` runs on the scheduler's own thread once the armed time has come.
  explicit PostScheduler(std::function<void()> due);
  ~PostScheduler();  // disarms and stops the thread (a `due` in progress is finished first)
  PostScheduler(const PostScheduler&) = delete;
  PostScheduler& operator=(const PostScheduler&) = delete;

  // Arms the timer for the moment `at` (Unix seconds, on the wall clock), in place of any time
  // armed before; nothing disarms it. A time already past comes due at once.
  void Arm(std::optional<std::int64_t> at);

 private:
  void run();

  std::function<void()> due_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::int64_t> at_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace app
