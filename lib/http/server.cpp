#include "http/server.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <variant>
#include <vector>

#include "http/connection_limits.h"
#include "http/h2_session.h"
#include "http/http_date.h"
#include "http/request_target.h"
#include "http/response_head.h"
#include "http/server_address.h"
#include "http/transport.h"
#include "log/log.h"

namespace porch::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// A request header (request line, fields and the blank line) may be this large.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// And each of its lines this long: far more than any browser sends (a long query string is a few
// KiB, a line of cookies a few dozen), little enough that what a request's strings keep, and the
// redirect an over-long path may get, stay small. A longer request line is answered 414, a
// longer field 431.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// And hold at most this many fields: browsers send a few dozen, and a request with thousands of
// tiny fields would only cost memory and time in every handler that looks one up.
constexpr std::size_t kMaxHeaderFields = 500;
// Request bodies are never read by a handler; up to this much is read and dropped so the
// connection can be kept, beyond it the connection is closed instead.
constexpr std::uint64_t kMaxDiscardBytes = 1 << 20;
constexpr std::size_t kInitialReadBuffer = 4096;
constexpr std::size_t kMaxReadBuffer = kMaxHeaderBytes + 4096;
// Answers a connection may have waiting to be sent; while that many wait, no further request of
// it is read. Enough to gather a pipelined burst into few writes, few enough that a client that
// never reads holds little.
constexpr std::size_t kMaxWaitingAnswers = 16;
// Nor while the answers waiting hold this many bytes of their own (bodies built for the request,
// such as listings, and their headers; not the cached pages and files they refer to): one
// answer always fits.
constexpr std::size_t kMaxWaitingAnswerBytes = 1 << 20;
// Bytes sent in one go before other connections of the same thread get their turn.
constexpr std::size_t kWriteSlice = 1 << 20;
// Pieces handed to one sendmsg: a head and a body or two for each waiting answer.
constexpr int kMaxIov = 64;
// An HTTP/2 connection stops reading to write once this much output is queued.
constexpr std::size_t kH2ReadPause = 128 << 10;
// After the last answer of a closed connection, what the client still sends is read and dropped
// for this long (and up to this much), so that closing does not reset the answer away.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 4 << 20;

// Feeds porch's Request straight from Beast's callbacks: no Beast field container in between.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes + 16));
    body_limit(boost::none);
  }

  bool expectContinue = false;
  bool sawTransferEncoding = false;
  bool discardLimitHit = false;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field f, boost::beast::string_view name,
                     boost::beast::string_view value, error_code& ec) override {
    if (headerDone_) return;  // trailers of a chunked body are dropped with it
    if (++fields_ > kMaxHeaderFields) {
      ec = bhttp::error::header_limit;  // answered 431, like a header too large
      return;
    }
    if (f == bhttp::field::expect && HeaderListHas({value.data(), value.size()}, "100-continue"))
      expectContinue = true;
    if (f == bhttp::field::transfer_encoding) sawTransferEncoding = true;
    req_.headers.Add(std::string_view(name.data(), name.size()),
                     std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    return discard(body.size(), ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 error_code& ec) override {
    return discard(body.size(), ec);
  }
  void on_finish_impl(error_code&) override {}

  std::size_t discard(std::size_t n, error_code& ec) {
    discarded_ += n;
    if (discarded_ > kMaxDiscardBytes) {
      discardLimitHit = true;
      ec = bhttp::error::body_limit;
    }
    return n;
  }

  Request& req_;
  bool headerDone_ = false;
  std::size_t fields_ = 0;
  std::uint64_t discarded_ = 0;
};

// Finds the end of a request header in [p, p+n): the byte after the empty line that ends it.
// `scan` remembers how far earlier calls looked. Returns 0 while the header is incomplete.
std::size_t findHeaderEnd(const char* p, std::size_t n, std::size_t& scan) {
  std::size_t i = scan;
  while (i < n) {
    const void* nl = std::memchr(p + i, '\n', n - i);
    if (nl == nullptr) {
      scan = n;
      return 0;
    }
    i = static_cast<std::size_t>(static_cast<const char*>(nl) - p);
    if (i + 1 >= n) break;
    if (p[i + 1] == '\n') return i + 2;
    if (p[i + 1] == '\r') {
      if (i + 2 >= n) break;
      if (p[i + 2] == '\n') return i + 3;
    }
    ++i;
  }
  scan = i;
  return 0;
}

// Checks the lines of a complete request header [p, p+n) before it is parsed: 414 for a request
// line over kMaxLineBytes, 431 for a longer field line, 400 for a field folded onto the line
// before it (obs-fold: a line starting with a blank), which HTTP/1.1 no longer allows in a
// request and which would let a proxy and porch see different fields. 0 when they are sound.
int checkHeaderLines(const char* p, std::size_t n) {
  std::size_t start = 0;
  for (bool first = true; start < n; first = false) {
    const void* nl = std::memchr(p + start, '\n', n - start);
    std::size_t end =
        nl == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(nl) - p);
    if (end - start > kMaxLineBytes) return first ? 414 : 431;
    if (!first && end > start && (p[start] == ' ' || p[start] == '\t')) return 400;
    start = end + 1;
  }
  return 0;
}

// The status for an unfinished header [p, p+n) whose last line is already too long: 414 while
// it is the request line, 431 after; 0 while it may still end in time.
int checkUnfinishedLine(const char* p, std::size_t n) {
  if (n <= kMaxLineBytes) return 0;
  const void* nl = ::memrchr(p, '\n', n);
  std::size_t start =
      nl == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(nl) - p) + 1;
  if (n - start <= kMaxLineBytes) return 0;
  return nl == nullptr ? 414 : 431;
}

bool isHostChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // unreserved and sub-delims; '%' begins an escape, checked by the caller
  return std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether a Host field is uri-host [ ":" port ]: a bracketed IP literal, or a name of
