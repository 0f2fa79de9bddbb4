#include "acme/csr.h"

#include <gtest/gtest.h>

#include <ctime>

#include "acme/testing_fake_ca.h"

namespace porch::acme {
namespace {

std::vector<std::string> sanOf(STACK_OF(X509_EXTENSION) * exts) {
  std::vector<std::string> names;
  for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(e)) != NID_subject_alt_name) continue;
    auto* gens = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(e));
    for (int k = 0; k < sk_GENERAL_NAME_num(gens); ++k) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, k);
      if (g->type == GEN_DNS) {
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)));
      }
    }
    GENERAL_NAMES_free(gens);
  }
  return names;
}

TEST(MakeCsr, NamesEveryNameAndIsSignedByTheKey) {
  auto key = EcKey::Generate();
  ASSERT_TRUE(key);
  std::vector<std::string> names = {"example.org", "www.example.org", "blog.example.org"};
  auto der = MakeCsr(*key, names);
  ASSERT_TRUE(der) << der.error().message;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  ossl::X509Req req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_verify(req.get(), static_cast<EVP_PKEY*>(key->Native())), 1);
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
  EXPECT_EQ(sanOf(exts), names);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "example.org");

  auto none = MakeCsr(*key, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "csr: no names");
}

TEST(AlpnChallengeCertificate, ProvesTheKeyAuthorizationForTheNameAlone) {
  auto pair = AlpnChallengeCertificate("www.example.org", "tok.thumb");
  ASSERT_TRUE(pair) << pair.error().message;
  EXPECT_EQ(testing::alpnProof(pair->chainPem, "www.example.org"), Sha256("tok.thumb"));
  EXPECT_EQ(testing::alpnProof(pair->chainPem, "example.org"), "");
  EXPECT_EQ(CheckKeyMatches(pair->chainPem, pair->keyPem), std::nullopt);
  auto leaf = ReadLeaf(pair->chainPem);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->names, std::vector<std::string>{"www.example.org"});
}

TEST(ReadLeaf, ReadsValidityNamesSerialAndAuthorityKey) {
  testing::FakeCa ca;
  std::int64_t now = std::time(nullptr);
  auto [chain, key] = ca.Issue({"Example.ORG", "www.example.org"}, 3600, 90 * 86400);
  auto leaf = ReadLeaf(chain);
  ASSERT_TRUE(leaf) << leaf.error().message;
  EXPECT_NEAR(static_cast<double>(leaf->notBefore), static_cast<double>(now - 3600), 5);
  EXPECT_NEAR(static_cast<double>(leaf->notAfter), static_cast<double>(now - 3600 + 90 * 86400), 5);
  EXPECT_EQ(leaf->names, (std::vector<std::string>{"example.org", "www.example.org"}));
  EXPECT_EQ(leaf->serial, "\x65");  // serial 101, the content octets alone
  EXPECT_EQ(leaf->authorityKeyId.size(), 20u);
  EXPECT_EQ(CheckKeyMatches(chain, key), std::nullopt);
}

TEST(ReadLeaf, RefusesChainsCutShortOrBroken) {
  testing::FakeCa ca;
  auto [chain, key] = ca.Issue({"example.org"}, 0, 86400);
  std::size_t second = chain.find("-----BEGIN CERTIFICATE-----", 10);
  ASSERT_NE(second, std::string::npos);
  struct Case {
    std::string name, text;
  } cases[] = {
      {"empty", ""},
      {"leaf cut in half", chain.substr(0, second / 2)},
      {"chain cut inside its second certificate", chain.substr(0, second + 200)},
      {"not PEM", "hello\n"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ReadLeaf(c.text)) << c.name;
    EXPECT_NE(CheckKeyMatches(c.text, key), std::nullopt) << c.name;
  }
  // The leaf alone is a whole chain.
  EXPECT_TRUE(ReadLeaf(chain.substr(0, second)));
}

TEST(CheckKeyMatches, RefusesAnotherKey) {
  testing::FakeCa ca;
  auto [chain, key] = ca.Issue({"example.org"}, 0, 86400);
  auto [chain2, key2] = ca.Issue({"example.org"}, 0, 86400);
  auto err = CheckKeyMatches(chain, key2);
  ASSERT_NE(err, std::nullopt);
  EXPECT_EQ(err->message, "the private key does not match the certificate");
  EXPECT_NE(CheckKeyMatches(chain, key.substr(0, 40)), std::nullopt);
}

}  // namespace
}  // namespace porch::acme
