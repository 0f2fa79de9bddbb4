#pragma once
// Certificates that porch orders and renews itself (ACMEEmail): the certificate manager of
// lib/acme, wired to the TLS server's store of certificates and challenges.

#include <memory>
#include <string>

#include "http/tls_context.h"
#include "mvc/models/config.h"

namespace app {

class Certificates {
 public:
  virtual ~Certificates() = default;
};

// Installs a stored certificate that is still valid into `store` before it returns, then
// orders and renews on a thread of its own; serving never waits for it. `plainPort` is the
// plain listener's port setting (":80", ":8080"): on port 80 HTTP-01 is tried first, elsewhere
// TLS-ALPN-01. Keep the result until the process ends.
std::unique_ptr<Certificates> StartCertificates(const models::Config& cfg,
                                                std::shared_ptr<porch::http::TlsStore> store,
                                                const std::string& plainPort);

// The port number of a port setting; 80 for "" and ":", as the listener reads them.
int PortNumber(const std::string& portSetting);

}  // namespace app
