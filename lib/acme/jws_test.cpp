#include "acme/jws.h"

#include <gtest/gtest.h>

#include "acme/testing_fake_ca.h"

namespace porch::acme {
namespace {

using testing::decodeB64Url;
using testing::json;

TEST(Base64Url, EncodesWithoutPaddingAndDecodesBack) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"\xfb\xff", "-_8"},
      {"\xff\xfe\xfd", "__79"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Url(c.bytes), c.text);
    auto back = FromBase64Url(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
  for (std::string bad : {"Z", "Zm9v=", "Zm+v", "Zh"}) {
    EXPECT_FALSE(FromBase64Url(bad)) << bad;
  }
}

TEST(EcKey, PemRoundTripKeepsTheKeyAndOnlyP256IsTaken) {
  auto key = EcKey::Generate();
  ASSERT_TRUE(key);
  std::string pem = key->Pem();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----")) << pem;
  auto again = EcKey::FromPem(pem);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Jwk(), key->Jwk());

  ossl::Pkey p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  ossl::Pkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  for (EVP_PKEY* other : {p384.get(), rsa.get()}) {
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), other, nullptr, nullptr, 0, nullptr, nullptr);
    auto refused = EcKey::FromPem(ossl::BioText(bio.get()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "read private key: not an ECDSA P-256 key");
  }
  EXPECT_FALSE(EcKey::FromPem(pem.substr(0, pem.size() / 2)));
  EXPECT_FALSE(EcKey::FromPem(""));
}

TEST(EcKey, JwkIsCanonicalAndItsThumbprintIsRfc7638s) {
  auto key = EcKey::Generate();
  ASSERT_TRUE(key);
  json jwk = json::parse(key->Jwk());
  // Exactly the required members, sorted, without blanks: the text the thumbprint hashes.
  EXPECT_EQ(jwk.dump(), key->Jwk());
  EXPECT_EQ(jwk.size(), 4u);
  EXPECT_EQ(decodeB64Url(jwk["x"]).size(), 32u);
  EXPECT_EQ(decodeB64Url(jwk["y"]).size(), 32u);
  EXPECT_EQ(key->Thumbprint(), testing::thumbprintOf(jwk));
  EXPECT_EQ(KeyAuthorization("tok-en", *key), "tok-en." + key->Thumbprint());
}

TEST(SignJws, SignsProtectedDotPayloadWithTheKeyItNames) {
  auto key = EcKey::Generate();
  ASSERT_TRUE(key);
  const std::string kid = "https://ca.test/acct/7";
  struct Case {
    bool embedJwk;
    std::string payload;
  } cases[] = {
      {true, R"({"termsOfServiceAgreed":true})"},
      {false, R"({"identifiers":[]})"},
      {false, ""},  // POST-as-GET
  };
  for (const Case& c : cases) {
    KeyRef ref;
    ref.embedJwk = c.embedJwk;
    if (!c.embedJwk) ref.kid = kid;
    auto text = SignJws(*key, ref, "nonce-1", "https://ca.test/new-order", c.payload);
    ASSERT_TRUE(text);
    json jws = json::parse(*text);
    EXPECT_EQ(decodeB64Url(jws["payload"]), c.payload);
    json header = json::parse(decodeB64Url(jws["protected"]));
    EXPECT_EQ(header["alg"], "ES256");
    EXPECT_EQ(header["nonce"], "nonce-1");
    EXPECT_EQ(header["url"], "https://ca.test/new-order");
    if (c.embedJwk) {
      EXPECT_FALSE(header.contains("kid"));
      EXPECT_EQ(header["jwk"].dump(), key->Jwk());
    } else {
      EXPECT_FALSE(header.contains("jwk"));
      EXPECT_EQ(header["kid"], kid);
    }
    // Verified with the public key read back from the JWK: the JWK is this key's.
    ossl::Pkey pub = testing::keyOfJwk(json::parse(key->Jwk()));
    ASSERT_TRUE(pub);
    std::string signingInput =
        jws["protected"].get<std::string>() + "." + jws["payload"].get<std::string>();
    std::string sig = decodeB64Url(jws["signature"]);
    EXPECT_TRUE(testing::verifyEs256(pub.get(), signingInput, sig));
    EXPECT_FALSE(testing::verifyEs256(pub.get(), signingInput + "x", sig));
  }
}

}  // namespace
}  // namespace porch::acme
