#pragma once
// Whether an address is bound to one of the machine's network interfaces.

#include <string>

#include "error/error.h"

namespace tools {

// True when targetIP equals, byte for byte, the text form of an address of any interface (up
// or down, loopback included): IPv4 dotted decimal, IPv6 in RFC 5952 form, no zone.
porch::Result<bool> IsIPInUse(const std::string& targetIP);

// The RFC 5952 text of an IPv6 address: lower-case hexadecimal groups without leading zeros, the
// first longest run of two or more zero groups written "::", and an IPv4-mapped address as
// "::ffff:" followed by the IPv4 address in dotted decimal.
std::string IPv6Text(const unsigned char (&addr)[16]);

}  // namespace tools
