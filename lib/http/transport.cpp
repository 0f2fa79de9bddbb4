/*
 * Moves a connection's bytes unencrypted, handing each request to one recv, sendmsg or sendfile
 * call on the non-blocking socket. Only an interrupted call is repeated; a partial transfer is
 * returned as Done with its count, and the caller comes back for the rest.
 */
#include "http/transport.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>

namespace porch::http {
namespace {

// Shared by the two sending methods. It reads errno, so it must run before any other call can
// change it.
IoResult failure() {
  return IoResult::Want(errno == EAGAIN || errno == EWOULDBLOCK ? IoResult::Kind::WantWrite
                                                                : IoResult::Kind::Failed);
}

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(int fd) : fd_(fd) {}

  IoResult Read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got > 0) return IoResult::Did(static_cast<std::size_t>(got));
      // recv also returns 0 when asked for 0 bytes, so n must be above 0 or an open connection
      // reads as Closed.
      if (got == 0) return IoResult::Want(IoResult::Kind::Closed);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::Want(IoResult::Kind::WantRead);
      return IoResult::Want(IoResult::Kind::Failed);
    }
  }

  IoResult Write(const iovec* iov, int count, bool more) override {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // When a file region follows, the bytes before it wait for it, so an answer's head and the
    // start of its file leave in the same packet.
    int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &msg, flags);
      if (n >= 0) return IoResult::Did(static_cast<std::size_t>(n));
      if (errno != EINTR) return failure();
    }
  }

  IoResult SendFile(int file, off_t offset, std::size_t n) override {
    for (;;) {
      // sendfile advances only this by-value offset, so the caller must add the returned count
      // itself before the next call.
      ssize_t sent = ::sendfile(fd_, file, &offset, n);
      if (sent >= 0) return IoResult::Did(static_cast<std::size_t>(sent));
      if (errno != EINTR) return failure();
    }
  }

  bool ShutdownSend() override { return ::shutdown(fd_, SHUT_WR) == 0; }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<Transport> MakePlainTransport(int fd) {
  return std::make_unique<PlainTransport>(fd);
}

}  // namespace porch::http
