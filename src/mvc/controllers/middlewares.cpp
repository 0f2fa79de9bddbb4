#include "mvc/controllers/middlewares.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <span>
#include <utility>

#include "log/log.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace controllers {
namespace {

// Long enough for any int64 nanosecond count: "-2562047h47m16.854775808s" is 25 bytes.
constexpr std::size_t kDurationBuf = 32;

// Writes the decimal digits of v into the end of buf[0, end) and returns the new start.
std::size_t putUint(std::span<char, kDurationBuf> buf, std::size_t end, std::uint64_t v) {
  do {
    buf[--end] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

// Writes "." and the `digits` lowest decimal digits of frac, trailing zeros dropped (nothing
// when all are zero), into the end of buf[0, end); returns the new start.
std::size_t putFraction(std::span<char, kDurationBuf> buf, std::size_t end, std::uint64_t frac,
                        int digits) {
  bool printed = false;
  for (int i = 0; i < digits; ++i) {
    auto digit = frac % 10;
    printed = printed || digit != 0;
    if (printed) buf[--end] = static_cast<char>('0' + digit);
    frac /= 10;
  }
  if (printed) buf[--end] = '.';
  return end;
}

// Built from the right end of buf, so no intermediate strings are made.
std::string_view durationText(std::chrono::nanoseconds d, std::span<char, kDurationBuf> buf) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  // The magnitude as unsigned, so the most negative count has one too.
  std::uint64_t u = n < 0 ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::size_t w = buf.size();
  auto putText = [&](std::string_view t) {
    for (auto it = t.rbegin(); it != t.rend(); ++it) buf[--w] = *it;
  };
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kMicro) {
    putText("ns");
    w = putUint(buf, w, u);
  } else if (u < kMilli) {
    putText("\u00b5s");
    w = putFraction(buf, w, u % kMicro, 3);
    w = putUint(buf, w, u / kMicro);
  } else if (u < kSecond) {
    putText("ms");
    w = putFraction(buf, w, u % kMilli, 6);
    w = putUint(buf, w, u / kMilli);
  } else {
    putText("s");
    w = putFraction(buf, w, u % kSecond, 9);
    std::uint64_t secs = u / kSecond;
    w = putUint(buf, w, secs % 60);
    std::uint64_t mins = secs / 60;
    if (mins > 0) {
      buf[--w] = 'm';
      w = putUint(buf, w, mins % 60);
      std::uint64_t hours = mins / 60;
      if (hours > 0) {
        buf[--w] = 'h';
        w = putUint(buf, w, hours);
      }
    }
  }
  if (n < 0) buf[--w] = '-';
  return std::string_view(buf.data() + w, buf.size() - w);
}

// Longer methods and paths are cut in the log, so that a request stays one record under
// journald (whose line limit is 48 KiB by default) however long its target: each is at most this
// many bytes as logged, escapes and the mark of a cut included.
constexpr std::size_t kMaxLoggedBytes = 8 * 1024;

void appendEscaped(fmt::memory_buffer& out, std::string_view bytes) {
  for (char b : bytes) {
    const char esc[3] = {'%', porch::text::kUpperHexDigits[static_cast<unsigned char>(b) >> 4],
                         porch::text::kUpperHexDigits[static_cast<unsigned char>(b) & 0xF]};
    out.append(esc, esc + 3);
  }
}

// The first piece of s as logged: one character, kept as it stands, or bytes written as %XX
// each: "%" (so an escape in the log is always one made here), control bytes (C0, DEL and the
// C1 controls U+0080-U+009F), the line and paragraph separators U+2028 and U+2029 (which some
// log viewers break lines at), the bidirectional controls (U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069, which reorder how the rest of a line reads), and bytes that are not valid
// UTF-8.
struct Piece {
  std::size_t size;  // bytes of s
  bool escaped;
  std::size_t logged() const { return escaped ? 3 * size : size; }
};

Piece firstPiece(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return {1, b < 0x20 || b == 0x7F || b == '%'};
  const auto d = porch::text::DecodeUTF8(s);
  const char32_t cp = d.cp;
  const bool control = (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
                       (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
  return {d.size, d.size == 1 || control};
}

// The most bytes the mark "...(N bytes cut)" takes when fewer than `size` bytes are cut.
std::size_t markRoom(std::size_t size) {
  std::size_t digits = 1;
  for (; size >= 10; size /= 10) ++digits;
  return std::string_view("...( bytes cut)").size() + digits;
}

// Appends s so that the line stays one readable record (see firstPiece). When s would take more
// than kMaxLoggedBytes as logged, it is cut between pieces, leaving room for a mark with the
// number of bytes of s left out.
void appendLogSafe(fmt::memory_buffer& out, std::string_view s) {
  const std::size_t room = kMaxLoggedBytes - markRoom(s.size());
  std::size_t logged = 0;
  std::size_t keep = 0;  // bytes of s that fit beside a mark
  std::size_t i = 0;
  while (i < s.size()) {
    const Piece p = firstPiece(s.substr(i));
    logged += p.logged();
    if (logged > kMaxLoggedBytes) break;
    i += p.size;
    if (logged <= room) keep = i;
  }
  const bool cut = i < s.size();
  if (!cut) keep = s.size();
  for (std::string_view rest = s.substr(0, keep); !rest.empty();) {
    const Piece p = firstPiece(rest);
    if (p.escaped) {
      appendEscaped(out, rest.substr(0, p.size));
    } else {
      out.append(rest.data(), rest.data() + p.size);
    }
    rest.remove_prefix(p.size);
  }
  if (cut) fmt::format_to(std::back_inserter(out), "...({} bytes cut)", s.size() - keep);
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  char buf[kDurationBuf];
  return std::string(durationText(d, buf));
}

Middleware createMiddlewaresChain(std::vector<Middleware> middlewares) {
  return [middlewares = std::move(middlewares)](porch::http::Handler final) {
    for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) final = (*it)(final);
    return final;
  };
}

porch::http::Handler loggingMiddleware(porch::http::Handler next) {
  return [next = std::move(next)](porch::http::ResponseWriter& w, const porch::http::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    next(w, r);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    char durBuf[kDurationBuf];
    fmt::memory_buffer line;  // inline storage: a request line needs no allocation
    appendLogSafe(line, r.method);
    line.push_back(' ');
    appendLogSafe(line, r.path);
    line.push_back(' ');
    auto dur = durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed), durBuf);
    line.append(dur.data(), dur.data() + dur.size());
    porch::log::Print(std::string_view(line.data(), line.size()));
  };
}

const Middleware MiddlewaresChain = createMiddlewaresChain({loggingMiddleware});

}  // namespace controllers
