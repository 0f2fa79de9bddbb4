/*
 * Turns "host:port" text into a listening TCP socket, or checks a socket the process was given,
 * and fills a Listener with its descriptor, IP text, port and display address. Text is split, then
 * the port is looked up, then the host resolved, and the resulting endpoint is bound; the first
 * step that fails ends the chain with its error. To pair given sockets with configured addresses,
 * the same split and lookups run again and their results are compared with what an adopted
 * Listener recorded. Nothing is kept between calls, but host and service lookups can block the
 * calling thread.
 */
#include "http/server_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/server.h"
#include "text/ascii.h"

namespace porch::http {
namespace {

porch::Error addrError(std::string_view addr, std::string_view why) {
  return porch::Error("address " + std::string(addr) + ": " + std::string(why));
}

// A resolved listening address.
struct Endpoint {
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool wildcard = false;  // every address: listen dual-stack where possible
};

std::string endpointText(const Endpoint& ep, bool emptyHost) {
  char buf[INET6_ADDRSTRLEN + 1] = {};
  std::uint16_t port = 0;
  std::string out;
  if (ep.ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ep.ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
    if (!emptyHost) out.append(buf);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ep.ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
    if (!emptyHost) {
      out.push_back('[');
      out.append(buf);
      // Link-local addresses mean nothing without their interface, so the zone is shown as in
      // "[fe80::1%eth0]:80". The bare index stands in when the interface has no name any more.
      if (a->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        out.push_back('%');
        if (if_indextoname(a->sin6_scope_id, name) != nullptr)
          out.append(name);
        else
          out.append(std::to_string(a->sin6_scope_id));
      }
      out.push_back(']');
    }
  }
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

// Call after setV4 or setV6: the address family they store decides which structure the port is
// written to.
void setPort(Endpoint& ep, std::uint16_t port) {
  if (ep.ss.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&ep.ss)->sin_port = htons(port);
  else
    reinterpret_cast<sockaddr_in6*>(&ep.ss)->sin6_port = htons(port);
}

void setV4(Endpoint& ep, const in_addr& addr) {
  auto* a = reinterpret_cast<sockaddr_in*>(&ep.ss);
  a->sin_family = AF_INET;
  a->sin_addr = addr;
  ep.len = sizeof(sockaddr_in);
  // The address is held in network byte order, so the constant is converted before comparing.
  ep.wildcard = addr.s_addr == htonl(INADDR_ANY);
}

void setV6(Endpoint& ep, const in6_addr& addr, std::uint32_t scope) {
  auto* a = reinterpret_cast<sockaddr_in6*>(&ep.ss);
  a->sin6_family = AF_INET6;
  a->sin6_addr = addr;
  a->sin6_scope_id = scope;
  ep.len = sizeof(sockaddr_in6);
  ep.wildcard = IN6_IS_ADDR_UNSPECIFIED(&addr);
}

// An IP literal (IPv6 with an optional "%zone"), or a name looked up with the resolver; for a
// name the first IPv4 address wins, as listeners usually prefer.
porch::Result<Endpoint> resolveHost(const std::string& host) {
  Endpoint ep;
  // An empty host becomes the IPv6 wildcard, which OpenListener later swaps for the IPv4 one if
  // the machine can't bind it.
  if (host.empty()) {
    setV6(ep, in6addr_any, 0);
    return ep;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    setV4(ep, a4);
    return ep;
  }
  std::string ip = host;
  std::uint32_t scope = 0;
  // "fe80::1%eth0" splits into the address "fe80::1" and the zone "eth0", since inet_pton takes no
  // zone. An interface name is tried first, and only a zone of plain digits that names no
  // interface is read as an index: "%3" gives scope 3.
  if (auto pct = host.find('%'); pct != std::string::npos) {
    ip = host.substr(0, pct);
    std::string zone = host.substr(pct + 1);
    scope = if_nametoindex(zone.c_str());
    if (scope == 0 && !zone.empty() && zone.find_first_not_of("0123456789") == std::string::npos)
      scope = static_cast<std::uint32_t>(std::stoul(zone));
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    setV6(ep, a6, scope);
    return ep;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // The whole host is looked up, including any '%' part, and no service is passed because the port
  // is found separately by LookupPort.
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    if (rc == EAI_SYSTEM) why = ErrnoText(errno);
    if (!why.empty()) why[0] = porch::text::ToASCIILower(why[0]);
    return porch::Fail("lookup " + host + ": " + why);
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    // Remembers the first IPv6 address but keeps looping, as a later IPv4 entry still replaces it.
    if (pick == nullptr && ai->ai_family == AF_INET6) pick = ai;
  }
  if (pick == nullptr) {
    freeaddrinfo(res);
    return porch::Fail("lookup " + host + ": no suitable address found");
  }
  if (pick->ai_family == AF_INET)
    setV4(ep, reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr);
  else {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    setV6(ep, s6->sin6_addr, s6->sin6_scope_id);
  }
  // pick points into this list, so it may be freed only once the address has been copied into ep.
  freeaddrinfo(res);
  return ep;
}

// Creates, binds and listens; returns the fd or "<step>: <reason>".
porch::Result<int> bindAndListen(const Endpoint& ep, bool dualStack, int& err) {
  int fd = ::socket(ep.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    err = errno;
    return porch::Fail("socket: " + ErrnoText(err));
  }
  // SO_REUSEADDR lets a restarted server bind while connections of the previous run are still in
  // TIME_WAIT. IPV6_V6ONLY is set either way because its default is a system setting, and it must
  // be set before bind.
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ep.ss.ss_family == AF_INET6)
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dualStack ? &zero : &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ep.ss), ep.len) != 0) {
    // Saved before close, which may overwrite errno.
    err = errno;
    ::close(fd);
    return porch::Fail("bind: " + ErrnoText(err));
  }
  // The kernel caps the backlog at net.core.somaxconn.
  if (::listen(fd, 65535) != 0) {
    err = errno;
    ::close(fd);
    return porch::Fail("listen: " + ErrnoText(err));
  }
  return fd;
}

}  // namespace

