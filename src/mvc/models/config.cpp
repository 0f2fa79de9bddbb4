/*
 * Turns config.json into a Config and explains in plain sentences what is wrong with its values.
 * One schema drives the decoding, the search for unknown keys and the comparison of two configs.
 * Loading reads the file, decodes it, fills two defaults and collects warnings, but does not run
 * the checks on ports, addresses and HTTPS; those are separate functions that a caller applies to
 * the loaded Config. The string-returning checks give "" when they find nothing, the others an
 * empty optional, and each stops at the first problem.
 */
#include "mvc/models/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "jsondecode/jsondecode.h"
#include "text/ascii.h"
#include "text/fold.h"

namespace models {
namespace {

// "open config.json: no such file or directory": the system's reason in lower case.
porch::Error fileError(const char* op, const std::string& path, int errnum) {
  // The error number comes in as an argument, so the string building here cannot disturb what is
  // reported.
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = porch::text::ToASCIILower(reason[0]);
  return porch::Error(std::string(op) + " " + path + ": " + reason);
}

// Gives the whole file or an error that names the failed step. An empty file is a success with an
// empty string; the decoder then judges it.
porch::Result<std::string> readWholeFile(const std::string& path) {
  int fd;
  // A signal can interrupt open before it does anything, so EINTR means try again, not failure.
  // O_CLOEXEC keeps the descriptor out of programs this process may execute.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(fileError("open", path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    // A read may return fewer bytes than asked, so the loop goes on until it returns 0, the end of
    // the file.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved before close, which may overwrite errno and so hide the reason the read failed.
      int err = errno;
      ::close(fd);
      return std::unexpected(fileError("read", path, err));
    }
  }
  ::close(fd);
  return data;
}

// The single table of settings, built on the first call and then shared. A member of Config
// without a Field here would not be decoded, its key would be warned about as unknown, and
// changedSettings would not notice a change to it.
const porch::jsondecode::Schema<Config>& configSchema() {
  static const auto schema = porch::jsondecode::Schema<Config>()
                                 .Field("PostsDir", &Config::PostsDir)
                                 .Field("PostsMaxCountOnPage", &Config::PostsMaxCountOnPage)
                                 .Field("AssetsDir", &Config::AssetsDir)
                                 .Field("TemplatesDir", &Config::TemplatesDir)
                                 .Field("TemplatesExt", &Config::TemplatesExt)
                                 .Field("LocalIP", &Config::LocalIP)
                                 .Field("LocalPort", &Config::LocalPort)
                                 .Field("ServerIP", &Config::ServerIP)
                                 .Field("ServerPort", &Config::ServerPort)
                                 .Field("ServerDomain", &Config::ServerDomain)
                                 .Field("Port", &Config::Port)
                                 .Field("LastFMUsername", &Config::LastFMUsername)
                                 .Field("LastFMToken", &Config::LastFMToken)
                                 .Field("LastFMUpdateInterval", &Config::LastFMUpdateInterval)
                                 .Field("DraftsDir", &Config::DraftsDir)
                                 .Field("ShowDrafts", &Config::ShowDrafts)
                                 .Field("ScheduleFuturePosts", &Config::ScheduleFuturePosts)
                                 .Field("Watch", &Config::Watch)
                                 .Field("CacheControl", &Config::CacheControl)
                                 .Field("AssetsCacheControl", &Config::AssetsCacheControl)
                                 .Field("TLSPort", &Config::TLSPort)
                                 .Field("TLSNames", &Config::TLSNames)
                                 .Field("TLSCertFile", &Config::TLSCertFile)
                                 .Field("TLSKeyFile", &Config::TLSKeyFile)
                                 .Field("ACMEEmail", &Config::ACMEEmail)
                                 .Field("ACMEDirectory", &Config::ACMEDirectory)
                                 .Field("ACMECAFile", &Config::ACMECAFile)
                                 .Field("CertsDir", &Config::CertsDir)
                                 .Field("HSTSMaxAge", &Config::HSTSMaxAge);
  return schema;
}

// False for an empty string, so a caller that goes on to convert the digits has at least one. The
// length is not limited here; the port checks test it themselves.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), porch::text::IsASCIIDigit);
}

