#pragma once
// porch's HTTP/1.1 server. Requests are parsed by Beast, handed to one Handler as porch's own
// Request, and the ResponseWriter is serialised once the handler has returned (a deferred answer
// once it is done): status line, headers, then the body parts (the heads and shared strings of
// the waiting answers gathered into one write, file regions sent with sendfile). Beast and Asio
// stay inside server.cpp.
//
// Addresses follow the usual "host:port" rules of a TCP listener: an empty host listens on every
// address (IPv6 dual-stack where available), the empty text means port 80 on every address, a
// host must be an IP literal or a resolvable name, and the port is a number or a service name.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "http/http.h"
#include "http/transport.h"

namespace porch::http {

// Listens on `address` and serves every request with `handler` until the listener fails;
// returns only then, with the error.
porch::Error ListenAndServe(const std::string& address, Handler handler);

// Serves `input` as the bytes one client sent on one connection, then the end of its input, and
// returns every byte the server answered, without a network. For fuzzing and tests.
std::string ServeBytes(std::string_view input, Handler handler);

// The server has no read, write or idle time-outs; what a connection can hold is bounded
// instead, and connections are closed when the process runs short.
struct ServerOptions {
  // Worker threads, each with its own event loop; 0 means one per CPU this process may run on.
  unsigned threads = 0;
  // Bytes that all connections may hold together: their read buffers, the requests being
  // handled and the answers waiting to be sent (their heads and the bodies built for them, not
  // the cached pages and files they refer to). Past it the connections holding the most are
  // closed, answering or not, oldest first among equals. 0 means an eighth of the machine's
  // memory (a quarter of the data limit, RLIMIT_DATA, when one is set), at least 64 MiB.
  std::size_t requestMemoryBudget = 0;
  // Descriptors kept free: when fewer are, connections are closed so that a new client is
  // served: idle ones first (between requests, receiving a request, or waiting for a body whose
  // answer is out), the longest idle first; when those are not enough, answering ones, the one
  // whose answer has made no progress for the longest first. 0 means a sixteenth of the
  // open-file limit, at least 32.
  std::size_t descriptorReserve = 0;
};

// A listener of its own kind: its connections get their own handler and transport (such as
// TLS), and every answer on them carries `extraFields`.
struct ListenerOptions {
  Handler handler;  // empty: the server's
  // Makes the transport of each accepted socket (which the connection keeps owning); empty:
  // plain TCP.
  std::function<std::unique_ptr<Transport>(int fd)> transport;
  // Whole header fields ("Name: value\r\n") added to every answer, errors included.
  std::string extraFields;
};

// The server behind ListenAndServe, for callers that need the port or a way to stop it.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // stops serving and joins every thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener. Errors read like "listen tcp 127.0.0.1:8080: bind: address already in
  // use".
  std::optional<porch::Error> Listen(const std::string& address);
  // Opens a further listener, served by the same threads under the same limits.
  std::optional<porch::Error> ListenWith(const std::string& address, ListenerOptions options);
  // The port a listener is bound to (useful after listening on port 0): 0 is Listen's, the
  // others those of ListenWith in their order.
  std::uint16_t Port(std::size_t listener = 0) const;
  // Serves on a listening TCP socket this process was given (systemd's socket activation)
  // instead of opening one, as Listen does (no options) or as ListenWith does; the server owns
  // the descriptor from then on, even when this fails.
  std::optional<porch::Error> ListenOn(int fd, std::optional<ListenerOptions> options = {});
  // A listener's address as errors and logs show it ("127.0.0.1:8080"), numbered as for Port.
  std::string Address(std::size_t listener = 0) const;
  // The bytes the connections hold now, counted against requestMemoryBudget.
  std::size_t RequestBytesHeld() const;

  // Serves on the calling thread plus the other workers until the listener fails or Stop is
  // called; returns the listener's error (or "server stopped").
  porch::Error Serve();
  // Serves on background threads; returns once the server accepts connections. The destructor
  // stops and joins them.
  std::optional<porch::Error> Start();
  // Thread-safe; makes Serve return.
  void Stop();
  // Thread-safe; an orderly end: stops accepting (the listeners are closed; a socket passed by
  // systemd stays open there, so new clients wait in its queue for the next process), closes
  // each connection once it is between requests with no answer in flight, and makes Serve
  // return when none is left, or after `grace`, when what is still in flight is cut.
  void Shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace porch::http
