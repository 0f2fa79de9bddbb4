#pragma once
// Certificate requests and certificates: the CSR an order is finalized with, the self-signed
// certificate a TLS-ALPN-01 challenge is answered with, and what porch reads from a chain.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "acme/jws.h"
#include "error/error.h"

namespace porch::acme {

// A DER CSR for names (the first is the subject's common name), signed by key.
Result<std::string> MakeCsr(const EcKey& key, const std::vector<std::string>& names);

struct PemPair {
  std::string chainPem;
  std::string keyPem;
};

// The TLS-ALPN-01 answer for name: a fresh P-256 key and a self-signed certificate whose only
// subjectAltName is name and whose critical acmeIdentifier extension holds
// SHA-256(keyAuthorization).
Result<PemPair> AlpnChallengeCertificate(std::string_view name, std::string_view keyAuthorization);

// What porch needs to know of a certificate chain (its leaf, the first PEM block).
struct LeafInfo {
  std::int64_t notBefore = 0;  // Unix seconds
  std::int64_t notAfter = 0;
  std::vector<std::string> names;  // the DNS subjectAltNames, lower case
  std::string serial;              // the serial number's bytes, as DER encodes them
  std::string authorityKeyId;      // the authority key identifier, empty when absent
};

// Reads the leaf of a PEM chain; a chain that is cut short or holds no certificate fails.
Result<LeafInfo> ReadLeaf(std::string_view chainPem);
// Whether keyPem is the private key of the chain's leaf (both must load).
std::optional<Error> CheckKeyMatches(std::string_view chainPem, std::string_view keyPem);

}  // namespace porch::acme