// unreserved characters, escapes and sub-delimiters, then digits after a colon. Empty is valid
// (a request without authority).
bool validHost(std::string_view host) {
  std::size_t i = 0;
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : host.substr(1, close - 1)) {
      auto u = static_cast<unsigned char>(c);
      if (!(isHostChar(u) || c == ':')) return false;
    }
    i = close + 1;
  } else {
    while (i < host.size() && host[i] != ':') {
      auto c = static_cast<unsigned char>(host[i]);
      if (c == '%') {
        if (i + 2 >= host.size() || !porch::text::IsASCIIHexDigit(host[i + 1]) ||
            !porch::text::IsASCIIHexDigit(host[i + 2]))
          return false;
        i += 3;
        continue;
      }
      if (!isHostChar(c)) return false;
      ++i;
    }
  }
  if (i == host.size()) return true;
  if (host[i] != ':') return false;
  for (char c : host.substr(i + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

// A worker thread's log lines (the request lines of the handlers it ran) are gathered by the
// logger and written together, by one write(2), shortly after the first of them: a loop that
// answers one request per round (many threads, each lightly loaded) would otherwise write, and
// contend for the log's lock, once per request. The delay is a few milliseconds, far below what
// anyone reading the log notices; past 64 KiB the logger writes at once, and a loop that stops
// writes what it gathered. A loop without a timer of its own (ServeBytes) writes once per round,
// behind the completions that are ready now.
constexpr std::chrono::milliseconds kLogFlushDelay{5};
thread_local bool logFlushQueued = false;
thread_local asio::steady_timer* logFlushTimer = nullptr;  // the worker loop's, on its thread

template <typename Executor>
void scheduleLogFlush(const Executor& ex) {
  if (logFlushQueued) return;
  logFlushQueued = true;
  auto flush = [] {
    logFlushQueued = false;
    porch::log::Flush();
  };
  if (logFlushTimer != nullptr) {
    logFlushTimer->expires_after(kLogFlushDelay);
    logFlushTimer->async_wait([flush](error_code) { flush(); });
    return;
  }
  asio::post(ex, flush);
}

// A connection evicted in its TLS handshake is logged, at most once a second (a flood of
// stalled handshakes is met by many evictions), with how many went since the last line.
void logEvictedHandshake(const std::string& peer) {
  static porch::log::OncePerSecond due;
  auto events = due.Due();
  if (!events) return;
  porch::log::Printf(
      "http: TLS handshake from {} evicted before it finished ({} more since the last line)", peer,
      *events - 1);
  porch::log::Flush();
}

// A connection's read buffer. Past 64 KiB its memory is mapped for it alone, so that what a
// closed or shrunk connection held goes back to the system at once; from the allocator's heap, a
// flood of large unfinished headers would leave the process at its high-water mark.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ~ReadBuffer() { release(); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  char* data() { return data_; }
  std::size_t size() const { return size_; }

  // Makes the buffer `n` bytes long, keeping its first `keep` bytes.
  void resize(std::size_t n, std::size_t keep) {
    char* fresh;
    bool mapped = n >= kMapFrom;
    if (mapped) {
      void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      fresh = static_cast<char*>(p);
    } else {
      fresh = new char[n];
    }
    if (keep > 0) std::memcpy(fresh, data_, std::min(keep, n));
    release();
    data_ = fresh;
    size_ = n;
    mapped_ = mapped;
  }

  void release() {
    if (data_ == nullptr) return;
    if (mapped_) {
      ::munmap(data_, size_);
    } else {
      delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
  }

 private:
  static constexpr std::size_t kMapFrom = 64 * 1024;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

// One client connection. It lives on one worker thread and runs one loop (drive): parse the
// complete requests in the buffer and answer each (at most kMaxWaitingAnswers waiting to be
// sent), write what is ready in one gather write, and read again only when the answers are out
// or the queue has room. A client that does not read its answers stalls only itself, and holds
// no more than a few answers, and no open file but the one being sent.
class Connection final : public LimitedConnection, public std::enable_shared_from_this<Connection> {
 public:
  // Without a transport the connection is plain TCP. `extraFields` go into every answer's head.
  Connection(tcp::socket socket, const Handler& handler, ConnectionLimits* registry,
             std::unique_ptr<Transport> transport = nullptr, std::string_view extraFields = {})
      : socket_(std::move(socket)),
        transport_(transport ? std::move(transport) : MakePlainTransport(socket_.native_handle())),
        extraFields_(extraFields),
        handler_(handler),
        registry_(registry) {}

  ~Connection() override {
    if (registry_ != nullptr) registry_->Remove(this);
  }

  void Start() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.native_non_blocking(true, ec);
    StartIdle();
    if (registry_ != nullptr) {
      registry_->Add(this);
      noteHeld();
    }
    handshake();
  }

  void Evict() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->handshaking_ && !self->closed_) logEvictedHandshake(self->peerName());
      // An HTTP/2 client is told why with a GOAWAY, if the socket takes it now.
      if (self->h2_ && !self->closed_) self->goawayAndClose();
      self->close();
    });
  }

  // An HTTP/2 client gets a GOAWAY that lets its streams begun so far finish; the connection
  // closes once they have.
  void Quiesce() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->h2_ || self->closed_) return;
      self->h2_->Shutdown(0);
      self->driveH2();
    });
  }

  std::shared_ptr<void> Keep() override { return weak_from_this().lock(); }

 private:
  // One answer on its way out: its writer (whose body parts are sent as they are, not copied)
  // and where its serialised status line and headers lie in head_.
  struct Answer {
    ResponseWriter w;
    std::size_t headOffset = 0, headLength = 0;
    bool ready = true;      // false while a deferred answer is being finished elsewhere
    bool headOnly = false;  // a HEAD request: headers only
    bool keepAlive = true;
    unsigned version = 11;
    bool sendBody = false;
    std::size_t bytes = 0;  // what the answer holds of its own (see kMaxWaitingAnswerBytes)
  };

  static tcp::socket::wait_type waitOf(IoResult::Kind want) {
    return want == IoResult::Kind::WantRead ? tcp::socket::wait_read : tcp::socket::wait_write;
  }

  // Runs `next` once the socket has `what`; a failed wait (a broken connection) or a connection
  // closed meanwhile (an eviction) closes it instead: nothing is left to answer. `waiting`, when
  // given, is cleared as the wait ends.
  void await(tcp::socket::wait_type what, void (Connection::*next)(), bool* waiting = nullptr) {
    socket_.async_wait(what, [self = shared_from_this(), next, waiting](error_code ec) {
      if (waiting != nullptr) *waiting = false;
      if (ec || self->closed_) return self->close();
      (self.get()->*next)();
    });
  }

  // The transport's handshake (none for plain TCP), then the loop. A connection in its
  // handshake counts as idle: it is evicted like one that has not sent its request yet.
  void handshake() {
    IoResult r = transport_->Handshake();
    switch (r.kind) {
      case IoResult::Kind::Done:
        handshaking_ = false;
        in_.resize(kInitialReadBuffer, 0);
        noteHeld();
        if (transport_->EndsAfterHandshake()) {
          closing_ = true;
          return finish();
        }
        if (transport_->Protocol() == "h2") return startH2();
        return drive();
      case IoResult::Kind::WantRead:
      case IoResult::Kind::WantWrite:
        return await(waitOf(r.kind), &Connection::handshake);
      default:
        return close();
    }
  }

  // The connection's loop. Runs until it must wait for the socket, for a deferred answer, or for
  // its turn after a long write; never calls itself, so a long pipelined burst costs no stack.
  void drive() {
    if (h2_) return driveH2();
    while (!closed_) {
      parseAndAnswer();
      if (!answers_.empty() && answers_.front().ready) {
        switch (write()) {
          case WriteOutcome::Done:
            continue;  // the queue has room again: parse what is buffered
          case WriteOutcome::Blocked:
            return waitWritable();
          case WriteOutcome::Yield:
            asio::post(socket_.get_executor(), [self = shared_from_this()] { self->drive(); });
            return;
          case WriteOutcome::Failed:
            return close();
        }
      }
      if (!answers_.empty()) return;  // a deferred answer resumes the loop when it is done
      // What the transport still holds goes out before the connection waits for the client.
      if (IoResult f = transport_->Flush(); f.kind != IoResult::Kind::Done) {
        if (f.kind == IoResult::Kind::Failed) return close();
        waitFor_ = tcp::socket::wait_write;
        return waitWritable();
      }
      EndAnswer();
      if (!parser_) releaseRequest();
      if (closing_) return finish();
      return read();
    }
  }

  // Parses and answers the requests the buffer holds while the queue has room.
  void parseAndAnswer() {
    while (!closing_ && !closed_ && answers_.size() < kMaxWaitingAnswers &&
           (answers_.empty() || (answers_.back().ready && answerBytes_ < kMaxWaitingAnswerBytes))) {
      const char* base = in_.data() + inBegin_;
      std::size_t avail = inEnd_ - inBegin_;
      if (!parser_) {
        // Empty lines before a request line are tolerated.
        while (avail > 0 && (*base == '\r' || *base == '\n') && scan_ == 0) {
          if (*base == '\r' && (avail < 2 || base[1] != '\n')) break;
          std::size_t n = *base == '\r' ? 2 : 1;
          base += n;
          avail -= n;
          inBegin_ += n;
        }
        if (avail == 0) break;
        std::size_t end = findHeaderEnd(base, avail, scan_);
        if (end == 0) {
          if (avail >= kMaxHeaderBytes) {
            errorReply(431);
          } else if (int status = checkUnfinishedLine(base, avail)) {
            errorReply(status);
          }
          break;
        }
        scan_ = 0;
        if (end > kMaxHeaderBytes) {
          errorReply(431);
          break;
        }
        if (int status = checkHeaderLines(base, end)) {
          errorReply(status);
          break;
        }
        resetRequest();
        parser_.emplace(req_);
        error_code ec;
        std::size_t used = parser_->put(asio::const_buffer(base, end), ec);
        if (ec || !parser_->is_header_done()) {
          // Transfer codings Beast cannot take ("chunked" twice, parameters) are not
          // implemented, like any coding but "chunked" alone; beside a Content-Length they are
          // a framing conflict, refused as such.
          int status = 400;
          if (ec == bhttp::error::header_limit) {
            status = 431;
          } else if (ec == bhttp::error::bad_transfer_encoding &&
                     !req_.headers.Has("Content-Length")) {
            status = 501;
          }
          errorReply(status);
          break;
        }
        inBegin_ += used;
        answer();
      } else {
        if (avail == 0) break;
        error_code ec;
        std::size_t used = parser_->put(asio::const_buffer(base, avail), ec);
        inBegin_ += used;
        if (ec == bhttp::error::need_more) break;
        if (ec) {
          // A broken chunked body, or more body than is worth reading.
          closing_ = true;
          break;
        }
      }
      if (parser_ && parser_->is_done()) parser_.reset();
    }
  }

  void read() {
    if (inBegin_ == inEnd_) {
      inBegin_ = inEnd_ = 0;
      if (in_.size() > 64 * 1024) {
        in_.resize(kInitialReadBuffer, 0);
        noteHeld();
      }
    }
    if (inEnd_ == in_.size()) {
      if (inBegin_ > 0) {
        std::memmove(in_.data(), in_.data() + inBegin_, inEnd_ - inBegin_);
        inEnd_ -= inBegin_;
        inBegin_ = 0;
      } else if (in_.size() < kMaxReadBuffer) {
        in_.resize(std::min(in_.size() * 2, kMaxReadBuffer), inEnd_);
        noteHeld();
      } else {
        return close();  // cannot happen: a header that fills the buffer is refused first
      }
    }
    readSome();
  }

  // Reads what the transport has now, or waits until the socket has something for it.
  void readSome() {
    IoResult r = transport_->Read(in_.data() + inEnd_, in_.size() - inEnd_);
    switch (r.kind) {
      case IoResult::Kind::Done:
        inEnd_ += r.bytes;
        return drive();
      case IoResult::Kind::WantRead:
      case IoResult::Kind::WantWrite:
        return await(waitOf(r.kind), &Connection::readSome);
      default:
        // End of input or a broken connection: nothing left to answer.
        return close();
    }
  }

  // Tells the registry what the connection holds: its read buffer, the request's strings, the
  // heads of the waiting answers, what those answers hold of their own, and its transport's
  // buffers.
  void noteHeld() {
    if (registry_ == nullptr) return;
    std::size_t bytes =
        in_.size() + requestBytes_ + heapBytes(head_) + answerBytes_ + transport_->HeldBytes();
    // The few hundred bytes an ordinary request and its answer take come and go with every
    // request; told each time, the registry's shared total would be written twice per request
    // by every thread. So a change of less than kHeldSlack is kept back, unless the connection
    // is down to its read buffer (then the figure is exact again).
    report(bytes, bytes == in_.size());
  }

  // Tells the registry `bytes` unless the change is below kHeldSlack and the figure is not
  // `exact` (the connection holds more than its settled minimum).
  void report(std::size_t bytes, bool exact) {
    const std::size_t held = Held();
    if (bytes == held) return;
    const std::size_t change = bytes > held ? bytes - held : held - bytes;
    if (change < kHeldSlack && !exact) return;
    registry_->SetHeld(*this, bytes);
  }

  static constexpr std::size_t kHeldSlack = 4096;

  static std::size_t heapBytes(const std::string& s) {
    return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
  }

  // The bytes the request's strings take (the header's fields, the target and its parts).
  std::size_t requestHeap() const {
    std::size_t n = heapBytes(req_.method) + heapBytes(req_.target) + heapBytes(req_.rawPath) +
                    heapBytes(req_.path) + heapBytes(req_.rawQuery);
    const auto& fields = req_.headers.Entries();
    n += fields.capacity() * sizeof(Headers::Entry);
    for (const auto& [name, value] : fields) n += heapBytes(name) + heapBytes(value);
    return n;
  }

  // No request is being read or answered: a request that took more than a few KiB gives its
  // strings back, so that a connection between requests holds little beyond its buffers.
  void releaseRequest() {
    if (requestBytes_ <= kInitialReadBuffer) return;
    req_ = Request();
    requestBytes_ = 0;
    noteHeld();
  }

  void resetRequest() {
    req_.headers = Headers();
    req_.rawQuery.clear();
    req_.hasQuery = false;
  }

  // Whether the request's transfer codings are exactly one "chunked": anything else (another
  // coding, a list, parameters, several fields) is not implemented.
  bool onlyChunked() const {
    auto values = req_.headers.Values("Transfer-Encoding");
    return values.size() == 1 && EqualFoldASCII(TrimOWS(values[0]), "chunked");
  }

  // The request header is complete: answer it.
  void answer() {
    if (!BeginAnswer()) return close();
    requestBytes_ = requestHeap();
    bool keepAlive = parser_->keep_alive();
    if (!ParseRequestTarget(req_)) {
      errorReply(400);
      return;
    }
    if (req_.method == "CONNECT") {
      // No tunnels here: never an answer that would tell the client one is open.
      if (req_.target.starts_with('/')) {
        errorReply(405, "Allow: GET, HEAD\r\n");
      } else {
        errorReply(400);
      }
      return;
    }
    if (req_.version >= 11) {
      // HTTP/1.1 names its host exactly once.
      std::size_t hosts = req_.headers.Values("Host").size();
      if (hosts != 1) {
        errorReply(400);
        return;
      }
    }
    for (std::string_view host : req_.headers.Values("Host")) {
      if (!validHost(host)) {
        errorReply(400);
        return;
      }
    }
    if (parser_->sawTransferEncoding) {
      if (!onlyChunked()) {
        errorReply(501);
        return;
      }
      // HTTP/1.0 has no transfer codings: the framing cannot be trusted past this request.
      if (req_.version < 11) keepAlive = false;
    }
    auto length = parser_->content_length();
    bool hasBody = length ? *length > 0 : parser_->chunked();
    // The client waits for a "100 Continue" that never comes (no handler reads the body), or
    // announces more body than is worth reading: answer and close rather than read it.
    if (hasBody && parser_->expectContinue) keepAlive = false;
    if (length && *length > kMaxDiscardBytes) keepAlive = false;

    Answer& a = answers_.emplace_back();
    a.keepAlive = keepAlive;
    a.version = req_.version;
    a.headOnly = req_.method == "HEAD";
    if (req_.target == "*" && req_.method == "OPTIONS") {
      a.w.Header().Set("Content-Length", "0");
      serialise(a);
      return;
    }
    try {
      handler_(a.w, req_);
    } catch (const std::exception& e) {
      answers_.pop_back();
      handlerFailed(e.what());
      scheduleLogFlush(socket_.get_executor());
      return;
    } catch (...) {
      answers_.pop_back();
      handlerFailed("unknown exception");
      scheduleLogFlush(socket_.get_executor());
      return;
    }
    scheduleLogFlush(socket_.get_executor());
    if (const auto& completion = a.w.Deferred()) {
      a.ready = false;
      completion->OnDone([self = shared_from_this()] {
        asio::post(self->socket_.get_executor(), [self] { self->resume(); });
      });
      return;
    }
    serialise(a);
  }

  // A deferred answer is finished: send it and go on with the requests behind it. It is the last
  // answer queued, since no request is read while one is being finished.
  void resume() {
    if (closed_ || answers_.empty() || answers_.back().ready) return;
    Answer& a = answers_.back();
    a.ready = true;
    serialise(a);
    drive();
  }

  void handlerFailed(std::string_view what) {
    porch::log::Printf("http: panic serving {}: {}", peerName(), what);
    // The answers before this one still go out; this one gets none.
    closing_ = true;
  }

  // Serialises an answer's head: status line, the handler's headers, Date, Content-Length and
  // Connection as needed. The body parts are sent from the writer as they are (no copy).
  void serialise(Answer& a) {
    const ResponseWriter& w = a.w;
    std::string& head = head_;
    const std::size_t start = head.size();
    ResponseHeadFacts facts = AppendResponseHead(head, {.status = w.Status(),
                                                        .headers = &w.Header(),
                                                        .bodySize = w.BodySize(),
                                                        .headOnly = a.headOnly,
                                                        .keepAlive = a.keepAlive,
                                                        .version = a.version,
                                                        .date = CurrentHTTPDate(),
                                                        .extraFields = extraFields_});
    const bool keepAlive = facts.keepAlive;
    a.headOffset = start;
    a.headLength = head.size() - start;
    a.sendBody = facts.bodyAllowed && !w.Body().empty();
    if (!keepAlive) closing_ = true;
    // What the answer holds of its own: its header fields and the body strings made for it alone
    // (a listing, a redirect's text), not the shared ones of a cached page.
    for (const auto& [name, value] : w.Header().Entries()) a.bytes += name.size() + value.size();
    if (a.sendBody) {
      for (const BodyPart& part : w.Body()) {
        const auto* str = std::get_if<std::shared_ptr<const std::string>>(&part);
        if (str != nullptr && str->use_count() == 1) a.bytes += (*str)->size();
      }
    }
    answerBytes_ += a.bytes;
    noteHeld();
    // Only the answer about to be written keeps its files open; the others put theirs aside.
    if (a.sendBody && answers_.size() > 1) {
      for (const BodyPart& part : w.Body())
        if (const auto* fr = std::get_if<FileRange>(&part)) fr->file->Park();
    }
  }

  // The server's own answer to a request it could not take; the connection closes after it.
  void errorReply(int status, std::string_view extraHeaders = {}) {
    if (!BeginAnswer()) return close();
    Answer& a = answers_.emplace_back();
    a.headOffset = head_.size();
    if (extraFields_.empty()) {
      AppendErrorResponse(head_, status, extraHeaders, CurrentHTTPDate());
    } else {
      AppendErrorResponse(head_, status, std::string(extraHeaders).append(extraFields_),
                          CurrentHTTPDate());
    }
    a.headLength = head_.size() - a.headOffset;
    closing_ = true;
  }

  enum class WriteOutcome { Done, Blocked, Yield, Failed };

  // The piece of the front answer at the write cursor: 0 is the head, k the body part k-1.
  std::size_t pieces(const Answer& a) const { return 1 + (a.sendBody ? a.w.Body().size() : 0); }

  // Writes the ready answers from the front of the queue: runs of heads and shared strings with
  // one sendmsg (several pipelined answers at once), file regions with sendfile. Finished answers
  // leave the queue, and with them their files.
  WriteOutcome write() {
    std::size_t sent = 0;
    WriteOutcome outcome = writeSome(sent);
    if (sent > 0) {
      Progress();
      noteHeld();
    }
    return outcome;
  }

  WriteOutcome writeSome(std::size_t& sent) {
    while (!answers_.empty() && answers_.front().ready) {
      if (sent >= kWriteSlice) return WriteOutcome::Yield;  // the thread's other connections
      Answer& front = answers_.front();
      if (piece_ > 0) {
        if (const auto* fr = std::get_if<FileRange>(&front.w.Body()[piece_ - 1])) {
          int file = fr->file->Open();
          if (file < 0) return WriteOutcome::Failed;  // the file went away since it was answered
          off_t offset = static_cast<off_t>(fr->offset + pieceDone_);
          std::size_t want = static_cast<std::size_t>(
              std::min<std::uint64_t>(fr->length - pieceDone_, kWriteSlice));
          if (closing_ && answers_.size() == 1 && piece_ == pieces(front) - 1 &&
              pieceDone_ + want == fr->length)
            transport_->EndAfterWrite();  // the connection's last bytes
          IoResult r = transport_->SendFile(file, offset, want);
          if (r.kind != IoResult::Kind::Done) return blockedOrFailed(r);
          if (r.bytes == 0) return WriteOutcome::Failed;  // the file is shorter than promised
          sent += r.bytes;
          pieceDone_ += r.bytes;
          if (pieceDone_ == fr->length) advance();
          continue;
        }
      }
      iovec iov[kMaxIov];
      int count = 0;
      // When a file region follows, the bytes before it may wait for it.
      bool more = false;
      std::size_t skip = static_cast<std::size_t>(pieceDone_);
      std::size_t ai = 0;
      for (; ai < answers_.size() && count < kMaxIov; ++ai) {
        const Answer& a = answers_[ai];
        if (!a.ready) break;
        std::size_t n = pieces(a);
        std::size_t p = ai == 0 ? piece_ : 0;
        for (; p < n && count < kMaxIov; ++p) {
          const char* data;
          std::size_t len;
          if (p == 0) {
            data = head_.data() + a.headOffset;
            len = a.headLength;
          } else if (const auto* s =
                         std::get_if<std::shared_ptr<const std::string>>(&a.w.Body()[p - 1])) {
            data = (*s)->data();
            len = (*s)->size();
          } else {
            more = true;
            break;
          }
          data += skip;
          len -= skip;
          skip = 0;
          iov[count].iov_base = const_cast<char*>(data);
          iov[count].iov_len = len;
          ++count;
        }
        if (p < n) break;  // a file region follows, or the gather list is full
      }
      // Every piece still to send is in the gather list.
      const bool whole = ai == answers_.size();
      if (whole && closing_) transport_->EndAfterWrite();  // the connection's last bytes
      IoResult r = transport_->Write(iov, count, more);
      if (r.kind != IoResult::Kind::Done) return blockedOrFailed(r);
      sent += r.bytes;
      std::size_t left = r.bytes;
      for (int k = 0; k < count; ++k) {
        if (left < iov[k].iov_len) {
          pieceDone_ += left;
          break;
        }
        left -= iov[k].iov_len;
        advance();
      }
    }
    return WriteOutcome::Done;
  }

  // A write that could not go on: TLS may need to read before it writes again.
  WriteOutcome blockedOrFailed(const IoResult& r) {
    switch (r.kind) {
      case IoResult::Kind::WantWrite:
        waitFor_ = tcp::socket::wait_write;
        return WriteOutcome::Blocked;
      case IoResult::Kind::WantRead:
        waitFor_ = tcp::socket::wait_read;
        return WriteOutcome::Blocked;
      default:
        return WriteOutcome::Failed;
    }
  }

  // Moves the write cursor past the piece just sent, and past the front answer when that was its
  // last piece.
  void advance() {
    pieceDone_ = 0;
    if (++piece_ < pieces(answers_.front())) return;
    piece_ = 0;
    answerBytes_ -= answers_.front().bytes;
    answers_.pop_front();
    if (answers_.empty()) {
      // The heads of the answers sent share one buffer, kept for the next ones.
      head_.clear();
      if (head_.capacity() > 256 * 1024) std::string().swap(head_);
    }
  }

  void waitWritable() { await(waitFor_, &Connection::drive); }

  // Every answer is out and the connection ends: stop sending, then read and drop what the
  // client still sends for a short while before closing.
  void finish() {
    if (!transport_->ShutdownSend()) return close();
    lingerTimer_.emplace(socket_.get_executor());
    lingerTimer_->expires_after(kLingerTime);
    lingerTimer_->async_wait([self = shared_from_this()](error_code waited) {
      if (!waited) self->close();
    });
    lingered_ = 0;
    inBegin_ = inEnd_ = 0;
    linger();
  }

  void linger() {
    socket_.async_read_some(asio::buffer(in_.data(), in_.size()),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->lingered_ += n;
                              if (ec || self->closed_ || self->lingered_ >= kLingerBytes)
                                return self->close();
                              self->linger();
                            });
  }

  // ---- HTTP/2, when the handshake agreed on it ----

  // From here on the connection's bytes are HTTP/2 frames, answered through the session; the
  // HTTP/1.1 loop above is not used again.
  void startH2() {
    std::weak_ptr<Connection> weak = weak_from_this();
    h2_ = H2Session::Make(
        handler_,
        [weak, ex = socket_.get_executor()](std::function<void()> fn) {
          asio::post(ex, [weak, fn = std::move(fn)] {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            fn();
            self->driveH2();
          });
        },
        peerName(), extraFields_);
    driveH2();
  }

  // The HTTP/2 loop: send what the session has (a slice at a time), read and feed it what the
  // client sent, and wait for the socket when neither can go on. Everything the client has sent
  // is read before anything is written, so that the answers to requests that came together
  // leave together, in one write, rather than one write each. A session that has queued its
  // GOAWAY is flushed, then closed.
  void driveH2() {
    std::size_t sent = 0, received = 0;
    // Set when the last read found nothing more: once the output is out, wait for the socket.
    std::optional<IoResult::Kind> drained;
    while (!closed_) {
      if (!h2_->Produce()) h2Ending_ = true;
      while (h2_->OutputBytes() > 0) {
        if (sent >= kWriteSlice) {
          asio::post(socket_.get_executor(), [self = shared_from_this()] { self->driveH2(); });
          return;
        }
        iovec iov[kMaxIov];
        const int count = static_cast<int>(h2_->Output(iov, kMaxIov));
        std::size_t batch = 0;
        for (int i = 0; i < count; ++i) batch += iov[i].iov_len;
        // The session hands whole frames of a file over one at a time (encrypted where they lie,
        // not gathered first): what follows them is waited for, to leave in the same send.
        IoResult r = transport_->Write(iov, count, h2_->OutputBytes() > batch);
        if (r.kind != IoResult::Kind::Done) {
          if (blockedOrFailed(r) == WriteOutcome::Failed) return close();
          return waitH2(waitFor_);
        }
        sent += r.bytes;
        Progress();
        h2_->Consumed(r.bytes);
        if (!h2_->Produce()) h2Ending_ = true;
      }
      noteH2();
      if (h2_->Finished() || h2Ending_) {
        transport_->ShutdownSend();
        return close();
      }
      if (!h2_->WantsRead()) return;  // a deferred answer resumes the loop
      if (received >= kWriteSlice) {
        // A client that keeps sending waits its turn behind the thread's other connections.
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->driveH2(); });
        return;
      }
      if (drained) {
        if (h2_->Idle()) EndAnswer();
        return waitH2(waitOf(*drained));
      }
      bool got = false;
      while (h2_->OutputBytes() < kH2ReadPause && received < kWriteSlice && h2_->WantsRead()) {
        IoResult r = transport_->Read(in_.data(), in_.size());
        if (r.kind == IoResult::Kind::Done) {
          if (!got && !BeginAnswer()) return close();
          got = true;
          received += r.bytes;
          if (!h2_->Receive({in_.data(), r.bytes})) {
            h2Ending_ = true;
            break;
          }
          continue;
        }
        if (r.kind != IoResult::Kind::WantRead && r.kind != IoResult::Kind::WantWrite)
          return close();
        drained = r.kind;
        break;
      }
      if (got) scheduleLogFlush(socket_.get_executor());
    }
  }

  // One wait at a time per direction: a deferred answer may run the loop while a read waits.
  void waitH2(tcp::socket::wait_type what) {
    bool& waiting = what == tcp::socket::wait_read ? h2ReadWaiting_ : h2WriteWaiting_;
    if (waiting) return;
    waiting = true;
    await(what, &Connection::driveH2, &waiting);
  }

  // As noteHeld: small changes are kept back while streams are open.
  void noteH2() {
    if (registry_ == nullptr) return;
    report(in_.size() + h2_->BytesHeld() + transport_->HeldBytes(), h2_->Idle());
  }

  // An evicted HTTP/2 connection is told so with a GOAWAY, sent if the socket takes it now.
  void goawayAndClose() {
    h2_->Shutdown(0);
    // What is queued before it goes first (a file's frames are handed over one at a time), as far
    // as the socket takes it now.
    for (std::size_t sent = 0; h2_->OutputBytes() > 0 && sent < kWriteSlice;) {
      iovec iov[kMaxIov];
      const int count = static_cast<int>(h2_->Output(iov, kMaxIov));
      IoResult r = transport_->Write(iov, count, false);
      if (r.kind != IoResult::Kind::Done || r.bytes == 0) break;
      h2_->Consumed(r.bytes);
      sent += r.bytes;
    }
    transport_->ShutdownSend();
  }

  std::string peerName() const {
    error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    return ec ? std::string("unknown peer")
              : remote.address().to_string() + ":" + std::to_string(remote.port());
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    if (lingerTimer_) lingerTimer_->cancel();
    socket_.close(ec);
    // What waits to be sent never will be: drop it and its files now. A deferred answer (always
    // the last) is still being written into on another thread; it goes with the connection,
    // which its completion keeps alive until then.
    while (!answers_.empty() && answers_.front().ready) answers_.pop_front();
    answerBytes_ = 0;
    std::string().swap(head_);
    parser_.reset();
    if (answers_.empty()) req_ = Request();
    requestBytes_ = 0;
    in_.release();
    inBegin_ = inEnd_ = 0;
    noteHeld();
  }

  tcp::socket socket_;
  std::unique_ptr<Transport> transport_;
  tcp::socket::wait_type waitFor_ = tcp::socket::wait_write;  // what a blocked write waits for
  std::string_view extraFields_;  // the listener's, which outlives its connections
  bool handshaking_ = true;       // the transport's handshake is not done yet
  const Handler& handler_;
  ConnectionLimits* registry_;
  ReadBuffer in_;
  std::size_t inBegin_ = 0, inEnd_ = 0, scan_ = 0;
  std::optional<RequestParser> parser_;
  Request req_;
  bool closing_ = false;  // no further request is read; close once the answers are out
  bool closed_ = false;

  // Answers in the order of their requests; a deque, so that adding one never moves the others
  // (a deferred answer's writer is filled in place).
  std::deque<Answer> answers_;
  std::string head_;              // the waiting answers' heads, one after the other
  std::size_t answerBytes_ = 0;   // the sum of the waiting answers' own bytes
  std::size_t requestBytes_ = 0;  // what the request's strings took when it was answered
  std::size_t piece_ = 0;
  std::uint64_t pieceDone_ = 0;

  std::optional<asio::steady_timer> lingerTimer_;
  std::size_t lingered_ = 0;

  std::shared_ptr<H2Session> h2_;  // set once the connection speaks HTTP/2
  bool h2Ending_ = false;          // its GOAWAY is queued: flush, then close
  bool h2ReadWaiting_ = false, h2WriteWaiting_ = false;
};

