#include "mvc/models/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "jsondecode/jsondecode.h"
#include "text/ascii.h"

namespace models {
namespace {

// "open config.json: no such file or directory": the system's reason in lower case.
porch::Error fileError(const char* op, const std::string& path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = porch::text::ToASCIILower(reason[0]);
  return porch::Error(std::string(op) + " " + path + ": " + reason);
}

porch::Result<std::string> readWholeFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(fileError("open", path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return std::unexpected(fileError("read", path, err));
    }
  }
  ::close(fd);
  return data;
}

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
                                 .Field("LastFMUpdateInterval", &Config::LastFMUpdateInterval);
  return schema;
}

}  // namespace

porch::Result<Config> loadConfig(const std::string& configPath) {
  auto content = readWholeFile(configPath);
  if (!content) return std::unexpected(std::move(content.error()));
  return configSchema().Decode(*content);
}

}  // namespace models
