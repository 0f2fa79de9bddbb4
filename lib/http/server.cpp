#include "http/server.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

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
#include <thread>
#include <variant>
#include <vector>

#include "http/http_date.h"
#include "http/request_target.h"
#include "http/server_address.h"
#include "log/log.h"

namespace porch::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// A request header (request line, fields and the blank line) may be this large.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// And hold at most this many fields: browsers send a few dozen, and a request with thousands of
// tiny fields would only cost memory and time in every handler that looks one up.
constexpr std::size_t kMaxHeaderFields = 500;
// Request bodies are never read by a handler; up to this much is read and dropped so the
// connection can be kept, beyond it the connection is closed instead.
constexpr std::uint64_t kMaxDiscardBytes = 1 << 20;
constexpr std::size_t kInitialReadBuffer = 4096;
constexpr std::size_t kMaxReadBuffer = kMaxHeaderBytes + 4096;
// Answers gathered before they are written, so a long pipelined burst is sent in pieces.
constexpr std::size_t kMaxBatchSegments = 512;
// Bytes sent in one go before other connections of the same thread get their turn.
constexpr std::size_t kWriteSlice = 1 << 20;
// Pieces handed to one sendmsg: two per answer (header block, cached body) in a pipelined batch.
constexpr int kMaxIov = 256;
// After the last answer of a closed connection, what the client still sends is read and dropped
// for this long (and up to this much), so that closing does not reset the answer away.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 4 << 20;

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

// Whether a comma-separated header value lists `token` (case-insensitively).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFoldASCII(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

