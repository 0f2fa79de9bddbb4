#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <functional>

#include "http/http.h"

namespace porch::http {
namespace {

// Descriptors of regular files kept open between requests, so that serving a file again costs a
// stat of its path instead of an open, a stat and a close. A kept descriptor is used only while
// the path's stat shows the very file it was opened on, unchanged since (device, inode, size,
// owner, mode, modification and change times): a file renamed over, replaced, rewritten,
// truncated or whose mode changed is opened anew, so every answer still sees the file as it is
// on disk. Nothing of a file's content is kept. Each thread keeps a few, at most a
// thirty-second of the process's descriptors in all, and the server counts them among those in
// use.
std::atomic<std::size_t> keptCount{0};

struct KeptDescriptor {
  explicit KeptDescriptor(int descriptor) : fd(descriptor) { keptCount.fetch_add(1); }
  ~KeptDescriptor() {
    ::close(fd);
    keptCount.fetch_sub(1);
  }
  KeptDescriptor(const KeptDescriptor&) = delete;
  KeptDescriptor& operator=(const KeptDescriptor&) = delete;
  int fd;
  // The checker that last found the file in its place (File::PassedCheck); 0 for none.
  mutable std::atomic<std::uint64_t> passed{0};
};

struct KeptSlot {
  std::string path;
  std::shared_ptr<const KeptDescriptor> descriptor;
  struct stat st {};
};

constexpr std::size_t kKeptPerThread = 16;

// A thread's kept descriptors, one slot per path hash: a path meeting another's slot takes it.
KeptSlot& slotFor(const std::string& path) {
  thread_local std::array<KeptSlot, kKeptPerThread> kept;
  return kept[std::hash<std::string>{}(path) % kKeptPerThread];
}

bool sameFileUnchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The descriptor kept for `path`, when the file there now (`st`, from a stat of the path) is
// the one it was opened on.
std::shared_ptr<const KeptDescriptor> keptFor(const std::string& path, const struct stat& st) {
  const KeptSlot& slot = slotFor(path);
  if (S_ISREG(st.st_mode) && slot.descriptor && slot.path == path &&
      sameFileUnchanged(slot.st, st)) {
    return slot.descriptor;
  }
  return nullptr;
}

bool roomToKeep() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
  return keptCount.load(std::memory_order_relaxed) < lim.rlim_cur / 32;
}

// Opens `path` and reads the status of what was opened: the descriptor, or -1 with errno in
// `err`.
int openAndStat(const std::string& path, struct stat& st, int& err) {
  // O_NONBLOCK: opening a FIFO must not stall the request; regular files read as usual.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

File::Identity identityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size)};
}

bool sameIdentity(const File::Identity& a, const File::Identity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size;
}

}  // namespace

std::shared_ptr<const File> OpenFileToServe(const std::string& path, struct stat& st, int& err) {
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return nullptr;
  }
  if (auto kept = keptFor(path, st)) {
    const int fd = kept->fd;
    return std::make_shared<const File>(std::move(kept), fd, path, identityOf(st));
  }
  const struct stat seen = st;
  int fd = openAndStat(path, st, err);
  if (fd < 0) return nullptr;
  // Kept only when what was opened is what the path named a moment ago, so that the next stat
  // compares against the file that the descriptor really holds.
  if (S_ISREG(st.st_mode) && sameFileUnchanged(seen, st) && roomToKeep()) {
    auto kept = std::make_shared<const KeptDescriptor>(fd);
    slotFor(path) = KeptSlot{path, kept, st};
    return std::make_shared<const File>(std::move(kept), fd, path, identityOf(st));
  }
  return std::make_shared<const File>(fd, path, identityOf(st));
}

std::size_t KeptFileDescriptors() { return keptCount.load(std::memory_order_relaxed); }

bool File::PassedCheck(std::uint64_t checker) const {
  return keeper_ && static_cast<const KeptDescriptor*>(keeper_.get())
                            ->passed.load(std::memory_order_relaxed) == checker;
}

void File::NotePassedCheck(std::uint64_t checker) const {
  if (keeper_)
    static_cast<const KeptDescriptor*>(keeper_.get())
        ->passed.store(checker, std::memory_order_relaxed);
}

File::~File() {
  if (fd_ >= 0 && !keeper_) ::close(fd_);
}

void File::Park() const {
  if (path_.empty() || fd_ < 0) return;
  if (keeper_) {
    keeper_.reset();  // a descriptor kept for others; taken again at Open if it still stands
  } else {
    ::close(fd_);
  }
  fd_ = -1;
}

int File::Open() const {
  if (fd_ >= 0 || path_.empty()) return fd_;
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0 && sameIdentity(identityOf(st), identity_)) {
    if (auto kept = keptFor(path_, st)) {
      fd_ = kept->fd;
      keeper_ = std::move(kept);
      return fd_;
    }
  }
  int err = 0;
  int fd = openAndStat(path_, st, err);
  if (fd < 0) {
    errno = err;
    return -1;
  }
  if (!sameIdentity(identityOf(st), identity_)) {
    ::close(fd);
    errno = ESTALE;
    return -1;
  }
  fd_ = fd;
  return fd_;
}

}  // namespace porch::http
