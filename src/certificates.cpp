/*
 * Connects the certificate manager to the TLS server's store. StartCertificates turns the
 * configuration into manager options and returns an object whose constructor has already started
 * the manager. The manager's calls then reach the store through an adapter that forwards them and
 * hands the store's errors back unchanged. Callers hold only the base class, whose virtual
 * destructor destroys the manager with it.
 */
#include "certificates.h"

#include <charconv>

#include "acme/manager.h"

namespace app {

namespace {

constexpr const char* kUserAgent = "porch-acme/1";

// The TLS server's store as the manager's target.
class StoreTarget final : public porch::acme::CertificateTarget {
 public:
  explicit StoreTarget(std::shared_ptr<porch::http::TlsStore> store) : store_(std::move(store)) {}

  std::optional<porch::Error> Install(std::string_view chainPem, std::string_view keyPem) override {
    return store_->Install(chainPem, keyPem);
  }
  std::optional<porch::Error> SetAlpnChallenge(std::string name, std::string_view chainPem,
                                               std::string_view keyPem) override {
    return store_->SetAlpnChallenge(name, chainPem, keyPem);
  }
  void ClearAlpnChallenge(const std::string& name) override { store_->ClearAlpnChallenge(name); }
  void SetHttpToken(std::string token, std::string keyAuthorization) override {
    store_->SetHttpToken(std::move(token), std::move(keyAuthorization));
  }
  void ClearHttpToken(const std::string& token) override { store_->ClearHttpToken(token); }
  void SetPendingStatus(std::string status) override {
    store_->SetPendingStatus(std::move(status));
  }

 private:
  std::shared_ptr<porch::http::TlsStore> store_;
};

class ManagedCertificates final : public Certificates {
 public:
  ManagedCertificates(const models::Config& cfg, std::shared_ptr<porch::http::TlsStore> store,
                      int plainPort)
      : target_(std::move(store)) {
    porch::acme::ManagerOptions options;
    options.directoryUrl = cfg.ACMEDirectory;
    options.email = cfg.ACMEEmail;
    options.certsDir = cfg.CertsDir;
    options.names.push_back(cfg.ServerDomain);
    for (const std::string& n : cfg.TLSNames) {
      // ServerDomain is already first in the list, so its repeat in TLSNames is skipped: domain
      // "a" with names "a" and "b" gives "a", "b".
      if (n != cfg.ServerDomain) options.names.push_back(n);
    }
    options.plainPort = plainPort;
    manager_ = std::make_unique<porch::acme::Manager>(
        std::move(options), target_, porch::acme::MakeCurlHttpClient(cfg.ACMECAFile, kUserAgent));
    manager_->Start();
  }

 private:
  // Must stay declared before manager_: members are destroyed in reverse order, so the manager
  // goes while its target still exists.
  StoreTarget target_;
  std::unique_ptr<porch::acme::Manager> manager_;  // stopped before target_ goes
};

}  // namespace

int PortNumber(const std::string& portSetting) {
  std::string_view digits = portSetting;
  if (digits.starts_with(':')) digits.remove_prefix(1);
  if (digits.empty()) return 80;
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The whole text must be a number: ":8080" gives 8080, while "8080x" stops before the end and
  // "99999999999" overflows int, and both give 0.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return port;
}

std::unique_ptr<Certificates> StartCertificates(const models::Config& cfg,
                                                std::shared_ptr<porch::http::TlsStore> store,
                                                const std::string& plainPort) {
  return std::make_unique<ManagedCertificates>(cfg, std::move(store), PortNumber(plainPort));
}

}  // namespace app
