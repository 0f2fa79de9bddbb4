#include "tools/inet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

struct Case {
  const char* ip;
  bool want;
};

void expectCases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto got = tools::IsIPInUse(c.ip);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want) << '"' << c.ip << '"';
  }
}

TEST(IsIPInUse, MatchesOnlyTheExactTextOfABoundIPv4Address) {
  expectCases({
      {"127.0.0.1", true},     // loopback is always listed, whatever its state
      {"127.000.0.1", false},  // the same address spelt another way
      {"127.0.0.1/8", false},  // the prefix length is cut off before comparing
      {"", false},             // an empty setting never matches
      {"192.0.2.1", false},    // documentation range, bound nowhere
      {" 127.0.0.1", false},
  });
}

// Whether the kernel has ::1 on an interface (it has none when IPv6 is switched off).
bool ipv6LoopbackBound() {
  std::ifstream in("/proc/net/if_inet6");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("00000000000000000000000000000001 ", 0) == 0) return true;
  }
  return false;
}

TEST(IsIPInUse, MatchesIPv6OnlyInItsCompressedLowerCaseForm) {
  if (!ipv6LoopbackBound()) GTEST_SKIP() << "no IPv6 loopback address on this machine";
  expectCases({
      {"::1", true},
      {"0:0:0:0:0:0:0:1", false},
      {"::0001", false},
      {"[::1]", false},
      {"::1%lo", false},
  });
}

TEST(IPv6Text, WritesTheRFC5952Form) {
  const std::pair<const char*, const char*> cases[] = {
      {"::1", "::1"},
      {"::", "::"},
      {"::2:1", "::2:1"},  // not the deprecated "::0.2.0.1"
      {"::102:304", "::102:304"},
      {"2001:DB8:0:0:0:0:0:ABCD", "2001:db8::abcd"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},                 // the longest run
      {"1:0:0:0:1:0:0:1", "1::1:0:0:1"},                 // the first of two as long
      {"fe80:0:0:0:0:0:0:1", "fe80::1"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},  // IPv4-mapped: mixed notation
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
  };
  for (const auto& [in, want] : cases) {
    unsigned char addr[16];
    ASSERT_EQ(inet_pton(AF_INET6, in, addr), 1) << in;
    EXPECT_EQ(tools::IPv6Text(addr), want) << in;
  }
}

}  // namespace
