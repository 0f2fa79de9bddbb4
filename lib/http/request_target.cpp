/*
 * Splits a request target into raw path, decoded path and query. The target's form first decides
 * which part can hold a path; a shared tail then cuts that part at its first "?" and decodes what
 * stands before it. "*" and CONNECT's authority form return early and skip the tail.
 */
#include "http/request_target.h"

#include <string>
#include <string_view>
#include <utility>

#include "http/url.h"
#include "text/ascii.h"

namespace porch::http {

bool ParseRequestTarget(Request& r) {
  const std::string& t = r.target;
  r.rawQuery.clear();
  r.hasQuery = false;
  std::string_view rest;
  // Tested before the method, so CONNECT with "/a" keeps "/a" as its path.
  if (!t.empty() && t[0] == '/') {
    rest = t;
  } else if (t == "*") {
    r.rawPath.assign(1, '*');
    r.path.assign(1, '*');
    return true;
  } else if (r.method == "CONNECT") {
    r.rawPath.clear();
    r.path.clear();
    return true;
  } else {
    // scheme ":" ["//" authority] path: the scheme is a letter followed by letters, digits,
    // "+", "-" or ".".
    size_t colon = t.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    if (!text::IsASCIIAlpha(t[0])) return false;
    for (size_t i = 1; i < colon; ++i) {
      char c = t[i];
      if (!text::IsASCIIAlnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    rest = std::string_view(t).substr(colon + 1);
    if (rest.starts_with("//")) {
      // The search starts past the "//": "//example.com?q" leaves "?q", an empty path with the
      // query "q".
      size_t end = rest.find_first_of("/?", 2);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    } else if (!rest.starts_with("/")) {
      // Opaque form ("mailto:x"): no path.
      size_t q = rest.find('?');
      rest = q == std::string_view::npos ? std::string_view() : rest.substr(q);
    }
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    r.hasQuery = true;
    r.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  r.rawPath.assign(rest);
  if (rest.find('%') == std::string_view::npos) {
    r.path.assign(rest);
    return true;
  }
  // Decoding comes after the cut at "?", so "/a%3Fb" gives the path "/a?b" and no query.
  auto decoded = PathUnescape(rest);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

}  // namespace porch::http
