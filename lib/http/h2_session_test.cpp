/*
 * Exercises H2Session entirely in memory, from two directions. Misbehaving clients are written as
 * raw frames, run through ServeH2Bytes, and the returned bytes are split back into frames and
 * searched for resets, GOAWAYs and error bodies. Well-behaved clients are an nghttp2 client
 * session wired to an H2Session: requests are queued first, Exchange then shuttles bytes and
 * posted functions between the two until both fall quiet, and only after that are the collected
 * answers worth reading. One shared handler picks its behaviour by path, so a test selects a
 * scenario by the path it asks for.
 */
#include "http/h2_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace porch::http {
namespace {

// ---- raw frames, for the clients that misbehave ----

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Lays out the 9-byte HTTP/2 frame head, then the payload. The length field has 24 bits, so a
// payload of 16384 bytes gives 00 40 00, and one of 2^24 bytes or more would lose its high bits.
// No limit is checked here: a caller with a long payload splits it first.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(payload.size());
  f.push_back(static_cast<char>(n >> 16));
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  // Most significant byte first: shifts 24, 16, 8, 0. The top bit is reserved in HTTP/2, so stream
  // ids are to stay below 2^31.
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(stream >> shift));
  f.append(payload);
  return f;
}

// Big-endian, as frame payloads carry their numbers: u32(8) is 00 00 00 08. It serves both to
// build payloads and to compare received ones byte for byte.
std::string u32(std::uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
  return s;
}

// An HPACK block for the fields, made by nghttp2's own encoder.
std::string hpack(const std::vector<std::pair<std::string, std::string>>& fields) {
  // A new encoder for each block starts with an empty dynamic table, so it can refer only to
  // entries of its own block. HPACK counts those from the newest entry, which is why several such
  // blocks may still follow each other on one connection whose decoder keeps its table.
  nghttp2_hd_deflater* d = nullptr;
  EXPECT_EQ(nghttp2_hd_deflate_new(&d, 4096), 0);
  std::vector<nghttp2_nv> nva;
  for (const auto& [n, v] : fields) {
    // The entries only point into `fields`, which therefore has to outlive the deflate call below.
    // The casts are there because nghttp2_nv has non-const pointers.
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  // The bound is an upper limit for the encoded size; the string is cut to the real length
  // afterwards.
  std::string out(nghttp2_hd_deflate_bound(d, nva.data(), nva.size()), '\0');
  ssize_t n = nghttp2_hd_deflate_hd(d, reinterpret_cast<std::uint8_t*>(out.data()), out.size(),
                                    nva.data(), nva.size());
  nghttp2_hd_deflate_del(d);
  // A negative result is an encoder error and yields an empty block.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// END_HEADERS and END_STREAM together make this single frame a complete request without a body,
// ready to be answered as soon as it is read.
std::string getHeaders(std::uint32_t stream, std::string path = "/") {
  return frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, stream,
               hpack({{":method", "GET"},
                      {":scheme", "https"},
                      {":path", std::move(path)},
                      {":authority", "porch.example"}}));
}

// One frame taken apart; the payload leaves out the 9-byte head.
struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string payload;
};

// Walks the output frame by frame until fewer bytes remain than a head, or than the frame its head
// announces. Such a cut-off tail is dropped silently, so a test sees whole frames only.
std::vector<Frame> parseFrames(std::string_view out) {
  std::vector<Frame> frames;
  while (out.size() >= 9) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(out[i]); };
    // Bytes 00 01 02 give a length of 258. Widening before the shift keeps the arithmetic
    // unsigned.
    std::size_t n = (std::size_t{b(0)} << 16) | (std::size_t{b(1)} << 8) | b(2);
    if (out.size() < 9 + n) break;
    // The 0x7f mask clears the reserved top bit, leaving the 31-bit stream id.
    Frame f{b(3), b(4),
            ((std::uint32_t{b(5)} & 0x7f) << 24) | (std::uint32_t{b(6)} << 16) |
                (std::uint32_t{b(7)} << 8) | b(8),
            std::string(out.substr(9, n))};
    frames.push_back(std::move(f));
    out.remove_prefix(9 + n);
  }
  return frames;
}

