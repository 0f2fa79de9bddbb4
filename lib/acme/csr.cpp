/*
 * Builds and reads the X.509 objects an order needs, through OpenSSL. One half writes: a signed
 * DER request for a list of names, and a self-signed certificate that proves a TLS-ALPN-01
 * challenge; both get their subjectAltName from altNames. The other half reads a PEM chain,
 * through firstCertificate, to describe its leaf or to test a private key against it. No state is
 * kept between calls except OpenSSL's error queue, which supplies the text of many failures and so
 * must not be left holding stale entries.
 */
#include "acme/csr.h"

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>

#include "acme/ossl.h"

namespace porch::acme {

namespace {

EVP_PKEY* native(const EcKey& key) { return static_cast<EVP_PKEY*>(key.Native()); }

// subjectAltName with one DNS name per entry.
Result<ossl::X509Ext> altNames(const std::vector<std::string>& names) {
  ossl::GeneralNames gens(sk_GENERAL_NAME_new_null());
  for (const std::string& n : names) {
    GENERAL_NAME* gen = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    // The two allocations are checked together because both free functions accept null, so one
    // branch can clean up whichever succeeded.
    if (gen == nullptr || ia5 == nullptr ||
        ASN1_STRING_set(ia5, n.data(), static_cast<int>(n.size())) != 1) {
      GENERAL_NAME_free(gen);
      ASN1_IA5STRING_free(ia5);
      return Fail(ossl::ErrorText("subjectAltName"));
    }
    // Ownership moves here: the string now belongs to gen, and after the push gen belongs to the
    // stack, so neither is freed by hand any more.
    GENERAL_NAME_set0_value(gen, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(gens.get(), gen);
  }
  ossl::X509Ext ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, gens.get()));
  if (!ext) return Fail(ossl::ErrorText("subjectAltName"));
  return ext;
}

// The fields are in UTC, so timegm is needed; mktime would shift them by the local zone. An
// unreadable time becomes 0, and for an end date ReadLeaf then refuses the certificate, since 0 is
// not after any start from 1970 on.
std::int64_t unixTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

// Changes ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), and bytes above 127
// stay as they are.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return s;
}

// Returns the first block, so the leaf must come first in the chain.
Result<ossl::X509Ptr> firstCertificate(std::string_view chainPem) {
  ossl::Bio bio = ossl::MemoryBio(chainPem);
  ossl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Fail(ossl::ErrorText("read certificate"));
  // Every further block must load too: a chain cut in its middle is not trusted.
  for (;;) {
    ossl::X509Ptr next(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (next) continue;
    unsigned long err = ERR_peek_last_error();
    // This is how OpenSSL reports that no further block follows. With a leaf and one intermediate,
    // the third read ends here. The error is cleared so that a later failure does not report it.
    if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      break;
    }
    return Fail(ossl::ErrorText("read certificate chain"));
  }
  return cert;
}

}  // namespace

Result<std::string> MakeCsr(const EcKey& key, const std::vector<std::string>& names) {
  // The common name below takes names[0], so an empty list must stop here.
  if (names.empty()) return Fail("csr: no names");
  ossl::X509Req req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return Fail(ossl::ErrorText("csr"));
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // The subject belongs to the request and is not freed. OpenSSL limits a common name to 64
  // characters, so a longer first name fails here even though subjectAltName could hold it.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(names[0].c_str()), -1, -1,
                                 0) != 1) {
    return Fail(ossl::ErrorText("csr common name"));
  }
  auto san = altNames(names);
  if (!san) return std::unexpected(san.error());
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, san->get());
  int added = X509_REQ_add_extensions(req.get(), exts);
  // Frees the stack but not its element, which san still owns; sk_X509_EXTENSION_pop_free would
  // lead to a double free. The result was saved so that this runs on failure too.
  sk_X509_EXTENSION_free(exts);
  // Signing comes last because the signature covers the names and the public key. It returns the
  // signature's length, so success is any positive number, not 1.
  if (added != 1 || X509_REQ_set_pubkey(req.get(), native(key)) != 1 ||
      X509_REQ_sign(req.get(), native(key), EVP_sha256()) <= 0) {
    return Fail(ossl::ErrorText("csr"));
  }
  // A null pointer makes OpenSSL allocate the buffer, which OPENSSL_free must release. The copy
  // goes by length because DER may contain zero bytes.
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return Fail(ossl::ErrorText("csr"));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

