#include "http/tls_context.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "text/ascii.h"

namespace porch::http {
namespace {

// TLS 1.2 suites: ECDHE key exchange and AEAD ciphers only. TLS 1.3's suites are all such. The
// server's order holds, AES-128-GCM first (as strong as needed and the cheapest where the CPU
// has AES instructions), except that a client that lists ChaCha20 first (one without them)
// gets ChaCha20.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
constexpr const char* kGroups = "X25519:P-256";

// The application protocols porch speaks over TLS, in its order of preference, as ALPN writes
// them (a length byte, then the name): HTTP/2 first, for the clients that offer it.
constexpr std::string_view kProtocols[] = {"\x02h2", "\x08http/1.1"};
constexpr std::string_view kAcmeProtocol =
    "\x0a"
    "acme-tls/1";

// What a connection in its handshake is counted as holding: OpenSSL's read buffer and
// handshake state. A client that sends more than kMaxHandshakeBytes without finishing its
// handshake is cut off (a ClientHello fits in a few KiB).
constexpr std::size_t kHandshakeHeld = 64 * 1024;
// What OpenSSL's record buffers, one to read and one to write, take on a connection past its
// handshake: each holds a record of the largest size and its overhead.
constexpr std::size_t kRecordBuffersHeld = 2 * (SSL3_RT_MAX_PACKET_SIZE + 2 * SSL3_ALIGN_PAYLOAD);
constexpr std::uint64_t kMaxHandshakeBytes = 32 * 1024;
// Plaintext handed to OpenSSL in one write: several full records, sent with one system call.
constexpr std::size_t kWriteChunk = 128 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = porch::text::ToASCIILower(c);
  return out;
}

// The reason of OpenSSL's last error, such as "key values mismatch"; the queue is emptied.
std::string sslReason(std::string_view fallback) {
  unsigned long e = ERR_peek_last_error();
  std::string out;
  if (e != 0) {
    const char* r = ERR_reason_error_string(e);
    out = r != nullptr ? r : "error " + std::to_string(ERR_GET_REASON(e));
  } else {
    out = fallback;
  }
  ERR_clear_error();
  return out;
}

// Empties the thread's OpenSSL error queue, as SSL_get_error needs before each call it judges.
// Looking costs less than clearing (which goes through every slot), and the queue is nearly
// always empty already: the calls that fail clear it behind them.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

std::string errnoText(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = porch::text::ToASCIILower(reason[0]);
  return reason;
}

porch::Result<std::string> readFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(porch::Error("open " + path + ": " + errnoText(errno)));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > (16 << 20)) {
        ::close(fd);
        return std::unexpected(porch::Error("read " + path + ": file too large"));
      }
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return std::unexpected(porch::Error("read " + path + ": " + errnoText(err)));
    }
  }
  ::close(fd);
  return data;
}

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown peer";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "local peer";
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// A chain and its key, parsed and checked against each other.
struct Pair {
  std::vector<X509Ptr> chain;  // leaf first
  KeyPtr key;
};

porch::Result<Pair> parsePair(std::string_view chainPem, std::string_view keyPem) {
  ERR_clear_error();
  Pair pair;
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())), BIO_free);
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
      pair.chain.emplace_back(x);
    ERR_clear_error();  // the end of the text reads as "no start line"
  }
  if (pair.chain.empty()) return std::unexpected(porch::Error("no PEM certificate in the chain"));
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
    pair.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  }
  if (!pair.key) {
    ERR_clear_error();
    return std::unexpected(porch::Error("no PEM private key in the key file"));
  }
  if (X509_check_private_key(pair.chain[0].get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(porch::Error("the private key is not the certificate's"));
  }
  return pair;
}

// Session ticket keys: made in memory, the newest used to seal tickets, the one before still
// accepted. Shared by every context, so that a new certificate does not end resumption.
class TicketKeys {
 public:
  struct Key {
    unsigned char name[16];
    unsigned char aes[32];
    unsigned char hmac[32];
  };

  // The key to seal with now, rotated when its time is up.
  Key Current() {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (!made_ || now - since_ >= lifetime_) {
      previous_ = current_;
      hasPrevious_ = made_;
      fresh(current_);
      since_ = now;
      made_ = true;
    }
    return current_;
  }