// "line 3, column 17" of the byte at `offset`; columns count characters, from 1.
std::string lineAndColumn(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      line++;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      // UTF-8 continuation bytes, whose top two bits are 10, do not reach this, so a two-byte
      // letter such as "é" moves the column by one.
      column++;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

// The decoder's error with the place in the file instead of a byte offset.
porch::Error placeError(const std::string& path, std::string_view text, std::string message) {
  // These two phrases must match the wording of the decoder's messages; if that changes, errors
  // still come out, but without a line and column.
  constexpr std::string_view kAt = " at offset ";
  constexpr std::string_view kEnd = "unexpected end of input";
  // Searched from the back, since the offset is the last thing in the message and the same words
  // could occur earlier in it.
  std::size_t at = message.rfind(kAt);
  if (at != std::string::npos) {
    std::string_view digits = std::string_view(message).substr(at + kAt.size());
    if (allDigits(digits)) {
      std::size_t offset = std::stoull(std::string(digits));
      message.resize(at);
      return porch::Error(
          fmt::format("{} in {} at {}", message, path, lineAndColumn(text, offset)));
    }
  }
  // This message carries no offset, but the place is known: the end of the text.
  if (message.ends_with(kEnd)) {
    return porch::Error(
        fmt::format("{} in {} at {}", message, path, lineAndColumn(text, text.size())));
  }
  return porch::Error(fmt::format("{} in {}", message, path));
}

// The top-level keys of a decoded file that match no setting, in the order they first appear,
// each once whatever its letter case.
std::vector<std::string> unknownKeys(std::string_view text) {
  std::vector<std::string> out;
  // Parsed a second time because the decoded Config no longer shows which keys the file had. With
  // exceptions off, bad JSON gives a discarded value, which is not an object, so the list stays
  // empty. The ordered variant keeps the keys in file order.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!doc.is_object()) return out;
  std::set<std::string> known;
  for (const auto& f : configSchema().type()->fields) known.insert(f.folded);
  std::set<std::string> seen;  // keys that differ only in letter case count as one
  for (const auto& [key, value] : doc.items()) {
    std::string folded = porch::text::FoldCase(key);
    // The set holds folded keys while the list gets the spelling in the file: of "Foo" and "foo",
    // neither a setting, "Foo" alone is listed.
    if (known.count(folded) == 0 && seen.insert(folded).second) out.push_back(key);
  }
  return out;
}

// Takes a bare address, without brackets or zone. listenHint relies on that to tell "::1" from
// "[::1]".
bool isIPLiteral(const std::string& s) {
  // Room for the larger of the two results: an IPv6 address takes 16 bytes, an IPv4 address 4.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Four decimal numbers from 0 to 255 between dots; leading zeros are allowed (such a ServerIP
// only never matches the interface list).
bool isDottedQuad(std::string_view s) {
  int fields = 0;
  while (true) {
    std::size_t n = 0;
    int value = 0;
    // Reads up to four digits, one more than a field may have, so that "1234" is caught by n > 3
    // while value stays far from overflowing.
    while (n < s.size() && n < 4 && porch::text::IsASCIIDigit(s[n]))
      value = value * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || value > 255) return false;
    ++fields;
    s.remove_prefix(n);
    // The text may end only after a number. "1.2.3" ends with three fields and fails; "1.2.3."
    // fails on the next round, where no digit follows the dot.
    if (s.empty()) return fields == 4;
    if (s.front() != '.' || fields == 4) return false;
    s.remove_prefix(1);
  }
}

// Whether an IP setting holds an IP address: IPv4 as a dotted quad, or IPv6 (with an optional
// zone such as "%eth0"), bare or in brackets.
bool isIPAddressSetting(std::string_view ip) {
  // Strips one pair of brackets with something between them; "[]" is left as it is and fails the
  // tests below.
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  if (isDottedQuad(ip)) return true;
  // Drops the zone, which inet_pton does not accept, and makes the terminated copy it needs.
  // "fe80::1%eth0" is tested as "fe80::1"; the zone's name is not checked.
  std::string v6(ip.substr(0, ip.find('%')));
  // For "fe80::1%" the part before the sign has 7 characters and the whole 8, so the zone is
  // empty.
  if (v6.size() + 1 == ip.size()) return false;  // "%" with no zone after it
  unsigned char buf[16];
  return v6.find(':') != std::string::npos && ::inet_pton(AF_INET6, v6.c_str(), buf) == 1;
}

// The advice depends on the key: an empty LocalIP means every address, and the ServerIP text does
// not promise that.
std::string notAnIPAddress(const char* key, const std::string& ip) {
  if (std::string_view(key) == "ServerIP") {
    return fmt::format(
        "ServerIP is \"{}\" in config.json: write an IP address, such as \"203.0.113.7\", or \"\"",
        ip);
  }
  return fmt::format(
      "{} is \"{}\" in config.json: write an IP address, such as \"127.0.0.1\", or \"\" for "
      "every address",
      key, ip);
}

// Whether two values of one decoded type are equal.
bool sameValue(const porch::jsondecode::detail::Type& t, void* a, void* b) {
  using porch::jsondecode::detail::Kind;
  // Both pointers must refer to values of the type `t` describes, since the casts are not checked.
  // Arrays and records recurse into their elements and fields.
  switch (t.kind) {
    case Kind::String:
      return *static_cast<std::string*>(a) == *static_cast<std::string*>(b);
    case Kind::Int:
      return *static_cast<std::int64_t*>(a) == *static_cast<std::int64_t*>(b);
    case Kind::Bool:
      return *static_cast<bool*>(a) == *static_cast<bool*>(b);
    case Kind::Array: {
      std::size_t n = t.size(a);
      // Lengths are compared first, so that the loop indexes both arrays within their bounds.
      if (n != t.size(b)) return false;
      for (std::size_t i = 0; i < n; ++i) {
        if (!sameValue(*t.elem, t.at(a, i), t.at(b, i))) return false;
      }
      return true;
    }
    case Kind::Record:
      for (const auto& f : t.fields) {
        if (!sameValue(*f.type, f.member(a), f.member(b))) return false;
      }
      return true;
  }
  // Reached only for a kind the switch does not name; such values count as different.
  return false;
}

// Why a port setting is not written as the listener takes it ("" when it is).
std::string portFormError(const char* key, const std::string& port, const char* example) {
  if (port.empty() || port[0] != ':') {
    // A bare number gets its own colon as the suggestion, "8080" giving ":8080"; other text gets
    // the caller's example.
    std::string fix = allDigits(port) ? ":" + port : example;
    return fmt::format("{} is \"{}\" in config.json: write the port with its colon, such as \"{}\"",
                       key, port, fix);
  }
  std::string_view number = std::string_view(port).substr(1);
  bool name = !number.empty() && std::all_of(number.begin(), number.end(), [](char c) {
    return porch::text::IsASCIIAlnum(c) || c == '-';
  });
  // The length is tested before the conversion, so std::stoul sees at most five digits and cannot
  // overflow. ":70000" fails by value, ":123456" by length; a service name such as ":https" skips
  // both tests.
  if (!name ||
      (allDigits(number) && (number.size() > 5 || std::stoul(std::string(number)) > 65535))) {
    return fmt::format(
        "{} is \"{}\" in config.json: write a colon and a port number from 1 to 65535, such as "
        "\"{}\"",
        key, port, example);
  }
  return "";
}

// A port's number without leading zeros, or its service name as written.
std::string portIdentity(std::string_view port) {
  // Makes spellings of one port comparable: ":0443" and "443" both give "443". The last digit is
  // kept, so ":00" becomes "0" and then "".
  if (port.starts_with(':')) port.remove_prefix(1);
  if (allDigits(port)) {
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    if (port == "0") return "";  // any free port: never the same as another
  }
  return std::string(port);
}

// A host name as a certificate may carry it: letters, digits, hyphens and dots, with a
// leading "*." for a wildcard.
bool isHostName(std::string_view name) {
  // The length limit of 253, the longest a DNS name can be in text, applies to what follows the
  // wildcard. "*." leaves nothing and is refused.
  if (name.starts_with("*.")) name.remove_prefix(2);
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return porch::text::IsASCIIAlnum(c) || c == '-' || c == '.'; });
}

