// porch-md: reads Markdown on standard input and writes exactly what MdToHTML returns.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/parse.h"

namespace {

bool readAll(int fd, std::string& out) {
  char buf[1 << 16];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  std::string md;
  if (!readAll(0, md)) {
    std::fprintf(stderr, "porch-md: read stdin: %s\n", std::strerror(errno));
    return 1;
  }
  if (!writeAll(1, tools::MdToHTML(md))) {
    std::fprintf(stderr, "porch-md: write stdout: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
