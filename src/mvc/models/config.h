#pragma once
// The settings read from "config.json" at start-up; read-only afterwards.

#include <cstdint>
#include <string>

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
};

// Reads the whole file and decodes it as JSON into a new Config: keys matched by exact name,
// then without regard to letter case; unknown keys skipped; missing keys and null leave the
// empty value; the last of repeated keys wins; wrong types fail. A read error names the
// operation, the file and the system's reason ("open config.json: no such file or
// directory"); a decoding error says what is wrong and where. No partly decoded record is
// ever returned.
porch::Result<Config> loadConfig(const std::string& configPath);

}  // namespace models
