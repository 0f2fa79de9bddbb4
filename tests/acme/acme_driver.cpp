// acme-driver: the certificate manager of lib/acme alone, against a real ACME CA (pebble in
// the tests), with a minimal challenge server of its own: HTTP-01 tokens on one port and
// TLS-ALPN-01 certificates on another. It proves the client library against the CA apart
// from porch's server.
//
//   acme-driver --directory URL --ca-file PEM --certs DIR --names a,b --plain-port N
//               --http-port N --tls-port N [--installs K]
//
// Each installed certificate is announced on standard output as "installed NAMES SERIAL";
// with --installs K the driver exits 0 after the K-th.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "acme/csr.h"
#include "acme/jws.h"
#include "acme/manager.h"
#include "log/log.h"

namespace {

using porch::acme::CertificateTarget;

// Opens a listening socket on the loopback address. A port that cannot be had ends the driver with
// status 2, so callers need not check the descriptor.
int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::perror("acme-driver: listen");
    std::exit(2);
  }
  return fd;
}

// Where the manager and the two server threads meet: the manager puts challenge answers in and
// takes them out, the servers look them up. mu_ guards both maps, and lookups return copies, so an
// answer stays usable after it is cleared.
class DriverTarget final : public CertificateTarget {
 public:
  explicit DriverTarget(int installsToExit) : installsToExit_(installsToExit) {}

  std::optional<porch::Error> Install(std::string_view chainPem, std::string_view keyPem) override {
    if (auto err = porch::acme::CheckKeyMatches(chainPem, keyPem)) return err;
    auto leaf = porch::acme::ReadLeaf(chainPem);
    std::string names;
    for (const std::string& n : leaf->names) names += (names.empty() ? "" : ",") + n;
    std::printf("installed %s %s\n", names.c_str(), porch::acme::Base64Url(leaf->serial).c_str());
    // A piped stdout is buffered and _Exit below need not flush it, so without this the last line
    // could be lost.
    std::fflush(stdout);
    // With 2, the first install counts 1 and goes on, the second counts 2 and exits. With 0 there
    // is no match, as the count is already 1 at its first test. _Exit runs no destructors, which
    // matters while the detached threads still use this object.
    if (++installs_ == installsToExit_) std::_Exit(0);
    return std::nullopt;
  }
  std::optional<porch::Error> SetAlpnChallenge(std::string name, std::string_view chainPem,
                                               std::string_view keyPem) override {
    std::lock_guard lock(mu_);
    alpn_[name] = {std::string(chainPem), std::string(keyPem)};
    return std::nullopt;
  }
  void ClearAlpnChallenge(const std::string& name) override {
    std::lock_guard lock(mu_);
    alpn_.erase(name);
  }
  void SetHttpToken(std::string token, std::string keyAuthorization) override {
    std::lock_guard lock(mu_);
    tokens_[token] = keyAuthorization;
  }
  void ClearHttpToken(const std::string& token) override {
    std::lock_guard lock(mu_);
    tokens_.erase(token);
  }
  void SetPendingStatus(std::string status) override {
    porch::log::Print("driver: status: " + status);
  }

