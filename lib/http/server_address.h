#pragma once
// Opening the server's listening socket from a "host:port" text (see server.h for the rules).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace porch::http {

struct Listener {
  int fd = -1;           // listening, non-blocking, close-on-exec
  std::string addrText;  // the resolved address as errors show it (":8080", "[::1]:8080")
  std::uint16_t port = 0;
  std::string ip;  // the bound IP without brackets ("127.0.0.1", "::"), when known
};

struct HostPort {
  std::string host;
  std::string port;
  bool operator==(const HostPort&) const = default;
};

// Splits "host:port", "[host]:port" or ":port". Errors read "address <addr>: <reason>" with the
// reasons "missing port in address", "too many colons in address", "missing ']' in address",
// "unexpected '[' in address" and "unexpected ']' in address".
porch::Result<HostPort> SplitHostPort(std::string_view address);

// A decimal port (0-65535, an optional "+" allowed) or a TCP service name from the services
// database. The empty text is port 0.
porch::Result<std::uint16_t> LookupPort(std::string_view service);

// Resolves `address`, binds and listens. Errors read "listen tcp <addr>: <step>: <reason>".
porch::Result<Listener> OpenListener(const std::string& address);

// A listening TCP socket that this process was given (by systemd's socket activation), made
// non-blocking and close-on-exec; its addrText is its own address ("127.0.0.1:8080", ":8080"
// for every address). An error when the descriptor is no listening TCP socket.
porch::Result<Listener> AdoptListener(int fd);

// Whether a socket with `listener`'s address is what OpenListener(address) would open: the same
// port, and the same IP (an empty host or 0.0.0.0 or :: being every address). A host name is
// looked up; an address that does not parse matches nothing.
bool ListensOn(const Listener& listener, const std::string& address);

// Which of the `passed` sockets serves each of the `wanted` addresses (the plain listener's,
// then the TLS one's): the one socket that ListensOn the address when exactly one does; the
// addresses left then take the sockets left in their order (with none placed by address, the
// first for the plain listener and the second for TLS). -1 for an address left without one.
std::vector<int> PlaceListeners(const std::vector<Listener>& passed,
                                const std::vector<std::string>& wanted);

// The platform's text for errno `err` with its first letter in lower case
// ("address already in use").
std::string ErrnoText(int err);

}  // namespace porch::http
