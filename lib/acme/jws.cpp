#include "acme/jws.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "acme/ossl.h"

namespace porch::acme {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// A coordinate of the public point, big-endian, padded to 32 bytes.
Result<std::string> coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return Fail(ossl::ErrorText("ec key"));
  ossl::Bignum bn(raw);
  std::string out(32, '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), 32) != 32) {
    return Fail("ec key: coordinate longer than 32 bytes");
  }
  return out;
}

}  // namespace

std::string Base64Url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    unsigned v = at(i) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> FromBase64Url(std::string_view text) {
  if (text.size() % 4 == 1) return Fail("base64url: bad length");
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = sextet(c);
    if (v < 0) return Fail("base64url: bad character");
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return Fail("base64url: stray bits");
  return out;
}

std::string Sha256(std::string_view bytes) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

struct EcKey::Impl {
  ossl::Pkey key;
  std::string jwk;
};

EcKey::EcKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EcKey::EcKey(EcKey&&) noexcept = default;
EcKey& EcKey::operator=(EcKey&&) noexcept = default;
EcKey::~EcKey() = default;

namespace {

Result<std::string> jwkOf(EVP_PKEY* key) {
  auto x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return std::unexpected(x.error());
  auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return std::unexpected(y.error());
  // Written by hand: the thumbprint hashes exactly this text (members sorted, no blanks).
  return R"({"crv":"P-256","kty":"EC","x":")" + Base64Url(*x) + R"(","y":")" + Base64Url(*y) +
         R"("})";
}

}  // namespace

Result<EcKey> EcKey::Generate() {
  ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail(ossl::ErrorText("generate P-256 key"));
  auto jwk = jwkOf(key.get());
  if (!jwk) return std::unexpected(jwk.error());
  return EcKey(std::unique_ptr<Impl>(new Impl{std::move(key), std::move(*jwk)}));
}

Result<EcKey> EcKey::FromPem(std::string_view pem) {
  ossl::Bio bio = ossl::MemoryBio(pem);
  ossl::Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail(ossl::ErrorText("read private key"));
  char group[64] = {};
  std::size_t len = 0;
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &len) != 1 ||
      std::string_view(group, len) != "prime256v1") {
    ERR_clear_error();
    return Fail("read private key: not an ECDSA P-256 key");
  }
  auto jwk = jwkOf(key.get());
  if (!jwk) return std::unexpected(jwk.error());
  return EcKey(std::unique_ptr<Impl>(new Impl{std::move(key), std::move(*jwk)}));
}

std::string EcKey::Pem() const {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), impl_->key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return ossl::BioText(bio.get());
}

std::string EcKey::Jwk() const { return impl_->jwk; }

std::string EcKey::Thumbprint() const { return Base64Url(Sha256(impl_->jwk)); }

void* EcKey::Native() const { return impl_->key.get(); }

Result<std::string> EcKey::Sign(std::string_view bytes) const {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    return Fail(ossl::ErrorText("sign"));
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
    return Fail(ossl::ErrorText("sign"));
  }
  // JWS wants r and s as two 32-byte numbers, not OpenSSL's DER sequence.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return Fail(ossl::ErrorText("sign"));
  std::string out(64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), o, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), o + 32, 32) != 32) {
    return Fail("sign: signature part longer than 32 bytes");
  }
  return out;
}

Result<std::string> SignJws(const EcKey& key, const KeyRef& ref, std::string_view nonce,
                            std::string_view url, std::string_view payload) {
  nlohmann::json header = {{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  if (ref.embedJwk) {
    header["jwk"] = nlohmann::json::parse(key.Jwk());
  } else {
    header["kid"] = ref.kid;
  }
  std::string protectedPart = Base64Url(header.dump());
  std::string payloadPart = Base64Url(payload);
  auto sig = key.Sign(protectedPart + "." + payloadPart);
  if (!sig) return std::unexpected(sig.error());
  nlohmann::json jws = {
      {"protected", protectedPart}, {"payload", payloadPart}, {"signature", Base64Url(*sig)}};
  return jws.dump();
}

std::string KeyAuthorization(std::string_view token, const EcKey& key) {
  return std::string(token) + "." + key.Thumbprint();
}

}  // namespace porch::acme
