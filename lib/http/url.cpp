/*
 * Turns URL paths into plain bytes and back, and tidies them by text alone, without looking at a
 * file system. Each function builds a new string in one pass over its input and shares no state
 * with the others, so the order of unescaping and cleaning is up to the caller.
 */
#include "http/url.h"

#include "text/ascii.h"
#include "text/html.h"

namespace porch::http {
namespace {

using porch::text::HexDigitValue;
using porch::text::kUpperHexDigits;

// Takes an unsigned char because a negative char would give a negative table index; byte 0xE9
// becomes %E9.
void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHexDigits[c >> 4]);
  out.push_back(kUpperHexDigits[c & 15]);
}

bool keptInPath(unsigned char c) {
  if (porch::text::IsASCIIAlnum(static_cast<char>(c))) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '/':
    case '$':
    case '&':
    case '+':
    case ',':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside s: in "%4" the index i + 2 is 2, equal to the size, so it is
    // refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string PathClean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // out[0, dotdot) can never be removed by "..": the root, or leading ".." of a relative path.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  // Each round starts at the beginning of an element or on a slash. For "a/../../b", the first
  // ".." empties out, the second is kept and moves dotdot to 2, and the result is "../b".
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // The branch before took a "." that ends p, so reading p[r + 1] in this condition stays in
      // range.
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // Cuts the slash along with the element: "/a/b" becomes "/a", while "/a" stops at dotdot
        // and stays "/".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// A "%" is escaped too, so text already escaped is escaped again: "%41" gives "%2541".
std::string EscapePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (char ch : p) {
    auto c = static_cast<unsigned char>(ch);
    if (keptInPath(c)) {
      out.push_back(ch);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string EscapeRelativePath(std::string_view p) {
  std::string out = EscapePath(p);
  size_t colon = out.find(':');
  // Without a slash, find gives npos, which is above any colon position, so "a:b" becomes "./a:b";
  // "a/b:c" is left alone.
  if (colon != std::string::npos && out.find('/') > colon) out.insert(0, "./");
  return out;
}

std::string HexEscapeNonASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      appendEscaped(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  porch::text::AppendEscaped(out, s, porch::text::kGoHTMLEscapes);
  return out;
}

}  // namespace porch::http