Result<PemPair> AlpnChallengeCertificate(std::string_view name, std::string_view keyAuthorization) {
  auto key = EcKey::Generate();
  if (!key) return std::unexpected(key.error());
  ossl::X509Ptr cert(X509_new());
  // Version fields count from zero: 2 means v3, which extensions require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return Fail(ossl::ErrorText("alpn cert"));
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 16 octets: a first byte of 0xC3 becomes 0x43,
  // where 0xC3 would need a zero octet in front to stay positive.
  serial[0] &= 0x7f;
  ossl::Bignum bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // Starting an hour back lets a checker whose clock is up to an hour slow accept the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  std::string cn(name);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The name is copied, so this must follow the common name entry. Issuer equal to subject makes
  // the certificate self-signed.
  X509_set_issuer_name(cert.get(), subject);
  X509_set_pubkey(cert.get(), native(*key));

  auto san = altNames({cn});
  if (!san) return std::unexpected(san.error());
  X509_add_ext(cert.get(), san->get(), -1);

  // id-pe-acmeIdentifier (1.3.6.1.5.5.7.1.31), critical; its value is the DER OCTET STRING
  // that holds the 32-byte hash.
  std::string digest = Sha256(keyAuthorization);
  ossl::Asn1Octets inner(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(inner.get(), reinterpret_cast<const unsigned char*>(digest.data()),
                        static_cast<int>(digest.size()));
  unsigned char* innerDer = nullptr;
  // The hash is wrapped twice: this encoding is 04 20 and the 32 bytes, 34 in all, and those 34
  // bytes become the content of the extension's own OCTET STRING. Setting the digest directly
  // would lose the inner header.
  int innerLen = i2d_ASN1_OCTET_STRING(inner.get(), &innerDer);
  ossl::Asn1Octets value(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(value.get(), innerDer, innerLen);
  OPENSSL_free(innerDer);
  ossl::Asn1Object oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  ossl::X509Ext ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));
  if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1 ||
      X509_sign(cert.get(), native(*key), EVP_sha256()) <= 0) {
    return Fail(ossl::ErrorText("alpn cert"));
  }
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  return PemPair{ossl::BioText(bio.get()), key->Pem()};
}

Result<LeafInfo> ReadLeaf(std::string_view chainPem) {
  auto cert = firstCertificate(chainPem);
  if (!cert) return std::unexpected(cert.error());
  X509* c = cert->get();
  LeafInfo info;
  info.notBefore = unixTime(X509_get0_notBefore(c));
  info.notAfter = unixTime(X509_get0_notAfter(c));
  if (info.notAfter <= info.notBefore) return Fail("read certificate: bad validity period");
  // Null here leaves names empty and is not an error; the common name is not used in its place.
  auto* gens =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
  if (gens != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
      if (g->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = g->d.dNSName;
      info.names.push_back(
          lower(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                            static_cast<std::size_t>(ASN1_STRING_length(s)))));
    }
    // This list is a decoded copy that must be freed, unlike the get0 results, which still belong
    // to the certificate.
    GENERAL_NAMES_free(gens);
  }
  const ASN1_INTEGER* serial = X509_get0_serialNumber(c);
  unsigned char* der = nullptr;
  int len = i2d_ASN1_INTEGER(serial, &der);
  if (len > 2) {
    // Skip the tag and the length: ARI wants the integer's content octets.
    int skip = 2;
    // In the long form the low seven bits count the extra length bytes. A serial of 0x65 is 02 01
    // 65, so two bytes are skipped; a length byte of 0x81 would make it three. A leading zero
    // octet in the content is kept.
    if (der[1] & 0x80) skip += der[1] & 0x7f;
    info.serial.assign(reinterpret_cast<char*>(der) + skip, static_cast<std::size_t>(len - skip));
  }
  OPENSSL_free(der);
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(c);
  // Without this extension the key id stays empty and the read still succeeds.
  if (aki != nullptr) {
    info.authorityKeyId.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(aki)),
                               static_cast<std::size_t>(ASN1_STRING_length(aki)));
  }
  return info;
}

// Returns nullopt on a match. Only the first certificate is compared, but the rest of the chain
// must still load.
std::optional<Error> CheckKeyMatches(std::string_view chainPem, std::string_view keyPem) {
  auto cert = firstCertificate(chainPem);
  if (!cert) return cert.error();
  ossl::Bio bio = ossl::MemoryBio(keyPem);
  ossl::Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Error(ossl::ErrorText("read private key"));
  if (X509_check_private_key(cert->get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("the private key does not match the certificate");
  }
  return std::nullopt;
}

}  // namespace porch::acme
