/*
 * Turns raw Markdown text into escaped HTML and finds where constructs end. The scanners take a
 * view and return a length or an index, with 0 or npos for no match, so a caller can fall back to
 * literal text. ScanLinkDest yields a raw slice with its backslashes and references intact;
 * EscapeAttrUnescaped resolves those, relying on ScanEntity, and escapes the result in the same
 * pass. The two finder classes carry state between calls, which ties an instance to one text.
 */
#include "markdown/scan.h"

#include <cstring>

#include "markdown/document.h"
#include "text/ascii.h"
#include "text/html.h"
#include "text/utf8.h"

namespace porch::markdown {

namespace {

void appendEscaped(std::string& out, char c) {
  std::string_view r = text::kHTMLEscapes.replacement[static_cast<unsigned char>(c)];
  if (r.empty()) {
    out += c;
  } else {
    out += r;
  }
}

}  // namespace

void EscapeHTML(std::string& out, std::string_view s) {
  text::AppendEscaped(out, s, text::kHTMLEscapes);
}

void AppendReferencedChar(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = text::kReplacementChar;
  text::AppendUTF8(out, cp);
}

std::size_t ScanEntity(std::string_view s, int& kind, std::string& decoded) {
  std::size_t n = s.size();
  if (n < 3 || s[0] != '&') return 0;
  if (s[1] == '#') {
    // Any number of digits; a value past the last code point names U+FFFD.
    const bool hex = s[2] == 'x' || s[2] == 'X';
    const std::uint32_t base = hex ? 16 : 10;
    std::size_t i = hex ? 3 : 2;
    std::uint32_t cp = 0;
    std::size_t digits = 0;
    for (; i < n; ++i, ++digits) {
      int d = hex ? text::HexDigitValue(s[i]) : text::IsASCIIDigit(s[i]) ? s[i] - '0' : -1;
      if (d < 0) break;
      // Accumulation stops once cp passes 0x10FFFF, so the largest value reached is 0x10FFFF * 16
      // + 15, which fits 32 bits. Later digits are still consumed to reach the semicolon.
      if (cp <= 0x10FFFF) cp = cp * base + static_cast<std::uint32_t>(d);
    }
    if (digits == 0 || i >= n || s[i] != ';') return 0;
    kind = 1;
    decoded.clear();
    AppendReferencedChar(decoded, cp);
    return i + 1;
  }
  std::size_t i = 1;  // the name is s[1, i)
  while (i < n && i <= kMaxEntityNameLength + 1 && text::IsASCIIAlnum(s[i])) ++i;
  // The loop may step one past the limit, so a name of kMaxEntityNameLength + 1 characters is told
  // apart from one that just fits.
  if (i == 1 || i > kMaxEntityNameLength + 1 || i >= n || s[i] != ';') return 0;
  if (s.substr(0, i + 1) == "&amp;") {
    kind = 1;
    decoded.assign(1, '&');
    return i + 1;
  }
  // The name is not looked up, and `decoded` keeps its earlier content.
  kind = 2;
  return i + 1;
}

void EscapeAttrUnescaped(std::string& out, std::string_view s) {
  static constexpr struct Table {
    bool t[256] = {};
    constexpr Table() {
      for (unsigned char c : {'\\', '&', '<', '>', '"'}) t[c] = true;
    }
  } kStop;
  std::string decoded;
  std::size_t i = 0;
  std::size_t n = s.size();
  while (i < n) {
    std::size_t j = SkipUnmarked(reinterpret_cast<const unsigned char*>(s.data()), i, n, kStop.t);
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= n) break;
    char c = s[i];
    if (c == '\\' && i + 1 < n && IsMarkdownPunct(s[i + 1])) {
      // The unescaped character may itself be special in HTML: `\<` becomes `&lt;`.
      appendEscaped(out, s[i + 1]);
      i += 2;
    } else if (c == '&') {
      int kind = 0;
      std::size_t len = ScanEntity(s.substr(i), kind, decoded);
      if (len == 0) {
        appendEscaped(out, '&');
        ++i;
      } else if (kind == 1) {
        // Decoding can produce markup, so `&#60;` becomes `<` and then `&lt;`.
        EscapeHTML(out, decoded);
        i += len;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
    } else {
      appendEscaped(out, c);
      ++i;
    }
  }
}

std::size_t ScanLinkDest(std::string_view s, std::size_t pos, std::string_view& dest) {
  std::size_t n = s.size();
  if (pos < n && s[pos] == '<') {
    std::size_t j = pos + 1;
    while (j < n) {
      char c = s[j];
      if (c == '\\' && j + 1 < n && IsMarkdownPunct(s[j + 1])) {
        j += 2;
      } else if (c == '>') {
        dest = s.substr(pos + 1, j - pos - 1);
        return j + 1;
      } else if (c == '<' || c == '\n') {
        return std::string_view::npos;
      } else {
        ++j;
      }
    }
    return std::string_view::npos;
  }
  int depth = 0;
  std::size_t j = pos;
  while (j < n) {
    // Unsigned, so UTF-8 bytes from 0x80 up don't compare as below 0x20 and end the run.
    unsigned char c = s[j];
    if (c == '\\' && j + 1 < n && IsMarkdownPunct(s[j + 1])) {
      j += 2;
    } else if (c == '(') {
      if (++depth > kMaxDestinationParens) return std::string_view::npos;
      ++j;
    } else if (c == ')') {
      // An unmatched `)` belongs to the caller: `a(b)c)` from 0 gives `a(b)c` and returns 5.
      if (depth == 0) break;
      --depth;
      ++j;
    } else if (c <= 0x20) {
      break;
    } else {
      ++j;
    }
  }
  if (depth != 0) return std::string_view::npos;
  dest = s.substr(pos, j - pos);
  return j;
}

std::size_t UnescapedFinder::Find(std::string_view s, std::size_t from) {
  // No match lies between from_ and result_, so a start within that range has the same answer. The
  // text isn't compared, so `s` must be the same on each call.
  if (from_ != std::string_view::npos && from >= from_ &&
      (result_ == std::string_view::npos || from <= result_)) {
    return result_;
  }
  from_ = from;
  std::size_t p = from;
  while (p < s.size()) {
    const void* hit = std::memchr(s.data() + p, c_, s.size() - p);
    if (hit == nullptr) break;
    std::size_t q = static_cast<const char*>(hit) - s.data();
    // An even run of backslashes escapes itself and leaves c_ free; an odd run escapes c_. The
    // count may reach back before `from`.
    std::size_t backslashes = 0;
    while (q > backslashes && s[q - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) {
      result_ = q;
      return q;
    }
    p = q + 1;
  }
  result_ = std::string_view::npos;
  return result_;
}

std::size_t SubstringFinder::Find(std::string_view s, std::size_t from) {
  // The same reuse rule as in UnescapedFinder::Find; a start before from_ or past result_ searches
  // again.
  if (from_ != std::string_view::npos && from >= from_ &&
      (result_ == std::string_view::npos || from <= result_)) {
    return result_;
  }
  from_ = from;
  result_ = from <= s.size() ? s.find(needle_, from) : std::string_view::npos;
  return result_;
}

}  // namespace porch::markdown