// Accept errors that leave the listener usable: out of descriptors or memory, or a connection
// that went away before it was taken.
bool temporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Server::Impl {
  struct Worker {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
    // Makes the loop set up its descriptors (epoll, eventfd, timerfd) now, not at its first
    // connection, when descriptors may have run out.
    asio::steady_timer warmUp{ioc};

    // Runs the loop; an exception that escapes a completion (out of memory) costs only the
    // connection it belonged to. The log lines of this thread's requests are gathered and
    // written together a few milliseconds after the first of them (see scheduleLogFlush).
    void Run() {
      porch::log::ThreadBuffer logBuffer;
      asio::steady_timer flushTimer{ioc};
      logFlushTimer = &flushTimer;
      // A loop stopped earlier on this thread may have left its flush unrun.
      logFlushQueued = false;
      struct Forget {
        ~Forget() {
          logFlushTimer = nullptr;
          porch::log::Flush();
        }
      } forget;
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          porch::log::Printf("http: serving: {}", e.what());
          porch::log::Flush();
        }
      }
    }
  };

  // A listening socket and what its connections get: the server's handler and plain TCP, or
  // those a caller gave with ListenWith.
  struct Endpoint {
    Listener listener;
    ListenerOptions options;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::optional<asio::steady_timer> backoffTimer;
    std::chrono::milliseconds backoff{0};
    bool primary = false;  // Listen's
    porch::log::OncePerSecond acceptErrors;
    ~Endpoint() {
      if (acceptor) {
        error_code ec;
        acceptor->close(ec);
      } else if (listener.fd >= 0) {
        ::close(listener.fd);
      }
    }
  };

  Handler handler;
  unsigned threads;
  std::unique_ptr<ConnectionLimits> registry;
  std::mutex mu;
  std::optional<porch::Error> failure;
  std::atomic<bool> stopped{false};
  std::thread background;
  // Declared last: destroying the event loops destroys the connections, which refer to the
  // handler above.
  std::vector<std::unique_ptr<Worker>> workers;
  // The one of Listen first, then those of ListenWith.
  std::vector<std::unique_ptr<Endpoint>> endpoints;
  std::size_t next = 0;
  bool prepared = false;
  // For an orderly end (Shutdown), on the first loop.
  std::optional<asio::steady_timer> drainTimer;
  std::chrono::steady_clock::time_point drainUntil;
  bool draining = false;  // the listeners are closed
  // Connections accepted and on their way to their loop, not registered yet.
  std::atomic<std::size_t> starting{0};

  std::optional<porch::Error> listen(const std::string& address,
                                     std::optional<ListenerOptions> options);
  std::optional<porch::Error> add(Listener l, std::optional<ListenerOptions> options);
  std::optional<porch::Error> prepare();
  porch::Error run();

  void accept(Endpoint& e) {
    Worker& target = *workers[next++ % workers.size()];
    e.acceptor->async_accept(target.ioc, [this, &e, &target](error_code ec, tcp::socket socket) {
      auto& backoff = e.backoff;
      auto& backoffTimer = e.backoffTimer;
      const auto& listener = e.listener;
      if (!ec) {
        backoff = std::chrono::milliseconds(0);
        registry->KeepDescriptorsFree();
        starting.fetch_add(1);
        asio::post(target.ioc, [this, &e, s = std::move(socket)]() mutable {
          std::unique_ptr<Transport> transport;
          if (e.options.transport) transport = e.options.transport(s.native_handle());
          const Handler& h = e.options.handler ? e.options.handler : handler;
          std::make_shared<Connection>(std::move(s), h, registry.get(), std::move(transport),
                                       e.options.extraFields)
              ->Start();
          starting.fetch_sub(1);
        });
        if (!draining) accept(e);
        return;
      }
      if (draining || stopped.load() || ec == asio::error::operation_aborted) return;
      if (temporaryAcceptError(ec)) {
        // Out of descriptors: connections are closed to make room, and accepting resumes soon;
        // when none could be, the pause grows.
        if ((ec.value() == EMFILE || ec.value() == ENFILE) &&
            registry->EvictForDescriptors(8) > 0) {
          backoff = std::chrono::milliseconds(1);
        } else {
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff * 2, std::chrono::milliseconds(1000));
        }
        logAcceptError(e, ec);
        backoffTimer->expires_after(backoff);
        backoffTimer->async_wait([this, &e](error_code waited) {
          if (!waited) accept(e);
        });
        return;
      }
      fail(porch::Error("accept tcp " + listener.addrText + ": accept4: " + ErrnoText(ec.value())));
    });
  }

  // At most one line a second, so that a flood of failed accepts cannot crowd the request log
  // out (a journal drops lines past its rate limit); the line counts the errors since the last.
  void logAcceptError(Endpoint& e, const error_code& ec) {
    auto errors = e.acceptErrors.Due();
    if (!errors) return;
    porch::log::Printf(
        "http: Accept error: accept tcp {}: accept4: {}; retrying in {}ms ({} since the last line)",
        e.listener.addrText, ErrnoText(ec.value()), e.backoff.count(), *errors);
    porch::log::Flush();
  }

  // One step of an orderly end: closes what has become idle, and stops the loops once no
  // connection is left or the grace is over. A connection accepted just before the listeners
  // closed is given a moment for its request.
  void drain(bool first) {
    using namespace std::chrono;
    constexpr auto kTick = milliseconds(20);
    constexpr auto kFirstRequest = milliseconds(100);
    if (first) registry->QuiesceAll();
    registry->EvictIdleSince(LimitedConnection::IdleClock() -
                             static_cast<std::uint64_t>(nanoseconds(kFirstRequest).count()));
    if ((!first && starting.load() == 0 && registry->Count() == 0) ||
        steady_clock::now() >= drainUntil) {
      stop();
      return;
    }
    drainTimer->expires_after(kTick);
    drainTimer->async_wait([this](error_code ec) {
      if (!ec) drain(false);
    });
  }

  void stop() {
    std::lock_guard lock(mu);
    stopped.store(true);
    if (!failure) failure = porch::Error("server stopped");
    for (auto& w : workers) w->ioc.stop();
  }

  void fail(porch::Error err) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(err);
    stopped.store(true);
    for (auto& w : workers) w->ioc.stop();
  }
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->threads = options.threads != 0 ? options.threads : CpuCount();
  impl_->registry = std::make_unique<ConnectionLimits>(
      options.requestMemoryBudget != 0 ? options.requestMemoryBudget : DefaultMemoryBudget(),
      options.descriptorReserve);
  impl_->registry->SetThreads(impl_->threads);
}