  // The key of that name, and whether a ticket under it should be sealed again.
  std::optional<std::pair<Key, bool>> Find(const unsigned char name[16]) {
    std::lock_guard lock(mu_);
    if (made_ && std::memcmp(name, current_.name, 16) == 0) {
      bool stale = std::chrono::steady_clock::now() - since_ >= lifetime_;
      return std::pair{current_, stale};
    }
    if (hasPrevious_ && std::memcmp(name, previous_.name, 16) == 0)
      return std::pair{previous_, true};
    return std::nullopt;
  }

  void SetLifetime(std::chrono::seconds s) {
    std::lock_guard lock(mu_);
    lifetime_ = s;
  }

 private:
  static void fresh(Key& k) {
    if (RAND_bytes(k.name, sizeof k.name) != 1 || RAND_bytes(k.aes, sizeof k.aes) != 1 ||
        RAND_bytes(k.hmac, sizeof k.hmac) != 1)
      throw std::runtime_error("no random bytes for a ticket key");
  }

  std::mutex mu_;
  Key current_{}, previous_{};
  bool made_ = false, hasPrevious_ = false;
  std::chrono::steady_clock::time_point since_;
  std::chrono::seconds lifetime_{std::chrono::hours(4)};
};

// One log line a second at most for a kind of event that a hostile client can repeat at will;
// the line says how many happened since the last.
class RateLimitedLog {
 public:
  void Print(const std::string& message) {
    auto events = due_.Due();
    if (!events) return;
    if (*events > 1) {
      porch::log::Printf("{} ({} more since the last line)", message, *events - 1);
    } else {
      porch::log::Print(message);
    }
    porch::log::Flush();
  }

 private:
  porch::log::OncePerSecond due_;
};

class TlsTransport;

}  // namespace

// An OpenSSL context with the site's certificate (or none yet), shared by the connections that
// started with it.
struct Context {
  SSL_CTX* ctx = nullptr;
  bool hasCertificate = false;
  std::string leafPem;
  ~Context() { SSL_CTX_free(ctx); }
};

struct TlsStore::Impl {
  std::vector<std::string> names;  // lower case, ServerDomain first
  std::atomic<std::shared_ptr<const Context>> current;
  TicketKeys tickets;
  RateLimitedLog handshakeErrors, missingCertificate;

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<const Pair>> challenges;  // by lower-case name
  std::map<std::string, std::string, std::less<>> tokens;
  std::string pendingStatus = "no certificate has been installed";

  porch::Result<std::shared_ptr<Context>> makeContext(const Pair* pair);
};

namespace {

int ticketKeyCallback(SSL* ssl, unsigned char name[16], unsigned char iv[EVP_MAX_IV_LENGTH],
                      EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int enc) {
  auto* impl = static_cast<TlsStore::Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  TicketKeys::Key key;
  int result = 1;
  if (enc == 1) {
    try {
      key = impl->tickets.Current();
    } catch (const std::exception&) {
      return -1;
    }
    if (RAND_bytes(iv, 16) != 1) return -1;
    std::memcpy(name, key.name, 16);
  } else {
    auto found = impl->tickets.Find(name);
    if (!found) return 0;  // a full handshake instead
    key = found->first;
    // A TLS 1.3 ticket is for one resumption (a client does not offer it twice), so a resumed
    // connection gets a fresh one, as a full handshake does; without it the client's next
    // connection is a full handshake again. A TLS 1.2 ticket is renewed once its key is stale.
    result = found->second || SSL_version(ssl) == TLS1_3_VERSION ? 2 : 1;
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.hmac, sizeof key.hmac),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(mac, params) != 1) return -1;
  int ok = enc == 1 ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv)
                    : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv);
  return ok == 1 ? result : -1;
}

// Reads an extension's list: 2 bytes of length, then the items.
bool listBody(const unsigned char*& p, std::size_t& n) {
  if (n < 2) return false;
  std::size_t len = (static_cast<std::size_t>(p[0]) << 8) | p[1];
  if (len != n - 2) return false;
  p += 2;
  n = len;
  return true;
}

