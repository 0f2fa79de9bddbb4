/*
 * Compares a given text with the addresses of the machine's interfaces. IsIPInUse walks the list
 * from getifaddrs, has addressText write each entry as text, cuts off the prefix length and
 * compares the rest. IPv4 text comes from inet_ntop and IPv6 text from IPv6Text, so another
 * spelling of the same address does not match. Nothing is kept between calls.
 */
#include "tools/inet.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace tools {
namespace {

int prefixLength(const unsigned char* mask, std::size_t len) {
  int bits = 0;
  for (std::size_t i = 0; i < len; i++) bits += std::popcount(static_cast<unsigned>(mask[i]));
  return bits;
}

// The address as the interface list writes it: "addr/prefixlen", or the address alone when no
// netmask is known. Empty for entries that are not IP addresses.
std::string addressText(const struct ifaddrs& ifa) {
  char buf[INET6_ADDRSTRLEN];
  const sockaddr* sa = ifa.ifa_addr;
  std::string text;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) return {};
    text = buf;
    if (ifa.ifa_netmask != nullptr && ifa.ifa_netmask->sa_family == AF_INET) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(ifa.ifa_netmask);
      text.push_back('/');
      text.append(std::to_string(
          prefixLength(reinterpret_cast<const unsigned char*>(&m->sin_addr), sizeof m->sin_addr)));
    }
  } else if (sa->sa_family == AF_INET6) {
    // Never a zone: the scope id is not part of sin6_addr.
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    text = IPv6Text(in6->sin6_addr.s6_addr);
    if (ifa.ifa_netmask != nullptr && ifa.ifa_netmask->sa_family == AF_INET6) {
      const auto* m = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_netmask);
      text.push_back('/');
      text.append(std::to_string(prefixLength(m->sin6_addr.s6_addr, sizeof m->sin6_addr)));
    }
  }
  return text;
}

}  // namespace

std::string IPv6Text(const unsigned char (&addr)[16]) {
  unsigned groups[8];
  for (int i = 0; i < 8; i++) groups[i] = (unsigned{addr[2 * i]} << 8) | addr[2 * i + 1];
  // inet_ntop is not used: glibc writes ::a.b.c.d (the deprecated IPv4-compatible form) for
  // addresses whose first six groups are zero, such as ::2:1.
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xffff;
  // The last two groups of a mapped address are written in decimal, so they take no part in the
  // search for zero runs.
  const int hexGroups = mapped ? 6 : 8;
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < hexGroups;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < hexGroups && groups[j] == 0) j++;
    // Strictly longer, so the first of two equal runs is kept: 1:0:0:2:0:0:3:4 becomes
    // 1::2:0:0:3:4.
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  std::string text;
  char buf[8];
  for (int i = 0; i < hexGroups; i++) {
    if (i == bestStart) {
      text += "::";
      // One less than the run, as the loop's own i++ adds the last step: a run of 3 at group 4
      // goes on at group 7.
      i += bestLen - 1;
      continue;
    }
    // The "::" already ends in a colon, so the group after it gets none.
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    text += buf;
  }
  if (mapped) {
    if (text.back() != ':') text += ':';
    std::snprintf(buf, sizeof buf, "%u.", unsigned{addr[12]});
    text += buf;
    std::snprintf(buf, sizeof buf, "%u.", unsigned{addr[13]});
    text += buf;
    std::snprintf(buf, sizeof buf, "%u.", unsigned{addr[14]});
    text += buf;
    std::snprintf(buf, sizeof buf, "%u", unsigned{addr[15]});
    text += buf;
  }
  return text;
}

porch::Result<bool> IsIPInUse(const std::string& targetIP) {
  struct ifaddrs* list = nullptr;
  // Every interface the kernel reports, whatever its state; loopback included.
  if (::getifaddrs(&list) != 0) {
    return porch::Fail(std::string("getifaddrs: ") + std::strerror(errno));
  }
  bool found = false;
  for (const struct ifaddrs* ifa = list; ifa != nullptr && !found; ifa = ifa->ifa_next) {
    // An interface can be listed without an address, and addressText reads ifa_addr unchecked.
    if (ifa->ifa_addr == nullptr) continue;
    std::string text = addressText(*ifa);
    if (text.empty()) continue;
    // A view into text, valid only within this round of the loop.
    std::string_view addr(text);
    if (auto slash = addr.find('/'); slash != std::string_view::npos) addr = addr.substr(0, slash);
    // A match ends the loop through its condition, not a return, so the list is still freed.
    found = addr == targetIP;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace tools
