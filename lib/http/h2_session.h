#pragma once
// One HTTP/2 connection's protocol state, without a socket: the bytes a client sent go in, the
// bytes to send back come out as a list of pieces. nghttp2 does the framing, HPACK and flow
// control; every request is handed to the same Handler as an HTTP/1.1 request, and its
// ResponseWriter is sent as it stands: a shared body's bytes are referenced, never copied, and
// a file is read a frame at a time, as the client's flow-control window allows.
//
// What a client can hold is bounded as on HTTP/1.1: at most kMaxConcurrentStreams streams, the
// decoded header list of each, a few answers being sent at once (the requests behind them wait,
// unanswered, in their streams), and the output waiting for the socket. Frames that make work
// without asking for anything (PING, SETTINGS, PRIORITY, empty DATA, invalid frames) are counted
// against a budget that refills with time; a client that overdraws it, like one that resets
// streams faster than nghttp2's own limit allows, is sent a GOAWAY and the connection ends.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "http/http.h"

struct nghttp2_session;

namespace porch::http {

// The request limits an HTTP/2 client meets, as an HTTP/1.1 client meets them.
inline constexpr std::uint32_t kH2MaxConcurrentStreams = 100;
// Decoded header bytes of one request (each field's name and value, plus 32 as HPACK counts).
inline constexpr std::size_t kH2MaxHeaderListBytes = 64 << 10;
inline constexpr std::size_t kH2MaxHeaderFields = 500;

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  // `post` runs a function later on the connection's own thread, then lets the connection write
  // what the function produced; a deferred answer is finished through it. `peer` names the
  // client in log lines. `extraFields` ("Name: value" lines, each ended by CRLF) go into every
  // answer, as into every HTTP/1.1 answer head of the same port.
  using Post = std::function<void(std::function<void()>)>;
  static std::shared_ptr<H2Session> Make(Handler handler, Post post, std::string peer,
                                         std::string_view extraFields = {});
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Takes bytes the client sent, answers the requests they complete and queues the frames to
  // send. False when the connection is to end: send what Output still holds (a GOAWAY, often),
  // then close.
  bool Receive(std::string_view bytes);
  // Queues more frames while the output has room (after a write made some, or a deferred answer
  // finished). False as Receive.
  bool Produce();

  // The bytes waiting to be sent, as at most `max` pieces, in order: a whole frame of a file
  // (head and bytes, a TLS record's worth, in one piece) on its own, else the pieces up to the
  // next such frame, to be gathered.
  std::size_t Output(iovec* iov, std::size_t max) const;
  std::size_t OutputBytes() const { return outBytes_; }
  // The first `n` bytes of Output were sent.
  void Consumed(std::size_t n);

  // Whether the client's bytes are still wanted. When neither this nor output remains, the
  // connection is over.
  bool WantsRead() const;
  bool Finished() const;
  // No stream open and nothing to send: the connection holds nothing worth keeping.
  bool Idle() const { return openStreams_.empty() && out_.empty(); }

  // Ends the connection in order: a GOAWAY with `errorCode` (0: no error), after which the
  // streams already answered may still finish. For a server that must close connections.
  void Shutdown(std::uint32_t errorCode);

  // Bytes this connection holds besides its socket: queued output, waiting requests, answers
  // built for it.
  std::size_t BytesHeld() const;
  // Whether a handler is still finishing an answer (deferred) on another thread.
  bool AwaitingDeferred() const { return deferred_ > 0; }

 private:
  friend struct H2Callbacks;  // nghttp2's callbacks, which see the parts below
  struct Stream;
  struct Piece {
    std::shared_ptr<const void> keep;
    const char* data;
    std::size_t size;
    bool whole = false;  // a frame with its head, a TLS record's worth, best encrypted in place
  };

  H2Session(Handler handler, Post post, std::string peer, std::string_view extraFields);
  bool start();
  void pump();
  void answerWaiting();
  void answer(Stream& s);
  void submit(Stream& s);
  void submitError(Stream& s, int status);
  void resume(std::int32_t id, const std::shared_ptr<ResponseWriter>& w);
  // Takes one frame from the budget of frames that ask for nothing; false (and a GOAWAY queued)
  // when it is spent.
  bool spend();
  bool screen(std::string_view bytes);
  // Queues a GOAWAY with `code` and stops taking frames.
  void calm(std::uint32_t code);

  // Output assembly: copied bytes go into fixed blocks (so earlier pieces stay valid), shared
  // bytes are referenced where they lie.
  void copyOut(const void* p, std::size_t n);
  char* reserveOut(std::size_t n);
  void commitOut(const char* p, std::size_t n);
  void referOut(std::shared_ptr<const void> keep, const char* p, std::size_t n, bool whole = false);

  Handler handler_;
  Post post_;
  std::string peer_;
  std::vector<std::pair<std::string, std::string>> extraFields_;  // names in lower case
  nghttp2_session* session_ = nullptr;
  bool failed_ = false;

  std::unordered_set<std::int32_t> openStreams_;  // streams with a request of their own
  std::deque<std::int32_t> waiting_;  // streams whose request is complete, not yet answered
  std::size_t sending_ = 0;           // answers being made or sent
  std::size_t deferred_ = 0;          // answers their handlers finish later
  std::size_t requestBytes_ = 0;      // header bytes of the requests held
  std::size_t answerBytes_ = 0;       // bytes of answers built for this connection

  std::deque<Piece> out_;
  std::size_t outBytes_ = 0;
  std::shared_ptr<void> block_;  // the block copied bytes go into now

  // The budget of frames that ask for nothing, and where the client's bytes stand between
  // frame headers (the preface first).
  double tokens_;
  std::size_t prefaceLeft_ = 24;
  std::uint8_t frameHead_[9] = {};
  std::size_t frameHeadHave_ = 0;
  std::uint64_t frameSkip_ = 0;
  std::int64_t refilledAt_;
};

// Serves `input` as the bytes one HTTP/2 client sent on one connection (its preface first) and
// returns every byte the server answered, without a network; deferred answers are finished
// before it returns. For fuzzing and tests.
std::string ServeH2Bytes(std::string_view input, const Handler& handler);

}  // namespace porch::http
