#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace porch::log {
namespace {

struct State {
  std::mutex mu;
  std::string prefix;
  int fd = STDERR_FILENO;
};

State& state() {
  // Never destroyed: threads may log while the process exits.
  static State* s = [] {
    ::tzset();
    return new State();
  }();
  return *s;
}

void writeAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log line that cannot be written is dropped
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

void SetPrefix(std::string prefix) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.prefix = std::move(prefix);
}

std::string Prefix() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.prefix;
}

void SetFd(int fd) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.fd = fd < 0 ? STDERR_FILENO : fd;
}

std::string FormatLine(std::string_view prefix, const struct tm& t, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + 20 + message.size() + 1);
  line.append(prefix);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  line.append(stamp, static_cast<size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view message) {
  // The time stamp is read before the lock is taken.
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  auto& s = state();
  std::lock_guard lock(s.mu);
  std::string line = FormatLine(s.prefix, local, message);
  writeAll(s.fd, line.data(), line.size());
}

void Fatal(std::string_view message) {
  Print(message);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace porch::log
