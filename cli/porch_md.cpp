// porch-md: reads Markdown on standard input and writes exactly what MdToHTML returns.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "tools/parse.h"

namespace {

// Reads all of `fd`. The buffer is not zero-filled first: a large post is touched only once.
bool readAll(int fd, std::unique_ptr<char[]>& buf, std::size_t& len) {
  struct stat st;
  std::size_t cap = 1 << 16;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    cap = static_cast<std::size_t>(st.st_size) + 1;
  }
  buf.reset(new char[cap]);
  len = 0;
  while (true) {
    if (len == cap) {
      std::unique_ptr<char[]> bigger(new char[cap * 2]);
      std::memcpy(bigger.get(), buf.get(), len);
      buf = std::move(bigger);
      cap *= 2;
    }
    ssize_t n = read(fd, buf.get() + len, cap - len);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    len += static_cast<std::size_t>(n);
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
  // A regular file is mapped instead of read: no copy, and the pages come in at once.
  struct stat st;
  if (fstat(0, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    std::size_t size = static_cast<std::size_t>(st.st_size);
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, 0, 0);
    if (p != MAP_FAILED) {
      bool ok = writeAll(1, tools::MdToHTML(std::string_view(static_cast<const char*>(p), size)));
      munmap(p, size);
      if (!ok) {
        std::fprintf(stderr, "porch-md: write stdout: %s\n", std::strerror(errno));
        return 1;
      }
      return 0;
    }
  }
  std::unique_ptr<char[]> md;
  std::size_t len = 0;
  if (!readAll(0, md, len)) {
    std::fprintf(stderr, "porch-md: read stdin: %s\n", std::strerror(errno));
    return 1;
  }
  if (!writeAll(1, tools::MdToHTML(std::string_view(md.get(), len)))) {
    std::fprintf(stderr, "porch-md: write stdout: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}
