/*
 * Visits a tree depth first through a callback, and reads whole files into strings. walk examines
 * the root with lstatInfo and hands it to walkEntry, which calls itself for each child. Errors
 * take two routes: a failed lstat or listing is handed to the callback, and just an error that the
 * callback returns travels up through the recursion and ends the walk. System failures become text
 * through sysError, which takes the errno value as an argument.
 */
#include "mvc/models/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace models {
namespace {

porch::Error sysError(std::string_view op, const std::string& path, int errnum) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(std::strerror(errnum));
  return porch::Error(std::move(msg));
}

std::optional<porch::Error> lstatInfo(const std::string& path, FileInfo& info) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return sysError("lstat", path, errno);
  info.Name = baseName(path);
  info.IsDir = S_ISDIR(st.st_mode);
  return std::nullopt;
}

// The names in a directory, "." and ".." left out, sorted byte by byte.
porch::Result<std::vector<std::string>> readDirNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return std::unexpected(sysError("open", path, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // clearing it first is what tells the two apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved before closedir, which may overwrite errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(sysError("readdirent", path, err));
      break;
    }
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  // std::string compares as unsigned bytes (char_traits<char>::lt).
  std::sort(names.begin(), names.end());
  return names;
}

std::string join(const std::string& dir, const std::string& name) {
  // The root "/" gives "/a" for the entry "a", not "//a".
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::optional<porch::Error> walkEntry(const std::string& path, const FileInfo& info,
                                      const WalkFunc& fn) {
  if (!info.IsDir) return fn(path, info, std::nullopt);
  // The directory is listed before it is visited, so that a listing error reaches the visit
  // of the directory itself; its contents are then visited in order.
  auto names = readDirNames(path);
  std::optional<porch::Error> listErr;
  if (!names) listErr = names.error();
  if (auto err = fn(path, info, listErr)) return err;
  // The callback has accepted the listing error, so the walk skips this directory's contents and
  // goes on with its siblings.
  if (listErr) return std::nullopt;
  for (const auto& name : *names) {
    std::string child = join(path, name);
    FileInfo childInfo;
    if (auto lerr = lstatInfo(child, childInfo)) {
      // lstatInfo failed before it set Name; IsDir is still false.
      childInfo.Name = name;
      if (auto err = fn(child, childInfo, lerr)) return err;
      continue;
    }
    if (auto err = walkEntry(child, childInfo, fn)) return err;
  }
  return std::nullopt;
}

}  // namespace

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above keeps one character, so "///" ends up as "/", while "a/b//" goes on as "a/b"
  // and gives "b".
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::optional<porch::Error> walk(const std::string& root, const WalkFunc& fn) {
  FileInfo info;
  if (auto lerr = lstatInfo(root, info)) {
    info.Name = baseName(root);
    return fn(root, info, lerr);
  }
  return walkEntry(root, info, fn);
}

porch::Result<std::string> readFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(sysError("open", path, errno));
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size is just a hint: the loop below reads until read returns 0, so a file that reports
    // less than it holds is still read to its end.
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    // Read straight into the string's spare room when there is some.
    ssize_t n;
    if (data.capacity() > data.size()) {
      std::size_t room = data.capacity() - data.size();
      std::size_t old = data.size();
      data.resize(data.capacity());
      n = ::read(fd, data.data() + old, room);
      // Cuts off the part that read did not fill; after a failure the old length is back, so a
      // retry on EINTR loses nothing.
      data.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    } else {
      n = ::read(fd, buf, sizeof buf);
      if (n > 0) data.append(buf, static_cast<std::size_t>(n));
    }
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(sysError("read", path, err));
    }
  }
  ::close(fd);
  return data;
}

}  // namespace models
