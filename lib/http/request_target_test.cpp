/*
 * Runs ParseRequestTarget over a table of origin, absolute, opaque, asterisk and authority
 * targets, along with malformed ones. Each case starts from a request that already carries a
 * query, so a field the parser forgets to reset shows up as a mismatch.
 */
#include "http/request_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace porch::http {
namespace {

TEST(RequestTargetTest, Forms) {
  struct Case {
    std::string method, target;
    bool ok;
    std::string rawPath, path, rawQuery;
    bool hasQuery;
  };
  // "/" and "/a?" both leave rawQuery empty, so only hasQuery tells a missing query from an empty
  // one. In "/caf%C3%A9/%2F" the last escape becomes a plain "/" in path, and only rawPath still
  // shows that it was escaped.
  const std::vector<Case> cases = {
      {"GET", "/", true, "/", "/", "", false},
      {"GET", "/a/b?x=1&y", true, "/a/b", "/a/b", "x=1&y", true},
      {"GET", "/a?", true, "/a", "/a", "", true},
      {"GET", "/a?b?c", true, "/a", "/a", "b?c", true},
      {"GET", "/caf%C3%A9/%2F", true, "/caf%C3%A9/%2F", "/caf\xC3\xA9//", "", false},
      {"GET", "/100%", false, "", "", "", false},
      {"GET", "/%zz", false, "", "", "", false},
      {"GET", "http://example.com/p?q", true, "/p", "/p", "q", true},
      {"GET", "http://example.com", true, "", "", "", false},
      {"GET", "http://example.com?q", true, "", "", "q", true},
      {"GET", "HTTP+x-1.a://h/p", true, "/p", "/p", "", false},
      {"GET", "mailto:x?y", true, "", "", "y", true},
      {"GET", "urn:/p", true, "/p", "/p", "", false},
      {"OPTIONS", "*", true, "*", "*", "", false},
      {"CONNECT", "example.com:443", true, "", "", "", false},
      {"GET", "example.com:443", true, "", "", "", false},  // scheme "example.com", opaque
      {"GET", "[::1]:443", false, "", "", "", false},
      {"GET", "1http://h/p", false, "", "", "", false},
      {"GET", "ht_tp://h/p", false, "", "", "", false},
      {"GET", ":/p", false, "", "", "", false},
      {"GET", "", false, "", "", "", false},
      {"GET", "p", false, "", "", "", false},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.target = c.target;
    r.hasQuery = true;  // left over from an earlier request on the connection
    r.rawQuery = "stale";
    ASSERT_EQ(ParseRequestTarget(r), c.ok) << c.method << " " << c.target;
    // The fields are unspecified after a refusal, so the empty strings in the refused rows are
    // fillers and are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(r.rawPath, c.rawPath) << c.target;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.rawQuery, c.rawQuery) << c.target;
    EXPECT_EQ(r.hasQuery, c.hasQuery) << c.target;
  }
}

}  // namespace
}  // namespace porch::http
