#pragma once
// HTTPS for the server: what a TLS listener serves (the site's certificate, the challenge
// certificates of an ACME order, the session ticket keys), and the transport that carries a
// connection's bytes through OpenSSL. No Boost, no sockets of its own.
//
// The certificate in use sits in one OpenSSL context, swapped whole through an atomic pointer:
// a new pair (from files that changed, or from an ACME order) makes a new context, which every
// handshake from then on takes; open connections keep the context they started with. Settings
// are what the usual "intermediate" server profile allows: TLS 1.2 and 1.3, forward-secret AEAD
// suites, X25519 and P-256; tickets for resumption, their keys made in memory and rotated.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "http/transport.h"

namespace porch::http {

class TlsStore;
std::unique_ptr<Transport> MakeTlsTransport(int fd, const std::shared_ptr<TlsStore>& store);

class TlsStore {
 public:
  // `names[0]` is the site's own name (ServerDomain), whose certificate a handshake without
  // SNI, or naming an IP address or another name, gets; the others are further names of the
  // site. Names compare without regard to ASCII case.
  static std::shared_ptr<TlsStore> Make(std::vector<std::string> names);
  ~TlsStore();
  TlsStore(const TlsStore&) = delete;
  TlsStore& operator=(const TlsStore&) = delete;

  // Installs a certificate chain (leaf first, PEM) and its private key (PEM) for every new
  // handshake. A pair that does not load, or whose key is not the certificate's, is refused
  // with the reason and the pair in use stays.
  std::optional<porch::Error> Install(std::string_view chainPem, std::string_view keyPem);
  // The same from two files; errors name the file ("open cert.pem: no such file or
  // directory").
  std::optional<porch::Error> InstallFiles(const std::string& chainPath,
                                           const std::string& keyPath);
  bool HasCertificate() const;
  // The installed leaf's PEM, empty before the first.
  std::string CertificatePem() const;

  // A TLS-ALPN-01 challenge: while set, a handshake that names `name` by SNI and offers the
  // "acme-tls/1" protocol gets this certificate, and its connection ends after the handshake.
  // An empty chain removes it.
  std::optional<porch::Error> SetAlpnChallenge(const std::string& name, std::string_view chainPem,
                                               std::string_view keyPem);
  void ClearAlpnChallenge(const std::string& name);

  // HTTP-01 challenges: the key authorisation the plain port answers for a token.
  void SetHttpToken(std::string token, std::string keyAuthorization);
  void ClearHttpToken(const std::string& token);
  std::optional<std::string> HttpToken(std::string_view token) const;

  // What the log says, while no certificate is installed, about why handshakes fail (what the
  // order for one is doing).
  void SetPendingStatus(std::string status);

  // Whether `host` (no port) is one of the site's names.
  bool IsName(std::string_view host) const;
  const std::vector<std::string>& Names() const;

  // How often the ticket keys change; the key before is still accepted for as long again.
  void SetTicketKeyLifetime(std::chrono::seconds lifetime);

  struct Impl;

 private:
  friend std::unique_ptr<Transport> MakeTlsTransport(int fd,
                                                     const std::shared_ptr<TlsStore>& store);
  explicit TlsStore(std::vector<std::string> names);
  std::unique_ptr<Impl> impl_;
};

// A TLS server connection on the non-blocking socket `fd` (which the caller keeps owning),
// with the context that `store` has in use now.
std::unique_ptr<Transport> MakeTlsTransport(int fd, const std::shared_ptr<TlsStore>& store);

// Keeps a store's certificate in step with a pair of files: a change to either (seen by inotify
// on their folders within a second or two, and by a check every few seconds where watching is
// not possible) installs the new pair; a pair that does not load (as while a client has written
// the key but not yet the chain) is logged in one line, the old pair stays, and the next change
// is tried again.
class CertificateFiles {
 public:
  // Loads the pair now (an error, naming the file, when it does not load) and starts watching.
  static porch::Result<std::unique_ptr<CertificateFiles>> Watch(std::string chainPath,
                                                                std::string keyPath,
                                                                std::shared_ptr<TlsStore> store);
  ~CertificateFiles();  // stops watching
  CertificateFiles(const CertificateFiles&) = delete;
  CertificateFiles& operator=(const CertificateFiles&) = delete;

  struct Impl;

 private:
  explicit CertificateFiles(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace porch::http
