#pragma once
// A reader/writer lock for sections that last a few hundred nanoseconds, such as one lookup or
// one insertion in a map. std::shared_mutex puts a waiting thread to sleep at once and wakes it
// with a system call, which on a busy server costs a hundred times what the section it waited
// for did. Here a waiter first spins briefly on the lock word, and sleeps on it (a futex) only
// when that is not enough; releasing the lock makes a system call only when somebody sleeps.
// A waiting writer holds new readers off, so that a stream of readers cannot starve it.
// Meets the standard's SharedMutex requirements as far as std::unique_lock and std::shared_lock
// use them.

#include <atomic>
#include <cstdint>

namespace tools {

class ReadWriteLock {
 public:
  ReadWriteLock() = default;
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

  void lock() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (unsigned spins = 0;;) {
      if ((s & (kWriter | kReaders)) == 0) {
        // Taking the lock clears the waiting mark; other waiting writers set it again.
        if (state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      if ((s & kWriterWaiting) == 0) {
        if (!state_.compare_exchange_weak(s, s | kWriterWaiting, std::memory_order_relaxed)) {
          continue;
        }
        s |= kWriterWaiting;
      }
      s = pause(s, spins);
    }
  }

  bool try_lock() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    return (s & (kWriter | kReaders)) == 0 &&
           state_.compare_exchange_strong(s, kWriter, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() {
    state_.store(0, std::memory_order_release);
    state_.notify_all();  // no system call unless a thread sleeps on the word
  }

  void lock_shared() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    for (unsigned spins = 0;;) {
      if ((s & (kWriter | kWriterWaiting)) == 0) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      s = pause(s, spins);
    }
  }

  bool try_lock_shared() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    return (s & (kWriter | kWriterWaiting)) == 0 &&
           state_.compare_exchange_strong(s, s + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock_shared() {
    std::uint32_t before = state_.fetch_sub(1, std::memory_order_release);
    // The last reader out lets a waiting writer in.
    if ((before & kReaders) == 1 && (before & kWriterWaiting) != 0) state_.notify_all();
  }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;
  static constexpr std::uint32_t kWriterWaiting = 1u << 30;
  static constexpr std::uint32_t kReaders = kWriterWaiting - 1;  // the count of readers
  static constexpr unsigned kSpins = 64;

  // Waits until the word is no longer `seen`: spinning first, then asleep. Returns the new word.
  std::uint32_t pause(std::uint32_t seen, unsigned& spins) {
    if (spins < kSpins) {
      ++spins;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else {
      state_.wait(seen, std::memory_order_relaxed);
    }
    return state_.load(std::memory_order_relaxed);
  }

  std::atomic<std::uint32_t> state_{0};
};

}  // namespace tools
