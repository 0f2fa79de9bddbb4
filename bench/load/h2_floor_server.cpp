// h2-floor-server: the least an HTTP/2 server on nghttp2 and OpenSSL can do to answer GETs for a
// folder of files, as a yardstick beside porch, nginx and H2O in the HTTP/2 comparison. Every
// answer is made before the first request (its header fields, ready for nghttp2, and its body
// in memory, sent with NO_COPY data frames); no Date, no log, no field looked at but :path. TLS
// is set up as porch sets it up (TLS 1.2-1.3, the same suites and groups, read-ahead, buffers
// released until the handshake is done, no session cache, one ticket, records gathered for one
// send), so what it costs per request is about what nghttp2 and OpenSSL cost: HPACK, framing,
// the records' encryption and the system calls.
//
//   h2-floor-server PORT ROOT THREADS CERT KEY
//
// One thread accepts and deals connections out in turn to THREADS loops, each with its own
// level-triggered epoll. A loop reads a connection only when epoll reports bytes, feeds them to
// the connection's nghttp2 session, gathers the frames nghttp2 makes in one buffer, encrypts it
// into a buffer of records and sends those with one send; a socket that does not take it all is
// waited for at once (poll), so a loop never holds half an answer.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// Frames gathered before they are written (nghttp2 is asked for more once they are out).
constexpr std::size_t kOutputHighWater = 256 << 10;

struct Answer {
  std::string status = "200";
  std::string length;
  std::string type;
  std::string body;
  std::vector<nghttp2_nv> fields;
};

std::unordered_map<std::string, Answer> answers;
Answer notFound;

nghttp2_nv field(std::string_view name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

void prepare(Answer& a) {
  a.length = std::to_string(a.body.size());
  a.fields = {field(":status", a.status), field("content-length", a.length)};
  if (!a.type.empty()) a.fields.push_back(field("content-type", a.type));
}

void load(const std::filesystem::path& root) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string target(1, '/');
    target.append(std::filesystem::relative(entry.path(), root).string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const bool html = target.ends_with(".html") || target.find('.') == std::string::npos;
    if (target.ends_with("/index.html")) {
      Answer& dir = answers[target.substr(0, target.size() - std::strlen("index.html"))];
      dir.body = body;
      dir.type = "text/html";
    }
    Answer& a = answers[target];
    a.body = std::move(body);
    a.type = html ? "text/html" : "application/octet-stream";
  }
  for (auto& [_, a] : answers) prepare(a);  // the map no longer moves its values
  notFound.status = "404";
  prepare(notFound);
}

struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  std::string out;      // frames to encrypt
  std::string records;  // what OpenSSL wrote, to send
  bool handshaking = true;
};

// OpenSSL writes its records into the connection's buffer (as porch's transport has it), so the
// records of a turn leave in one send rather than one send each.
BIO_METHOD* recordsMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "records");
    BIO_meth_set_write_ex(m, [](BIO* b, const char* data, std::size_t n, std::size_t* written) {
      static_cast<Connection*>(BIO_get_data(b))->records.append(data, n);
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

// A stream's body cursor.
struct Sending {
  const Answer* answer;
  std::size_t offset = 0;
};

ssize_t sendFrames(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                   void* user) {
  auto* c = static_cast<Connection*>(user);
  if (c->out.size() >= kOutputHighWater) return NGHTTP2_ERR_WOULDBLOCK;
  c->out.append(reinterpret_cast<const char*>(data), length);
  return static_cast<ssize_t>(length);
}

ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                 std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<Sending*>(source->ptr);
  std::size_t n = std::min(length, s->answer->body.size() - s->offset);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (s->offset + n == s->answer->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int sendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* head, std::size_t length,
             nghttp2_data_source* source, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (c->out.size() >= kOutputHighWater) return NGHTTP2_ERR_WOULDBLOCK;
  auto* s = static_cast<Sending*>(source->ptr);
  c->out.append(reinterpret_cast<const char*>(head), 9);
  if (frame->data.padlen > 0) c->out.append(1, static_cast<char>(frame->data.padlen - 1));
  c->out.append(s->answer->body, s->offset, length);
  if (frame->data.padlen > 1) c->out.append(frame->data.padlen - 1, '\0');
  s->offset += length;
  return 0;
}

int requestDone(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
    return 0;
  auto* s =
      static_cast<Sending*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (s == nullptr) return 0;
  nghttp2_data_provider body{};
  body.source.ptr = s;
  body.read_callback = readBody;
  nghttp2_submit_response(session, frame->hd.stream_id, s->answer->fields.data(),
                          s->answer->fields.size(), s->answer->body.empty() ? nullptr : &body);
  return 0;
}

int onField(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
            std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
            void*) {
  if (frame->hd.type != NGHTTP2_HEADERS || namelen != 5 || std::memcmp(name, ":path", 5) != 0)
    return 0;
  auto* s =
      static_cast<Sending*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (s == nullptr) return 0;
  auto it = answers.find(std::string(reinterpret_cast<const char*>(value), valuelen));
  s->answer = it == answers.end() ? &notFound : &it->second;
  return 0;
}

int beginStream(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, new Sending{&notFound});
  return 0;
}

int streamClosed(nghttp2_session* session, std::int32_t id, std::uint32_t, void*) {
  delete static_cast<Sending*>(nghttp2_session_get_stream_user_data(session, id));
  return 0;
}

nghttp2_session_callbacks* callbacks() {
  static nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_send_callback(c, sendFrames);
    nghttp2_session_callbacks_set_send_data_callback(c, sendData);
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, beginStream);
    nghttp2_session_callbacks_set_on_header_callback(c, onField);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, requestDone);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, streamClosed);
    return c;
  }();
  return cbs;
}