// The error code of the GOAWAY the server sent, if it sent one.
std::optional<std::uint32_t> goawayCode(const std::vector<Frame>& frames) {
  for (const Frame& f : frames) {
    // A GOAWAY payload begins with four bytes of last stream id, then four of error code, so eight
    // must be present before bytes 4 to 7 are read. The first such frame decides the result.
    if (f.type == NGHTTP2_GOAWAY && f.payload.size() >= 8) {
      const auto* p = reinterpret_cast<const unsigned char*>(f.payload.data()) + 4;
      return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
             (std::uint32_t{p[2]} << 8) | p[3];
    }
  }
  return std::nullopt;
}

// ---- a well-behaved client: nghttp2's own, talking to the session in memory ----

struct Answer {
  // Filled by assignment, so a field name sent twice keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
  std::uint32_t reset = 0;  // RST_STREAM's code, when the stream was reset
  bool closed = false;
};

// Both ends of one connection. The nghttp2 callbacks get the Client as their user pointer and file
// what arrives under its stream id in answers_, so several streams can be in flight together. Its
// methods are meant for one thread; the function given to the server as `post` is the part other
// threads may enter.
class Client {
 public:
  // `window`, when given, is the client's flow-control window for each stream and the whole
  // connection.
  explicit Client(Handler handler, std::int32_t window = 0)
      : server_(H2Session::Make(
            std::move(handler),
            [this](std::function<void()> fn) {
              // The function is only stored here, and Exchange runs it later. That way an answer
              // finished on a handler's thread reaches the session on the thread that drives it.
              std::lock_guard lock(mu_);
              posted_.push_back(std::move(fn));
            },
            "test client")) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n, std::size_t nl,
                const std::uint8_t* v, std::size_t vl, std::uint8_t, void* u) {
          auto& a = static_cast<Client*>(u)->answers_[f->hd.stream_id];
          // DATA and HEADERS for different streams may interleave; looking the answer up by stream
          // id creates it on first use.
          a.headers[std::string(reinterpret_cast<const char*>(n), nl)] =
              std::string(reinterpret_cast<const char*>(v), vl);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d,
                std::size_t n, void* u) {
          static_cast<Client*>(u)->answers_[id].body.append(reinterpret_cast<const char*>(d), n);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* u) {
          auto& a = static_cast<Client*>(u)->answers_[id];
          a.closed = true;
          // An ordinary close arrives with code 0, so a nonzero value tells a failed stream from a
          // finished one.
          a.reset = code;
          return 0;
        });
    // nghttp2 copies the callback table into the session, so the table can be deleted right after.
    nghttp2_session_client_new(&client_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (window == 0) {
      // A client has to open with a SETTINGS frame, even an empty one, and nghttp2 does not queue
      // it unasked.
      nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, nullptr, 0);
    } else {
      // This setting governs the windows of streams only. The window of the connection, addressed
      // as stream 0, has to be set by the separate call below, or it would stay at its default of
      // 65535.
      const nghttp2_settings_entry entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
                                         static_cast<std::uint32_t>(window)};
      nghttp2_submit_settings(client_, NGHTTP2_FLAG_NONE, &entry, 1);
      nghttp2_session_set_local_window_size(client_, NGHTTP2_FLAG_NONE, 0, window);
    }
  }
  ~Client() { nghttp2_session_del(client_); }

  // Queues a request without a body and returns its stream id, or a negative nghttp2 error.
  // Nothing reaches the server until Exchange runs, so requests made in a row arrive together.
  std::int32_t Request(std::string method, std::string path,
                       std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> fields = {{":method", std::move(method)},
                                                               {":scheme", "https"},
                                                               {":path", std::move(path)},
                                                               {":authority", "porch.example"}};
    // Extra fields go after the pseudo-headers, since HTTP/2 treats a pseudo-header behind a
    // regular field as malformed.
    for (auto& f : extra) fields.push_back(std::move(f));
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                     reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    // nghttp2 copies names and values while submitting, so the local vectors may go when this
    // returns. The null data provider makes the request end with its headers.
    return nghttp2_submit_request(client_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
  }

  // Moves bytes both ways until neither side has more to say (and no deferred answer is left).
  void Exchange() {
    // A deferred answer is finished on another thread, which a loaded machine may run late.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Each round passes client bytes to the server, runs posted functions, then drains the
    // server's output, which may in turn make the client produce window updates for the next
    // round. A round that moves nothing ends the exchange unless an answer is still deferred.
    while (std::chrono::steady_clock::now() < deadline) {
      bool moved = false;
      const std::uint8_t* data = nullptr;
      ssize_t n;
      // `data` stays valid only until the next mem_send call, so each chunk is delivered before
      // another is asked for.
      while ((n = nghttp2_session_mem_send(client_, &data)) > 0) {
        server_->Receive({reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)});
        moved = true;
      }
      std::vector<std::function<void()>> now;
      {
        // Taking the whole list by swap frees the lock before the functions run; one that posts
        // again would otherwise block on the same mutex.
        std::lock_guard lock(mu_);
        now.swap(posted_);
      }
      for (auto& fn : now) {
        fn();
        // Keeps the promise made for Post: once the function has run, the connection gets a chance
        // to write what it produced.
        server_->Produce();
        moved = true;
      }
      while (server_->OutputBytes() > 0) {
        iovec iov[64];
        std::size_t k = server_->Output(iov, 64), total = 0;
        for (std::size_t i = 0; i < k; ++i) {
          // The client reads the pieces before Consumed is called, because after that they are no
          // longer part of the output.
          nghttp2_session_mem_recv(client_, static_cast<const std::uint8_t*>(iov[i].iov_base),
                                   iov[i].iov_len);
          total += iov[i].iov_len;
        }
        server_->Consumed(total);
        // Consuming made room, and the session queues further frames only when asked. Without this
        // call a body larger than the output queue would stop halfway.
        server_->Produce();
        moved = true;
      }
      if (!moved) {
        // Nothing moved, yet a handler on another thread still owes an answer: wait a millisecond
        // and look again, up to the deadline.
        if (!server_->AwaitingDeferred()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    FAIL() << "the exchange did not settle";
  }

  // An id that never got an answer yields a fresh Answer with `closed` false and nothing in it, so
  // checks on it fail instead of crashing.
  Answer& operator[](std::int32_t id) { return answers_[id]; }
  H2Session& Server() { return *server_; }

 private:
  std::shared_ptr<H2Session> server_;
  nghttp2_session* client_ = nullptr;
  std::map<std::int32_t, Answer> answers_;
  // Guards posted_ alone; the answers are touched only from the thread that runs Exchange.
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;
};

// A handler that shows what it was given, and answers as the path asks.
void echoHandler(ResponseWriter& w, const Request& r) {
  // The same shared string goes in twice around a short copied one, 200004 bytes altogether. That
  // is beyond the default window of 65535, so the body has to pause and resume for window updates.
  if (r.path == "/big") {
    auto part = std::make_shared<const std::string>(100000, 'x');
    w.Header().Set("Content-Type", "text/plain");
    w.Write(part);
    w.Write(std::string_view("tail"));
    w.Write(part);
    return;
  }
  if (r.path == "/hop") {
    // The first three fields are about an HTTP/1.1 connection and are forbidden in HTTP/2; the
    // test expects them to be gone and X-Kept to survive.
    w.Header().Set("Connection", "close");
    w.Header().Set("Transfer-Encoding", "chunked");
    w.Header().Set("Keep-Alive", "timeout=5");
    w.Header().Set("X-Kept", "yes");
    w.Write(std::string_view("hop"));
    return;
  }
  if (r.path == "/304") {
    // A length without a body: for a 304 it describes the representation that was not sent, so it
    // must reach the client unchanged.
    w.Header().Set("Content-Length", "1234");
    w.Header().Set("ETag", "\"e\"");
    w.WriteHeader(304);
    return;
  }
  if (r.path == "/odd") {
    // Not a three-digit status, so it cannot be sent as it is; the client is expected to see 500.
    w.WriteHeader(1000);
    return;
  }
  if (r.path == "/throw") throw std::runtime_error("boom");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // Shows what the handler was given. Host is expected to hold the request's :authority, and the
  // version prints as 20 for HTTP/2.
  w.Write(r.method + " " + r.target + " host=" + std::string(r.headers.Get("Host").value_or("-")) +
          " query=" + r.rawQuery + " v=" + std::to_string(r.version));
}

TEST(H2Session, AnswersAsTheHandlerWrote) {
  struct Case {
    std::string method, path;
    std::string status, body;
    std::map<std::string, std::string> has;  // headers that must be there with these values
    std::vector<std::string> absent;
  };
  // The lengths are those of the echoed text: "GET /a?b=c host=porch.example query=b=c v=20" has
  // 44 bytes. HEAD announces the 38 bytes its handler wrote but carries none. For "OPTIONS *" the
  // echo handler would write a body, so the expected length of 0 shows that the answer does not
  // come from it.
  const std::vector<Case> cases = {
      {"GET",
       "/a?b=c",
       "200",
       "GET /a?b=c host=porch.example query=b=c v=20",
       {{"content-type", "text/plain; charset=utf-8"}, {"content-length", "44"}},
       {}},
      {"LOVE", "/", "200", "LOVE / host=porch.example query= v=20", {}, {}},
      {"HEAD", "/x", "200", "", {{"content-length", "38"}}, {}},
      {"GET",
       "/hop",
       "200",
       "hop",
       {{"x-kept", "yes"}, {"content-length", "3"}},
       {"connection", "transfer-encoding", "keep-alive"}},
      {"GET", "/304", "304", "", {{"content-length", "1234"}, {"etag", "\"e\""}}, {}},
      {"GET", "/odd", "500", "", {}, {}},
      {"OPTIONS", "*", "200", "", {{"content-length", "0"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // A new connection for each case, so no state carries over from the one before.
    Client client(echoHandler);
    std::int32_t id = client.Request(c.method, c.path);
    client.Exchange();
    Answer& a = client[id];
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(a.headers[":status"], c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_TRUE(a.headers.contains("date"));
    // Indexing adds a missing field as an empty string, which then fails the comparison. The
    // absent names are tested with contains, which adds nothing.
    for (const auto& [n, v] : c.has) EXPECT_EQ(a.headers[n], v) << n;
    for (const auto& n : c.absent) EXPECT_FALSE(a.headers.contains(n)) << n;
  }
}

TEST(H2Session, LargeBodiesAndFilesArriveWhole) {
  char path[] = "/tmp/h2_session_test_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content;
  // The pattern repeats every 26 bytes, and 16384 leaves a remainder of 4 when divided by 26, so a
  // body that skips or repeats a full frame of that size does not match.
  for (int i = 0; i < 300000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::unlink(path);
  // The name is already unlinked, so the open descriptor alone keeps the file's contents
  // reachable.
  auto file = std::make_shared<const File>(fd);
  Client client([&](ResponseWriter& w, const Request& r) {
    if (r.path == "/file") {
      // Bytes 1000 to 250999 of 300000: the region has file contents on both sides, so reading
      // from the wrong start or past the end would show.
      w.WriteFile(file, 1000, 250000);
      return;
    }
    echoHandler(w, r);
  });
  // Several streams at once share the connection's window.
  std::int32_t big = client.Request("GET", "/big");
  std::int32_t f = client.Request("GET", "/file");
  std::int32_t small = client.Request("GET", "/s");
  client.Exchange();
  EXPECT_EQ(client[big].body, std::string(100000, 'x') + "tail" + std::string(100000, 'x'));
  EXPECT_EQ(client[f].body, content.substr(1000, 250000));
  EXPECT_EQ(client[f].headers["content-length"], "250000");
  EXPECT_EQ(client[small].headers[":status"], "200");
}

// A file is read ahead in slots that each take a frame's head and bytes; whatever window the
// client opens (frames cut short by a small one land anywhere in a slot), at whatever offset
// the region starts and with stored bytes around it, the body arrives whole.
TEST(H2Session, FilesArriveWholeWhateverTheClientsWindow) {
  char path[] = "/tmp/h2_session_test_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content;
  // Adding i / 26 shifts each row of 26 letters by one: byte 0 is 'a' and byte 26 is 'b'. The
  // pattern repeats only after 676 bytes, so more kinds of misplaced slice show up.
  for (int i = 0; i < 200000; ++i)
    content.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::unlink(path);
  auto file = std::make_shared<const File>(fd);
  Handler handler = [&](ResponseWriter& w, const Request& r) {
    if (r.path == "/whole") {
      w.WriteFile(file, 0, content.size());
    } else if (r.path == "/odd") {
      // Starts at 16372 and has an odd length, so the region lines up with no round offset at
      // either end.
      w.WriteFile(file, 16375 - 3, 100003);
    } else if (r.path == "/mixed") {
      // Stored bytes before and after the file region must come out in the order they were
      // written.
      w.Write(std::string_view("head:"));
      w.WriteFile(file, 7, 40000);
      w.Write(std::string_view(":tail"));
    } else {
      w.WriteFile(file, 3, 10);
    }
  };
  // With 1000 no DATA frame can be full-sized and both window levels run dry constantly; 65535 is
  // the protocol's default; 1 << 30 exceeds the roughly 340000 bytes of all four bodies, so flow
  // control never holds them back.
  for (std::int32_t window : {1000, 65535, 1 << 30}) {
    SCOPED_TRACE(window);
    Client client(handler, window);
    std::int32_t whole = client.Request("GET", "/whole");
    std::int32_t odd = client.Request("GET", "/odd");
    std::int32_t mixed = client.Request("GET", "/mixed");
    std::int32_t tiny = client.Request("GET", "/tiny");
    client.Exchange();
    EXPECT_EQ(client[whole].body, content);
    EXPECT_EQ(client[odd].body, content.substr(16375 - 3, 100003));
    EXPECT_EQ(client[mixed].body, "head:" + content.substr(7, 40000) + ":tail");
    EXPECT_EQ(client[tiny].body, content.substr(3, 10));
  }
}

TEST(H2Session, DeferredAnswersFinishOnTheConnectionsThread) {
  std::vector<std::thread> threads;
  Client client([&](ResponseWriter& w, const Request&) {
    auto done = w.Defer();
    // The thread writes through a reference to the ResponseWriter, so the writer has to stay alive
    // after the handler returns, until Done is called.
    threads.emplace_back([&w, done] {
      w.Write(std::string_view("later"));
      done->Done();
    });
  });
  std::int32_t id = client.Request("COUNT", "/");
  client.Exchange();
  // Exchange returns once no answer is deferred, but the thread may still be on its way out. It
  // must be joined before the vector is destroyed, as destroying a joinable thread terminates the
  // program.
  for (auto& t : threads) t.join();
  client.Exchange();
  EXPECT_EQ(client[id].headers[":status"], "200");
  EXPECT_EQ(client[id].body, "later");
}

TEST(H2Session, AFailingHandlerResetsItsStreamOnly) {
  Client client(echoHandler);
  // Both requests share one connection, so the second answer shows that the exception cost only
  // its own stream.
  std::int32_t bad = client.Request("GET", "/throw");
  std::int32_t good = client.Request("GET", "/fine");
  client.Exchange();
  EXPECT_EQ(client[bad].reset, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(client[good].headers[":status"], "200");
}

TEST(H2Session, RequestsItCannotTakeNeverReachTheHandler) {
  // Counts handler calls over both parts of this test; the check at the end wants it still at
  // zero.
  int called = 0;
  Handler h = [&](ResponseWriter& w, const Request& r) {
    ++called;
    echoHandler(w, r);
  };
  {
    // A header list past the limit: 431, as on HTTP/1.1.
    std::string block = hpack({{":method", "GET"},
                               {":scheme", "https"},
                               {":path", "/"},
                               {":authority", "x"},
                               {"a", std::string(15000, 'a')},
                               {"b", std::string(15000, 'b')},
                               {"c", std::string(15000, 'c')},
                               {"d", std::string(15000, 'd')},
                               {"e", std::string(15000, 'e')}});
    // The block in frames of the largest size a client may send.
    std::string input = kPreface + frame(NGHTTP2_SETTINGS, 0, 0, "");
    // Only the first frame is a HEADERS, carrying END_STREAM, and only the last carries
    // END_HEADERS. The five values alone decode to 75000 bytes, past the limit of 65536, though
    // none of them exceeds it by itself.
    for (std::size_t at = 0; at < block.size(); at += 16384) {
      const bool first = at == 0, last = at + 16384 >= block.size();
      input += frame(first ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION,
                     (first ? NGHTTP2_FLAG_END_STREAM : 0) | (last ? NGHTTP2_FLAG_END_HEADERS : 0),
                     1, std::string_view(block).substr(at, 16384));
    }
    std::string out = ServeH2Bytes(input, h);
    auto frames = parseFrames(out);
    bool saw431 = false;
    for (const auto& f : frames)
      if (f.type == NGHTTP2_DATA && f.payload.find("431 Request Header Fields Too Large") == 0)
        saw431 = true;
    EXPECT_TRUE(saw431);
  }
  // CONNECT, a missing :path, a pseudo-header after a regular field, a connection-specific
  // field, and "te" other than "trailers": each stream is reset.
  const std::vector<std::vector<std::pair<std::string, std::string>>> malformed = {
      {{":method", "CONNECT"}, {":authority", "example.org:443"}},
      {{":method", "GET"}, {":scheme", "https"}, {":authority", "x"}},
      {{":method", "GET"}, {":scheme", "https"}, {"a", "b"}, {":path", "/"}},
      {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"connection", "close"}},
      {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"te", "gzip"}},
  };
  for (const auto& fields : malformed) {
    std::string out =
        ServeH2Bytes(kPreface + frame(NGHTTP2_SETTINGS, 0, 0, "") +
                         frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                               1, hpack(fields)),
                     h);
    bool reset = false;
    for (const auto& f : parseFrames(out)) {
      // The payload of RST_STREAM is just the error code, so comparing four bytes is enough. No
      // DATA may appear either: a malformed request gets a reset, not an error page.
      if (f.type == NGHTTP2_RST_STREAM && f.stream == 1 && f.payload == u32(NGHTTP2_PROTOCOL_ERROR))
        reset = true;
      EXPECT_NE(f.type, NGHTTP2_DATA);
    }
    EXPECT_TRUE(reset) << fields[0].second;
  }
  EXPECT_EQ(called, 0);
}

// Each flood ends the connection with a GOAWAY, and the session stops taking frames: the work
// it does is bounded by the budget, not by what the client sends.
TEST(H2Session, FloodsEndTheConnection) {
  auto times = [](const std::string& f, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += f;
    return s;
  };
  const std::string open = getHeaders(1).substr(0);
  struct Case {
    std::string name;
    std::string input;
    std::uint32_t code;
  };
  // Without END_STREAM the client's side of stream 1 stays open, so the empty DATA and zero
  // WINDOW_UPDATE frames that follow refer to a live stream.
  const std::string openNoEnd = frame(
      NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1,
      hpack({{":method", "POST"}, {":scheme", "https"}, {":path", "/"}, {":authority", "x"}}));
  std::string rapidReset;
  // Odd ids from 1 to 5999 make 3000 requests, each cancelled right behind its headers.
  for (std::uint32_t id = 1; id < 2 * 3000; id += 2)
    rapidReset += getHeaders(id) + frame(NGHTTP2_RST_STREAM, 0, id, u32(NGHTTP2_CANCEL));
  // Neither this frame nor the CONTINUATIONs after it carry END_HEADERS, so the header block never
  // ends and the request never completes.
  std::string continuation =
      frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1,
            hpack({{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}));
  continuation += times(frame(NGHTTP2_CONTINUATION, 0, 1, ""), 100);
  // Two codes are expected. Frames that are valid but too many end in ENHANCE_YOUR_CALM, while a
  // window increment of zero and the endless header block end in PROTOCOL_ERROR. A PRIORITY
  // payload is five bytes: the stream depended on, then a weight.
  const std::vector<Case> cases = {
      {"ping", times(frame(NGHTTP2_PING, 0, 0, std::string(8, 'p')), 5000),
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"settings", times(frame(NGHTTP2_SETTINGS, 0, 0, ""), 5000), NGHTTP2_ENHANCE_YOUR_CALM},
      {"empty data", openNoEnd + times(frame(NGHTTP2_DATA, 0, 1, ""), 5000),
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"priority", times(frame(NGHTTP2_PRIORITY, 0, 3, u32(1) + "\x10"), 5000),
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"zero window updates", openNoEnd + times(frame(NGHTTP2_WINDOW_UPDATE, 0, 1, u32(0)), 5000),
       NGHTTP2_PROTOCOL_ERROR},
      {"rapid reset", rapidReset, NGHTTP2_ENHANCE_YOUR_CALM},
      {"continuation", continuation, NGHTTP2_PROTOCOL_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int served = 0;
    std::string out = ServeH2Bytes(kPreface + frame(NGHTTP2_SETTINGS, 0, 0, "") + c.input,
                                   [&](ResponseWriter& w, const Request&) {
                                     ++served;
                                     w.Write(std::string_view("ok"));
                                   });
    auto frames = parseFrames(out);
    auto code = goawayCode(frames);
    // The code is dereferenced next, so a missing GOAWAY ends the test here, including the cases
    // still to come.
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.code);
    std::size_t acks = 0;
    for (const auto& f : frames)
      if (f.type == NGHTTP2_PING) ++acks;
    // Of 5000 pings at most 2100 may be answered, and below, of 3000 reset requests at most 1100
    // may reach the handler. Both bounds lie well under what was sent, so they fail if the session
    // keeps working through the flood.
    EXPECT_LE(acks, 2100u);
    EXPECT_LE(served, 1100);
  }
}

TEST(H2Session, StreamsPastTheLimitAreRefused) {
  std::string input = kPreface + frame(NGHTTP2_SETTINGS, 0, 0, "");
  // Odd ids from 1 to 299 open 150 streams, 50 more than kH2MaxConcurrentStreams. None carries
  // END_STREAM, so the client leaves each of them open.
  for (std::uint32_t id = 1; id <= 2 * 150; id += 2) {
    input += frame(
        NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id,
        hpack({{":method", "POST"}, {":scheme", "https"}, {":path", "/"}, {":authority", "x"}}));
  }
  std::string out = ServeH2Bytes(
      input, [](ResponseWriter& w, const Request&) { w.Write(std::string_view("ok")); });
  // The streams still open when the next arrived were at most the limit; the server answered
  // each (closing its side) and reset the ones past the limit, or ended the connection.
  std::size_t answered = 0, refused = 0;
  for (const auto& f : parseFrames(out)) {
    if (f.type == NGHTTP2_HEADERS) ++answered;
    if (f.type == NGHTTP2_RST_STREAM && f.payload == u32(NGHTTP2_REFUSED_STREAM)) ++refused;
  }
  EXPECT_GT(answered, 0u);
  EXPECT_TRUE(refused > 0 || goawayCode(parseFrames(out)).has_value());
  EXPECT_LE(answered, 150u);
}

// A client that asks for many large answers and never reads holds a bounded queue of output.
TEST(H2Session, AClientThatDoesNotReadHoldsLittle) {
  auto page = std::make_shared<const std::string>(1 << 20, 'p');
  // Post may drop its function because this handler never defers an answer.
  auto session = H2Session::Make([&](ResponseWriter& w, const Request&) { w.Write(page); },
                                 [](std::function<void()>) {}, "slow reader");
  std::string input = kPreface;
  // A large window, so that flow control alone would let everything out.
  input += frame(NGHTTP2_SETTINGS, 0, 0, std::string("\x00\x04", 2) + u32(0x7fffffff));
  // The connection's window starts at 65535, so this increment brings it to exactly 2^31 - 1, the
  // largest allowed; one more would be a flow-control error.
  input += frame(NGHTTP2_WINDOW_UPDATE, 0, 0, u32(0x7fffffff - 65535));
  // Ids 1 to 199 are 100 requests, just within the stream limit, asking for 100 MiB altogether.
  for (std::uint32_t id = 1; id <= 2 * 100; id += 2) input += getHeaders(id);
  EXPECT_TRUE(session->Receive(input));
  // Nothing is ever consumed, so this is what piles up for a client that stops reading: at most
  // 327680 bytes queued, and 4 MiB held in total.
  EXPECT_LE(session->OutputBytes(), (256u << 10) + (64u << 10));
  EXPECT_LE(session->BytesHeld(), 4u << 20);
}

}  // namespace
}  // namespace porch::http
