#include "http/router.h"

#include <string>
#include <vector>

#include "http/url.h"

namespace porch::http {
namespace {

// Appends one path segment, percent-escapes resolved, to a route key. A segment that holds an
// invalid escape is compared as it stands.
void appendSegment(std::string& key, std::string_view raw) {
  std::optional<std::string> decoded;
  std::string_view seg = raw;
  if (raw.find('%') != std::string_view::npos) {
    decoded = PathUnescape(raw);
    if (decoded) seg = *decoded;
  }
  for (char c : seg) {
    if (c == '\0') {
      key += '\0';
      key += '\1';
    } else if (c == '/') {
      key += '\0';
      key += '\2';
    } else {
      key += c;
    }
  }
  key += '/';
}

// A path split for matching: `key` holds every segment; prefixEnds[k] is the length of the key
// made of the first k segments. `trailing` is set when the path ends with "/".
struct SplitPath {
  std::string key;
  std::vector<size_t> prefixEnds;
  bool trailing = false;
};

// `p` begins with "/". "/" has no segments and a trailing "/"; "/a/" has the segment "a" and a
// trailing "/"; "//" has one empty segment and a trailing "/".
SplitPath splitPath(std::string_view p) {
  SplitPath out;
  out.prefixEnds.push_back(0);
  std::string_view rest = p.substr(1);
  if (rest.empty()) {
    out.trailing = true;
    return out;
  }
  if (rest.back() == '/') {
    out.trailing = true;
    rest.remove_suffix(1);
  }
  while (true) {
    size_t slash = rest.find('/');
    appendSegment(out.key, rest.substr(0, slash));
    out.prefixEnds.push_back(out.key.size());
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

bool isGetOrHead(const std::string& method) { return method == "GET" || method == "HEAD"; }

// A 301 to an absolute path (with an optional "?query"): "Location" with non-ASCII bytes escaped,
// and for GET a short HTML body linking to the target.
void redirect(ResponseWriter& w, const Request& r, std::string_view path, std::string_view query) {
  std::string target = CleanPath(path);
  if (!query.empty()) {
    target += '?';
    target += query;
  }
  // The body links to the same escaped target that "Location" carries. Backslashes are escaped
  // too: browsers read "/\host" as "//host", which would send the visitor to another site.
  target = HexEscapeNonASCII(target);
  for (std::size_t i = target.find('\\'); i != std::string::npos; i = target.find('\\', i)) {
    target.replace(i, 1, "%5C");
  }
  w.Header().Set("Location", target);
  if (isGetOrHead(r.method)) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (r.method == "GET") {
    w.Write("<a href=\"" + HTMLEscape(target) + "\">" + std::string(StatusText(301)) + "</a>.\n\n");
  }
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p[0] != '/') {
    rooted.reserve(p.size() + 1);
    rooted += '/';
    rooted += p;
    p = rooted;
  }
  std::string np = PathClean(p);
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

std::optional<porch::Error> Router::Handle(std::string pattern, Handler handler) {
  auto refuse = [&](std::string_view why) {
    return porch::Error("invalid pattern \"" + pattern + "\": " + std::string(why));
  };
  if (pattern.empty()) return refuse("empty pattern");
  if (pattern.find(' ') != std::string::npos) return refuse("holds a blank");
  if (pattern.find('\t') != std::string::npos) return refuse("holds a tab");
  if (pattern.find('{') != std::string::npos) return refuse("holds \"{\"");
  if (pattern[0] != '/') return refuse("does not begin with \"/\"");
  if (!handler) return refuse("no handler");

  const bool subtree = pattern.back() == '/';
  std::string key;
  std::string_view body = std::string_view(pattern).substr(1);
  if (subtree) body.remove_suffix(body.empty() ? 0 : 1);
  if (!(subtree && pattern == "/")) {
    while (true) {
      size_t slash = body.find('/');
      appendSegment(key, body.substr(0, slash));
      if (slash == std::string_view::npos) break;
      body.remove_prefix(slash + 1);
    }
  }
  auto& table = subtree ? subtree_ : exact_;
  if (auto it = table.find(key); it != table.end()) {
    return porch::Error("pattern \"" + pattern + "\" conflicts with pattern \"" +
                        it->second.pattern + "\" registered earlier");
  }
  table.emplace(std::move(key), Route{std::move(pattern), std::move(handler)});
  return std::nullopt;
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  // A request for the server as a whole never reaches a route.
  if (r.target == "*") {
    if (r.method == "OPTIONS") {
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
      return;
    }
    if (r.version >= 11) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }

  // CONNECT names its path as it stands (it may not even be a path); everything else is cleaned.
  const bool connect = r.method == "CONNECT";
  const std::string path = connect ? r.rawPath : CleanPath(r.rawPath);

  const Route* route = nullptr;
  if (!path.empty() && path[0] == '/') {
    SplitPath split = splitPath(path);
    bool exact = false;
    if (!split.trailing) {
      if (auto it = exact_.find(split.key); it != exact_.end()) {
        route = &it->second;
        exact = true;
      }
    }
    if (!exact) {
      // A subtree path named without its final "/".
      if (!split.trailing && subtree_.contains(split.key)) {
        redirect(w, r, path + "/", r.rawQuery);
        return;
      }
      const size_t n = split.prefixEnds.size() - 1;
      // Longest subtree pattern that the path lies beneath: the first k segments followed by a
      // "/", which holds for every k < n, and for k == n only when the path ends with "/".
      for (size_t k = split.trailing ? n + 1 : n; k-- > 0;) {
        auto it = subtree_.find(std::string_view(split.key).substr(0, split.prefixEnds[k]));
        if (it != subtree_.end()) {
          route = &it->second;
          break;
        }
      }
    }
  } else if (auto it = subtree_.find(std::string_view()); it != subtree_.end()) {
    route = &it->second;
  }

  if (!connect && path != r.rawPath) {
    redirect(w, r, path, r.rawQuery);
    return;
  }
  if (route == nullptr) {
    ErrorReply(w, "404 page not found", 404);
    return;
  }
  route->handler(w, r);
}

}  // namespace porch::http