// The host name the ClientHello asks for by SNI, empty when none.
std::string requestedName(SSL* ssl) {
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &n) != 1) return {};
  if (!listBody(p, n)) return {};
  while (n >= 3) {
    unsigned type = p[0];
    std::size_t len = (static_cast<std::size_t>(p[1]) << 8) | p[2];
    if (len > n - 3) return {};
    if (type == TLSEXT_NAMETYPE_host_name)
      return lower(std::string_view(reinterpret_cast<const char*>(p + 3), len));
    p += 3 + len;
    n -= 3 + len;
  }
  return {};
}

// Whether the ClientHello offers the protocol `wanted` (length byte and name) by ALPN.
bool offersProtocol(SSL* ssl, std::string_view wanted) {
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &n) !=
      1)
    return false;
  if (!listBody(p, n)) return false;
  while (n > 0) {
    std::size_t len = p[0];
    if (len + 1 > n) return false;
    if (std::string_view(reinterpret_cast<const char*>(p), len + 1) == wanted) return true;
    p += len + 1;
    n -= len + 1;
  }
  return false;
}

// OpenSSL writes its records into the connection's own buffer (TlsTransport::out_), which the
// transport then sends with one send(2) for many records: written straight to the socket, every
// 16 KiB record would cost a system call of its own.
BIO_METHOD* outputMethod();
// OpenSSL reads the socket through TlsTransport::Receive, which notes when a read took less than
// there was room for: the socket was empty then.
BIO_METHOD* inputMethod();

class TlsTransport final : public Transport {
 public:
  TlsTransport(int fd, std::shared_ptr<TlsStore> store, std::shared_ptr<const Context> context)
      : fd_(fd), peer_(peerText(fd)), store_(std::move(store)), context_(std::move(context)) {
    ssl_ = SSL_new(context_->ctx);
    if (ssl_ == nullptr) throw std::bad_alloc();
    BIO* in = BIO_new(inputMethod());
    BIO* out = BIO_new(outputMethod());
    if (in == nullptr || out == nullptr) {
      BIO_free(in);
      BIO_free(out);
      SSL_free(ssl_);
      throw std::bad_alloc();
    }
    BIO_set_data(in, this);
    BIO_set_data(out, this);
    SSL_set_bio(ssl_, in, out);
    SSL_set_accept_state(ssl_);
    SSL_set_app_data(ssl_, this);
  }
  ~TlsTransport() override { SSL_free(ssl_); }

  // Where OpenSSL's output goes until it is sent.
  void Append(const char* data, std::size_t n) { out_.append(data, n); }

  // Where OpenSSL's input comes from: -1 (errno set) when there is nothing now or the socket
  // failed, 0 at its end.
  ssize_t Receive(char* data, std::size_t n) {
    ssize_t got;
    do {
      got = ::recv(fd_, data, n, 0);
    } while (got < 0 && errno == EINTR);
    drained_ = got > 0 && static_cast<std::size_t>(got) < n;
    return got;
  }

  IoResult Flush() override {
    if (ticketWaits_ || flush()) return IoResult::Did(0);
    return IoResult::Want(sendFailed_ ? IoResult::Kind::Failed : IoResult::Kind::WantWrite);
  }

