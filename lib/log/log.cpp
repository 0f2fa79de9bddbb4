#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace porch::log {
namespace {

// A thread's gathered lines. Its lock is taken by the owning thread for each line and by
// SetFd or Fatal on another thread to write the lines out; it is not contended otherwise.
struct Buffer {
  std::mutex mu;
  std::string data;
};

// Above this many bytes a buffer is written at once rather than at the next Flush.
constexpr std::size_t kBufferLimit = 64 * 1024;

struct State {
  // Serialises the writes and guards prefix and fd. Lock order: registryMu, then a Buffer's
  // mu, then mu.
  std::mutex mu;
  std::string prefix;
  // Bumped under mu whenever the prefix changes, so threads can keep a copy of their own.
  std::atomic<std::uint64_t> prefixGeneration{0};
  int fd = STDERR_FILENO;

  std::mutex registryMu;
  std::vector<Buffer*> buffers;
};

State& state() {
  // Never destroyed: threads may log while the process exits.
  static State* s = [] {
    ::tzset();
    return new State();
  }();
  return *s;
}

thread_local Buffer* tlsBuffer = nullptr;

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

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// "YYYY/MM/DD HH:MM:SS " into out (at least 32 bytes); returns its length.
std::size_t formatStamp(char* out, const struct tm& t) {
  int year = t.tm_year + 1900;
  bool plain = year >= 0 && year <= 9999 && t.tm_mon >= 0 && t.tm_mon <= 98 && t.tm_mday >= 0 &&
               t.tm_mday <= 99 && t.tm_hour >= 0 && t.tm_hour <= 99 && t.tm_min >= 0 &&
               t.tm_min <= 99 && t.tm_sec >= 0 && t.tm_sec <= 99;
  if (!plain) {
    int n = std::snprintf(out, 32, "%04d/%02d/%02d %02d:%02d:%02d ", year, t.tm_mon + 1, t.tm_mday,
                          t.tm_hour, t.tm_min, t.tm_sec);
    return n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), 31) : 0;
  }
  put2(out, year / 100);
  put2(out + 2, year % 100);
  out[4] = '/';
  put2(out + 5, t.tm_mon + 1);
  out[7] = '/';
  put2(out + 8, t.tm_mday);
  out[10] = ' ';
  put2(out + 11, t.tm_hour);
  out[13] = ':';
  put2(out + 14, t.tm_min);
  out[16] = ':';
  put2(out + 17, t.tm_sec);
  out[19] = ' ';
  return 20;
}

// The stamp of the current second, formatted once per second on each thread.
std::string_view currentStamp() {
  struct Cache {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t len = 0;
  };
  thread_local Cache cache;
  std::time_t now = ::time(nullptr);
  if (now != cache.second) {
    struct tm local;
    ::localtime_r(&now, &local);
    cache.len = formatStamp(cache.text, local);
    cache.second = now;
  }
  return {cache.text, cache.len};
}

// The prefix as last set, from a copy of the calling thread's own; the shared one is read
// under the lock only after it changed.
const std::string& currentPrefix() {
  struct Copy {
    std::uint64_t generation = ~std::uint64_t{0};
    std::string prefix;
  };
  thread_local Copy copy;
  auto& s = state();
  if (s.prefixGeneration.load(std::memory_order_acquire) != copy.generation) {
    std::lock_guard lock(s.mu);
    copy.prefix = s.prefix;
    copy.generation = s.prefixGeneration.load(std::memory_order_relaxed);
  }
  return copy.prefix;
}

template <typename Out>
void appendLine(Out& out, std::string_view prefix, std::string_view stamp,
                std::string_view message) {
  out.append(prefix.data(), prefix.data() + prefix.size());
  out.append(stamp.data(), stamp.data() + stamp.size());
  out.append(message.data(), message.data() + message.size());
  if (message.empty() || message.back() != '\n') out.push_back('\n');
}

struct StringOut {
  std::string& s;
  void append(const char* b, const char* e) { s.append(b, e); }
  void push_back(char c) { s.push_back(c); }
};

// Writes a buffer's lines; the caller holds its lock.
void writeBufferLocked(Buffer& b) {
  if (b.data.empty()) return;
  auto& s = state();
  {
    std::lock_guard lock(s.mu);
    writeAll(s.fd, b.data.data(), b.data.size());
  }
  b.data.clear();
  if (b.data.capacity() > 4 * kBufferLimit) std::string().swap(b.data);
}

// Writes what every thread has buffered.
void flushAll() {
  auto& s = state();
  std::lock_guard registry(s.registryMu);
  for (Buffer* b : s.buffers) {
    std::lock_guard lock(b->mu);
    writeBufferLocked(*b);
  }
}

void writeNow(std::string_view message) {
  // The time stamp is read before the lock is taken.
  std::string_view stamp = currentStamp();
  const std::string& prefix = currentPrefix();
  fmt::basic_memory_buffer<char, 512> line;  // a usual line needs no allocation
  appendLine(line, prefix, stamp, message);
  auto& s = state();
  std::lock_guard lock(s.mu);
  writeAll(s.fd, line.data(), line.size());
}

}  // namespace

void SetPrefix(std::string prefix) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.prefix = std::move(prefix);
  s.prefixGeneration.fetch_add(1, std::memory_order_release);
}

std::string Prefix() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.prefix;
}

void SetFd(int fd) {
  flushAll();
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.fd = fd < 0 ? STDERR_FILENO : fd;
}

std::string FormatLine(std::string_view prefix, const struct tm& t, std::string_view message) {
  char stamp[32];
  std::size_t n = formatStamp(stamp, t);
  std::string line;
  line.reserve(prefix.size() + n + message.size() + 1);
  StringOut out{line};
  appendLine(out, prefix, std::string_view(stamp, n), message);
  return line;
}

void Print(std::string_view message) {
  Buffer* b = tlsBuffer;
  if (b == nullptr) return writeNow(message);
  std::string_view stamp = currentStamp();
  const std::string& prefix = currentPrefix();
  std::lock_guard lock(b->mu);
  StringOut out{b->data};
  appendLine(out, prefix, stamp, message);
  if (b->data.size() >= kBufferLimit) writeBufferLocked(*b);
}

void Flush() {
  Buffer* b = tlsBuffer;
  if (b == nullptr) return;
  std::lock_guard lock(b->mu);
  writeBufferLocked(*b);
}

void Fatal(std::string_view message) {
  flushAll();
  writeNow(message);
  std::fflush(stdout);
  std::_Exit(1);
}

ThreadBuffer::ThreadBuffer() : owner_(tlsBuffer == nullptr) {
  if (!owner_) return;
  auto* b = new Buffer();
  b->data.reserve(4096);
  auto& s = state();
  {
    std::lock_guard registry(s.registryMu);
    s.buffers.push_back(b);
  }
  tlsBuffer = b;
}

ThreadBuffer::~ThreadBuffer() {
  if (!owner_) return;
  Buffer* b = tlsBuffer;
  tlsBuffer = nullptr;
  auto& s = state();
  {
    std::lock_guard registry(s.registryMu);
    std::erase(s.buffers, b);
  }
  {
    std::lock_guard lock(b->mu);
    writeBufferLocked(*b);
  }
  delete b;
}

std::optional<std::uint64_t> OncePerSecond::Due() {
  std::lock_guard lock(mu_);
  ++count_;
  auto now = std::chrono::steady_clock::now();
  if (printed_ && now - last_ < std::chrono::seconds(1)) return std::nullopt;
  printed_ = true;
  last_ = now;
  return std::exchange(count_, 0);
}

}  // namespace porch::log
