#include "text/html.h"

#include <algorithm>

#include "text/ascii.h"
#include "text/html_entity.h"
#include "text/utf8.h"

namespace porch::text {

void AppendEscaped(std::string& out, std::string_view s, const EscapeTable& table) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t written = 0;
  for (std::size_t i = 0;;) {
    i = SkipUnmarked(p, i, n, table.marked.data());
    out.append(s.data() + written, i - written);
    if (i == n) return;
    if (std::string_view r = table.replacement[p[i]]; !r.empty()) {
      out += r;
      ++i;
    } else {
      i = table.other(s, i, out);
    }
    written = i;
  }
}

namespace {

// Whether XML 1.0 allows the code point in a document at all.
bool xmlChar(std::uint32_t cp) {
  if (cp < 0x20) return cp == '\t' || cp == '\n' || cp == '\r';
  return cp != 0xFFFE && cp != 0xFFFF;
}

std::size_t xmlCharOrReplacement(std::string_view s, std::size_t i, std::string& out) {
  const DecodedUTF8 d = DecodeUTF8(s.substr(i));
  const bool invalid = d.cp == kReplacementChar && d.size == 1;
  if (invalid || !xmlChar(d.cp)) {
    AppendUTF8(out, kReplacementChar);
  } else {
    out.append(s.substr(i, d.size));
  }
  return i + d.size;
}

constexpr EscapeTable htmlEscapes() {
  EscapeTable t;
  t.Replace('&', "&amp;").Replace('<', "&lt;").Replace('>', "&gt;").Replace('"', "&quot;");
  return t;
}

constexpr EscapeTable goHTMLEscapes() {
  EscapeTable t;
  t.Replace('&', "&amp;").Replace('<', "&lt;").Replace('>', "&gt;");
  t.Replace('"', "&#34;").Replace('\'', "&#39;");
  return t;
}

}  // namespace

constexpr EscapeTable kHTMLEscapes = htmlEscapes();
constexpr EscapeTable kGoHTMLEscapes = goHTMLEscapes();
constexpr EscapeTable kGoTemplateHTMLEscapes = [] {
  EscapeTable t = goHTMLEscapes();
  t.Replace('\0', "\xEF\xBF\xBD");
  return t;
}();
constexpr EscapeTable kXMLEscapes = [] {
  EscapeTable t = htmlEscapes();
  t.Inspect(0x00, 0x1F, xmlCharOrReplacement).Inspect(0x80, 0xFF, xmlCharOrReplacement);
  return t;
}();

namespace {

// What the numbers 0x80 to 0x9F stand for: the characters of Windows-1252 there (the number
// itself where Windows-1252 has none).
constexpr std::uint32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Reads the number of "&#..." (s[1] == '#') into `cp`; returns the bytes read, or 0 when the text
// is no numeric reference.
std::size_t readNumber(std::string_view s, CharRefRules rules, std::uint32_t& cp) {
  cp = 0;
  if (rules == CharRefRules::GoUnescapeString) {
    if (s.size() <= 3) return 0;  // at least "&#." is needed
    std::size_t i = 2;
    const bool hex = s[i] == 'x' || s[i] == 'X';
    if (hex) ++i;
    // Go reads into a 32-bit rune and lets it wrap; so does this.
    while (i < s.size()) {
      const char c = s[i++];
      const int d = hex ? HexDigitValue(c) : (IsASCIIDigit(c) ? c - '0' : -1);
      if (d >= 0) {
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        continue;
      }
      if (c != ';') --i;
      break;
    }
    return i <= 3 ? 0 : i;  // "&#;" and "&#x" with nothing after it have no digits
  }
  std::size_t i = 2;
  const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
  if (hex) ++i;
  const std::size_t start = i;
  for (; i < s.size(); ++i) {
    const int d = hex ? HexDigitValue(s[i]) : (IsASCIIDigit(s[i]) ? s[i] - '0' : -1);
    if (d < 0) break;
    if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
  }
  if (i == start) return 0;  // "&#" or "&#x" with no digits stays as written
  if (i < s.size() && s[i] == ';') ++i;
  return i;
}

void appendEntity(std::string& out, const Entity& e) {
  AppendUTF8(out, e.cp);
  if (e.cp2) AppendUTF8(out, e.cp2);
}

}  // namespace

