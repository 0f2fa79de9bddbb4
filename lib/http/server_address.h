#pragma once
// Opening the server's listening socket from a "host:port" text (see server.h for the rules).

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"

namespace porch::http {

struct Listener {
  int fd = -1;           // listening, non-blocking, close-on-exec
  std::string addrText;  // the resolved address as errors show it (":8080", "[::1]:8080")
  std::uint16_t port = 0;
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

// The platform's text for errno `err` with its first letter in lower case
// ("address already in use").
std::string ErrnoText(int err);

}  // namespace porch::http
