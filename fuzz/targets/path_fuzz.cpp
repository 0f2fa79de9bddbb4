// Path cleaning, route matching and the static handler's path check.
//
// The input is a request target as a client writes it. Properties:
//   - CleanPath always gives a rooted path, and cleaning it again changes nothing; PathClean of a
//     rooted path is rooted, idempotent and holds no empty, "." or ".." element;
//   - the router hands a request to a handler only when its path is already clean, and its
//     redirects point to a path on this site (never "//host" or "/\host", which browsers read
//     as another host);
//   - the static handler, reached through the router as the server reaches it and also directly
//     with the input as the decoded path, never answers with a file outside the assets
//     directory, nor with a listing of the folder above it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "http/http.h"
#include "http/router.h"
#include "http/url.h"
#include "mvc/controllers/static.h"
#include "site.h"

namespace porch::fuzz {
namespace {

struct Routes {
  http::Router router;
  http::Handler assets = controllers::StaticHandler("/static/");
  mutable std::string reached;  // the raw path the last routed request arrived with
  mutable bool wasReached = false;
};

const Routes& routes() {
  static const Routes* r = [] {
    auto* routes = new Routes;
    auto record = [routes](http::Handler next) {
      return [routes, next = std::move(next)](http::ResponseWriter& w, const http::Request& req) {
        routes->reached = req.rawPath;
        routes->wasReached = true;
        next(w, req);
      };
    };
    PORCH_FUZZ_CHECK(!routes->router.Handle("/static/", record(routes->assets)), "route");
    PORCH_FUZZ_CHECK(
        !routes->router.Handle("/", record([](http::ResponseWriter& w, const http::Request&) {
                                 w.Write("main page");
                               })),
        "route");
    PORCH_FUZZ_CHECK(!routes->router.Handle(
                         "/posts/0", record([](http::ResponseWriter& w, const http::Request&) {
                           w.Write("posts page");
                         })),
                     "route");
    return routes;
  }();
  return *r;
}

void checkRooted(std::string_view in, const std::string& clean) {
  PORCH_FUZZ_CHECK(!clean.empty() && clean[0] == '/', in);
  PORCH_FUZZ_CHECK(clean.find("//") == std::string::npos, in);
  PORCH_FUZZ_CHECK(clean.find("/./") == std::string::npos && !clean.ends_with("/."), in);
  PORCH_FUZZ_CHECK(clean.find("/../") == std::string::npos && !clean.ends_with("/.."), in);
}

void checkCleaning(std::string_view p) {
  const std::string clean = http::CleanPath(p);
  checkRooted(p, clean);
  PORCH_FUZZ_CHECK(http::CleanPath(clean) == clean, p);
  // The router keeps a final "/" that PathClean drops.
  PORCH_FUZZ_CHECK(clean == "/" || clean.ends_with('/') == p.ends_with('/'), p);

  std::string rooted;
  if (!p.starts_with('/')) rooted = "/";
  rooted.append(p);
  const std::string pc = http::PathClean(rooted);
  checkRooted(p, pc);
  PORCH_FUZZ_CHECK(pc == "/" || !pc.ends_with('/'), p);
  PORCH_FUZZ_CHECK(http::PathClean(pc) == pc, p);
}

// The request the server builds from a target in origin form; nullopt for anything the server
// would not hand to the router that way (another form, an invalid escape).
std::optional<http::Request> requestFor(std::string_view target) {
  if (!target.starts_with('/')) return std::nullopt;
  http::Request r;
  r.method = "GET";
  r.target = std::string(target);
  std::string_view path = target;
  if (size_t q = path.find('?'); q != std::string_view::npos) {
    r.hasQuery = true;
    r.rawQuery = std::string(path.substr(q + 1));
    path = path.substr(0, q);
  }
  r.rawPath = std::string(path);
  auto decoded = http::PathUnescape(path);
  if (!decoded) return std::nullopt;
  r.path = std::move(*decoded);
  return r;
}

void checkRedirect(const http::ResponseWriter& w, std::string_view what) {
  auto location = w.Header().Get("Location");
  if (w.Status() != 301 || !location) return;
  // Relative redirects of the file server ("./", "../x", "x/") stay on this site as well.
  if (!location->starts_with('/')) {
    PORCH_FUZZ_CHECK(
        location->find(':') == std::string::npos || location->find('/') < location->find(':'),
        what);
    return;
  }
  PORCH_FUZZ_CHECK(location->size() < 2 || ((*location)[1] != '/' && (*location)[1] != '\\'),
                   std::string(what) + " -> " + std::string(*location));
}

}  // namespace

int Path(const std::uint8_t* data, std::size_t size) {
  const Site& site = TestSite();
  const Routes& r = routes();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  checkCleaning(input);

  if (auto req = requestFor(input)) {
    checkCleaning(req->rawPath);
    http::ResponseWriter w;
    r.wasReached = false;
    r.router.ServeHTTP(w, *req);
    if (r.wasReached) {
      PORCH_FUZZ_CHECK(http::CleanPath(r.reached) == r.reached, input);
    }
    checkRedirect(w, input);
    CheckServedInside(site, w, input);
  }

  // The handler on its own, with the input as an already decoded path: whatever reaches it.
  http::Request direct;
  direct.method = "GET";
  direct.path = std::string(input);
  direct.rawPath = http::EscapePath(input);
  direct.target = direct.rawPath;
  http::ResponseWriter w;
  r.assets(w, direct);
  checkRedirect(w, input);
  CheckServedInside(site, w, input);
  return 0;
}

}  // namespace porch::fuzz

PORCH_FUZZ_ENTRY(Path)
