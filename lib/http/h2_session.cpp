#include "http/h2_session.h"

#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "http/http_date.h"
#include "http/request_target.h"
#include "http/response_head.h"
#include "log/log.h"
#include "text/ascii.h"

namespace porch::http {
namespace {

// Answers being sent at once; the requests behind them wait in their streams, unanswered, so a
// client that does not read holds a few answers, not a hundred.
constexpr std::size_t kMaxSending = 16;
// Output queued for the socket before nghttp2 is asked for more frames.
constexpr std::size_t kOutputHighWater = 256 << 10;
// A file is read this far ahead of its frames at most (less when the stream's window is
// smaller).
constexpr std::uint64_t kFileReadAhead = 128 << 10;
// A file is read ahead into slots of a TLS record's plaintext each: a frame's head, then as
// much of the file as fills the record, so a frame of a file goes out as one record.
constexpr std::size_t kFrameHead = 9;
constexpr std::uint64_t kFileSlot = 16384;
constexpr std::uint64_t kFileSlotPayload = kFileSlot - kFrameHead;
// Copied output goes into blocks of this size.
constexpr std::size_t kBlockSize = 16 << 10;
// Frames that ask for nothing: a burst of this many, then this many a second.
constexpr double kIdleFrameBurst = 2000;
constexpr double kIdleFramesPerSecond = 200;
// A header list this many times the limit is no request at all: the connection ends.
constexpr std::size_t kHeaderFloodFactor = 4;

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Fields that describe one HTTP/1.1 connection and have no place in an HTTP/2 answer.
bool connectionSpecific(std::string_view name) {
  for (std::string_view n :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (EqualFoldASCII(name, n)) return true;
  }
  return false;
}

}  // namespace

struct H2Session::Stream {
  std::int32_t id = 0;
  Request req;
  std::string authority;
  bool sawAuthority = false;
  std::size_t headerBytes = 0;  // counted against the limit
  std::size_t fields = 0;
  bool tooLarge = false;
  bool connect = false;
  bool complete = false;  // the header block is in
  bool answered = false;  // its answer is being made or sent
  bool deferred = false;  // the handler finishes its answer later
  bool headOnly = false;
  std::shared_ptr<ResponseWriter> w;
  std::size_t answerBytes = 0;
  // What was read ahead of the file being sent, and where in the file it starts.
  std::shared_ptr<char[]> ahead;
  std::size_t aheadSize = 0;   // file bytes in it
  std::size_t aheadBytes = 0;  // its size, with the room for frame heads
  std::uint64_t aheadAt = 0;
  // The body cursor: part and offset within it.
  std::size_t part = 0;
  std::uint64_t offset = 0;
  std::uint64_t remaining = 0;
};

// The bytes of copied output: fixed blocks, so the pieces that point into them stay valid.
namespace {
struct Block {
  explicit Block(std::size_t n) : data(new char[n]), cap(n) {}
  std::unique_ptr<char[]> data;
  std::size_t used = 0;
  std::size_t cap;
};
}  // namespace

struct H2Callbacks {
  static H2Session& self(void* user) { return *static_cast<H2Session*>(user); }
  static H2Session::Stream* stream(nghttp2_session* s, std::int32_t id) {
    return static_cast<H2Session::Stream*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static ssize_t send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int,
                      void* user) {
    H2Session& h = self(user);
    if (h.outBytes_ >= kOutputHighWater) return NGHTTP2_ERR_WOULDBLOCK;
    h.copyOut(data, length);
    return static_cast<ssize_t>(length);
  }

  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<H2Session::Stream*>(source->ptr);
    const auto& body = s.w->Body();
    while (s.part < body.size() && s.offset >= partSize(body[s.part])) {
      ++s.part;
      s.offset = 0;
    }
    if (s.part == body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // A frame takes from one file region, or from as many stored parts in a row as it holds
    // (a page kept in three parts goes out in one frame, not three).
    std::uint64_t n = 0;
    if (std::holds_alternative<FileRange>(body[s.part])) {
      // Within one slot of what is read ahead (see sendData).
      n = std::min<std::uint64_t>({length, partSize(body[s.part]) - s.offset,
                                   kFileSlotPayload - s.offset % kFileSlotPayload});
    } else {
      std::uint64_t from = s.offset;
      for (std::size_t i = s.part;
           i < body.size() && n < length && !std::holds_alternative<FileRange>(body[i]); ++i) {
        n += std::min<std::uint64_t>(length - n, partSize(body[i]) - from);
        from = 0;
      }
    }
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == s.remaining) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static std::uint64_t partSize(const BodyPart& part) {
    if (const auto* fr = std::get_if<FileRange>(&part)) return fr->length;
    const auto& bytes = std::get<std::shared_ptr<const std::string>>(part);
    return bytes ? bytes->size() : 0;
  }

