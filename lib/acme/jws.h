#pragma once
// JSON Web Signatures as ACME uses them: an ECDSA P-256 key, its JWK and thumbprint, and ES256
// signatures in the flattened JSON serialization.

#include <memory>
#include <string>
#include <string_view>

#include "error/error.h"

namespace porch::acme {

// URL-safe base64 without padding, and back (nullopt-like failure for bad input).
std::string Base64Url(std::string_view bytes);
Result<std::string> FromBase64Url(std::string_view text);
// SHA-256 of the bytes, raw.
std::string Sha256(std::string_view bytes);

// An ECDSA P-256 private key (the account key, and the key of each certificate).
class EcKey {
 public:
  static Result<EcKey> Generate();
  // A PEM private key; anything but a P-256 EC key is refused.
  static Result<EcKey> FromPem(std::string_view pem);

  EcKey(EcKey&&) noexcept;
  EcKey& operator=(EcKey&&) noexcept;
  ~EcKey();

  // PKCS#8 PEM, unencrypted.
  std::string Pem() const;
  // {"crv":"P-256","kty":"EC","x":…,"y":…}: the members in the order RFC 7638 hashes them.
  std::string Jwk() const;
  // base64url(SHA-256(Jwk())).
  std::string Thumbprint() const;
  // ES256: the 64-byte r||s signature of the bytes.
  Result<std::string> Sign(std::string_view bytes) const;

  void* Native() const;  // EVP_PKEY*, for csr

 private:
  struct Impl;
  explicit EcKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How the JWS names its key: the whole JWK (a new account) or the account's URL.
struct KeyRef {
  bool embedJwk = false;
  std::string kid;
};

// The flattened JWS of payload (empty for POST-as-GET) to url with nonce, as JSON text.
Result<std::string> SignJws(const EcKey& key, const KeyRef& ref, std::string_view nonce,
                            std::string_view url, std::string_view payload);

// token "." thumbprint: what HTTP-01 serves and TLS-ALPN-01 hashes.
std::string KeyAuthorization(std::string_view token, const EcKey& key);

}  // namespace porch::acme