Server::~Server() {
  Stop();
  if (impl_->background.joinable()) impl_->background.join();
  impl_->endpoints.clear();
}

std::optional<porch::Error> Server::Listen(const std::string& address) {
  return impl_->listen(address, std::nullopt);
}

std::optional<porch::Error> Server::ListenWith(const std::string& address,
                                               ListenerOptions options) {
  return impl_->listen(address, std::move(options));
}

std::optional<porch::Error> Server::ListenOn(int fd, std::optional<ListenerOptions> options) {
  RaiseOpenFileLimit();
  auto l = AdoptListener(fd);
  if (!l) {
    ::close(fd);
    return l.error();
  }
  return impl_->add(std::move(*l), std::move(options));
}

std::string Server::Address(std::size_t index) const {
  return index < impl_->endpoints.size() ? impl_->endpoints[index]->listener.addrText : "";
}

std::optional<porch::Error> Server::Impl::listen(const std::string& address,
                                                 std::optional<ListenerOptions> options) {
  RaiseOpenFileLimit();
  auto l = OpenListener(address);
  if (!l) return l.error();
  return add(std::move(*l), std::move(options));
}

std::optional<porch::Error> Server::Impl::add(Listener l, std::optional<ListenerOptions> options) {
  std::lock_guard lock(mu);
  if (prepared) {
    ::close(l.fd);
    return porch::Error("server is already serving");
  }
  auto e = std::make_unique<Endpoint>();
  e->listener = std::move(l);
  if (options) {
    e->options = std::move(*options);
    endpoints.push_back(std::move(e));
    return std::nullopt;
  }
  // Listen again replaces the first listener.
  e->primary = true;
  if (endpoints.empty() || !endpoints[0]->primary) {
    endpoints.insert(endpoints.begin(), std::move(e));
  } else {
    endpoints[0] = std::move(e);
  }
  return std::nullopt;
}

