#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>

#include "acme/http.h"
#include "acme/ossl.h"

namespace porch::acme {

namespace {

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpResponse response;
  std::string caFile;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // An ACME answer is small; a runaway one is cut off (curl reports a write error).
  if (t->response.body.size() + size * count > (1u << 20)) return 0;
  t->response.body.append(data, size * count);
  return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new answer (after a 100 or a redirect)
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name(line.substr(0, colon));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  t->response.headers[name] = std::string(value);
  return size * count;
}

// Adds the extra CA file to the trust curl already set up (the system's), instead of
// CURLOPT_CAINFO, which would replace it.
CURLcode onSslContext(CURL*, void* sslCtx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  if (X509_STORE_load_file(store, t->caFile.c_str()) != 1) {
    ERR_clear_error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(std::string caFile, std::string userAgent)
      : caFile_(std::move(caFile)), userAgent_(std::move(userAgent)) {
    initCurl();
  }

  Result<HttpResponse> Get(const std::string& url) override { return perform(url, kGet, {}); }
  Result<HttpResponse> Head(const std::string& url) override { return perform(url, kHead, {}); }
  Result<HttpResponse> Post(const std::string& url, std::string_view body) override {
    return perform(url, kPost, body);
  }

 private:
  enum Method { kGet, kHead, kPost };

  Result<HttpResponse> perform(const std::string& url, Method method, std::string_view body) {
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return Fail("curl: cannot make a handle");
    CURL* c = curl.get();
    Transfer transfer;
    transfer.caFile = caFile_;
    char errorText[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, ListDeleter> headers;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile_.empty()) {
      curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
      curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &transfer);
    }
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent_.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    if (method == kHead) curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    if (method == kPost) {
      headers.reset(curl_slist_append(nullptr, "Content-Type: application/jose+json"));
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    }
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      return Fail(std::string(url) + ": " +
                  (errorText[0] != '\0' ? errorText : curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
  }

  std::string caFile_;
  std::string userAgent_;
};

}  // namespace

std::unique_ptr<HttpClient> MakeCurlHttpClient(std::string caFile, std::string userAgent) {
  return std::make_unique<CurlHttpClient>(std::move(caFile), std::move(userAgent));
}

}  // namespace porch::acme
