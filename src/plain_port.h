#pragma once
// What the plain HTTP port answers once the site is on HTTPS: ACME's HTTP-01 challenges and the
// files of root/.well-known/ as they are, every other request a permanent redirect to the same
// target over HTTPS.

#include <memory>

#include "http/http.h"
#include "http/tls_context.h"
#include "site.h"

namespace app {

// `/.well-known/acme-challenge/TOKEN` answers a pending challenge of `store`, then the files of
// root/.well-known/, else 404; any other request, whatever its method, is answered 308 with
// "https://" + the requested host when it is one of the site's names (ServerDomain otherwise) +
// ":" and TLSPort unless that is 443 + the request target's path and query as sent. Every
// request is logged as on the HTTPS port. Whether root/ has a .well-known folder is the current
// site's to say, so a reload that adds or removes one reaches this port too. `current` must
// outlive the handler.
porch::http::Handler PlainPortHandler(const CurrentSite& current,
                                      std::shared_ptr<porch::http::TlsStore> store,
                                      std::string tlsPort);

// The redirect's target for `req`, as above.
std::string HTTPSLocation(const porch::http::Request& req, const porch::http::TlsStore& store,
                          const std::string& tlsPort);

}  // namespace app