  IoResult Handshake() override {
    if (!flush()) return Flush();
    clearErrors();
    int r = SSL_do_handshake(ssl_);
    // What TLS 1.3 writes as the handshake ends is the session ticket (the client's Finished
    // has come in; its own went with the flight before). Nothing waits for it: it leaves with
    // the first answer, or before the connection waits for the client.
    if (r == 1 && SSL_version(ssl_) == TLS1_3_VERSION && !challenge_) ticketWaits_ = !out_.empty();
    bool sent = ticketWaits_ || flush();
    if (sendFailed_) return IoResult::Want(IoResult::Kind::Failed);
    if (r == 1) {
      // Done once its last flight is out.
      if (!sent) return IoResult::Want(IoResult::Kind::WantWrite);
      handshaking_ = false;
      // From here on the record buffers stay: given back and taken again around every request,
      // they cost two allocations of 17 KiB each per request. A connection in its handshake,
      // the kind a flood of stalled clients is made of, still holds none while it waits.
      SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
      // The first request often follows the client's Finished at once: looked for, not waited for.
      drained_ = false;
      return IoResult::Did(0);
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (BIO_number_read(SSL_get_rbio(ssl_)) > kMaxHandshakeBytes) {
        handshakeFailed("the client sent too much without finishing its handshake");
        return IoResult::Want(IoResult::Kind::Failed);
      }
      if (!sent) return IoResult::Want(IoResult::Kind::WantWrite);
      return IoResult::Want(e == SSL_ERROR_WANT_READ ? IoResult::Kind::WantRead
                                                     : IoResult::Kind::WantWrite);
    }
    broken_ = true;
    if (!refused_) {
      std::string reason;
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        reason = errno != 0 ? errnoText(errno) : "EOF";
      } else {
        reason = sslReason("handshake failed");
      }
      handshakeFailed(reason);
    }
    ERR_clear_error();
    return IoResult::Want(IoResult::Kind::Failed);
  }

  bool EndsAfterHandshake() const override { return challenge_; }

  std::string_view Protocol() const override {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return {reinterpret_cast<const char*>(p), len};
  }

  IoResult Read(char* buf, std::size_t n) override {
    // The last read emptied the socket and OpenSSL holds nothing more: another read would only
    // find nothing. The caller waits for readability, which sees bytes that came since.
    if (drained_ && !SSL_has_pending(ssl_)) {
      drained_ = false;
      bool sent = flush();
      if (!sent && !sendFailed_) return IoResult::Want(IoResult::Kind::WantWrite);
      return IoResult::Want(IoResult::Kind::WantRead);
    }
    clearErrors();
    std::size_t got = 0;
    int r = SSL_read_ex(ssl_, buf, n, &got);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, 0);
    // What reading made OpenSSL write (alerts, answers to key updates) goes out now, or with the
    // next write; a ticket that waits goes with the answer to what was read.
    bool sent = (r == 1 && ticketWaits_) || flush();
    if (r == 1) return IoResult::Did(got);
    if (e == SSL_ERROR_WANT_READ && !sent && !sendFailed_)
      return IoResult::Want(IoResult::Kind::WantWrite);
    return trouble(e, true);
  }

  IoResult Write(const iovec* iov, int count, bool more) override {
    const char* data;
    std::size_t len;
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    if (count == 1) {
      data = static_cast<const char*>(iov[0].iov_base);
      len = std::min(iov[0].iov_len, kWriteChunk);
    } else {
      // Small pieces (heads, short bodies) go out together, in as few records as they fill.
      std::string& stage = staging();
      stage.clear();
      for (int i = 0; i < count && stage.size() < kWriteChunk; ++i) {
        std::size_t take = std::min(iov[i].iov_len, kWriteChunk - stage.size());
        stage.append(static_cast<const char*>(iov[i].iov_base), take);
      }
      data = stage.data();
      len = stage.size();
    }
    if (len < total) endAfterWrite_ = false;  // not the last bytes yet
    // A head followed by a file waits for the file's first bytes, to leave with them.
    return write(data, len, more);
  }

  IoResult SendFile(int file, off_t offset, std::size_t n) override {
    // A buffer of its own, never cleared: the gathering one is resized all the time.
    thread_local std::unique_ptr<char[]> stage(new char[kWriteChunk]);
    ssize_t got;
    do {
      got = ::pread(file, stage.get(), std::min(n, kWriteChunk), offset);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return IoResult::Want(IoResult::Kind::Failed);
    if (got == 0) return IoResult::Did(0);
    if (static_cast<std::size_t>(got) < n) endAfterWrite_ = false;  // not the last bytes yet
    return write(stage.get(), static_cast<std::size_t>(got), false);
  }

  void EndAfterWrite() override { endAfterWrite_ = true; }

  bool ShutdownSend() override {
    if (!broken_) {
      if ((SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) closingAlert();
      flush();  // the closing alert, if the socket takes it now
    }
    return ::shutdown(fd_, SHUT_WR) == 0;
  }

  std::size_t HeldBytes() const override {
    return (handshaking_ ? kHandshakeHeld : kRecordBuffersHeld) + out_.capacity();
  }

  // Called from the ClientHello callback.
  int OnClientHello(int* alert) {
    TlsStore::Impl& impl = *storeImpl();
    if (offersProtocol(ssl_, kAcmeProtocol)) {
      std::string name = requestedName(ssl_);
      std::shared_ptr<const Pair> pair;
      {
        std::lock_guard lock(impl.mu);
        auto it = impl.challenges.find(name);
        if (it != impl.challenges.end()) pair = it->second;
      }
      if (pair) {
        if (SSL_use_certificate(ssl_, pair->chain[0].get()) != 1 ||
            SSL_use_PrivateKey(ssl_, pair->key.get()) != 1) {
          ERR_clear_error();
          *alert = SSL_AD_INTERNAL_ERROR;
          return SSL_CLIENT_HELLO_ERROR;
        }
        challenge_ = true;
        challengePair_ = std::move(pair);
        return SSL_CLIENT_HELLO_SUCCESS;
      }
    }
    if (!context_->hasCertificate) {
      std::string status;
      {
        std::lock_guard lock(impl.mu);
        status = impl.pendingStatus;
      }
      refused_ = true;
      impl.missingCertificate.Print("http: TLS handshake from " + peer_ +
                                    " refused: no certificate yet; " + status);
      *alert = SSL_AD_UNRECOGNIZED_NAME;
      return SSL_CLIENT_HELLO_ERROR;
    }
    // Any other name, or none, gets the site's certificate.
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  // Called from the ALPN callback: a challenge handshake speaks "acme-tls/1", any other the
  // first of porch's protocols that the client offers, or none.
  int SelectProtocol(const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                     unsigned inlen) {
    std::string_view offered(reinterpret_cast<const char*>(in), inlen);
    auto pick = [&](std::string_view proto) {
      for (std::size_t i = 0; i < offered.size();) {
        std::size_t len = static_cast<unsigned char>(offered[i]);
        if (i + 1 + len > offered.size()) return false;
        if (offered.substr(i, len + 1) == proto) {
          *out = reinterpret_cast<const unsigned char*>(offered.data() + i + 1);
          *outlen = static_cast<unsigned char>(len);
          return true;
        }
        i += 1 + len;
      }
      return false;
    };
    if (challenge_) return pick(kAcmeProtocol) ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_ALERT_FATAL;
    for (std::string_view proto : kProtocols)
      if (pick(proto)) return SSL_TLSEXT_ERR_OK;
    return SSL_TLSEXT_ERR_NOACK;
  }

 private:
  TlsStore::Impl* storeImpl() const {
    return static_cast<TlsStore::Impl*>(SSL_CTX_get_app_data(context_->ctx));
  }

  static std::string& staging() {
    thread_local std::string stage;
    return stage;
  }

  // Encrypts into out_ (which always takes it all) and sends what the socket takes; the rest is
  // sent by the next call, and a connection with nothing more to write waits on Flush.
  // With `hold`, the records wait in out_ for the next write's (up to a chunk of them).
  // With partial writes on, OpenSSL returns after each record it makes; the loop hands it the
  // rest at once, so that all the records of `data` leave with one send.
  IoResult write(const char* data, std::size_t len, bool hold) {
    if (out_.size() - outSent_ >= kWriteChunk && !flush()) return Flush();
    clearErrors();
    std::size_t taken = 0;
    while (taken < len) {
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, data + taken, len - taken, &written) != 1) {
        if (taken > 0) break;  // what was taken goes out; the next call meets the trouble
        endAfterWrite_ = false;
        return trouble(SSL_get_error(ssl_, 0), false);
      }
      taken += written;
    }
    ticketWaits_ = false;  // it leaves ahead of these bytes
    // The connection's last bytes: the closing alert goes with them.
    if (endAfterWrite_ && taken == len) closingAlert();
    endAfterWrite_ = false;
    if (!hold) flush();
    if (sendFailed_) return IoResult::Want(IoResult::Kind::Failed);
    return IoResult::Did(taken);
  }

  // Writes the closing alert into out_.
  void closingAlert() {
    clearErrors();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }

  // Sends out_ from outSent_; true once all of it is out.
  bool flush() {
    while (outSent_ < out_.size()) {
      ssize_t n = ::send(fd_, out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          sendFailed_ = true;
          broken_ = true;
        }
        return false;
      }
      outSent_ += static_cast<std::size_t>(n);
    }
    out_.clear();
    outSent_ = 0;
    ticketWaits_ = false;
    // A buffer grown for a large answer goes back once it is sent.
    if (out_.capacity() > 3 * kWriteChunk) std::string().swap(out_);
    return true;
  }

  IoResult trouble(int e, bool reading) {
    switch (e) {
      case SSL_ERROR_WANT_READ:
        return IoResult::Want(IoResult::Kind::WantRead);
      case SSL_ERROR_WANT_WRITE:
        return IoResult::Want(IoResult::Kind::WantWrite);
      case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        if (reading) return IoResult::Want(IoResult::Kind::Closed);
        [[fallthrough]];
      default:
        broken_ = true;
        ERR_clear_error();
        return IoResult::Want(IoResult::Kind::Failed);
    }
  }

  void handshakeFailed(const std::string& reason) {
    storeImpl()->handshakeErrors.Print("http: TLS handshake error from " + peer_ + ": " + reason);
  }

  int fd_;
  std::string peer_;  // taken at once: a failing client is often gone when its line is written
  SSL* ssl_ = nullptr;
  std::shared_ptr<TlsStore> store_;
  std::shared_ptr<const Context> context_;
  std::shared_ptr<const Pair> challengePair_;
  std::string out_;  // records OpenSSL wrote, sent from outSent_ on
  std::size_t outSent_ = 0;
  bool sendFailed_ = false;
  bool ticketWaits_ = false;    // out_ holds only the session ticket, sent with the next bytes
  bool drained_ = false;        // the last read of the socket emptied it
  bool endAfterWrite_ = false;  // the next write is the connection's last
  bool handshaking_ = true;
  bool challenge_ = false;
  bool refused_ = false;
  bool broken_ = false;
};

