// Runs code with the logger writing into a temporary file and returns what was logged.
// Header-only, for test binaries.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "log/log.h"

namespace test_support {

template <typename Fn>
std::string CaptureLog(Fn fn) {
  char path[] = "/tmp/porch-log-XXXXXX";
  int fd = ::mkstemp(path);
  ::unlink(path);
  porch::log::SetFd(fd);
  fn();
  porch::log::SetFd(-1);
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace test_support
