#pragma once
// The HTTP calls the ACME client makes, behind an interface: libcurl in the server, a fake CA
// in the tests.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "error/error.h"

namespace porch::acme {

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last of a repeat
  std::string body;

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A transport failure (no connection, TLS refused, time-out) is an error; any HTTP status
  // is a response.
  virtual Result<HttpResponse> Get(const std::string& url) = 0;
  virtual Result<HttpResponse> Head(const std::string& url) = 0;
  virtual Result<HttpResponse> Post(const std::string& url, std::string_view body) = 0;
};

// libcurl, peers verified against the system's trust and, when caFile is not empty, the
// certificates in caFile besides. Honours the usual proxy variables.
std::unique_ptr<HttpClient> MakeCurlHttpClient(std::string caFile, std::string userAgent);

}  // namespace porch::acme