// Uses the strerror_r variant that returns the text, which need not be in buf, so the returned
// pointer is what gets copied. The first letter is lowered to read well after a prefix: "bind:
// address already in use".
std::string ErrnoText(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out(text);
  if (!out.empty()) out[0] = porch::text::ToASCIILower(out[0]);
  return out;
}

// Splits at the last colon, without checking that host or port is valid; either may come back
// empty. "[::1]:80" has its ']' at 4 and its last colon at 5, giving "::1" and "80". An IPv6
// address without brackets is refused, as "::1" would leave ":" for the host.
porch::Result<HostPort> SplitHostPort(std::string_view address) {
  std::string_view host;
  size_t portStart;
  size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos)
    return std::unexpected(addrError(address, "missing port in address"));
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos)
      return std::unexpected(addrError(address, "missing ']' in address"));
    if (end + 1 == address.size())
      return std::unexpected(addrError(address, "missing port in address"));
    // The port's colon must directly follow the bracket. "[::1]:80:90" has a colon there but a
    // later one too, hence too many colons; "[::1]x:80" has none there, so its port counts as
    // missing. Indexing end + 1 is in range because the case of ']' at the end has already
    // returned.
    if (end + 1 != lastColon) {
      if (address[end + 1] == ':')
        return std::unexpected(addrError(address, "too many colons in address"));
      return std::unexpected(addrError(address, "missing port in address"));
    }
    host = address.substr(1, end - 1);
    if (address.find('[', 1) != std::string_view::npos)
      return std::unexpected(addrError(address, "unexpected '[' in address"));
    if (address.find(']', end + 1) != std::string_view::npos)
      return std::unexpected(addrError(address, "unexpected ']' in address"));
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos)
      return std::unexpected(addrError(address, "too many colons in address"));
    if (address.find('[') != std::string_view::npos)
      return std::unexpected(addrError(address, "unexpected '[' in address"));
    if (address.find(']') != std::string_view::npos)
      return std::unexpected(addrError(address, "unexpected ']' in address"));
  }
  portStart = lastColon + 1;
  return HostPort{std::string(host), std::string(address.substr(portStart))};
}

// An empty service gives port 0, which lets the kernel choose. Digits with an optional sign are
// read as a number, so "+80" is 80 while any '-' is refused, even "-0"; anything else is looked up
// as a TCP service name in lower case.
porch::Result<std::uint16_t> LookupPort(std::string_view service) {
  if (service.empty()) return 0;
  std::string_view digits = service;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool numeric =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (numeric) {
    std::uint64_t value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Stopping at the first value past 65535 keeps a long run of digits from overflowing:
      // "700000" ends at 70000.
      if (value > 0xFFFF) break;
    }
    if (negative || value > 0xFFFF) return std::unexpected(addrError(service, "invalid port"));
    return static_cast<std::uint16_t>(value);
  }
  std::string name = porch::text::ToASCIILower(service);
  servent entry{};
  servent* found = nullptr;
  char buf[4096];
  if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 &&
      found != nullptr)
    return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
  return porch::Fail("lookup tcp/" + std::string(service) + ": unknown port");
}

namespace {

// Gives the address without port or zone, and empty text for other families. Comparing this text
// makes different spellings of one address equal.
std::string ipText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN + 1] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

bool anyAddress(const std::string& ip) { return ip.empty() || ip == "0.0.0.0" || ip == "::"; }

}  // namespace

