#include "acme/store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "acme/testing_fake_ca.h"

namespace porch::acme {
namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/porch-acme-store-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Store, SavesWholeFilesWithPrivateKeysOwnerOnlyAndLoadsThemBack) {
  TempDir tmp;
  ::umask(022);
  Store store(tmp.path + "/certs");
  ASSERT_EQ(store.Prepare(), std::nullopt);
  EXPECT_EQ(modeOf(store.Dir()), 0700u);

  auto none = store.LoadCertificate();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto noKey = store.LoadAccountKey();
  ASSERT_TRUE(noKey);
  EXPECT_FALSE(*noKey);

  testing::FakeCa ca;
  auto [chain, key] = ca.Issue({"example.org"}, 0, 86400);
  ASSERT_EQ(store.SaveCertificate({chain, key}), std::nullopt);
  auto account = EcKey::Generate();
  ASSERT_EQ(store.SaveAccountKey(account->Pem()), std::nullopt);

  EXPECT_EQ(entries(store.Dir()),
            (std::vector<std::string>{"account.key", "certificate.key", "certificate.pem"}));
  EXPECT_EQ(modeOf(store.PathOf(kAccountKeyFile)), 0600u);
  EXPECT_EQ(modeOf(store.PathOf(kCertificateKeyFile)), 0600u);
  EXPECT_EQ(modeOf(store.PathOf(kCertificateFile)), 0644u);
  EXPECT_EQ(slurp(store.PathOf(kCertificateFile)), chain);

  auto loaded = store.LoadCertificate();
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->pair.chainPem, chain);
  EXPECT_EQ((*loaded)->pair.keyPem, key);
  EXPECT_EQ((*loaded)->leaf.names, std::vector<std::string>{"example.org"});
  auto accountBack = store.LoadAccountKey();
  ASSERT_TRUE(accountBack && *accountBack);
  EXPECT_EQ(**accountBack, account->Pem());

  // A second save replaces the files whole and leaves no temporary file behind.
  auto [chain2, key2] = ca.Issue({"example.org"}, 0, 86400);
  ASSERT_EQ(store.SaveCertificate({chain2, key2}), std::nullopt);
  EXPECT_EQ(slurp(store.PathOf(kCertificateFile)), chain2);
  EXPECT_EQ(entries(store.Dir()).size(), 3u);
}

TEST(Store, DoesNotTrustFilesCutShortUnreadableOrMismatched) {
  testing::FakeCa ca;
  // Plain variables, not structured bindings: the lambdas below capture them.
  const auto first = ca.Issue({"example.org"}, 0, 86400);
  const std::string chain = first.first, key = first.second;
  const std::string key2 = ca.Issue({"example.org"}, 0, 86400).second;
  struct Case {
    std::string name;
    std::function<void(const Store&)> damage;
    std::string errorStart;  // after the folder
  } cases[] = {
      {"chain cut short",
       [&](const Store& s) {
         WriteFileWhole(s.PathOf(kCertificateFile), chain.substr(0, chain.size() - 100), 0644);
       },
       "/certificate.pem: read certificate chain"},
      {"key cut short",
       [&](const Store& s) {
         WriteFileWhole(s.PathOf(kCertificateKeyFile), key.substr(0, 60), 0600);
       },
       "/certificate.key: read private key"},
      {"empty chain", [&](const Store& s) { WriteFileWhole(s.PathOf(kCertificateFile), "", 0644); },
       "/certificate.pem: read certificate"},
      {"key of another certificate",
       [&](const Store& s) { WriteFileWhole(s.PathOf(kCertificateKeyFile), key2, 0600); },
       "/certificate.pem: the private key does not match the certificate"},
      {"chain unreadable (a link to itself: open fails as without permission)",
       [&](const Store& s) {
         std::filesystem::remove(s.PathOf(kCertificateFile));
         std::filesystem::create_symlink("certificate.pem", s.PathOf(kCertificateFile));
       },
       "open "},
      {"key missing",
       [&](const Store& s) { std::filesystem::remove(s.PathOf(kCertificateKeyFile)); },
       "/certificate.key is missing beside its certificate"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Store store(tmp.path);
    ASSERT_EQ(store.SaveCertificate({chain, key}), std::nullopt);
    c.damage(store);
    auto loaded = store.LoadCertificate();
    ASSERT_FALSE(loaded) << c.name;
    const std::string& msg = loaded.error().message;
    if (c.errorStart == "open ") {
      EXPECT_EQ(msg,
                "open " + store.PathOf(kCertificateFile) + ": Too many levels of symbolic links");
    } else {
      EXPECT_TRUE(msg.starts_with(tmp.path + c.errorStart)) << c.name << ": " << msg;
    }
  }

  TempDir tmp;
  Store store(tmp.path);
  WriteFileWhole(store.PathOf(kAccountKeyFile), "-----BEGIN PRIVATE KEY-----\nMIG", 0600);
  auto account = store.LoadAccountKey();
  ASSERT_FALSE(account);
  EXPECT_TRUE(
      account.error().message.starts_with(store.PathOf(kAccountKeyFile) + ": read private key"))
      << account.error().message;
}

TEST(WriteFileWhole, ReportsWhyItCouldNotWrite) {
  TempDir tmp;
  auto err = WriteFileWhole(tmp.path + "/no/such/folder/file", "x", 0600);
  ASSERT_NE(err, std::nullopt);
  EXPECT_TRUE(err->message.starts_with("create " + tmp.path + "/no/such/folder/file.tmp-"));
  EXPECT_TRUE(err->message.ends_with(": No such file or directory")) << err->message;
}

}  // namespace
}  // namespace porch::acme
