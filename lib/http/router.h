#pragma once
// The path-pattern router: exact and subtree ("/"-terminated) patterns, no methods, no hosts.
// It cleans the request path, answers unclean paths and subtree paths written without their
// final "/" with a 301 of its own, and otherwise hands the request, unchanged, to the handler of
// the most specific pattern. The table is built once and then only read, from many threads.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "http/http.h"

namespace porch::http {

class Router {
 public:
  // Registers an exact or subtree pattern. Refuses (error naming the pattern) a pattern that is
  // empty, holds a blank, a tab or "{", does not begin with "/", or equals one already
  // registered once percent-escapes are resolved.
  std::optional<porch::Error> Handle(std::string pattern, Handler handler);

  void ServeHTTP(ResponseWriter& w, const Request& r) const;
  void operator()(ResponseWriter& w, const Request& r) const { ServeHTTP(w, r); }

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  // Keys are the patterns' segments with escapes resolved, each followed by "/" (a "/" or NUL
  // inside a segment is written as NUL + a tag), so a key prefix is a segment prefix.
  std::map<std::string, Route, std::less<>> exact_;
  std::map<std::string, Route, std::less<>> subtree_;
};

// Cleans a request path as the router does: a "/" put in front when it lacks one, "." and ".."
// resolved, repeated "/" collapsed, and a trailing "/" kept. "" gives "/".
std::string CleanPath(std::string_view p);

}  // namespace porch::http