void waitFor(int fd, short what) {
  pollfd p{fd, what, 0};
  while (::poll(&p, 1, 10000) < 0 && errno == EINTR) {
  }
}

// Sends the records OpenSSL wrote; false when the connection is broken.
bool sendRecords(Connection& c) {
  std::size_t done = 0;
  while (done < c.records.size()) {
    ssize_t n = ::send(c.fd, c.records.data() + done, c.records.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitFor(c.fd, POLLOUT);
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  c.records.clear();
  return true;
}

// Encrypts all of c.out and sends it; false when the connection is broken.
bool flush(Connection& c) {
  std::size_t done = 0;
  while (done < c.out.size()) {
    std::size_t n = 0;
    if (SSL_write_ex(c.ssl, c.out.data() + done, c.out.size() - done, &n) != 1) return false;
    done += n;
  }
  c.out.clear();
  return sendRecords(c);
}

bool startSession(Connection& c) {
  if (nghttp2_session_server_new(&c.session, callbacks(), &c) != 0) return false;
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  return nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 1) == 0;
}

// Runs when epoll reports bytes; false when the connection is over.
bool serve(Connection& c) {
  ERR_clear_error();
  if (c.handshaking) {
    int r = SSL_do_handshake(c.ssl);
    if (!sendRecords(c)) return false;
    if (r != 1) return SSL_get_error(c.ssl, r) == SSL_ERROR_WANT_READ;
    c.handshaking = false;
    SSL_clear_mode(c.ssl,
                   SSL_MODE_RELEASE_BUFFERS);  // kept once the handshake is done, as porch does
    if (!startSession(c)) return false;
  }
  std::uint8_t buf[16384];
  for (;;) {
    std::size_t got = 0;
    if (SSL_read_ex(c.ssl, buf, sizeof buf, &got) != 1) {
      if (SSL_get_error(c.ssl, 0) == SSL_ERROR_WANT_READ) break;
      return false;
    }
    if (nghttp2_session_mem_recv(c.session, buf, got) < 0) return false;
  }
  if (!sendRecords(c)) return false;
  while (nghttp2_session_want_write(c.session) != 0) {
    if (nghttp2_session_send(c.session) != 0) return false;
    if (c.out.empty()) break;
    if (!flush(c)) return false;
  }
  return nghttp2_session_want_read(c.session) != 0 || nghttp2_session_want_write(c.session) != 0;
}

void loop(int epoll) {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Connection*>(events[i].data.ptr);
      if (!serve(*c)) {
        if (c->session != nullptr) nghttp2_session_del(c->session);
        SSL_free(c->ssl);
        ::close(c->fd);  // leaves the epoll set with it
        delete c;
      }
    }
  }
}

SSL_CTX* context(const char* cert, const char* key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  bool ok =
      ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
      SSL_CTX_set_ciphersuites(
          ctx, "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384") == 1 &&
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256") == 1 &&
      SSL_CTX_use_certificate_chain_file(ctx, cert) == 1 &&
      SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) == 1;
  if (!ok) return nullptr;
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned inlen, void*) {
        static const unsigned char h2[] = {2, 'h', '2'};
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, outlen, h2, sizeof h2, in, inlen) !=
            OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_ALERT_FATAL;
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: h2-floor-server PORT ROOT THREADS CERT KEY\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer ends its connection, not the server
  load(argv[2]);
  SSL_CTX* ctx = context(argv[4], argv[5]);
  if (ctx == nullptr) {
    ERR_print_errors_fp(stderr);
    return 1;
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
    std::perror("h2-floor-server: listen");
    return 1;
  }
  std::vector<int> epolls;
  for (int t = 0; t < threads; ++t) {
    epolls.push_back(::epoll_create1(EPOLL_CLOEXEC));
    std::thread(loop, epolls.back()).detach();
  }
  for (std::size_t next = 0;; ++next) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) ::usleep(1000);
      continue;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* c = new Connection;
    c->fd = fd;
    c->ssl = SSL_new(ctx);
    BIO* records = BIO_new(recordsMethod());
    BIO_set_data(records, c);
    SSL_set_bio(c->ssl, BIO_new_socket(fd, BIO_NOCLOSE), records);
    SSL_set_accept_state(c->ssl);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    ::epoll_ctl(epolls[next % epolls.size()], EPOLL_CTL_ADD, fd, &ev);
  }
}
