#pragma once
// CertsDir: the ACME account key and the certificate with its key, as PEM files. Every file is
// written whole (a temporary file, fsync, rename, fsync of the folder), private keys with mode
// 0600, so a crash leaves the old file or the new one, never a mixture.

#include <optional>
#include <string>
#include <string_view>

#include "acme/csr.h"
#include "error/error.h"

namespace porch::acme {

inline constexpr std::string_view kAccountKeyFile = "account.key";
inline constexpr std::string_view kCertificateFile = "certificate.pem";
inline constexpr std::string_view kCertificateKeyFile = "certificate.key";

// Writes data to path whole; mode is the new file's permission bits.
std::optional<Error> WriteFileWhole(const std::string& path, std::string_view data, unsigned mode);

struct StoredCertificate {
  PemPair pair;
  LeafInfo leaf;
};

class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  // Creates the folder (mode 0700) when it is missing.
  std::optional<Error> Prepare() const;

  // nullopt when there is no file; an error when it is there but unreadable or broken.
  Result<std::optional<std::string>> LoadAccountKey() const;
  std::optional<Error> SaveAccountKey(std::string_view pem) const;

  // The stored pair, checked: both files load, the key matches, the chain is whole.
  // nullopt when neither file is there.
  Result<std::optional<StoredCertificate>> LoadCertificate() const;
  // The key is written first, then the chain; each whole.
  std::optional<Error> SaveCertificate(const PemPair& pair) const;

  std::string PathOf(std::string_view name) const;
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace porch::acme