// Accepts only a listening IPv4 or IPv6 stream socket. On failure the descriptor is not closed
// here, so that stays with the caller.
porch::Result<Listener> AdoptListener(int fd) {
  int type = 0, listening = 0;
  socklen_t n = sizeof type;
  Endpoint ep;
  ep.len = sizeof ep.ss;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ep.ss), &ep.len) != 0) {
    return porch::Fail("passed socket " + std::to_string(fd) + ": " + ErrnoText(errno));
  }
  // Set back because getsockopt also writes the length. If this call fails, listening stays 0 and
  // the socket is refused below.
  n = sizeof listening;
  ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n);
  if (type != SOCK_STREAM || !listening ||
      (ep.ss.ss_family != AF_INET && ep.ss.ss_family != AF_INET6)) {
    return porch::Fail("passed socket " + std::to_string(fd) + ": not a listening TCP socket");
  }
  // The existing status flags are kept and O_NONBLOCK added, so accepting never stalls a thread.
  // Close-on-exec is a flag of the descriptor itself and needs its own call.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  Listener l;
  l.fd = fd;
  l.ip = ipText(ep.ss);
  l.addrText = endpointText(ep, anyAddress(l.ip));
  l.port = ep.ss.ss_family == AF_INET
               ? ntohs(reinterpret_cast<const sockaddr_in*>(&ep.ss)->sin_port)
               : ntohs(reinterpret_cast<const sockaddr_in6*>(&ep.ss)->sin6_port);
  return l;
}

bool ListensOn(const Listener& listener, const std::string& address) {
  auto hp = SplitHostPort(address.empty() ? ":http" : address);
  if (!hp) return false;
  auto port = LookupPort(hp->port);
  if (!port || *port != listener.port) return false;
  if (anyAddress(hp->host)) return anyAddress(listener.ip);
  auto ep = resolveHost(hp->host);
  return ep && ipText(ep->ss) == listener.ip;
}

// Returns, for each wanted address, the index of its passed socket, or -1 when none is left; no
// socket is given out twice. With sockets on 8080 and 443 and ":9000" and ":443" wanted, the first
// pass gives 443 to the second address, the next pass gives 8080 to the first, and the result is
// {0, 1}.
std::vector<int> PlaceListeners(const std::vector<Listener>& passed,
                                const std::vector<std::string>& wanted) {
  std::vector<int> placed(wanted.size(), -1);
  std::vector<bool> taken(passed.size(), false);
  for (std::size_t w = 0; w < wanted.size(); ++w) {
    int match = -1, matches = 0;
    for (std::size_t p = 0; p < passed.size(); ++p) {
      if (ListensOn(passed[p], wanted[w])) {
        match = static_cast<int>(p);
        ++matches;
      }
    }
    // Several matching sockets are ambiguous, such as separate IPv4 and IPv6 wildcards on one
    // port, so that address waits for the pass by order. So does one whose only match is already
    // taken.
    if (matches == 1 && !taken[static_cast<std::size_t>(match)]) {
      placed[w] = match;
      taken[static_cast<std::size_t>(match)] = true;
    }
  }
  // The rest in order: the first socket left for the plain listener, the next for TLS.
  std::size_t next = 0;
  for (std::size_t w = 0; w < wanted.size(); ++w) {
    if (placed[w] >= 0) continue;
    while (next < passed.size() && taken[next]) ++next;
    if (next == passed.size()) break;
    placed[w] = static_cast<int>(next);
    taken[next] = true;
  }
  return placed;
}

porch::Result<Listener> OpenListener(const std::string& address) {
  // The empty address is the standard HTTP port on every address.
  std::string addr = address.empty() ? ":http" : address;
  auto hp = SplitHostPort(addr);
  if (!hp) return porch::Fail("listen tcp: " + hp.error().message);
  auto port = LookupPort(hp->port);
  if (!port) return porch::Fail("listen tcp: " + port.error().message);
  auto ep = resolveHost(hp->host);
  if (!ep) return porch::Fail("listen tcp: " + ep.error().message);
  setPort(*ep, *port);

  Listener l;
  // Errors name the address as asked for, not the socket used for it.
  l.addrText = endpointText(*ep, hp->host.empty());
  // Every address ("", 0.0.0.0 or ::) is one dual-stack IPv6 socket where the machine has IPv6,
  // else every IPv4 address.
  Endpoint bindTo = *ep;
  if (ep->wildcard) {
    setV6(bindTo, in6addr_any, 0);
    setPort(bindTo, *port);
  }
  int err = 0;
  auto fd = bindAndListen(bindTo, ep->wildcard, err);
  // Only errors that mean IPv6 is unavailable lead to the IPv4 retry. Others, such as a port in
  // use, are reported as they are.
  if (!fd && ep->wildcard &&
      (err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT)) {
    setV4(bindTo, in_addr{htonl(INADDR_ANY)});
    setPort(bindTo, *port);
    fd = bindAndListen(bindTo, false, err);
  }
  if (!fd) return porch::Fail("listen tcp " + l.addrText + ": " + fd.error().message);
  l.fd = *fd;
  l.ip = ipText(bindTo.ss);

  // Asks the kernel for the port because a request for port 0 is given a real one only at bind.
  // addrText was made earlier and still shows the port as requested.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(l.fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    l.port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  } else {
    l.port = *port;
  }
  return l;
}

}  // namespace porch::http
