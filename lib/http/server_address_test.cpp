// Listening addresses: "host:port" splitting, ports, and what the listener accepts or refuses.

#include "http/server_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http/server.h"

namespace porch::http {
namespace {

// Checks the path from listening-address text to a socket in the order a server takes it:
// splitting the text, resolving the port, binding through Server::Listen, adopting a descriptor
// that already listens, and matching passed sockets to wanted addresses. The text and placement
// tests are tables that need no socket. The Listen and adoption tests open real ones, mostly on
// port 0, and read the chosen port back. Error messages are mostly compared in full, so a change
// of wording in the library shows up here.
TEST(SplitHostPort, Table) {
  struct Case {
    std::string in;
    std::string host, port, error;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080", ""},
      {":8080", "", "8080", ""},
      {"[::1]:8080", "::1", "8080", ""},
      {"[fe80::1%lo]:80", "fe80::1%lo", "80", ""},
      {"localhost:http", "localhost", "http", ""},
      {"host:", "host", "", ""},
      {":", "", "", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"", "", "", "address : missing port in address"},
      {"::1:8080", "", "", "address ::1:8080: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]8080", "", "", "address [::1]8080: missing port in address"},
      {"[::1]:80:80", "", "", "address [::1]:80:80: too many colons in address"},
      {"[::1:8080", "", "", "address [::1:8080: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    // An empty error marks a row that must parse. Host and port cannot serve as that mark, since
    // ":" parses to two empty texts.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message;
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message, c.error) << c.in;
    }
  }
}

TEST(LookupPort, NumbersAndServiceNames) {
  struct Case {
    std::string in;
    // An int rather than a 16-bit port, so that -1 stays distinct from 65535, which is a valid
    // row.
    int port;  // -1: refused
  };
  const Case cases[] = {
      {"80", 80},
      {"+8080", 8080},
      {"0", 0},
      {"", 0},
      {"65535", 65535},
      {"http", 80},
      {"HTTPS", 443},
      {"65536", -1},
      {"-1", -1},
      {"99999999999999999999", -1},
      {"no-such-service-here", -1},
  };
  for (const auto& c : cases) {
    auto got = LookupPort(c.in);
    if (c.port < 0) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message;
      EXPECT_EQ(*got, c.port) << c.in;
    }
  }
  // Digits out of range and an unknown name fail with different messages, so 65536 must not fall
  // through to the service lookup's wording.
  EXPECT_EQ(LookupPort("65536").error().message, "address 65536: invalid port");
  EXPECT_EQ(LookupPort("nope-nope").error().message, "lookup tcp/nope-nope: unknown port");
}

// Takes a numeric address of the given family; names are not resolved. The kernel completes the
// handshake from the listen backlog, so this succeeds on a server that has called Listen but not
// Start. A host that cannot create a socket of the family counts as unreachable.
bool canConnect(int family, const char* ip, std::uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Large enough and suitably aligned for either family, and zeroed so that fields not set below,
  // such as the IPv6 scope, stay 0.
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip, &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    len = sizeof *a;
  }
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

// A handler for servers that only listen: the tests using it send no request.
Handler nothing() {
  return [](ResponseWriter&, const Request&) {};
}

// The address is the IP setting and the port setting (with its own colon) joined as they are.
TEST(ServerListen, JoinedAddresses) {
  struct Case {
    std::string ip, port;
    bool v4, v6;  // reachable on 127.0.0.1 / ::1
  };
  const Case cases[] = {
      {"127.0.0.1", ":0", true, false}, {"[::1]", ":0", false, true},
      {"", ":0", true, true},  // every address, both families
      {"localhost", ":0", true, false}, {"0.0.0.0", ":0", true, true},
  };
  for (const auto& c : cases) {
    Server s(nothing(), {.threads = 1});
    auto err = s.Listen(c.ip + c.port);
    ASSERT_FALSE(err) << c.ip << c.port << ": " << err->message;
    // Port 0 lets the kernel choose, so Port() has to report the port actually bound; the connects
    // below depend on it.
    ASSERT_NE(s.Port(), 0) << c.ip << c.port;
    EXPECT_EQ(canConnect(AF_INET, "127.0.0.1", s.Port()), c.v4) << c.ip << c.port;
    EXPECT_EQ(canConnect(AF_INET6, "::1", s.Port()), c.v6) << c.ip << c.port;
  }
}

