#pragma once
// The process-wide logger. A line is: prefix, local "YYYY/MM/DD HH:MM:SS", a blank, the
// message, and a newline when the message lacks one. Each line is built whole and handed to
// standard error under the logger's lock, so lines never mix.
//
// By default a line is written with one write(2) before Print returns. A thread that serves
// many short requests (the HTTP server's workers) may instead hold a ThreadBuffer: its lines
// are gathered in a buffer of its own and written, whole and in the order they were printed, by
// Flush, which the thread calls at the end of each batch of work and before it waits for more.
// The lines of one flush go out in a single write(2), so busy threads do not queue on the
// lock once per line.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace porch::log {

// Lines written before the prefix is set carry none.
void SetPrefix(std::string prefix);
std::string Prefix();

// Redirects the logger (tests); -1 restores standard error. Lines that threads have buffered
// so far are written to the old descriptor first.
void SetFd(int fd);

void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Logs one line, flushes standard output, and ends the process with status 1 without running
// static destructors (other threads may still be running). The lines that other threads have
// buffered are written before it.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// While an object of this type lives, Print on the thread that made it appends to the thread's
// own buffer instead of writing. The buffer is written by Flush, when it grows past a few tens
// of kilobytes, by SetFd and Fatal on any thread, and when the object is destroyed. One per
// thread; a second one on the same thread does nothing.
class ThreadBuffer {
 public:
  ThreadBuffer();
  ~ThreadBuffer();
  ThreadBuffer(const ThreadBuffer&) = delete;
  ThreadBuffer& operator=(const ThreadBuffer&) = delete;

 private:
  bool owner_;
};

// Writes the lines buffered on the calling thread, if any, with one write(2).
void Flush();

// For an event that a client can repeat at will (a failed accept, an evicted handshake): a line
// at most once a second, which says how many events it stands for.
class OncePerSecond {
 public:
  // Counts one event. When a line may be written now, returns how many events happened since
  // the last line, this one included; otherwise nothing.
  std::optional<std::uint64_t> Due();

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_;
  bool printed_ = false;
  std::uint64_t count_ = 0;
};

// Formats a line exactly as Print writes it, for the given local time (tests).
std::string FormatLine(std::string_view prefix, const struct tm& local, std::string_view message);

}  // namespace porch::log
