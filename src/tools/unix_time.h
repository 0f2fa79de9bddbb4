#pragma once
// The wall clock as the application stamps things with it: whole seconds since the Unix epoch.

#include <chrono>
#include <cstdint>

namespace tools {

inline std::int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tools
