/*
 * Keeps the account key and the certificate pair as PEM files in one folder. A write goes to a
 * temporary file that is synced and then renamed over the old one, so a reader finds either the
 * old contents or the new. Loading tells a file that does not exist, an empty optional, from one
 * that cannot be read or parsed, an error, and checks keys and the pair before handing them out.
 */
#include "acme/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace porch::acme {

namespace {

// Reads errno, so it must be called before a close or unlink can change it.
std::string sysError(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// The whole file; nullopt when it does not exist.
Result<std::optional<std::string>> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(sysError("open", path));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = sysError("read", path);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Checked after each read, so memory stays within 1 MiB and one buffer; exactly 1 MiB still
    // passes.
    if (data.size() > (1u << 20)) {
      ::close(fd);
      return Fail("read " + path + ": larger than 1 MiB");
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

}  // namespace

std::optional<Error> WriteFileWhole(const std::string& path, std::string_view data, unsigned mode) {
  std::random_device rd;
  // Beside the target, because rename cannot cross file systems.
  std::string tmp = path + ".tmp-" + std::to_string(rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Error(sysError("create", tmp));
  // The mode is set again, in case the umask took bits from a key file's owner.
  ::fchmod(fd, mode);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err(sysError("write", tmp));
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    Error err(sysError("fsync", tmp));
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err(sysError("rename", tmp));
    ::unlink(tmp.c_str());
    return err;
  }
  std::size_t slash = path.rfind('/');
  // The slash is kept, so "/x" gives "/" and not an empty name.
  std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
  // Syncing the folder makes the rename itself last through a power loss.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

std::string Store::PathOf(std::string_view name) const {
  std::string p = dir_;
  if (!p.empty() && p.back() != '/') p += '/';
  return p + std::string(name);
}

std::optional<Error> Store::Prepare() const {
  // EEXIST also comes back for a plain file, hence the S_ISDIR check below. Parent folders are not
  // created.
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(sysError("create folder", dir_));
  }
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) return Error(sysError("stat", dir_));
  if (!S_ISDIR(st.st_mode)) return Error(dir_ + " is not a folder");
  return std::nullopt;
}

Result<std::optional<std::string>> Store::LoadAccountKey() const {
  auto data = readWhole(PathOf(kAccountKeyFile));
  if (!data || !*data) return data;
  if (auto key = EcKey::FromPem(**data); !key) {
    return Fail(PathOf(kAccountKeyFile) + ": " + key.error().message);
  }
  return data;
}

std::optional<Error> Store::SaveAccountKey(std::string_view pem) const {
  return WriteFileWhole(PathOf(kAccountKeyFile), pem, 0600);
}

Result<std::optional<StoredCertificate>> Store::LoadCertificate() const {
  auto chain = readWhole(PathOf(kCertificateFile));
  if (!chain) return std::unexpected(chain.error());
  auto key = readWhole(PathOf(kCertificateKeyFile));
  if (!key) return std::unexpected(key.error());
  // Neither file is the normal state before the first order; one without the other is an error.
  if (!*chain && !*key) return std::optional<StoredCertificate>();
  if (!*chain) return Fail(PathOf(kCertificateFile) + " is missing beside its key");
  if (!*key) return Fail(PathOf(kCertificateKeyFile) + " is missing beside its certificate");
  auto leaf = ReadLeaf(**chain);
  if (!leaf) return Fail(PathOf(kCertificateFile) + ": " + leaf.error().message);
  if (auto k = EcKey::FromPem(**key); !k) {
    return Fail(PathOf(kCertificateKeyFile) + ": " + k.error().message);
  }
  if (auto err = CheckKeyMatches(**chain, **key)) {
    return Fail(PathOf(kCertificateFile) + ": " + err->message);
  }
  // The strings are moved out only now, after the checks above have read them.
  return StoredCertificate{PemPair{std::move(**chain), std::move(**key)}, std::move(*leaf)};
}

std::optional<Error> Store::SaveCertificate(const PemPair& pair) const {
  // If the key cannot be written, the chain is not touched and the old pair stays whole.
  if (auto err = WriteFileWhole(PathOf(kCertificateKeyFile), pair.keyPem, 0600)) return err;
  return WriteFileWhole(PathOf(kCertificateFile), pair.chainPem, 0644);
}

}  // namespace porch::acme