// An empty result means the file can be read. Otherwise the advice follows the cause: a missing
// file points to the path, other reasons to the permissions of the user.
std::optional<porch::Error> unreadable(const char* key, const std::string& path) {
  if (::access(path.c_str(), R_OK) == 0) return std::nullopt;
  // Taken at once, because it is used twice below and later library calls may change errno.
  int err = errno;
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = porch::text::ToASCIILower(reason[0]);
  return porch::Error(fmt::format(
      "{} is \"{}\" in config.json, but the file cannot be read ({}): {}", key, path, reason,
      err == ENOENT ? "check the path, relative to the site's folder"
                    : "let the user that runs porch read it"));
}

}  // namespace

// Compares field by field through the schema and gives the names of the settings that differ, in
// the schema's order; equal configs give an empty list.
std::vector<std::string> changedSettings(const Config& a, const Config& b) {
  // The schema reaches members through non-const pointers: copies, compared only.
  Config x = a, y = b;
  std::vector<std::string> keys;
  for (const auto& f : configSchema().type()->fields) {
    if (!sameValue(*f.type, f.member(&x), f.member(&y))) keys.push_back(f.name);
  }
  return keys;
}

// An empty result means that nothing stands in the way, which includes HTTPS being off. The order
// matters: the later checks rely on the earlier ones, and `warnings` may be null.
std::optional<porch::Error> tlsSettingsError(const Config& c, std::vector<std::string>* warnings) {
  auto fail = [](std::string text) { return std::optional<porch::Error>(porch::Error(text)); };
  const bool files = !c.TLSCertFile.empty() || !c.TLSKeyFile.empty();
  const bool acme = !c.ACMEEmail.empty();
  // Checked ahead of TLSPort, so a negative value is refused even when HTTPS is off.
  if (c.HSTSMaxAge < 0) {
    return fail(fmt::format(
        "HSTSMaxAge is {} in config.json: write the seconds browsers should keep to HTTPS, such as "
        "31536000 (a year), or 0 for no Strict-Transport-Security header",
        c.HSTSMaxAge));
  }
  // Without a TLSPort HTTPS is off, so leftover HTTPS settings earn a warning at most, and their
  // contents are not checked.
  if (c.TLSPort.empty()) {
    if (warnings != nullptr && (files || acme || !c.TLSNames.empty() || c.HSTSMaxAge > 0)) {
      warnings->push_back(
          "config.json sets HTTPS settings (TLSCertFile, TLSKeyFile, ACMEEmail, TLSNames or "
          "HSTSMaxAge) but no TLSPort: porch serves plain HTTP only; set TLSPort, such as "
          "\":443\", to turn HTTPS on");
    }
    return std::nullopt;
  }
  if (auto form = portFormError("TLSPort", c.TLSPort, ":443"); !form.empty()) return fail(form);
  if (c.ServerDomain.empty()) {
    return fail(
        "ServerDomain is \"\" in config.json, but TLSPort is set: HTTPS needs the site's name for "
        "its certificate and redirects, such as \"example.org\"");
  }
  for (const std::string& name : c.TLSNames) {
    if (!isHostName(name)) {
      return fail(fmt::format(
          "TLSNames holds \"{}\" in config.json: write each name of the site alone, without "
          "scheme, port or path, such as \"www.example.org\"",
          name));
    }
  }
  // Once this and the next two checks have passed, exactly one source of certificates is set: both
  // files, or ACMEEmail.
  if (files && acme) {
    return fail(
        "TLSCertFile, TLSKeyFile and ACMEEmail are all set in config.json: use certificate files "
        "or certificates that porch orders with ACMEEmail, not both; remove one or the other");
  }
  if (files && (c.TLSCertFile.empty() || c.TLSKeyFile.empty())) {
    const char* set = c.TLSCertFile.empty() ? "TLSKeyFile" : "TLSCertFile";
    const char* missing = c.TLSCertFile.empty() ? "TLSCertFile" : "TLSKeyFile";
    return fail(fmt::format(
        "{} is set in config.json but {} is \"\": set both, TLSCertFile to the PEM certificate "
        "chain and TLSKeyFile to its private key",
        set, missing));
  }
  if (!files && !acme) {
    return fail(fmt::format(
        "TLSPort is \"{}\" in config.json, but there is no certificate: set TLSCertFile and "
        "TLSKeyFile to a certificate's PEM files, or ACMEEmail to have porch order one",
        c.TLSPort));
  }
  // Returns before the ACME checks, so ACMEDirectory and ACMECAFile do not matter when certificate
  // files are used.
  if (files) {
    if (auto err = unreadable("TLSCertFile", c.TLSCertFile)) return err;
    if (auto err = unreadable("TLSKeyFile", c.TLSKeyFile)) return err;
    return std::nullopt;
  }
  // ACMEEmail is not empty here. The test is a rough one: something on both sides of the first
  // "@", so "you@" and "@example.org" fail, and no blanks, separators, quotes or angle brackets,
  // so a list or "Name <address>" fails too.
  const auto at = c.ACMEEmail.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == c.ACMEEmail.size() ||
      c.ACMEEmail.find_first_of(" \t\r\n,;<>\"") != std::string::npos) {
    return fail(fmt::format(
        "ACMEEmail is \"{}\" in config.json: write the e-mail address the certificate authority "
        "may write to, such as \"you@example.org\"",
        c.ACMEEmail));
  }
  // loadConfig replaces an empty directory with the default; a Config made another way must set
  // it, or it fails here.
  if (!c.ACMEDirectory.starts_with("https://")) {
    return fail(fmt::format(
        "ACMEDirectory is \"{}\" in config.json: write the https:// URL of an ACME directory, "
        "such as \"{}\"",
        c.ACMEDirectory, kLetsEncryptDirectory));
  }
  if (!c.ACMECAFile.empty()) {
    if (auto err = unreadable("ACMECAFile", c.ACMECAFile)) return err;
  }
  return std::nullopt;
}

