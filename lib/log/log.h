#pragma once
// The process-wide logger. A line is: prefix, local "YYYY/MM/DD HH:MM:SS", a blank, the
// message, and a newline when the message lacks one. Each line is built in its own buffer and
// handed to standard error with one write(2) under the logger's lock, so lines never mix.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace porch::log {

// Lines written before the prefix is set carry none.
void SetPrefix(std::string prefix);
std::string Prefix();

// Redirects the logger (tests); -1 restores standard error.
void SetFd(int fd);

void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Logs one line, flushes standard output, and ends the process with status 1 without running
// static destructors (other threads may still be running).
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Formats a line exactly as Print writes it, for the given local time (tests).
std::string FormatLine(std::string_view prefix, const struct tm& local, std::string_view message);

}  // namespace porch::log