// A BIO method of the transport's own, named `name`: ready once made, its flush a no-op (the
// transport sends by itself); the caller adds its read or its write.
BIO_METHOD* transportMethod(const char* name) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  BIO_meth_set_ctrl(
      m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
  BIO_meth_set_create(m, [](BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  });
  return m;
}

BIO_METHOD* outputMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = transportMethod("porch output");
    BIO_meth_set_write_ex(m, [](BIO* b, const char* data, std::size_t n, std::size_t* written) {
      static_cast<TlsTransport*>(BIO_get_data(b))->Append(data, n);
      *written = n;
      return 1;
    });
    return m;
  }();
  return method;
}

BIO_METHOD* inputMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = transportMethod("porch input");
    BIO_meth_set_read_ex(m, [](BIO* b, char* data, std::size_t n, std::size_t* got) {
      BIO_clear_retry_flags(b);
      ssize_t r = static_cast<TlsTransport*>(BIO_get_data(b))->Receive(data, n);
      if (r > 0) {
        *got = static_cast<std::size_t>(r);
        return 1;
      }
      *got = 0;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
      return 0;
    });
    return m;
  }();
  return method;
}

int clientHelloCallback(SSL* ssl, int* alert, void*) {
  return static_cast<TlsTransport*>(SSL_get_app_data(ssl))->OnClientHello(alert);
}