// Compares the ports by identity, not by spelling: TLSPort ":0443" clashes with ":443". `portKey`
// names the setting that `port` came from, for the message.
std::string tlsPortClash(const Config& cfg, const std::string& port, const char* portKey) {
  if (cfg.TLSPort.empty()) return "";
  std::string tls = portIdentity(cfg.TLSPort);
  // An empty identity stands for port 0, where the system picks a free port, so two of them do not
  // clash.
  if (tls.empty() || tls != portIdentity(port)) return "";
  return fmt::format(
      "TLSPort is \"{}\" in config.json, the port that {} already gives plain HTTP: give HTTPS "
      "a port of its own, such as \":443\"",
      cfg.TLSPort, portKey);
}

porch::Result<Config> loadConfig(const std::string& configPath,
                                 std::vector<std::string>* warnings) {
  auto content = readWholeFile(configPath);
  if (!content) return std::unexpected(std::move(content.error()));
  auto cfg = configSchema().Decode(*content);
  if (!cfg) return std::unexpected(placeError(configPath, *content, cfg.error().message));
  // Filled after decoding, so a key that is absent and one set to "" both get the default.
  if (cfg->ACMEDirectory.empty()) cfg->ACMEDirectory = kLetsEncryptDirectory;
  if (cfg->CertsDir.empty()) cfg->CertsDir = kDefaultCertsDir;
  // A caller that passes null also saves the second parse of the file.
  if (warnings) {
    for (const auto& key : unknownKeys(*content)) {
      warnings->push_back(
          fmt::format("{}: \"{}\" is not a setting and is ignored", configPath, key));
    }
  }
  return cfg;
}