void appendNumber(std::string& out, std::uint64_t v) {
  char buf[24];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

// Appends a header value with CR and LF turned into blanks, so a value can never start a field
// of its own.
void appendValue(std::string& out, std::string_view v) {
  size_t start = out.size();
  out.append(v);
  if (v.find_first_of("\r\n") == std::string_view::npos) return;
  for (size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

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
    if (f == bhttp::field::expect && hasToken({value.data(), value.size()}, "100-continue"))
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

// A worker thread's log lines (the request lines of the handlers it ran) are gathered by the
// logger and written by one handler queued behind the completions that are ready now: one
// write(2) per round of the event loop rather than one per request, and always before the loop
// waits for more. A post from the loop's own thread costs no system call.
thread_local bool logFlushQueued = false;

template <typename Executor>
void scheduleLogFlush(const Executor& ex) {
  if (logFlushQueued) return;
  logFlushQueued = true;
  asio::post(ex, [] {
    logFlushQueued = false;
    porch::log::Flush();
  });
}

struct HeadSlice {
  std::size_t offset;
  std::size_t length;
};
// Bodies are referred to, not held: the answers' writers stay alive (Connection::answered_)
// until their bytes are out, so sending a cached page touches its shared count only where the
// handler took and dropped it.
using Segment = std::variant<HeadSlice, const std::string*, const FileRange*>;

class ServerCore;

// One client connection. It lives on one worker thread: it reads, parses every complete request
// in the buffer, runs the handler for each, gathers the answers and writes them in one go, and
// only then reads again, so a client that does not read its answers only stalls itself.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const Handler& handler)
      : socket_(std::move(socket)), handler_(handler) {}

  void Start() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.native_non_blocking(true, ec);
    in_.resize(kInitialReadBuffer);
    read();
  }

 private:
  void read() {
    if (inBegin_ == inEnd_) {
      inBegin_ = inEnd_ = 0;
      if (in_.size() > 64 * 1024) {
        in_.resize(kInitialReadBuffer);
        in_.shrink_to_fit();
      }
    }
    if (inEnd_ == in_.size()) {
      if (inBegin_ > 0) {
        std::memmove(in_.data(), in_.data() + inBegin_, inEnd_ - inBegin_);
        inEnd_ -= inBegin_;
        inBegin_ = 0;
      } else if (in_.size() < kMaxReadBuffer) {
        in_.resize(std::min(in_.size() * 2, kMaxReadBuffer));
      } else {
        return close();  // cannot happen: a header that fills the buffer is refused first
      }
    }
    socket_.async_read_some(
        asio::buffer(in_.data() + inEnd_, in_.size() - inEnd_),
        [self = shared_from_this()](error_code ec, std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(error_code ec, std::size_t n) {
    if (ec) {
      // End of input or a broken connection: nothing left to answer.
      close();
      return;
    }
    inEnd_ += n;
    process();
  }

  // Parses and answers what the buffer holds, then writes, reads more or closes.
  void process() {
    while (!closing_ && out_.size() < kMaxBatchSegments && answered_.size() < kMaxBatchSegments) {
      const char* base = in_.data() + inBegin_;
      std::size_t avail = inEnd_ - inBegin_;
      if (!parser_) {
        if (avail == 0) break;
        std::size_t end = findHeaderEnd(base, avail, scan_);
        if (end == 0) {
          if (avail >= kMaxHeaderBytes) errorReply(431);
          break;
        }
        scan_ = 0;
        if (end > kMaxHeaderBytes) {
          errorReply(431);
          break;
        }
        resetRequest();
        parser_.emplace(req_);
        error_code ec;
        std::size_t used = parser_->put(asio::const_buffer(base, end), ec);
        if (ec || !parser_->is_header_done()) {
          errorReply(ec == bhttp::error::header_limit ? 431 : 400);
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
      if (parser_->is_done()) parser_.reset();
    }
    if (outIndex_ < out_.size()) {
      flush();
    } else if (closing_) {
      finish();
    } else {
      read();
    }
  }

  void resetRequest() {
    req_.headers = Headers();
    req_.rawQuery.clear();
    req_.hasQuery = false;
  }

  // The request header is complete: answer it.
  void answer() {
    bool keepAlive = parser_->keep_alive();
    if (!ParseRequestTarget(req_)) {
      errorReply(400);
      return;
    }
    if (parser_->sawTransferEncoding && !parser_->chunked()) {
      errorReply(501);
      return;
    }
    auto length = parser_->content_length();
    bool hasBody = length ? *length > 0 : parser_->chunked();
    // The client waits for a "100 Continue" that never comes (no handler reads the body), or
    // announces more body than is worth reading: answer and close rather than read it.
    if (hasBody && parser_->expectContinue) keepAlive = false;
    if (length && *length > kMaxDiscardBytes) keepAlive = false;

    ResponseWriter& w = answered_.emplace_back();
    if (req_.target == "*" && req_.method == "OPTIONS") {
      w.Header().Set("Content-Length", "0");
      queueResponse(w, false, keepAlive);
      answered_.pop_back();  // no body refers to it
    } else {
      try {
        handler_(w, req_);
      } catch (const std::exception& e) {
        answered_.pop_back();
        handlerFailed(e.what());
        scheduleLogFlush(socket_.get_executor());
        return;
      } catch (...) {
        answered_.pop_back();
        handlerFailed("unknown exception");
        scheduleLogFlush(socket_.get_executor());
        return;
      }
      scheduleLogFlush(socket_.get_executor());
      if (!queueResponse(w, req_.method == "HEAD", keepAlive)) answered_.pop_back();
    }
    if (!keepAlive) closing_ = true;
  }

  void handlerFailed(std::string_view what) {
    error_code ec;
    auto remote = socket_.remote_endpoint(ec);
    std::string peer = ec ? std::string("unknown peer")
                          : remote.address().to_string() + ":" + std::to_string(remote.port());
    porch::log::Printf("http: panic serving {}: {}", peer, what);
    // The answers before this one still go out; this one gets none.
    closing_ = true;
  }

  // Serialises one answer: status line, the handler's headers, Date, Content-Length and
  // Connection as needed, then the body parts as they are (no copy).
  // Returns whether body parts of w were queued (w must then live until they are sent).
  bool queueResponse(const ResponseWriter& w, bool head, bool& keepAlive) {
    int status = w.Status();
    if (status < 100 || status > 999) status = 500;
    std::size_t start = head_.size();
    head_.append("HTTP/1.1 ");
    appendNumber(head_, static_cast<std::uint64_t>(status));
    head_.push_back(' ');
    std::string_view reason = StatusText(status);
    if (reason.empty()) {
      head_.append("status code ");
      appendNumber(head_, static_cast<std::uint64_t>(status));
    } else {
      head_.append(reason);
    }
    head_.append("\r\n");

    bool bodyAllowed = status / 100 != 1 && status != 204 && status != 304;
    bool sawDate = false, sawConnection = false;
    std::optional<std::string_view> declaredLength;
    for (const auto& [name, value] : w.Header().Entries()) {
      if (!isToken(name)) continue;
      switch (name[0] | 0x20) {
        case 'c':
          if (EqualFoldASCII(name, "Content-Length")) {
            declaredLength = value;
            continue;
          }
          if (EqualFoldASCII(name, "Connection")) {
            sawConnection = true;
            if (hasToken(value, "close")) keepAlive = false;
          }
          break;
        case 'd':
          if (EqualFoldASCII(name, "Date")) sawDate = true;
          break;
        case 't':
          // Bodies always go out with their length.
          if (EqualFoldASCII(name, "Transfer-Encoding")) continue;
          break;
        default:
          break;
      }
      head_.append(name);
      head_.append(": ");
      appendValue(head_, value);
      head_.append("\r\n");
    }
    if (!sawDate) {
      head_.append("Date: ");
      head_.append(CurrentHTTPDate());
      head_.append("\r\n");
    }
    if (bodyAllowed && !head) {
      head_.append("Content-Length: ");
      appendNumber(head_, w.BodySize());
      head_.append("\r\n");
    } else if (declaredLength && (head || status == 304)) {
      // A HEAD answer (or 304) may state the length of the body it does not carry.
      head_.append("Content-Length: ");
      appendValue(head_, *declaredLength);
      head_.append("\r\n");
    } else if (head && bodyAllowed && w.BodySize() > 0) {
      head_.append("Content-Length: ");
      appendNumber(head_, w.BodySize());
      head_.append("\r\n");
    }
    if (!keepAlive && !sawConnection) {
      head_.append("Connection: close\r\n");
    } else if (keepAlive && req_.version < 11 && !sawConnection) {
      head_.append("Connection: keep-alive\r\n");
    }
    head_.append("\r\n");
    pushHead(start);
    if (!bodyAllowed || head || w.Body().empty()) return false;
    for (const BodyPart& part : w.Body()) {
      if (const auto* s = std::get_if<std::shared_ptr<const std::string>>(&part))
        out_.emplace_back(s->get());
      else
        out_.emplace_back(&std::get<FileRange>(part));
    }
    return true;
  }

  void pushHead(std::size_t start) {
    std::size_t len = head_.size() - start;
    if (!out_.empty()) {
      if (auto* last = std::get_if<HeadSlice>(&out_.back());
          last != nullptr && last->offset + last->length == start) {
        last->length += len;
        return;
      }
    }
    out_.emplace_back(HeadSlice{start, len});
  }

  // The server's own answer to a request it could not take; the connection closes after it.
  void errorReply(int status) {
    std::string_view reason = StatusText(status);
    std::size_t start = head_.size();
    std::string body = std::to_string(status) + " " + std::string(reason);
    head_.append("HTTP/1.1 ");
    head_.append(body);
    head_.append("\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ");
    head_.append(CurrentHTTPDate());
    head_.append("\r\nContent-Length: ");
    appendNumber(head_, body.size());
    head_.append("\r\nConnection: close\r\n\r\n");
    head_.append(body);
    pushHead(start);
    closing_ = true;
  }

  // Writes the gathered answers: runs of header bytes and shared strings with one sendmsg
  // each, file regions with sendfile. Waits for the socket when it is full.
  void flush() {
    std::size_t sent = 0;
    int fd = socket_.native_handle();
    while (outIndex_ < out_.size()) {
      if (sent >= kWriteSlice) {
        // Let the other connections of this thread have their turn.
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->flush(); });
        return;
      }
      if (const auto* range = std::get_if<const FileRange*>(&out_[outIndex_])) {
        const FileRange* file = *range;
        off_t offset = static_cast<off_t>(file->offset + outDone_);
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(file->length - outDone_, kWriteSlice));
        ssize_t n = ::sendfile(fd, file->file->fd(), &offset, want);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) return waitWritable();
          return close();
        }
        if (n == 0) return close();  // the file is shorter than promised
        sent += static_cast<std::size_t>(n);
        outDone_ += static_cast<std::uint64_t>(n);
        if (outDone_ == file->length) {
          ++outIndex_;
          outDone_ = 0;
        }
        continue;
      }
      iovec iov[kMaxIov];
      int count = 0;
      // When a file region follows, the header bytes wait for it (MSG_MORE), so an answer's
      // head and the start of its file leave in the same packet.
      int flags = MSG_NOSIGNAL;
      for (std::size_t i = outIndex_; i < out_.size() && count < kMaxIov; ++i) {
        const Segment& seg = out_[i];
        const char* data;
        std::size_t len;
        if (const auto* h = std::get_if<HeadSlice>(&seg)) {
          data = head_.data() + h->offset;
          len = h->length;
        } else if (const auto* s = std::get_if<const std::string*>(&seg)) {
          data = (*s)->data();
          len = (*s)->size();
        } else {
          flags |= MSG_MORE;
          break;
        }
        if (i == outIndex_) {
          data += outDone_;
          len -= static_cast<std::size_t>(outDone_);
        }
        iov[count].iov_base = const_cast<char*>(data);
        iov[count].iov_len = len;
        ++count;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t n = ::sendmsg(fd, &msg, flags);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return waitWritable();
        return close();
      }
      sent += static_cast<std::size_t>(n);
      std::size_t left = static_cast<std::size_t>(n);
      for (int k = 0; k < count; ++k) {
        std::size_t segLeft = iov[k].iov_len;
        if (left < segLeft) {
          outDone_ += left;
          break;
        }
        left -= segLeft;
        ++outIndex_;
        outDone_ = 0;
      }
    }
    out_.clear();
    answered_.clear();
    outIndex_ = 0;
    outDone_ = 0;
    head_.clear();
    if (head_.capacity() > 256 * 1024) std::string().swap(head_);
    if (closing_) return finish();
    // Requests that arrived with the ones just answered.
    process();
  }

  void waitWritable() {
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
      if (ec) return self->close();
      self->flush();
    });
  }

  // Every answer is out and the connection ends: stop sending, then read and drop what the
  // client still sends for a short while before closing.
  void finish() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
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
                              if (ec || self->lingered_ >= kLingerBytes) return self->close();
                              self->linger();
                            });
  }

  void close() {
    error_code ec;
    if (lingerTimer_) lingerTimer_->cancel();
    socket_.close(ec);
  }

  tcp::socket socket_;
  const Handler& handler_;
  std::vector<char> in_;
  std::size_t inBegin_ = 0, inEnd_ = 0, scan_ = 0;
  std::optional<RequestParser> parser_;
  Request req_;
  bool closing_ = false;

  std::string head_;
  std::vector<Segment> out_;
  // The writers of the answers in out_; a deque, so that adding one never moves the others.
  std::deque<ResponseWriter> answered_;
  std::size_t outIndex_ = 0;
  std::uint64_t outDone_ = 0;

  std::optional<asio::steady_timer> lingerTimer_;
  std::size_t lingered_ = 0;
};