std::uint16_t Server::Port(std::size_t index) const {
  return index < impl_->endpoints.size() ? impl_->endpoints[index]->listener.port : 0;
}

std::size_t Server::RequestBytesHeld() const { return impl_->registry->HeldBytes(); }

// Makes the event loops and the acceptor; an error when that fails.
std::optional<porch::Error> Server::Impl::prepare() {
  std::lock_guard lock(mu);
  if (prepared) return std::nullopt;
  if (endpoints.empty()) return porch::Error("server is not listening");
  if (stopped.load()) return porch::Error("server stopped");
  try {
    for (unsigned i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>());
    for (auto& e : endpoints) {
      e->acceptor = std::make_unique<tcp::acceptor>(workers[0]->ioc);
      e->backoffTimer.emplace(workers[0]->ioc);
    }
    drainTimer.emplace(workers[0]->ioc);
  } catch (const std::exception& ex) {
    for (auto& e : endpoints) e->acceptor.reset();
    workers.clear();
    return porch::Error("listen tcp " + endpoints[0]->listener.addrText + ": " + ex.what());
  }
  for (auto& e : endpoints) {
    error_code ec;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(e->listener.fd, reinterpret_cast<sockaddr*>(&ss), &len);
    e->acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), e->listener.fd, ec);
    if (ec) return porch::Error("listen tcp " + e->listener.addrText + ": " + ec.message());
    e->listener.fd = -1;  // owned by the acceptor now
  }
  registry->SetBaseline(OpenDescriptors());
  for (auto& e : endpoints) asio::post(workers[0]->ioc, [this, ep = e.get()] { accept(*ep); });
  prepared = true;
  return std::nullopt;
}