// `server` picks which pair of settings is examined, ServerIP with ServerPort or LocalIP with
// LocalPort. The port is looked at before the address, and "" means there is nothing to advise.
std::string listenHint(const Config& cfg, bool server) {
  const char* ipKey = server ? "ServerIP" : "LocalIP";
  const char* portKey = server ? "ServerPort" : "LocalPort";
  const std::string& ip = server ? cfg.ServerIP : cfg.LocalIP;
  const std::string& port = server ? cfg.ServerPort : cfg.LocalPort;
  // An address without a port is flagged; with both empty, no advice is given.
  if (port.empty() && !ip.empty()) {
    return fmt::format(
        "{} is \"\" in config.json: write the port with its colon, such as \":8080\"", portKey);
  }
  if (!port.empty() && port[0] != ':') {
    std::string example = allDigits(port) ? ":" + port : ":8080";
    return fmt::format("{} is \"{}\" in config.json: write the port with its colon, such as \"{}\"",
                       portKey, port, example);
  }
  if (!port.empty()) {
    // A name after the colon is looked up as a service ("http"); a number must fit.
    std::string_view number = std::string_view(port).substr(1);
    // Length first, then value, as in portFormError, so the conversion cannot overflow.
    if (allDigits(number) && (number.size() > 5 || std::stoul(std::string(number)) > 65535)) {
      return fmt::format(
          "{} is \"{}\" in config.json: write a colon and a port number from 0 to 65535, such "
          "as \":8080\"",
          portKey, port);
    }
  }
  // Must come before the general test below, which accepts a bare IPv6 address. "::1" is caught
  // here and answered with "[::1]"; the bracketed form is no bare literal and passes on.
  if (ip.find(':') != std::string::npos && isIPLiteral(ip)) {
    if (server) {
      return fmt::format(
          "ServerIP is \"{}\" in config.json: an IPv6 address cannot be joined with ServerPort; "
          "set ServerIP to \"\" and LocalIP to \"[{}]\" (in brackets), or use an IPv4 address",
          ip, ip);
    }
    return fmt::format(
        "LocalIP is \"{}\" in config.json: write an IPv6 address in brackets, such as \"[{}]\"", ip,
        ip);
  }
  if (!ip.empty() && !isIPAddressSetting(ip)) return notAnIPAddress(ipKey, ip);
  return "";
}

// Looks at both addresses whichever pair is in use, LocalIP first. Unlike listenHint it lets a
// bare IPv6 address through, since it asks only whether the text is an address.
std::string addressSettingsError(const Config& cfg) {
  if (!cfg.LocalIP.empty() && !isIPAddressSetting(cfg.LocalIP)) {
    return notAnIPAddress("LocalIP", cfg.LocalIP);
  }
  if (!cfg.ServerIP.empty() && !isIPAddressSetting(cfg.ServerIP)) {
    return notAnIPAddress("ServerIP", cfg.ServerIP);
  }
  return "";
}

}  // namespace models
