#pragma once
// Silences what rendering pages writes (the request log, the post links on standard output) while
// a check or an export renders every page: their own report is their only output.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "log/log.h"

namespace app {

// Output that rendering writes goes to /dev/null while this lives.
class Quiet {
 public:
  Quiet() {
    null_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_ < 0) return;
    std::fflush(stdout);
    stdout_ = ::dup(STDOUT_FILENO);
    ::dup2(null_, STDOUT_FILENO);
    porch::log::SetFd(null_);
  }
  ~Quiet() {
    if (null_ < 0) return;
    porch::log::SetFd(-1);
    std::fflush(stdout);
    if (stdout_ >= 0) {
      ::dup2(stdout_, STDOUT_FILENO);
      ::close(stdout_);
    }
    ::close(null_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int null_ = -1;
  int stdout_ = -1;
};

}  // namespace app