porch::Error Server::Impl::run() {
  // A client that vanishes mid-answer must not end the process: writes on these threads get
  // EPIPE instead of the signal.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  std::vector<std::thread> others;
  for (unsigned i = 1; i < threads; ++i) others.emplace_back([w = workers[i].get()] { w->Run(); });
  workers[0]->Run();
  for (auto& t : others) t.join();
  // A write to a connection the client had closed left the signal pending on this thread; taken
  // here, it cannot end the process once the mask is restored.
  const timespec now{};
  while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::lock_guard lock(mu);
  return failure.value_or(porch::Error("server stopped"));
}

porch::Error Server::Serve() {
  if (auto err = impl_->prepare()) return *err;
  return impl_->run();
}

std::optional<porch::Error> Server::Start() {
  if (auto err = impl_->prepare()) return err;
  impl_->background = std::thread([this] { impl_->run(); });
  return std::nullopt;
}

void Server::Stop() {
  // Either Serve has not made its loops yet (it checks `stopped`), or they exist and stop.
  impl_->stop();
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->prepared) {
    impl_->stopped.store(true);
    if (!impl_->failure) impl_->failure = porch::Error("server stopped");
    return;
  }
  asio::post(impl_->workers[0]->ioc, [impl = impl_.get(), grace] {
    if (impl->draining) return;
    impl->draining = true;
    for (auto& e : impl->endpoints) {
      error_code ec;
      e->acceptor->close(ec);
      e->backoffTimer->cancel();
    }
    impl->drainUntil = std::chrono::steady_clock::now() + grace;
    impl->drain(true);
  });
}

std::string ServeBytes(std::string_view input, Handler handler) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
  std::string output;
  {
    asio::io_context ioc{1};
    tcp::socket socket(ioc);
    error_code ec;
    socket.assign(tcp::v4(), sv[0], ec);
    if (ec) {
      ::close(sv[0]);
      ::close(sv[1]);
      return {};
    }
    std::make_shared<Connection>(std::move(socket), handler, nullptr)->Start();
    std::thread loop([&ioc] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      ioc.run();
    });
    std::thread writer([&] {
      std::string_view rest = input;
      while (!rest.empty()) {
        ssize_t n = ::send(sv[1], rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;  // a signal is no end of input
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(sv[1], SHUT_WR);
    });
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(sv[1], buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
    writer.join();
    loop.join();
  }
  ::close(sv[1]);
  return output;
}

porch::Error ListenAndServe(const std::string& address, Handler handler) {
  Server server(std::move(handler));
  if (auto err = server.Listen(address)) return *err;
  return server.Serve();
}

}  // namespace porch::http
