/*
 * Answers requests on the plain HTTP port and computes the HTTPS address they are sent to. The
 * handler tries a pending challenge token first, then the files under /.well-known, and only then
 * redirects. HTTPSLocation builds the address from a host checked against the store's names, the
 * TLS port and the raw path and query, so percent-escapes survive.
 */
#include "plain_port.h"

#include <string>
#include <string_view>

#include "http/url.h"
#include "mvc/controllers/middlewares.h"
#include "mvc/controllers/static.h"
#include "text/ascii.h"

namespace app {
namespace {

constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// The host a request names, without its port: the absolute-form target's authority, else the
// Host header.
std::string requestedHost(const porch::http::Request& req) {
  std::string_view host;
  std::string_view target = req.target;
  if (auto scheme = target.find("://");
      scheme != std::string_view::npos && !target.starts_with('/')) {
    std::string_view rest = target.substr(scheme + 3);
    host = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  } else if (auto h = req.headers.Get("Host")) {
    host = porch::http::TrimOWS(*h);
  }
  // An IPv6 literal holds colons of its own, so it is cut after the bracket: "[::1]:80" gives
  // "[::1]".
  if (host.starts_with('[')) {
    auto close = host.find(']');
    return std::string(host.substr(0, close == std::string_view::npos ? host.size() : close + 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

}  // namespace

std::string HTTPSLocation(const porch::http::Request& req, const porch::http::TlsStore& store,
                          const std::string& tlsPort) {
  std::string host = requestedHost(req);
  // Only a name of the site is kept: a redirect never sends a visitor to a host that only the
  // client named.
  std::string location = "https://";
  if (!host.empty() && store.IsName(host)) {
    for (char& c : host) c = porch::text::ToASCIILower(c);
    location += host;
  } else {
    // Requires the store to have at least one name; the first is the fallback, for an empty host
    // too.
    location += store.Names().front();
  }
  std::string_view port = tlsPort;
  if (port.starts_with(':')) port.remove_prefix(1);
  if (port != "443" && port != "https") {
    location += ':';
    location += port;
  }
  location += req.rawPath.empty() ? "/" : req.rawPath;
  // Tests the flag, not the text, so "/a?" can keep its bare question mark.
  if (req.hasQuery) {
    location += '?';
    location += req.rawQuery;
  }
  return location;
}

porch::http::Handler PlainPortHandler(const CurrentSite& current,
                                      std::shared_ptr<porch::http::TlsStore> store,
                                      std::string tlsPort) {
  porch::http::Handler wellKnown = controllers::RootFilesHandler(models::kRootDir, "/.well-known");
  porch::http::Handler h = [&current, store = std::move(store), wellKnown = std::move(wellKnown),
                            tlsPort = std::move(tlsPort)](porch::http::ResponseWriter& w,
                                                          const porch::http::Request& req) {
    const std::string& path = req.path;
    if (path.starts_with(kChallengePrefix)) {
      // A token the store has no answer for falls through to the files below, where another ACME
      // client may have written it.
      if (auto answer = store->HttpToken(std::string_view(path).substr(kChallengePrefix.size()))) {
        w.Header().Set("Content-Type", "text/plain");
        w.WriteHeader(200);
        if (req.method != "HEAD") w.Write(*answer);
        return;
      }
    }
    // The slash in the second test keeps "/.well-knownx" out; such a path is redirected.
    if (path == "/.well-known" || path.starts_with("/.well-known/")) {
      if (current.Load()->App->Root.WellKnown) return wellKnown(w, req);
      return porch::http::ErrorReply(w, "404 page not found", 404);
    }
    std::string location = HTTPSLocation(req, *store, tlsPort);
    w.Header().Set("Location", location);
    if (req.method == "GET" || req.method == "HEAD") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(308);
      if (req.method == "GET")
        w.Write("<a href=\"" + porch::http::HTMLEscape(location) +
                "\">Permanent Redirect</a>.\n\n");
      return;
    }
    // Status 308 tells the client to repeat the same method and body at the new address; these
    // methods get the header alone.
    w.WriteHeader(308);
  };
  return controllers::MiddlewaresChain(std::move(h));
}

}  // namespace app
