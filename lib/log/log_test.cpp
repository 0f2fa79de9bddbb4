#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
  struct tm t{};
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

TEST(LogTest, ConcurrentLinesNeverMix) {
  constexpr int kThreads = 8, kLines = 500;
  std::string out = capture([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        std::string body(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) Print(body);
      });
    }
    for (auto& th : threads) th.join();
  });
  std::istringstream in(out);
  std::string line;
  int count = 0;
  std::regex re("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ([a-h])\\1{199}");
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, re)) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogDeathTest, FatalLogsOneLineAndExitsWithOne) {
  EXPECT_EXIT(Fatal("post name parse error"), ::testing::ExitedWithCode(1),
              "[0-9]{2}:[0-9]{2}:[0-9]{2} post name parse error\n");
}

}  // namespace
}  // namespace porch::log
