/*
 * Checks the redirect address over a table of request targets, Host headers and port settings. A
 * small builder splits each target into the raw path and query fields that HTTPSLocation reads, so
 * no server or request parser is involved.
 */
#include "plain_port.h"

#include <gtest/gtest.h>

#include <string>

namespace app {
namespace {

porch::http::Request request(std::string target, std::string host) {
  porch::http::Request req;
  req.method = "GET";
  req.target = target;
  auto q = target.find('?');
  std::string_view path = std::string_view(target).substr(0, q);
  // The query is cut off before this search, so a "://" inside it is not taken for a scheme.
  if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    auto slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  req.rawPath = path;
  req.hasQuery = q != std::string::npos;
  if (req.hasQuery) req.rawQuery = target.substr(q + 1);
  if (!host.empty()) req.headers.Add("Host", host);
  return req;
}

TEST(HTTPSLocationTest, KnownHostsPortAndTargetAsSent) {
  // The first name is the fallback: the unknown, empty and IP-literal hosts below all end at
  // example.org.
  auto store = porch::http::TlsStore::Make({"example.org", "www.example.org", "*.dev.example"});
  struct Case {
    std::string target, host, port, location;
  } cases[] = {
      {"/", "example.org", ":443", "https://example.org/"},
      {"/a%2Fb?x=%20", "WWW.example.org:80", ":443", "https://www.example.org/a%2Fb?x=%20"},
      {"/", "www.example.org", ":https", "https://www.example.org/"},
      {"/p", "www.example.org", ":8443", "https://www.example.org:8443/p"},
      {"/p", "other.example", ":443", "https://example.org/p"},
      {"/p", "", ":443", "https://example.org/p"},
      {"/p", "[::1]:80", ":443", "https://example.org/p"},
      {"http://www.example.org/abs?q", "evil.example", ":443", "https://www.example.org/abs?q"},
      {"http://user@evil.example:80/abs", "example.org", ":443", "https://example.org/abs"},
      {"http://www.example.org", "", ":443", "https://www.example.org/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HTTPSLocation(request(c.target, c.host), *store, c.port), c.location)
        << c.target << " Host " << c.host;
  }
}

}  // namespace
}  // namespace app