  std::optional<std::string> Token(const std::string& token) {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<porch::acme::PemPair> Alpn(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = alpn_.find(name);
    if (it == alpn_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, porch::acme::PemPair> alpn_;
  int installsToExit_;
  int installs_ = 0;
};

// HTTP-01: one request per connection, the token's key authorization or 404.
void serveHttp(int lfd, DriverTarget& target) {
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string req;
    char buf[2048];
    // The head ends at the blank line. If the peer closes or a read fails first, what has arrived
    // is still looked at; the size limit stops a head that does not end.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    const std::string prefix = "GET /.well-known/acme-challenge/";
    std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (req.starts_with(prefix)) {
      // For "GET /.well-known/acme-challenge/abc HTTP/1.1" the prefix is 32 long and the next
      // space is at 35, so 3 characters, "abc", are taken. With no space, substr stops at the end
      // of the request.
      std::string token = req.substr(prefix.size(), req.find(' ', prefix.size()) - prefix.size());
      if (auto ka = target.Token(token)) {
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                 std::to_string(ka->size()) + "\r\nConnection: close\r\n\r\n" + *ka;
      }
    }
    (void)!::write(fd, answer.data(), answer.size());
    ::close(fd);
  }
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // An ALPN list has a length byte before each name, here 10. The literal is split because \x0a
  // directly followed by "ac" would be read as one longer hex escape.
  static const unsigned char kAcme[] =
      "\x0a"
      "acme-tls/1";
  unsigned char* selected = nullptr;
  // The - 1 leaves out the literal's closing zero. `selected` can be set even without a match, so
  // only the return value tells; a client that offers other protocols alone is refused.
  if (SSL_select_next_proto(&selected, outlen, kAcme, sizeof kAcme - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

int chooseCertificate(SSL* ssl, int*, void* arg) {
  auto* target = static_cast<DriverTarget*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
  auto pair = target->Alpn(name);
  if (!pair) return SSL_TLSEXT_ERR_ALERT_FATAL;
  // The BIOs read from the strings of `pair` without copying them, so `pair` must outlive both.
  BIO* cb = BIO_new_mem_buf(pair->chainPem.data(), static_cast<int>(pair->chainPem.size()));
  BIO* kb = BIO_new_mem_buf(pair->keyPem.data(), static_cast<int>(pair->keyPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_use_certificate(ssl, cert);
  SSL_use_PrivateKey(ssl, key);
  // The SSL object holds its own references by now, so these are released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  return SSL_TLSEXT_ERR_OK;
}

// TLS-ALPN-01: a handshake by SNI name with the challenge certificate, then close.
void serveTls(int lfd, DriverTarget& target) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
  SSL_CTX_set_tlsext_servername_callback(ctx, chooseCertificate);
  SSL_CTX_set_tlsext_servername_arg(ctx, &target);
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // The handshake itself shows the certificate, so no data follows it. SSL_shutdown is not to be
    // called after a failed handshake.
    if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a CA that hangs up must not end the driver
  std::map<std::string, std::string> args;
  // Arguments go in pairs. A last flag without a value is dropped, and reported as missing below
  // if it is a required one.
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* need :
       {"--directory", "--certs", "--names", "--plain-port", "--http-port", "--tls-port"}) {
    if (!args.contains(need)) {
      std::fprintf(stderr, "acme-driver: %s missing\n", need);
      return 2;
    }
  }
  porch::acme::ManagerOptions options;
  options.directoryUrl = args["--directory"];
  options.email = "driver@example.org";
  options.certsDir = args["--certs"];
  std::string names = args["--names"];
  // For "a,b" the comma at 1 gives "a" and moves `at` to 2; no further comma gives "b" and moves
  // it to 4, past the size of 3, which ends the loop.
  for (std::size_t at = 0; at <= names.size();) {
    std::size_t comma = names.find(',', at);
    if (comma == std::string::npos) comma = names.size();
    options.names.push_back(names.substr(at, comma - at));
    at = comma + 1;
  }
  options.plainPort = std::atoi(args["--plain-port"].c_str());
  DriverTarget target(args.contains("--installs") ? std::atoi(args["--installs"].c_str()) : 0);
  // Both ports listen before the manager starts, so a CA that connects early waits in the backlog
  // until the thread accepts.
  int httpFd = listenOn(std::atoi(args["--http-port"].c_str()));
  int tlsFd = listenOn(std::atoi(args["--tls-port"].c_str()));
  std::thread(serveHttp, httpFd, std::ref(target)).detach();
  std::thread(serveTls, tlsFd, std::ref(target)).detach();

  porch::acme::Manager manager(options, target,
                               porch::acme::MakeCurlHttpClient(args["--ca-file"], "acme-driver"));
  manager.Start();
  // pause returns after a handled signal, hence the loop. Leaving main would destroy `target`
  // under the detached threads, so the driver ends through Install or by a signal.
  for (;;) ::pause();
}
