#include "tools/inet.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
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
    // inet_ntop writes RFC 5952 text and never a zone (the scope id is not part of sin6_addr).
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) == nullptr) return {};
    text = buf;
    if (ifa.ifa_netmask != nullptr && ifa.ifa_netmask->sa_family == AF_INET6) {
      const auto* m = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_netmask);
      text.push_back('/');
      text.append(std::to_string(prefixLength(m->sin6_addr.s6_addr, sizeof m->sin6_addr)));
    }
  }
  return text;
}

}  // namespace

porch::Result<bool> IsIPInUse(const std::string& targetIP) {
  struct ifaddrs* list = nullptr;
  // Every interface the kernel reports, whatever its state; loopback included.
  if (::getifaddrs(&list) != 0) {
    return porch::Fail(std::string("getifaddrs: ") + std::strerror(errno));
  }
  bool found = false;
  for (const struct ifaddrs* ifa = list; ifa != nullptr && !found; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    std::string text = addressText(*ifa);
    if (text.empty()) continue;
    std::string_view addr(text);
    if (auto slash = addr.find('/'); slash != std::string_view::npos) addr = addr.substr(0, slash);
    found = addr == targetIP;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace tools
