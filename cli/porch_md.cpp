// porch-md: converts Markdown files (or standard input) and writes exactly the HTML porch makes
// of a post file: what MdToHTML returns for its text (PostText).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "tools/parse.h"

namespace {

// Reads all of `fd`. The buffer is not zero-filled first: a large post is touched only once.
bool readAll(int fd, std::unique_ptr<char[]>& buf, std::size_t& len) {
  struct stat st;
  // Starting size for pipes, terminals and files that report no size; the loop below doubles it
  // whenever it is full.
  std::size_t cap = 1 << 16;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The spare byte lets the end of the file show without growing: a 10-byte file gets 11, one
    // read takes 10, and the next, asking for 1, returns 0.
    cap = static_cast<std::size_t>(st.st_size) + 1;
  }
  buf.reset(new char[cap]);
  len = 0;
  while (true) {
    // Grow before reading: a read asked for 0 bytes returns 0, which would pass for the end of the
    // input.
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

// Loops because write may take only part of the data, as on a pipe; on failure errno is left for
// the caller's message.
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

constexpr std::string_view kUsage =
    "usage: porch-md [FILE...]\n"
    "\n"
    "Converts each Markdown FILE (standard input when there is none, or for \"-\") to HTML\n"
    "exactly as porch converts a post, and writes the HTML of each, in order, on standard\n"
    "output. A file that cannot be read is reported on standard error; the others are still\n"
    "converted, and the exit status is 1.\n"
    "\n"
    "  -h, --help  show this text\n";

// Converts all of `fd` and writes the HTML; `name` is how errors call the input.
bool convert(int fd, const char* name) {
  // A regular file is mapped instead of read: no copy, and the pages come in at once.
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    std::size_t size = static_cast<std::size_t>(st.st_size);
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p != MAP_FAILED) {
      bool ok = writeAll(
          1, tools::MdToHTML(tools::PostText(std::string_view(static_cast<const char*>(p), size))));
      munmap(p, size);
      if (!ok) {
        std::fprintf(stderr, "porch-md: write stdout: %s\n", std::strerror(errno));
        return false;
      }
      return true;
    }
  }
  std::unique_ptr<char[]> md;
  std::size_t len = 0;
  if (!readAll(fd, md, len)) {
    std::fprintf(stderr, "porch-md: read %s: %s\n", name, std::strerror(errno));
    return false;
  }
  if (!writeAll(1, tools::MdToHTML(tools::PostText(std::string_view(md.get(), len))))) {
    std::fprintf(stderr, "porch-md: write stdout: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Options are checked before any file is opened, so a wrong one after good names gives status 2
  // and no HTML. The first option decides: "-h --bad" exits with 0, "--bad -h" with 2.
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    // A lone "-" has size 1 and passes, to mean standard input below; a file named -x.md has to be
    // given as ./-x.md.
    if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "porch-md: unknown option \"%s\"\n%.*s", argv[i],
                   static_cast<int>(kUsage.size()), kUsage.data());
      return 2;
    }
  }
  if (argc < 2) return convert(0, "stdin") ? 0 : 1;
  int status = 0;
  for (int i = 1; i < argc; i++) {
    if (std::string_view(argv[i]) == "-") {
      if (!convert(0, "stdin")) status = 1;
      continue;
    }
    int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "porch-md: open %s: %s\n", argv[i], std::strerror(errno));
      status = 1;
      continue;
    }
    if (!convert(fd, argv[i])) status = 1;
    close(fd);
  }
  return status;
}