  static int sendData(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                      std::size_t length, nghttp2_data_source* source, void* user) {
    H2Session& h = self(user);
    if (h.outBytes_ >= kOutputHighWater) return NGHTTP2_ERR_WOULDBLOCK;
    auto& s = *static_cast<H2Session::Stream*>(source->ptr);
    const std::size_t pad = frame->data.padlen;
    const BodyPart& part = s.w->Body()[s.part];
    if (const auto* fr = std::get_if<FileRange>(&part)) {
      // The file is read ahead of the frames, a window's worth at a time (so a 100 KB asset
      // takes one read, not one per frame); read first, so a file that cannot be read resets
      // its stream before any byte of the frame. What is read lies in slots of a TLS record's
      // size, each with room for its frame's head before the bytes, so that a whole frame lies
      // in one piece that TLS encrypts where it is (see readBody: a frame fills one slot).
      const std::uint64_t at = fr->offset + s.offset;
      if (!s.ahead || at < s.aheadAt || at + length > s.aheadAt + s.aheadSize) {
        const std::uint64_t from = s.offset - s.offset % kFileSlotPayload;  // a slot's start
        std::int32_t window = nghttp2_session_get_stream_remote_window_size(h.session_, s.id);
        const std::uint64_t want = std::min<std::uint64_t>(
            fr->length - from,
            (s.offset - from) +
                std::clamp<std::uint64_t>(window > 0 ? static_cast<std::uint64_t>(window) : 0,
                                          length, kFileReadAhead));
        const std::size_t slots =
            static_cast<std::size_t>((want + kFileSlotPayload - 1) / kFileSlotPayload);
        const std::size_t size = slots * kFileSlot;
        // Not zeroed first: every byte sent from it is read from the file or a frame's head.
        auto buf = std::make_shared_for_overwrite<char[]>(size);
        int fd = fr->file->Open();
        std::uint64_t done = 0;
        while (fd >= 0 && done < want) {
          iovec v[16];
          int k = 0;
          for (std::uint64_t pos = done; pos < want && k < 16; ++k) {
            const std::uint64_t slot = pos / kFileSlotPayload, off = pos % kFileSlotPayload;
            const std::uint64_t n = std::min(kFileSlotPayload - off, want - pos);
            v[k].iov_base = buf.get() + slot * kFileSlot + kFrameHead + off;
            v[k].iov_len = static_cast<std::size_t>(n);
            pos += n;
          }
          ssize_t r = ::preadv(fd, v, k, static_cast<off_t>(fr->offset + from + done));
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) break;
          done += static_cast<std::uint64_t>(r);
        }
        if (done < want) {
          porch::log::Printf("http2: reading a file for {} failed: {}", h.peer_,
                             fd < 0 ? std::strerror(errno) : "file shorter than announced");
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        if (h.sending_ > 1) fr->file->Park();
        // The connection holds what was read ahead until it is sent.
        const std::size_t before = s.ahead ? s.aheadBytes : 0;
        h.answerBytes_ = h.answerBytes_ - std::min(h.answerBytes_, before) + size;
        s.answerBytes = s.answerBytes - std::min(s.answerBytes, before) + size;
        s.ahead = std::move(buf);
        s.aheadBytes = size;
        s.aheadSize = static_cast<std::size_t>(want);
        s.aheadAt = fr->offset + from;
      }
      const std::uint64_t rel = at - s.aheadAt;
      char* bytes =
          s.ahead.get() + rel / kFileSlotPayload * kFileSlot + kFrameHead + rel % kFileSlotPayload;
      if (rel % kFileSlotPayload == 0 && pad == 0) {
        // The frame begins its slot: its head goes into the room before the bytes.
        std::memcpy(bytes - kFrameHead, framehd, kFrameHead);
        h.referOut(s.ahead, bytes - kFrameHead, kFrameHead + length, true);
      } else {
        h.copyOut(framehd, kFrameHead);
        if (pad > 0) {
          const char padLength = static_cast<char>(pad - 1);
          h.copyOut(&padLength, 1);
        }
        h.referOut(s.ahead, bytes, length);
      }
      s.offset += length;
    } else {
      h.copyOut(framehd, 9);
      if (pad > 0) {
        const char padLength = static_cast<char>(pad - 1);
        h.copyOut(&padLength, 1);
      }
      // The stored parts readBody counted for this frame, in order.
      const auto& body = s.w->Body();
      for (std::size_t left = length; left > 0;) {
        const auto& bytes = std::get<std::shared_ptr<const std::string>>(body[s.part]);
        const std::size_t size = bytes ? bytes->size() : 0;
        const std::size_t take = std::min<std::size_t>(left, size - s.offset);
        if (take > 0) h.referOut(bytes, bytes->data() + s.offset, take);
        left -= take;
        s.offset += take;
        if (left > 0) {
          ++s.part;
          s.offset = 0;
        }
      }
    }
    if (pad > 1) {
      static const char zeros[256] = {};
      h.copyOut(zeros, pad - 1);
    }
    s.remaining -= length;
    return 0;
  }

