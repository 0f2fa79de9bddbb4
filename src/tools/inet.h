#pragma once
// Whether an address is bound to one of the machine's network interfaces.

#include <string>

#include "error/error.h"

namespace tools {

// True when targetIP equals, byte for byte, the text form of an address of any interface (up
// or down, loopback included): IPv4 dotted decimal, IPv6 in RFC 5952 form, no zone.
porch::Result<bool> IsIPInUse(const std::string& targetIP);

}  // namespace tools
