// floor-server: the least an HTTP/1.1 server can do to answer GETs for a folder of files, as a
// yardstick beside porch and nginx in the load comparison. Every answer is made before the first
// request (status line, Content-Length and body in one buffer; no Date, no log, no headers
// parsed beyond the target), files of 64 KiB or more are sent with sendfile from a descriptor
// opened once. So what it costs per request is about what the kernel costs: one read of the
// request, one write of the answer (two and a sendfile for a large file) and a share of a poll.
//
//   floor-server PORT ROOT THREADS [--tls CHAIN KEY]
//
// One thread accepts and deals connections out in turn to THREADS loops, each with its own
// level-triggered epoll. A connection's socket blocks on writes, so a loop never holds half an
// answer; reads happen only when epoll reports bytes.
//
// With --tls it speaks TLS 1.3 only, through OpenSSL, with the settings porch uses (AES-128-GCM
// by the server's choice, X25519, one ticket per handshake and no session cache) and the least
// work per request that OpenSSL allows: every answer (the large file too) is held whole in
// memory and handed to SSL_write once; the records OpenSSL makes are gathered in one buffer of
// the loop's and sent with one send. A read only happens when epoll reports bytes and stops as
// soon as OpenSSL holds nothing more. A request that is HTTP/1.0 or says "Connection: close"
// gets its answer with "Connection: close", then the closing alert and the end of the
// connection (what the new-connection workloads need).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::uintmax_t kSendfileFrom = 64 * 1024;

struct Answer {
  std::string bytes;  // the whole answer, or only its head when the body goes by sendfile
  int file = -1;
  off_t length = 0;
  std::string closing;  // over TLS: the whole answer with "Connection: close"
};

std::unordered_map<std::string, Answer> answers;
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
const std::string kNotFoundClosing =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Over TLS every answer is whole in memory, in both forms.
void loadWhole(const std::filesystem::path& root) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string target(1, '/');
    target.append(std::filesystem::relative(entry.path(), root).string());
    std::string body = fileBytes(entry.path());
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size());
    Answer a;
    a.bytes.append(head).append("\r\n\r\n").append(body);
    a.closing.append(head).append("\r\nConnection: close\r\n\r\n").append(body);
    if (target.ends_with("/index.html"))
      answers[target.substr(0, target.size() - std::strlen("index.html"))] = a;
    answers[target] = std::move(a);
  }
}

void load(const std::filesystem::path& root) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string target(1, '/');
    target.append(std::filesystem::relative(entry.path(), root).string());
    Answer a;
    auto size = entry.file_size();
    a.bytes.append("HTTP/1.1 200 OK\r\nContent-Length: ");
    a.bytes.append(std::to_string(size));
    a.bytes.append("\r\n\r\n");
    if (size >= kSendfileFrom) {
      a.file = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      a.length = static_cast<off_t>(size);
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      a.bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (target.ends_with("/index.html"))
      answers[target.substr(0, target.size() - std::strlen("index.html"))] = a;
    answers[target] = std::move(a);
  }
}