  static int beginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_unique<H2Session::Stream>();
    s->id = frame->hd.stream_id;
    s->req.version = 20;
    (void)self(user);
    const std::int32_t id = s->id;
    // Owned by the stream from now on; freed when it closes.
    nghttp2_session_set_stream_user_data(session, id, s.release());
    return 0;
  }

  static int header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                    std::uint8_t, void* user) {
    H2Session& h = self(user);
    H2Session::Stream* s = stream(session, frame->hd.stream_id);
    if (s == nullptr || s->complete) return 0;  // trailers are dropped with the body
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    const std::size_t bytes = namelen + valuelen + 32;
    s->headerBytes += bytes;
    if (s->headerBytes > kH2MaxHeaderListBytes * kHeaderFloodFactor) {
      h.calm(NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (s->tooLarge) return 0;
    if (s->headerBytes > kH2MaxHeaderListBytes || ++s->fields > kH2MaxHeaderFields) {
      s->tooLarge = true;  // answered 431, as on HTTP/1.1
      return 0;
    }
    h.requestBytes_ += bytes;
    if (!n.empty() && n[0] == ':') {
      if (n == ":method") {
        s->req.method.assign(v);
        s->connect = v == "CONNECT";
      } else if (n == ":path") {
        s->req.target.assign(v);
      } else if (n == ":authority") {
        s->authority.assign(v);
        s->sawAuthority = true;
      }
      return 0;
    }
    s->req.headers.Add(n, std::string(v));
    return 0;
  }

  static int frameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    H2Session& h = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Session::Stream* s = stream(session, frame->hd.stream_id);
    if (s != nullptr && !s->complete && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      s->complete = true;
      h.waiting_.push_back(s->id);
    }
    return 0;
  }

  static int invalidFrame(nghttp2_session*, const nghttp2_frame*, int, void* user) {
    return self(user).spend() ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  // A client stream still open once its answer is complete is told to stop sending: nothing
  // reads a request body.
  static int frameSent(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
        nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int streamClose(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user) {
    H2Session& h = self(user);
    std::unique_ptr<H2Session::Stream> s(stream(session, id));
    if (!s) return 0;
    nghttp2_session_set_stream_user_data(session, id, nullptr);
    if (s->answered) --h.sending_;
    if (s->deferred) --h.deferred_;  // the writer lives on in its completion
    h.requestBytes_ -= std::min(h.requestBytes_, s->fields == 0 ? 0 : s->headerBytes);
    h.answerBytes_ -= std::min(h.answerBytes_, s->answerBytes);
    return 0;
  }
};

std::shared_ptr<H2Session> H2Session::Make(Handler handler, Post post, std::string peer,
                                           std::string_view extraFields) {
  std::shared_ptr<H2Session> s(
      new H2Session(std::move(handler), std::move(post), std::move(peer), extraFields));
  if (!s->start()) s->failed_ = true;
  return s;
}

H2Session::H2Session(Handler handler, Post post, std::string peer, std::string_view extraFields)
    : handler_(std::move(handler)),
      post_(std::move(post)),
      peer_(std::move(peer)),
      tokens_(kIdleFrameBurst),
      refilledAt_(nowMillis()) {
  while (!extraFields.empty()) {
    std::size_t end = extraFields.find("\r\n");
    std::string_view line = extraFields.substr(0, end);
    extraFields.remove_prefix(end == std::string_view::npos ? extraFields.size() : end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    extraFields_.emplace_back(porch::text::ToASCIILower(line.substr(0, colon)),
                              std::string(TrimOWS(line.substr(colon + 1))));
  }
}

H2Session::~H2Session() {
  if (session_ == nullptr) return;
  // Streams still open are freed here: nghttp2 calls no close callback at deletion.
  for (std::int32_t id : openStreams_) delete H2Callbacks::stream(session_, id);
  nghttp2_session_del(session_);
}

bool H2Session::start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_send_callback(cbs, H2Callbacks::send);
  nghttp2_session_callbacks_set_send_data_callback(cbs, H2Callbacks::sendData);
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      cbs, [](nghttp2_session* s, const nghttp2_frame* f, void* u) {
        int r = H2Callbacks::beginHeaders(s, f, u);
        if (r == 0 && f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST)
          static_cast<H2Session*>(u)->openStreams_.insert(f->hd.stream_id);
        return r;
      });
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Callbacks::frameRecv);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, H2Callbacks::invalidFrame);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, H2Callbacks::frameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cbs, [](nghttp2_session* s, std::int32_t id, std::uint32_t code, void* u) {
        static_cast<H2Session*>(u)->openStreams_.erase(id);
        return H2Callbacks::streamClose(s, id, code, u);
      });

  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  // Closed streams are forgotten at once: no priority tree is kept.
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_option_set_max_outbound_ack(opt, 100);
  nghttp2_option_set_max_settings(opt, 16);
  // Resets are counted with the other frames that ask for nothing, which says so to the client
  // (ENHANCE_YOUR_CALM); nghttp2's own limit stays behind as a second line.
  nghttp2_option_set_stream_reset_rate_limit(opt, 4000, 400);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kH2MaxHeaderListBytes)},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

