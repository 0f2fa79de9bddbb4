#pragma once
// The settings read from "config.json" at start-up; read-only afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/error.h"

namespace models {

// The configuration keys are exactly the field names.
struct Config {
  std::string PostsDir;
  std::int64_t PostsMaxCountOnPage = 0;
  std::string AssetsDir;
  std::string TemplatesDir;
  std::string TemplatesExt;
  std::string LocalIP;
  std::string LocalPort;
  std::string ServerIP;
  std::string ServerPort;
  std::string ServerDomain;
  std::string Port;
  std::string LastFMUsername;
  std::string LastFMToken;
  std::int64_t LastFMUpdateInterval = 0;
  // Posts that are not published yet: a folder of files named like posts, read only when
  // ShowDrafts is true ("" = none).
  std::string DraftsDir;
  bool ShowDrafts = false;
  // Holds back a post dated in the future until its time comes.
  bool ScheduleFuturePosts = false;
  // Reload by itself when a file of the site changes (for writing on one's own machine).
  bool Watch = false;
  // Sent as Cache-Control with the pages, the feed and the sitemap ("" = no such header).
  std::string CacheControl;
  // Sent as Cache-Control with the assets and the files at the site's root ("" = none).
  std::string AssetsCacheControl;

  // HTTPS, on when TLSPort is set (such as ":443"), on the IP the plain port was given.
  std::string TLSPort;
  // The site's names besides ServerDomain: those its certificate covers and its redirects keep.
  std::vector<std::string> TLSNames;
  // A PEM certificate chain and its key, from any ACME client or made by hand, watched for
  // changes...
  std::string TLSCertFile;
  std::string TLSKeyFile;
  // ...or certificates porch orders itself from the ACME directory, for this contact address.
  std::string ACMEEmail;
  std::string ACMEDirectory;  // "" = Let's Encrypt's production directory
  std::string ACMECAFile;     // a CA bundle trusted for the ACME server alone
  std::string CertsDir;       // "" = "certs": the ACME account key, certificates and keys
  // Seconds of Strict-Transport-Security on every HTTPS answer; 0 = no such header.
  std::int64_t HSTSMaxAge = 0;
};

inline constexpr const char* kLetsEncryptDirectory =
    "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr const char* kDefaultCertsDir = "certs";

// Reads the whole file and decodes it as JSON into a new Config: keys matched by exact name,
// then without regard to letter case; unknown keys skipped; missing keys and null leave the
// empty value; the last of repeated keys wins; wrong types fail. A read error names the
// operation, the file and the system's reason ("open config.json: no such file or
// directory"); a decoding error says what is wrong and where. No partly decoded record is
// ever returned. A decoding error names the file and, for a syntax error, the line and column.
// When `warnings` is given, it receives one line for each key that is not a setting (each
// named once), since such a key is most likely a typo of one.
porch::Result<Config> loadConfig(const std::string& configPath,
                                 std::vector<std::string>* warnings = nullptr);

// The keys of the settings whose values differ between `a` and `b`, in the order of the
// settings.
std::vector<std::string> changedSettings(const Config& a, const Config& b);

// What is wrong with the HTTPS settings, naming the key (or keys) and the fix; none when they
// are sound or HTTPS is off. The certificate files are only looked for here; whether they load
// is known once they are read. Settings that only count with HTTPS on, given without TLSPort,
// add a line to `warnings`.
std::optional<porch::Error> tlsSettingsError(const Config& cfg,
                                             std::vector<std::string>* warnings = nullptr);

// Why TLSPort cannot go with the plain port `port` (the setting `portKey`) that the address
// choice picked: the same port twice. Empty when it can.
std::string tlsPortClash(const Config& cfg, const std::string& port, const char* portKey);

// Why the address made of the LocalIP and LocalPort settings (or, with `server`, of ServerIP
// and ServerPort) cannot be listened on, naming the key and the form expected; empty when both
// are written in a form the listener may take. Written after the listener's own error.
std::string listenHint(const Config& cfg, bool server);

// Why LocalIP or ServerIP is no IP address ("127.0.0.300", a host name), naming the key and
// saying what to write; empty when each is "" or an IP address (IPv4 in dotted decimal, IPv6
// bare or in brackets). Such a setting stops the start before anything is looked up.
std::string addressSettingsError(const Config& cfg);

}  // namespace models
