#pragma once
// How a connection moves its bytes: plain TCP straight on the socket (file regions with
// sendfile), TLS through OpenSSL (records sent from a buffer). The HTTP/1.1 loop above it is the
// same for both. A transport works on a non-blocking socket and never waits itself: it says
// which readiness the connection must wait for and is called again once the socket has it.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace porch::http {

struct IoResult {
  enum class Kind {
    Done,       // `bytes` were read or taken (a read of 0 bytes is never Done)
    WantRead,   // nothing could be done before the socket is readable
    WantWrite,  // nothing could be done before the socket is writable
    Closed,     // the peer ended its input (reads only)
    Failed,     // the connection is broken or the peer misbehaved: close it
  };
  Kind kind = Kind::Done;
  std::size_t bytes = 0;

  static IoResult Did(std::size_t n) { return {Kind::Done, n}; }
  static IoResult Want(Kind k) { return {k, 0}; }
};

class Transport {
 public:
  virtual ~Transport() = default;

  // Works on the transport's own handshake; Done once the connection can carry requests.
  virtual IoResult Handshake() { return IoResult::Did(0); }
  // True when, its handshake done, the connection has nothing more to carry (a TLS challenge
  // handshake): it is shut down without reading a request.
  virtual bool EndsAfterHandshake() const { return false; }
  // The application protocol agreed in the handshake ("http/1.1"), or empty when none was.
  virtual std::string_view Protocol() const { return {}; }

  // Reads what is available, up to `n` bytes.
  virtual IoResult Read(char* buf, std::size_t n) = 0;
  // Writes from the gather list; Done with how many bytes were taken, from its start.
  // `more` says that a file region follows, so a small piece may wait for it.
  virtual IoResult Write(const iovec* iov, int count, bool more) = 0;
  // Sends `n` bytes of the open file `file` from `offset`; Done with how many were taken. A Done
  // of 0 bytes means the file ended early.
  virtual IoResult SendFile(int file, off_t offset, std::size_t n) = 0;
  // Sends what the transport still holds of bytes it took (Done once nothing is left); called
  // before the connection waits for the client's next request, and before it ends.
  virtual IoResult Flush() { return IoResult::Did(0); }
  // The next Write or SendFile, once it has taken all it is given, ends the connection's
  // answers: the transport may put what ends its output after those bytes, to leave with
  // them (TLS: the closing alert). ShutdownSend still follows.
  virtual void EndAfterWrite() {}
  // Every answer is out: ends the output (for TLS, its closing alert first). False when the
  // connection is already broken.
  virtual bool ShutdownSend() = 0;

  // Memory the transport holds for its connection beyond the connection's own buffers, as
  // counted against the process budget.
  virtual std::size_t HeldBytes() const { return 0; }
};

// Plain TCP on `fd`, which the caller keeps owning (the connection's socket).
std::unique_ptr<Transport> MakePlainTransport(int fd);

}  // namespace porch::http