void H2Session::calm(std::uint32_t code) {
  if (session_ != nullptr && !failed_) nghttp2_session_terminate_session(session_, code);
  failed_ = true;
}

bool H2Session::spend() {
  const std::int64_t now = nowMillis();
  tokens_ = std::min(kIdleFrameBurst, tokens_ + static_cast<double>(now - refilledAt_) *
                                                    kIdleFramesPerSecond / 1000);
  refilledAt_ = now;
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return true;
  }
  calm(NGHTTP2_ENHANCE_YOUR_CALM);
  return false;
}

// Reads the frame headers in what the client sent, on their own and before nghttp2 sees them,
// so that every frame that asks for nothing is counted whatever state its stream is in.
bool H2Session::screen(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n;
    if (prefaceLeft_ > 0) {
      n = std::min(prefaceLeft_, bytes.size());
      prefaceLeft_ -= n;
    } else if (frameSkip_ > 0) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(frameSkip_, bytes.size()));
      frameSkip_ -= n;
    } else {
      n = std::min(sizeof frameHead_ - frameHeadHave_, bytes.size());
      std::memcpy(frameHead_ + frameHeadHave_, bytes.data(), n);
      frameHeadHave_ += n;
      if (frameHeadHave_ == sizeof frameHead_) {
        frameHeadHave_ = 0;
        const auto* b = frameHead_;
        frameSkip_ = (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
        const std::uint8_t type = b[3], flags = b[4];
        const bool ack = (flags & NGHTTP2_FLAG_ACK) != 0;
        bool asksNothing = false;
        switch (type) {
          case NGHTTP2_PING:
          case NGHTTP2_SETTINGS:
            asksNothing = !ack;
            break;
          case NGHTTP2_PRIORITY:
          case NGHTTP2_RST_STREAM:  // streams opened and cancelled at once cost a handler each
            asksNothing = true;
            break;
          case NGHTTP2_DATA:
            asksNothing = frameSkip_ == 0 && (flags & NGHTTP2_FLAG_END_STREAM) == 0;
            break;
          case NGHTTP2_CONTINUATION:
            asksNothing = frameSkip_ == 0;
            break;
          default:
            break;
        }
        if (asksNothing && !spend()) return false;
      }
    }
    bytes.remove_prefix(n);
  }
  return true;
}