TEST(ServerListen, RefusedAddresses) {
  struct Case {
    std::string address, error;
  };
  const Case cases[] = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:no-such-service-here",
       "listen tcp: lookup tcp/no-such-service-here: unknown port"},
      {"no-such-host.invalid:80", "listen tcp: lookup no-such-host.invalid: no such host"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    Server s(nothing(), {.threads = 1});
    auto err = s.Listen(c.address);
    ASSERT_TRUE(err) << c.address;
    EXPECT_EQ(err->message, c.error);
  }
}

TEST(ServerListen, PortAlreadyTaken) {
  // Must stay in scope to the end of the test, because its listener is what makes both later binds
  // fail.
  Server first(nothing(), {.threads = 1});
  ASSERT_FALSE(first.Listen("127.0.0.1:0"));
  std::string port = std::to_string(first.Port());

  Server second(nothing(), {.threads = 1});
  auto err = second.Listen("127.0.0.1:" + port);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "listen tcp 127.0.0.1:" + port + ": bind: address already in use");

  // Every address conflicts with the loopback listener as well; the error shows the empty host.
  auto wild = second.Listen(":" + port);
  ASSERT_TRUE(wild);
  EXPECT_EQ(wild->message, "listen tcp :" + port + ": bind: address already in use");
}

// A socket passed by systemd is taken as it is: its own address, or an error for anything that
// is not a listening TCP socket.
TEST(AdoptListener, TakesListeningTCPSocketsOnly) {
  auto opened = OpenListener("127.0.0.1:0");
  ASSERT_TRUE(opened.has_value());
  // Only the descriptor goes in, so the port, IP and text compared below have to come from the
  // socket itself. Both Listener values then hold the same descriptor number, and it is closed
  // just once.
  auto adopted = AdoptListener(opened->fd);
  ASSERT_TRUE(adopted.has_value()) << adopted.error().message;
  EXPECT_EQ(adopted->port, opened->port);
  EXPECT_EQ(adopted->ip, "127.0.0.1");
  EXPECT_EQ(adopted->addrText, "127.0.0.1:" + std::to_string(opened->port));
  ::close(opened->fd);

  // The right type of socket, but never put into the listening state; the datagram socket below is
  // the wrong type altogether.
  int unbound = ::socket(AF_INET, SOCK_STREAM, 0);
  auto refused = AdoptListener(unbound);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "passed socket " + std::to_string(unbound) + ": not a listening TCP socket");
  ::close(unbound);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_FALSE(AdoptListener(udp).has_value());
  ::close(udp);
}

TEST(PlaceListeners, ByAddressWhenUnambiguousElseByPosition) {
  // Placement compares port and IP only, so fd keeps its default of -1 and no socket is opened.
  auto sock = [](std::string ip, std::uint16_t port) {
    Listener l;
    l.ip = std::move(ip);
    l.port = port;
    return l;
  };
  const Listener loop8080 = sock("127.0.0.1", 8080), loop8443 = sock("127.0.0.1", 8443),
                 any8080 = sock("::", 8080), any80 = sock("0.0.0.0", 80),
                 v6loop = sock("::1", 8080);
  struct Case {
    const char* name;
    std::vector<Listener> passed;
    std::vector<std::string> wanted;
    std::vector<int> want;
  } cases[] = {
      {"one socket, its address", {loop8080}, {"127.0.0.1:8080"}, {0}},
      {"one socket, another address", {loop8443}, {"127.0.0.1:8080"}, {0}},
      {"by address, whatever the order", {loop8443, loop8080}, {"127.0.0.1:8080", ":8443"}, {1, 0}},
      {"every address", {loop8443, any8080}, {":8080"}, {1}},
      {"every address, 0.0.0.0 written", {any8080}, {"0.0.0.0:8080"}, {0}},
      {"the empty address is port 80", {loop8080, any80}, {""}, {1}},
      {"IPv6 in brackets", {loop8080, v6loop}, {"[::1]:8080"}, {1}},
      {"a service name", {any80}, {":http"}, {0}},
      {"not every address, but the only socket left",
       {loop8080, loop8443},
       {":8080", ":8443"},
       {0, 1}},
      {"two alike: by position", {loop8080, loop8080}, {"127.0.0.1:8080", ":8443"}, {0, 1}},
      {"the plain one by address, TLS the other",
       {loop8443, loop8080},
       {"127.0.0.1:8080", ""},
       {1, 0}},
      {"no socket for TLS", {loop8080}, {"127.0.0.1:8080", ":8443"}, {0, -1}},
      {"none passed", {}, {":8080"}, {-1}},
      {"an address that does not parse", {loop8080}, {"127.0.0.1"}, {0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlaceListeners(c.passed, c.wanted), c.want) << c.name;
  }
}

}  // namespace
}  // namespace porch::http
