#include "tools/read_write_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits for `done` with a deadline; false when the deadline passed first.
template <typename Pred>
bool waitFor(Pred done, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// For a wait whose failure would leave threads blocked on the lock for good: the process ends
// with the failure, rather than hanging in join until the test runner's own time-out.
template <typename Pred>
void mustSee(Pred done, const char* what) {
  if (waitFor(done)) return;
  std::fprintf(stderr, "read_write_lock_test: gave up waiting: %s\n", what);
  std::_Exit(1);
}

TEST(ReadWriteLock, WhatEachHolderLetsIn) {
  tools::ReadWriteLock lock;
  {
    std::shared_lock held(lock);
    EXPECT_TRUE(lock.try_lock_shared()) << "readers share";
    lock.unlock_shared();
    EXPECT_FALSE(lock.try_lock()) << "a reader keeps writers out";
  }
  {
    std::unique_lock held(lock);
    EXPECT_FALSE(lock.try_lock_shared());
    EXPECT_FALSE(lock.try_lock());
  }
  EXPECT_TRUE(lock.try_lock()) << "free again";
  lock.unlock();
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

// Writers change two fields together; readers must never see them differ, and no increment may
// be lost. Enough threads that waiters go past spinning and sleep.
TEST(ReadWriteLock, ReadersNeverSeeAHalfDoneWrite) {
  tools::ReadWriteLock lock;
  long a = 0, b = 0;
  std::atomic<long> torn{0}, reads{0};
  std::atomic<int> finished{0};
  constexpr int kWriters = 4, kReaders = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kRounds; ++n) {
        std::unique_lock held(lock);
        ++a;
        std::this_thread::yield();  // a long section now and then makes readers wait
        ++b;
      }
      finished.fetch_add(1);
    });
  }
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kRounds; ++n) {
        std::shared_lock held(lock);
        if (a != b) torn.fetch_add(1);
        reads.fetch_add(1);
      }
      finished.fetch_add(1);
    });
  }
  mustSee([&] { return finished.load() == kWriters + kReaders; }, "every thread through");
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(reads.load(), long{kReaders} * kRounds);
  EXPECT_EQ(a, long{kWriters} * kRounds);
  EXPECT_EQ(b, a);
}

TEST(ReadWriteLock, AWaitingWriterHoldsNewReadersOffAndGetsIn) {
  tools::ReadWriteLock lock;
  lock.lock_shared();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock held(lock);
    wrote = true;
  });
  // Once the writer waits, a new reader is turned away, though only a reader holds the lock.
  mustSee(
      [&] {
        if (lock.try_lock_shared()) {
          lock.unlock_shared();
          return false;
        }
        return true;
      },
      "a new reader turned away while a writer waits");
  EXPECT_FALSE(wrote.load());
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

// Threads that went to sleep behind a writer all wake when it lets go.
TEST(ReadWriteLock, SleepingWaitersAllWake) {
  tools::ReadWriteLock lock;
  lock.lock();
  std::atomic<int> started{0}, done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      started.fetch_add(1);
      if (i % 2 == 0) {
        std::shared_lock held(lock);
      } else {
        std::unique_lock held(lock);
      }
      done.fetch_add(1);
    });
  }
  mustSee([&] { return started.load() == 6; }, "every thread started");
  // Long enough for the waiters to stop spinning and sleep; nothing checks the time itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(done.load(), 0);
  lock.unlock();
  mustSee([&] { return done.load() == 6; }, "every waiter through after the writer let go");
  for (auto& t : threads) t.join();
}

}  // namespace