int alpnCallback(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                 const unsigned char* in, unsigned inlen, void*) {
  return static_cast<TlsTransport*>(SSL_get_app_data(ssl))->SelectProtocol(out, outlen, in, inlen);
}

}  // namespace

porch::Result<std::shared_ptr<Context>> TlsStore::Impl::makeContext(const Pair* pair) {
  ERR_clear_error();
  auto c = std::make_shared<Context>();
  c->ctx = SSL_CTX_new(TLS_server_method());
  if (c->ctx == nullptr) return std::unexpected(porch::Error(sslReason("no TLS context")));
  SSL_CTX* ctx = c->ctx;
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) == 1 &&
            SSL_CTX_set_ciphersuites(ctx, kTls13Suites) == 1 &&
            SSL_CTX_set1_groups_list(ctx, kGroups) == 1;
  if (!ok) return std::unexpected(porch::Error(sslReason("TLS settings refused")));
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
  // Records are read as many at a time as have arrived, not header and body apart.
  SSL_CTX_set_read_ahead(ctx, 1);
  // Buffers go back while a handshake waits (a connection keeps them once it is done, see
  // Handshake); writes may be partial and the bytes handed again from another place (the
  // connection gathers them afresh).
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Resumption by tickets alone: nothing kept per session on the server.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_app_data(ctx, this);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticketKeyCallback);
  SSL_CTX_set_client_hello_cb(ctx, clientHelloCallback, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, alpnCallback, nullptr);
  if (pair != nullptr) {
    if (SSL_CTX_use_certificate(ctx, pair->chain[0].get()) != 1)
      return std::unexpected(porch::Error(sslReason("certificate refused")));
    for (std::size_t i = 1; i < pair->chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, pair->chain[i].get()) != 1)
        return std::unexpected(porch::Error(sslReason("chain certificate refused")));
    }
    if (SSL_CTX_use_PrivateKey(ctx, pair->key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
      return std::unexpected(porch::Error(sslReason("private key refused")));
    c->hasCertificate = true;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr && PEM_write_bio_X509(bio, pair->chain[0].get()) == 1) {
      char* p = nullptr;
      long n = BIO_get_mem_data(bio, &p);
      c->leafPem.assign(p, static_cast<std::size_t>(n));
    }
    BIO_free(bio);
  }
  return c;
}

