#include "htmltemplate/stack.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace porch::htmltemplate {

namespace {

// What is kept free: a quarter of the stack, at most 256 KiB (ample for the frames between two
// checks, and for the error path).
constexpr std::size_t kMaxMargin = 256 * 1024;

// The lowest usable address of this thread's stack (stacks grow down), found once per thread.
std::uintptr_t stackLimit() {
  thread_local std::uintptr_t limit = [] {
    pthread_attr_t attr;
    std::uintptr_t low = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        low = reinterpret_cast<std::uintptr_t>(addr) + std::min(kMaxMargin, size / 4);
      }
      pthread_attr_destroy(&attr);
    }
    return low;
  }();
  return limit;
}

}  // namespace

bool StackIsLow() {
  char here = 0;
  auto addr = reinterpret_cast<std::uintptr_t>(&here);
  std::uintptr_t limit = stackLimit();
  return limit != 0 && addr < limit;
}

}  // namespace porch::htmltemplate