bool sendAll(int fd, const char* data, std::size_t size, int flags) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, flags | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool answer(int fd, std::string_view request) {
  // "GET /path HTTP/1.1": the target lies between the first two blanks.
  std::size_t from = request.find(' ');
  std::size_t to = from == std::string_view::npos ? from : request.find(' ', from + 1);
  if (to == std::string_view::npos) return false;
  auto it = answers.find(std::string(request.substr(from + 1, to - from - 1)));
  if (it == answers.end()) return sendAll(fd, kNotFound.data(), kNotFound.size(), 0);
  const Answer& a = it->second;
  if (a.file < 0) return sendAll(fd, a.bytes.data(), a.bytes.size(), 0);
  if (!sendAll(fd, a.bytes.data(), a.bytes.size(), MSG_MORE)) return false;
  off_t offset = 0;
  while (offset < a.length) {
    ssize_t n = ::sendfile(fd, a.file, &offset, static_cast<std::size_t>(a.length - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
  }
  return true;
}

void loop(int epoll) {
  std::vector<std::string> pending;  // by descriptor: the start of a request not yet complete
  epoll_event events[64];
  char buf[16384];
  for (;;) {
    int n = ::epoll_wait(epoll, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (static_cast<std::size_t>(fd) >= pending.size()) pending.resize(fd + 1);
      std::string& in = pending[fd];
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      bool ok = got > 0;
      if (ok) {
        in.append(buf, static_cast<std::size_t>(got));
        std::size_t start = 0, end;
        while (ok && (end = in.find("\r\n\r\n", start)) != std::string::npos) {
          ok = answer(fd, std::string_view(in).substr(start, end - start));
          start = end + 4;
        }
        in.erase(0, start);
      }
      if (!ok) {
        in.clear();
        ::close(fd);  // leaves the epoll set with it
      }
    }
  }
}

// ---- TLS ----

SSL_CTX* tlsContext = nullptr;

// The records OpenSSL writes for the loop's connection at hand, sent with one send.
thread_local std::string tlsOut;

BIO_METHOD* gatheringMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "floor output");
    BIO_meth_set_write_ex(m, [](BIO*, const char* data, std::size_t n, std::size_t* written) {
      tlsOut.append(data, n);
      *written = n;
      return 1;
    });
    BIO_meth_set_ctrl(
        m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// Sends what OpenSSL wrote, waiting for room when the socket is full.
bool sendGathered(int fd) {
  std::size_t done = 0;
  while (done < tlsOut.size()) {
    ssize_t n = ::send(fd, tlsOut.data() + done, tlsOut.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      tlsOut.clear();
      return false;
    }
  }
  tlsOut.clear();
  return true;
}

struct TlsConn {
  SSL* ssl = nullptr;
  bool handshaking = true;
  std::string in;
};

// Whether the request (its header, without the blank line) asks for the connection to end.
bool asksToClose(std::string_view request) {
  std::size_t line = request.find("\r\n");
  if (request.substr(0, line).ends_with("HTTP/1.0")) return true;
  for (std::size_t at = line; at != std::string_view::npos; at = request.find("\r\n", at + 2)) {
    std::string_view field = request.substr(at + 2, 17);
    if (field.size() == 17 && strncasecmp(field.data(), "Connection: close", 17) == 0) return true;
  }
  return false;
}

// Answers what the connection's buffer holds; false once the connection is to end.
bool answerTls(TlsConn& c) {
  std::size_t start = 0, end;
  bool keep = true;
  while (keep && (end = c.in.find("\r\n\r\n", start)) != std::string::npos) {
    std::string_view request = std::string_view(c.in).substr(start, end - start);
    start = end + 4;
    std::size_t from = request.find(' ');
    std::size_t to = from == std::string_view::npos ? from : request.find(' ', from + 1);
    if (to == std::string_view::npos) return false;
    keep = !asksToClose(request);
    auto it = answers.find(std::string(request.substr(from + 1, to - from - 1)));
    const std::string& bytes = it == answers.end() ? (keep ? kNotFound : kNotFoundClosing)
                               : keep              ? it->second.bytes
                                                   : it->second.closing;
    std::size_t written = 0;
    if (SSL_write_ex(c.ssl, bytes.data(), bytes.size(), &written) != 1) return false;
  }
  c.in.erase(0, start);
  if (!keep) SSL_shutdown(c.ssl);
  return keep;
}

// What epoll reported bytes for: the handshake, then requests.
bool serveTls(int fd, TlsConn& c) {
  char buf[16384];
  bool ok = true;
  if (c.handshaking) {
    int r = SSL_do_handshake(c.ssl);
    if (r == 1) {
      c.handshaking = false;
    } else {
      int e = SSL_get_error(c.ssl, r);
      ok = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    }
  }
  if (ok && !c.handshaking) {
    do {
      std::size_t got = 0;
      if (SSL_read_ex(c.ssl, buf, sizeof buf, &got) == 1) {
        c.in.append(buf, got);
      } else {
        int e = SSL_get_error(c.ssl, 0);
        if (e != SSL_ERROR_WANT_READ) ok = false;
        break;
      }
    } while (SSL_has_pending(c.ssl));
    if (ok) ok = answerTls(c);
  }
  return sendGathered(fd) && ok;
}

void tlsLoop(int epoll) {
  std::vector<TlsConn> conns;  // by descriptor
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (static_cast<std::size_t>(fd) >= conns.size()) conns.resize(fd + 1);
      TlsConn& c = conns[fd];
      if (c.ssl == nullptr) {
        c.ssl = SSL_new(tlsContext);
        BIO* out = BIO_new(gatheringMethod());
        SSL_set_bio(c.ssl, BIO_new_socket(fd, BIO_NOCLOSE), out);
        SSL_set_accept_state(c.ssl);
        c.handshaking = true;
      }
      if (!serveTls(fd, c)) {
        SSL_free(c.ssl);
        ERR_clear_error();
        c = TlsConn();
        ::close(fd);
      }
    }
  }
}

bool setUpTls(const char* chain, const char* key) {
  tlsContext = SSL_CTX_new(TLS_server_method());
  if (tlsContext == nullptr || SSL_CTX_set_min_proto_version(tlsContext, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(tlsContext, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384") != 1 ||
      SSL_CTX_set1_groups_list(tlsContext, "X25519:P-256") != 1 ||
      SSL_CTX_use_certificate_chain_file(tlsContext, chain) != 1 ||
      SSL_CTX_use_PrivateKey_file(tlsContext, key, SSL_FILETYPE_PEM) != 1)
    return false;
  SSL_CTX_set_options(tlsContext, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_read_ahead(tlsContext, 1);
  SSL_CTX_set_session_cache_mode(tlsContext, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(tlsContext, 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool tls = argc == 7 && std::strcmp(argv[4], "--tls") == 0;
  if (argc != 4 && !tls) {
    std::fprintf(stderr, "usage: floor-server PORT ROOT THREADS [--tls CHAIN KEY]\n");
    return 2;
  }
  if (tls) {
    if (!setUpTls(argv[5], argv[6])) {
      std::fprintf(stderr, "floor-server: the certificate or key does not load\n");
      return 1;
    }
    loadWhole(argv[2]);
  } else {
    load(argv[2]);
  }
  int threads = std::max(1, std::atoi(argv[3]));
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4096) != 0) {
    std::perror("floor-server: listen");
    return 1;
  }
  std::vector<int> epolls;
  for (int t = 0; t < threads; ++t) {
    epolls.push_back(::epoll_create1(EPOLL_CLOEXEC));
    std::thread(tls ? tlsLoop : loop, epolls.back()).detach();
  }
  for (std::size_t next = 0;; ++next) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) ::usleep(1000);
      continue;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Over TLS a read must not wait: OpenSSL is asked for bytes until it has no more.
    if (tls) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epolls[next % epolls.size()], EPOLL_CTL_ADD, fd, &ev);
  }
}