std::size_t DecodeCharRef(std::string_view s, std::string& out, CharRefRules rules) {
  if (s.size() < 2 || s[0] != '&') return 0;
  if (s[1] == '#') {
    std::uint32_t cp = 0;
    const std::size_t n = readNumber(s, rules, cp);
    if (n == 0) return 0;
    const auto r = static_cast<std::int32_t>(cp);
    if (r >= 0x80 && r <= 0x9F) {
      cp = kWindows1252[r - 0x80];
    } else if (r <= 0 || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
      cp = kReplacementChar;
    }
    AppendUTF8(out, cp);
    return n;
  }
  // The longest run of letters and digits, with its ';' if one follows.
  std::size_t end = 1;
  while (end < s.size() && IsASCIIAlnum(s[end])) ++end;
  if (end == 1) return 0;
  const bool semicolon = end < s.size() && s[end] == ';';
  if (const Entity* e = LookupEntity(s.substr(1, end - 1 + (semicolon ? 1 : 0)))) {
    appendEntity(out, *e);
    return end + (semicolon ? 1 : 0);
  }
  // A legacy name written without its ';' may run into the letters that follow.
  for (std::size_t len = std::min(end - 1, kLongestEntityWithoutSemicolon); len >= 2; --len) {
    if (const Entity* e = LookupEntity(s.substr(1, len))) {
      appendEntity(out, *e);
      return len + 1;
    }
  }
  return 0;
}

std::string UnescapeHTML(std::string_view s, CharRefRules rules) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t amp = s.find('&');
    if (amp == std::string_view::npos) {
      out.append(s);
      break;
    }
    out.append(s.substr(0, amp));
    s.remove_prefix(amp);
    std::size_t n = DecodeCharRef(s, out, rules);
    if (n == 0) {
      out += '&';
      n = 1;
    }
    s.remove_prefix(n);
  }
  return out;
}

HTMLTag ReadHTMLTag(std::string_view html, std::size_t at) {
  HTMLTag t;
  std::size_t i = at + 1;
  if (i < html.size() && html[i] == '/') {
    t.closing = true;
    i++;
  }
  while (i < html.size() && !IsHTMLSpace(html[i]) && html[i] != '/' && html[i] != '>') {
    t.name += ToASCIILower(html[i++]);
  }
  for (;;) {
    while (i < html.size() && (IsHTMLSpace(html[i]) || html[i] == '/')) {
      if (html[i] == '/' && i + 1 < html.size() && html[i + 1] == '>') t.selfClosing = true;
      i++;
    }
    if (i >= html.size()) return t;
    if (html[i] == '>') {
      t.end = i + 1;
      return t;
    }
    // An attribute: its name (which may begin with '='), then perhaps '=' and a value.
    const std::size_t nameStart = i;
    while (i < html.size() && !IsHTMLSpace(html[i]) && html[i] != '/' && html[i] != '>' &&
           (html[i] != '=' || i == nameStart)) {
      i++;
    }
    std::size_t j = i;
    while (j < html.size() && IsHTMLSpace(html[j])) j++;
    if (j >= html.size() || html[j] != '=') continue;
    j++;
    while (j < html.size() && IsHTMLSpace(html[j])) j++;
    if (j >= html.size()) return t;
    if (html[j] == '"' || html[j] == '\'') {
      std::size_t close = html.find(html[j], j + 1);
      if (close == std::string_view::npos) return t;
      i = close + 1;
    } else {
      while (j < html.size() && !IsHTMLSpace(html[j]) && html[j] != '>') j++;
      i = j;
    }
  }
}

}  // namespace porch::text
