#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace porch::log {
namespace {

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Captures what the logger writes while fn runs.
template <typename Fn>
std::string capture(Fn fn) {
  char path[] = "/tmp/porch-log-XXXXXX";
  int fd = ::mkstemp(path);
  ::unlink(path);
  SetFd(fd);
  fn();
  SetFd(-1);
  ::lseek(fd, 0, SEEK_SET);
  std::string out = readAll(fd);
  ::close(fd);
  return out;
}

TEST(LogTest, FormatLine) {
  struct tm t {};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 9;
  t.tm_min = 3;
  t.tm_sec = 7;
  EXPECT_EQ(FormatLine("", t, "hello"), "2025/03/04 09:03:07 hello\n");
  EXPECT_EQ(FormatLine("site.example | ", t, "GET /posts/1 1.5ms"),
            "site.example | 2025/03/04 09:03:07 GET /posts/1 1.5ms\n");
  // A newline is added only where the message lacks one.
  EXPECT_EQ(FormatLine("", t, "done\n"), "2025/03/04 09:03:07 done\n");
  EXPECT_EQ(FormatLine("", t, ""), "2025/03/04 09:03:07 \n");
}

TEST(LogTest, PrefixAppliesToLaterLinesOnly) {
  std::string out = capture([] {
    SetPrefix("");
    Print("before");
    SetPrefix("example.org | ");
    Printf("after {}", 42);
    SetPrefix("");
  });
  std::regex re(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} before\n"
      "example\\.org \\| \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} after 42\n");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

// Threads writing at once, each directly or through a buffer of its own: every line arrives
// whole, none is lost, and each thread's lines keep their order.
TEST(LogTest, ConcurrentLinesNeverMix) {
  constexpr int kThreads = 8, kLines = 500;
  for (bool buffered : {false, true}) {
    std::string out = capture([&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, buffered] {
          std::optional<ThreadBuffer> buffer;
          if (buffered) buffer.emplace();
          std::string body(200, static_cast<char>('a' + t));
          for (int i = 0; i < kLines; ++i) {
            Printf("{} {}", body, i);
            if (i % 7 == 0) Flush();
          }
        });
      }
      for (auto& th : threads) th.join();
    });
    std::istringstream in(out);
    std::string line;
    int count = 0;
    std::vector<int> next(kThreads, 0);
    std::regex re("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ([a-h])\\1{199} (\\d+)");
    std::smatch m;
    while (std::getline(in, line)) {
      ++count;
      ASSERT_TRUE(std::regex_match(line, m, re)) << line;
      int t = m[1].str()[0] - 'a';
      EXPECT_EQ(std::stoi(m[2].str()), next[t]++) << "buffered=" << buffered;
    }
    EXPECT_EQ(count, kThreads * kLines) << "buffered=" << buffered;
  }
}

TEST(LogTest, BufferedLinesWaitForFlush) {
  char path[] = "/tmp/porch-log-XXXXXX";
  int fd = ::mkstemp(path);
  ::unlink(path);
  SetFd(fd);
  auto written = [fd] {
    std::string out(8192, '\0');
    ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  };
  std::thread([&] {
    ThreadBuffer buffer;
    ThreadBuffer nested;  // a second one on the same thread changes nothing
    Print("one");
    Print("two\n");
    EXPECT_EQ(written(), "");
    Flush();
    std::string out = written();
    std::regex re("[0-9/]{10} [0-9:]{8} one\n[0-9/]{10} [0-9:]{8} two\n");
    EXPECT_TRUE(std::regex_match(out, re)) << out;
    Print("three");
    // Destroying the buffer writes what it holds.
  }).join();
  EXPECT_NE(written().find(" three\n"), std::string::npos);
  // Outside a buffered thread a line is written before Print returns.
  Print("four");
  EXPECT_NE(written().find(" four\n"), std::string::npos);
  SetFd(-1);
  ::close(fd);
}

TEST(LogTest, LargeBufferIsWrittenWithoutFlush) {
  char path[] = "/tmp/porch-log-XXXXXX";
  int fd = ::mkstemp(path);
  ::unlink(path);
  SetFd(fd);
  std::thread([&] {
    ThreadBuffer buffer;
    std::string body(1000, 'x');
    for (int i = 0; i < 200; ++i) Print(body);
    struct stat st {};
    ::fstat(fd, &st);
    // 200 KB printed: most of it is out although nothing flushed.
    EXPECT_GT(st.st_size, 100 * 1000);
  }).join();
  SetFd(-1);
  ::close(fd);
}

// A test that redirects the log and reads it right away sees the lines that a buffered thread
// printed before, because SetFd writes them to the old descriptor first.
TEST(LogTest, SetFdWritesOtherThreadsBufferedLines) {
  std::mutex mu;
  std::condition_variable cv;
  bool printed = false, done = false;
  std::thread worker;
  std::string out = capture([&] {
    worker = std::thread([&] {
      ThreadBuffer buffer;
      Print("held by the worker");
      std::unique_lock lock(mu);
      printed = true;
      cv.notify_all();
      cv.wait(lock, [&] { return done; });
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return printed; });
  });
  {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  worker.join();
  EXPECT_NE(out.find(" held by the worker\n"), std::string::npos) << out;
}

TEST(LogTest, PrefixSetOnAnotherThreadIsUsed) {
  std::string out = capture([] {
    std::thread([] {
      ThreadBuffer buffer;
      Print("a");
      Flush();
    }).join();
    SetPrefix("other.example | ");
    std::thread([] {
      ThreadBuffer buffer;
      Print("b");
    }).join();
    SetPrefix("");
  });
  std::regex re("[0-9/]{10} [0-9:]{8} a\nother\\.example \\| [0-9/]{10} [0-9:]{8} b\n");
  EXPECT_TRUE(std::regex_match(out, re)) << out;
}

TEST(LogDeathTest, FatalLogsOneLineAndExitsWithOne) {
  EXPECT_EXIT(Fatal("post name parse error"), ::testing::ExitedWithCode(1),
              "[0-9]{2}:[0-9]{2}:[0-9]{2} post name parse error\n");
}

// The first event gets a line at once; those within the next second get none, and the line
// after it stands for all of them and itself.
TEST(OncePerSecondTest, CountsTheEventsALineStandsFor) {
  OncePerSecond due;
  EXPECT_EQ(due.Due(), std::optional<std::uint64_t>(1));
  EXPECT_EQ(due.Due(), std::nullopt);
  EXPECT_EQ(due.Due(), std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(1010));
  EXPECT_EQ(due.Due(), std::optional<std::uint64_t>(3));
  EXPECT_EQ(due.Due(), std::nullopt);
}

// Lines that a serving thread still holds are written before the fatal line.
TEST(LogDeathTest, FatalWritesBufferedLinesFirst) {
  auto fatalWhileHeld = [] {
    std::mutex mu;
    std::condition_variable cv;
    bool printed = false;
    std::thread([&] {
      ThreadBuffer buffer;
      Print("GET /posts/1 1ms");
      {
        std::lock_guard lock(mu);
        printed = true;
        cv.notify_all();
      }
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }).detach();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return printed; });
    Fatal("listener failed");
  };
  EXPECT_EXIT(fatalWhileHeld(), ::testing::ExitedWithCode(1),
              "[0-9:]{8} GET /posts/1 1ms\n[0-9/]{10} [0-9:]{8} listener failed\n");
}

}  // namespace
}  // namespace porch::log