bool H2Session::Receive(std::string_view bytes) {
  if (failed_ || session_ == nullptr) return false;
  if (!screen(bytes)) {
    pump();
    return false;
  }
  ssize_t r = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (r < 0) {
    // Not HTTP/2 at all, or a client that sends faster than it reads: close without more. Any
    // other failure ends the connection with a GOAWAY, if one was not queued already.
    if (r == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
      failed_ = true;
      return false;
    }
    // nghttp2 gives up on a flood of frames it must acknowledge without saying so to the
    // client: the GOAWAY is sent here.
    calm(r == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
    pump();
    return false;
  }
  return Produce();
}

bool H2Session::Produce() {
  if (session_ == nullptr) return false;
  if (!failed_) answerWaiting();
  pump();
  return !failed_;
}

void H2Session::pump() {
  if (session_ == nullptr) return;
  if (nghttp2_session_send(session_) != 0) failed_ = true;
}

void H2Session::answerWaiting() {
  while (!waiting_.empty() && sending_ < kMaxSending && !failed_) {
    std::int32_t id = waiting_.front();
    waiting_.pop_front();
    Stream* s = H2Callbacks::stream(session_, id);
    if (s == nullptr || s->answered) continue;  // reset by the client meanwhile
    answer(*s);
  }
}

void H2Session::answer(Stream& s) {
  s.answered = true;
  ++sending_;
  if (s.tooLarge) {
    submitError(s, 431);
    return;
  }
  if (s.connect) {
    // No tunnels here.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  Request& req = s.req;
  // :authority stands in for Host; without either, the request names no host.
  if (s.sawAuthority) {
    req.headers.Del("Host");
    req.headers.Add("Host", s.authority);
  } else if (req.headers.Values("Host").size() != 1) {
    submitError(s, 400);
    return;
  }
  if (!ParseRequestTarget(req)) {
    submitError(s, 400);
    return;
  }
  s.headOnly = req.method == "HEAD";
  s.w = std::make_shared<ResponseWriter>();
  if (req.target == "*" && req.method == "OPTIONS") {
    s.w->Header().Set("Content-Length", "0");
    submit(s);
    return;
  }
  try {
    handler_(*s.w, req);
  } catch (const std::exception& e) {
    porch::log::Printf("http: panic serving {}: {}", peer_, e.what());
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    return;
  } catch (...) {
    porch::log::Printf("http: panic serving {}: {}", peer_, "unknown exception");
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  if (const auto& completion = s.w->Deferred()) {
    s.deferred = true;
    ++deferred_;
    std::weak_ptr<H2Session> weak = weak_from_this();
    const std::int32_t id = s.id;
    // The writer stays alive with the completion, even if the stream is reset meanwhile.
    completion->OnDone([weak, id, post = post_, w = s.w] {
      post([weak, id, w] {
        if (auto self = weak.lock()) self->resume(id, w);
      });
    });
    return;
  }
  submit(s);
}

void H2Session::resume(std::int32_t id, const std::shared_ptr<ResponseWriter>& w) {
  if (session_ == nullptr) return;
  Stream* s = H2Callbacks::stream(session_, id);
  if (s == nullptr || s->w != w || !s->deferred) return;
  s->deferred = false;
  --deferred_;
  submit(*s);
}

void H2Session::submitError(Stream& s, int status) {
  s.w = std::make_shared<ResponseWriter>();
  std::string body = std::to_string(status) + " " + std::string(StatusText(status));
  s.w->Header().Set("Content-Type", "text/plain; charset=utf-8");
  s.w->WriteHeader(status);
  s.w->Write(body);
  submit(s);
}

// The answer's head as HTTP/1.1 would send it, less what belongs to a connection, then its body
// from the writer's parts.
void H2Session::submit(Stream& s) {
  const ResponseWriter& w = *s.w;
  int status = w.Status();
  if (status < 200 || status > 999) status = 500;
  const bool bodyAllowed = status != 204 && status != 304;

  // The fields' bytes go one after the other into a buffer of the thread's, sized first so that
  // it never moves while the list points into it; nghttp2 copies the list when it is submitted.
  thread_local std::string arena;
  thread_local std::vector<nghttp2_nv> nva;
  arena.clear();
  nva.clear();
  std::size_t need = 64 + 2 * 24;  // :status, date, content-length and their values
  for (const auto& [name, value] : w.Header().Entries()) need += name.size() + value.size();
  for (const auto& [name, value] : extraFields_) need += name.size() + value.size();
  arena.reserve(need);
  auto add = [&](std::string_view name, std::string_view value, bool fold) {
    const std::size_t at = arena.size();
    arena.append(name);
    if (fold)
      for (std::size_t i = at; i < arena.size(); ++i)
        arena[i] = porch::text::ToASCIILower(arena[i]);
    arena.append(value);
    if (fold) {
      // A value with CR, LF and NUL turned into blanks, as on HTTP/1.1.
      for (std::size_t i = at + name.size(); i < arena.size(); ++i)
        if (arena[i] == '\r' || arena[i] == '\n' || arena[i] == '\0') arena[i] = ' ';
    }
    auto* base = reinterpret_cast<std::uint8_t*>(arena.data() + at);
    nva.push_back({base, base + name.size(), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  char number[24];
  auto decimal = [&](std::uint64_t v) {
    auto r = std::to_chars(number, number + sizeof number, v);
    return std::string_view(number, static_cast<std::size_t>(r.ptr - number));
  };
  add(":status", decimal(static_cast<std::uint64_t>(status)), false);
  bool sawDate = false;
  std::optional<std::string_view> declaredLength;
  for (const auto& [name, value] : w.Header().Entries()) {
    if (!IsToken(name) || connectionSpecific(name)) continue;
    if (EqualFoldASCII(name, "Content-Length")) {
      declaredLength = value;
      continue;
    }
    if (EqualFoldASCII(name, "Date")) sawDate = true;
    add(name, value, true);
  }
  if (!sawDate) add("date", CurrentHTTPDate(), false);
  for (const auto& [name, value] : extraFields_) add(name, value, false);
  if (bodyAllowed && !s.headOnly) {
    add("content-length", decimal(w.BodySize()), false);
  } else if (declaredLength && (s.headOnly || status == 304)) {
    add("content-length", *declaredLength, true);
  } else if (s.headOnly && bodyAllowed && w.BodySize() > 0) {
    add("content-length", decimal(w.BodySize()), false);
  }

  nghttp2_data_provider provider{};
  const bool sendBody = bodyAllowed && !s.headOnly && w.BodySize() > 0;
  if (sendBody) {
    s.part = 0;
    s.offset = 0;
    s.remaining = w.BodySize();
    for (const BodyPart& part : w.Body()) {
      if (const auto* bytes = std::get_if<std::shared_ptr<const std::string>>(&part)) {
        // Bytes this answer alone holds (a listing, a redirect's body) count as the
        // connection's; a cached page is the cache's.
        if (*bytes && bytes->use_count() == 1) s.answerBytes += (*bytes)->size();
      }
    }
    answerBytes_ += s.answerBytes;
    provider.source.ptr = &s;
    provider.read_callback = H2Callbacks::readBody;
  }
  int rv = nghttp2_submit_response(session_, s.id, nva.data(), nva.size(),
                                   sendBody ? &provider : nullptr);
  // A handler's outsized fields leave no large buffer behind.
  if (arena.capacity() > (64 << 10)) std::string().swap(arena);
  if (rv != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  }
}

void H2Session::Shutdown(std::uint32_t errorCode) {
  if (session_ == nullptr || failed_) return;
  if (errorCode == NGHTTP2_NO_ERROR) {
    // The streams begun so far may still be answered; no new ones are taken.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
  } else {
    calm(errorCode);
  }
  pump();
}

bool H2Session::WantsRead() const {
  return !failed_ && session_ != nullptr && nghttp2_session_want_read(session_) != 0;
}

bool H2Session::Finished() const {
  if (!out_.empty()) return false;
  if (session_ == nullptr || failed_) return true;
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0 &&
         deferred_ == 0;
}

std::size_t H2Session::BytesHeld() const {
  // Each open stream costs nghttp2 and porch a few hundred bytes besides what is counted.
  return outBytes_ + requestBytes_ + answerBytes_ + openStreams_.size() * 512 + 16384;
}

// ---- output ----

void H2Session::copyOut(const void* p, std::size_t n) {
  if (n == 0) return;
  char* dst = reserveOut(n);
  std::memcpy(dst, p, n);
  commitOut(dst, n);
}

char* H2Session::reserveOut(std::size_t n) {
  auto* b = static_cast<Block*>(block_.get());
  if (b == nullptr || b->cap - b->used < n) {
    block_ = std::make_shared<Block>(std::max(kBlockSize, n));
    b = static_cast<Block*>(block_.get());
  }
  return b->data.get() + b->used;
}

void H2Session::commitOut(const char* p, std::size_t n) {
  auto* b = static_cast<Block*>(block_.get());
  b->used += n;
  if (!out_.empty() && out_.back().keep == block_ && out_.back().data + out_.back().size == p) {
    out_.back().size += n;
  } else {
    out_.push_back({block_, p, n, false});
  }
  outBytes_ += n;
}

void H2Session::referOut(std::shared_ptr<const void> keep, const char* p, std::size_t n,
                         bool whole) {
  if (n == 0) return;
  out_.push_back({std::move(keep), p, n, whole});
  outBytes_ += n;
}

std::size_t H2Session::Output(iovec* iov, std::size_t max) const {
  std::size_t k = 0;
  for (auto it = out_.begin(); it != out_.end() && k < max; ++it, ++k) {
    // A whole frame goes alone; the pieces before it go together.
    if (it->whole && k > 0) break;
    iov[k].iov_base = const_cast<char*>(it->data);
    iov[k].iov_len = it->size;
    if (it->whole) return 1;
  }
  return k;
}

void H2Session::Consumed(std::size_t n) {
  outBytes_ -= std::min(outBytes_, n);
  while (n > 0 && !out_.empty()) {
    Piece& p = out_.front();
    if (n < p.size) {
      p.data += n;
      p.size -= n;
      return;
    }
    n -= p.size;
    out_.pop_front();
  }
}

std::string ServeH2Bytes(std::string_view input, const Handler& handler) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::function<void()>> posted;
  auto post = [&](std::function<void()> fn) {
    std::lock_guard lock(mu);
    posted.push_back(std::move(fn));
    cv.notify_one();
  };
  auto session = H2Session::Make(handler, post, "fuzzer");
  std::string out;
  auto drain = [&] {
    iovec iov[64];
    while (session->OutputBytes() > 0) {
      std::size_t k = session->Output(iov, 64), n = 0;
      for (std::size_t i = 0; i < k; ++i) {
        out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        n += iov[i].iov_len;
      }
      session->Consumed(n);
      session->Produce();
    }
  };
  bool open = session->Receive(input);
  drain();
  while (open && session->AwaitingDeferred()) {
    std::vector<std::function<void()>> now;
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return !posted.empty(); })) break;
      now.swap(posted);
    }
    for (auto& fn : now) fn();
    open = session->Produce();
    drain();
  }
  drain();
  return out;
}

}  // namespace porch::http