TlsStore::TlsStore(std::vector<std::string> names) : impl_(std::make_unique<Impl>()) {
  for (auto& n : names) {
    std::string l = lower(n);
    if (std::find(impl_->names.begin(), impl_->names.end(), l) == impl_->names.end())
      impl_->names.push_back(std::move(l));
  }
}

TlsStore::~TlsStore() = default;

std::shared_ptr<TlsStore> TlsStore::Make(std::vector<std::string> names) {
  std::shared_ptr<TlsStore> store(new TlsStore(std::move(names)));
  auto c = store->impl_->makeContext(nullptr);
  if (!c) throw std::runtime_error(c.error().message);
  store->impl_->current.store(std::move(*c));
  return store;
}

std::optional<porch::Error> TlsStore::Install(std::string_view chainPem, std::string_view keyPem) {
  auto pair = parsePair(chainPem, keyPem);
  if (!pair) return pair.error();
  auto c = impl_->makeContext(&*pair);
  if (!c) return c.error();
  impl_->current.store(std::move(*c));
  return std::nullopt;
}

std::optional<porch::Error> TlsStore::InstallFiles(const std::string& chainPath,
                                                   const std::string& keyPath) {
  auto chain = readFile(chainPath);
  if (!chain) return chain.error();
  auto key = readFile(keyPath);
  if (!key) return key.error();
  std::string& keyBytes = *key;
  auto err = Install(*chain, keyBytes);
  // The key's bytes are not kept around longer than needed.
  OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
  return err;
}

bool TlsStore::HasCertificate() const { return impl_->current.load()->hasCertificate; }

std::string TlsStore::CertificatePem() const { return impl_->current.load()->leafPem; }

std::optional<porch::Error> TlsStore::SetAlpnChallenge(const std::string& name,
                                                       std::string_view chainPem,
                                                       std::string_view keyPem) {
  if (chainPem.empty()) {
    ClearAlpnChallenge(name);
    return std::nullopt;
  }
  auto pair = parsePair(chainPem, keyPem);
  if (!pair) return pair.error();
  std::lock_guard lock(impl_->mu);
  impl_->challenges[lower(name)] = std::make_shared<const Pair>(std::move(*pair));
  return std::nullopt;
}

void TlsStore::ClearAlpnChallenge(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  impl_->challenges.erase(lower(name));
}

void TlsStore::SetHttpToken(std::string token, std::string keyAuthorization) {
  std::lock_guard lock(impl_->mu);
  impl_->tokens[std::move(token)] = std::move(keyAuthorization);
}

void TlsStore::ClearHttpToken(const std::string& token) {
  std::lock_guard lock(impl_->mu);
  impl_->tokens.erase(token);
}

std::optional<std::string> TlsStore::HttpToken(std::string_view token) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->tokens.find(token);
  if (it == impl_->tokens.end()) return std::nullopt;
  return it->second;
}

void TlsStore::SetPendingStatus(std::string status) {
  std::lock_guard lock(impl_->mu);
  impl_->pendingStatus = std::move(status);
}

bool TlsStore::IsName(std::string_view host) const {
  for (const auto& n : impl_->names)
    if (porch::text::EqualFoldASCII(n, host)) return true;
  return false;
}

const std::vector<std::string>& TlsStore::Names() const { return impl_->names; }

void TlsStore::SetTicketKeyLifetime(std::chrono::seconds lifetime) {
  impl_->tickets.SetLifetime(lifetime);
}

std::unique_ptr<Transport> MakeTlsTransport(int fd, const std::shared_ptr<TlsStore>& store) {
  return std::make_unique<TlsTransport>(fd, store, store->impl_->current.load());
}

