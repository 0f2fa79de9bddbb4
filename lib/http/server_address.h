#pragma once
// Opening the server's listening socket from a "host:port" text (see server.h for the rules).

#include <cstdint>
#include <string>

#include "error/error.h"

namespace porch::http {

struct Listener {
  int fd = -1;           // listening, non-blocking, close-on-exec
  std::string addrText;  // the resolved address as errors show it (":8080", "[::1]:8080")
  std::uint16_t port = 0;
};

// Resolves `address`, binds and listens. Errors read "listen tcp <addr>: <step>: <reason>".
porch::Result<Listener> OpenListener(const std::string& address);

// The platform's text for errno `err` with its first letter in lower case
// ("address already in use").
std::string ErrnoText(int err);

}  // namespace porch::http