unsigned cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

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
    // written once per round of the loop (see scheduleLogFlush).
    void Run() {
      porch::log::ThreadBuffer logBuffer;
      // A loop stopped earlier on this thread may have left its flush unrun.
      logFlushQueued = false;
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

  Handler handler;
  unsigned threads;
  Listener listener;
  std::mutex mu;
  std::optional<porch::Error> failure;
  std::atomic<bool> stopped{false};
  std::thread background;
  // Declared last: destroying the event loops destroys the connections, which refer to the
  // handler above.
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> backoffTimer;
  std::chrono::milliseconds backoff{0};
  std::size_t next = 0;
  bool prepared = false;

  std::optional<porch::Error> prepare();
  porch::Error run();

  void accept() {
    Worker& target = *workers[next++ % workers.size()];
    acceptor->async_accept(target.ioc, [this, &target](error_code ec, tcp::socket socket) {
      if (!ec) {
        backoff = std::chrono::milliseconds(0);
        asio::post(target.ioc, [this, s = std::move(socket)]() mutable {
          std::make_shared<Connection>(std::move(s), handler)->Start();
        });
        accept();
        return;
      }
      if (stopped.load() || ec == asio::error::operation_aborted) return;
      if (temporaryAcceptError(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        porch::log::Printf("http: Accept error: accept tcp {}: accept4: {}; retrying in {}ms",
                           listener.addrText, ErrnoText(ec.value()), backoff.count());
        porch::log::Flush();
        backoffTimer->expires_after(backoff);
        backoffTimer->async_wait([this](error_code waited) {
          if (!waited) accept();
        });
        return;
      }
      fail(porch::Error("accept tcp " + listener.addrText + ": accept4: " + ErrnoText(ec.value())));
    });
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
  impl_->threads = options.threads != 0 ? options.threads : cpuCount();
}

Server::~Server() {
  Stop();
  if (impl_->background.joinable()) impl_->background.join();
  if (impl_->acceptor) {
    error_code ec;
    impl_->acceptor->close(ec);
  } else if (impl_->listener.fd >= 0) {
    ::close(impl_->listener.fd);
  }
}

std::optional<porch::Error> Server::Listen(const std::string& address) {
  raiseOpenFileLimit();
  auto l = OpenListener(address);
  if (!l) return l.error();
  std::lock_guard lock(impl_->mu);
  if (impl_->prepared) {
    ::close(l->fd);
    return porch::Error("server is already serving");
  }
  if (impl_->listener.fd >= 0) ::close(impl_->listener.fd);
  impl_->listener = std::move(*l);
  return std::nullopt;
}

std::uint16_t Server::Port() const { return impl_->listener.port; }

// Makes the event loops and the acceptor; an error when that fails.
std::optional<porch::Error> Server::Impl::prepare() {
  std::lock_guard lock(mu);
  if (prepared) return std::nullopt;
  if (listener.fd < 0) return porch::Error("server is not listening");
  if (stopped.load()) return porch::Error("server stopped");
  try {
    for (unsigned i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>());
    acceptor = std::make_unique<tcp::acceptor>(workers[0]->ioc);
    backoffTimer.emplace(workers[0]->ioc);
  } catch (const std::exception& e) {
    workers.clear();
    return porch::Error("listen tcp " + listener.addrText + ": " + e.what());
  }
  error_code ec;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&ss), &len);
  acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listener.fd, ec);
  if (ec) return porch::Error("listen tcp " + listener.addrText + ": " + ec.message());
  listener.fd = -1;  // owned by the acceptor now
  asio::post(workers[0]->ioc, [this] { accept(); });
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
  std::lock_guard lock(impl_->mu);
  impl_->stopped.store(true);
  if (!impl_->failure) impl_->failure = porch::Error("server stopped");
  for (auto& w : impl_->workers) w->ioc.stop();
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
    std::make_shared<Connection>(std::move(socket), handler)->Start();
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