// ---- certificate files ----

struct CertificateFiles::Impl {
  std::string chainPath, keyPath;
  std::shared_ptr<TlsStore> store;
  int inotifyFd = -1, wakeFd = -1;
  std::thread watcher;

  // What identifies the pair's current contents without reading them.
  struct Stamp {
    bool ok = false;
    dev_t dev[2]{};
    ino_t ino[2]{};
    off_t size[2]{};
    timespec mtime[2]{}, ctime[2]{};
    bool operator==(const Stamp& o) const {
      if (ok != o.ok) return false;
      for (int i = 0; i < 2; ++i) {
        if (dev[i] != o.dev[i] || ino[i] != o.ino[i] || size[i] != o.size[i] ||
            mtime[i].tv_sec != o.mtime[i].tv_sec || mtime[i].tv_nsec != o.mtime[i].tv_nsec ||
            ctime[i].tv_sec != o.ctime[i].tv_sec || ctime[i].tv_nsec != o.ctime[i].tv_nsec)
          return false;
      }
      return true;
    }
  };
  Stamp last;

  Stamp stamp() const {
    Stamp s;
    struct stat st[2];
    if (::stat(chainPath.c_str(), &st[0]) != 0 || ::stat(keyPath.c_str(), &st[1]) != 0) return s;
    s.ok = true;
    for (int i = 0; i < 2; ++i) {
      s.dev[i] = st[i].st_dev;
      s.ino[i] = st[i].st_ino;
      s.size[i] = st[i].st_size;
      s.mtime[i] = st[i].st_mtim;
      s.ctime[i] = st[i].st_ctim;
    }
    return s;
  }

  void check() {
    Stamp now = stamp();
    if (now == last) return;
    last = now;
    if (auto err = store->InstallFiles(chainPath, keyPath)) {
      porch::log::Printf(
          "http: certificate files {} and {} not loaded: {}; the certificate in use stays",
          chainPath, keyPath, err->message);
    } else {
      porch::log::Printf("http: certificate files {} and {} loaded for new connections", chainPath,
                         keyPath);
    }
  }

  void watch(const std::string& path) {
    if (inotifyFd < 0) return;
    std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    if (dir.empty()) dir = "/";
    ::inotify_add_watch(
        inotifyFd, dir.c_str(),
        IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MODIFY);
  }

  // A change is acted on once the folder has been quiet for a moment, so that a client writing
  // both files is seen once it is done; without inotify, or when nothing is seen, the files are
  // looked at every few seconds anyway.
  void run() {
    constexpr int kQuietMs = 300, kCheckMs = 5000;
    bool pending = false;
    for (;;) {
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
      int n = ::poll(fds, inotifyFd >= 0 ? 2 : 1, pending ? kQuietMs : kCheckMs);
      if (n < 0 && errno == EINTR) continue;
      if (fds[0].revents != 0) return;
      if (n > 0 && (fds[1].revents & POLLIN) != 0) {
        char buf[4096];
        while (::read(inotifyFd, buf, sizeof buf) > 0) {
        }
        pending = true;
        continue;
      }
      pending = false;
      check();
    }
  }

  ~Impl() {
    if (watcher.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof one);
      watcher.join();
    }
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }
};

CertificateFiles::CertificateFiles(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CertificateFiles::~CertificateFiles() = default;

porch::Result<std::unique_ptr<CertificateFiles>> CertificateFiles::Watch(
    std::string chainPath, std::string keyPath, std::shared_ptr<TlsStore> store) {
  auto impl = std::make_unique<Impl>();
  impl->chainPath = std::move(chainPath);
  impl->keyPath = std::move(keyPath);
  impl->store = std::move(store);
  impl->last = impl->stamp();
  if (auto err = impl->store->InstallFiles(impl->chainPath, impl->keyPath))
    return std::unexpected(std::move(*err));
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wakeFd < 0) return std::unexpected(porch::Error("eventfd: " + errnoText(errno)));
  impl->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  impl->watch(impl->chainPath);
  impl->watch(impl->keyPath);
  Impl* raw = impl.get();
  impl->watcher = std::thread([raw] { raw->run(); });
  return std::unique_ptr<CertificateFiles>(new CertificateFiles(std::move(impl)));
}

}  // namespace porch::http
