/*
 * Prepares text for CSS. CSSEscaper serves the inside of strings and url(...), where it copies
 * bytes without a table entry and replaces the others; CSSValueFilter serves bare values, which it
 * passes or refuses as a whole. The filter runs DecodeCSS first, so that its checks see the
 * characters an escape stands for. The functions share no state but a constant table.
 */
#include "htmltemplate/css.h"

#include "htmltemplate/content.h"
#include "htmltemplate/rune.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace porch::htmltemplate {

namespace {

namespace text = porch::text;

// An empty entry means that the byte is copied as it is. The hex forms have no end mark of their
// own, so CSSEscaper must add a space where the next character could be read as part of the
// escape.
constexpr ReplacementTable makeCSSTable() {
  ReplacementTable t{};
  t[0] = "\\0";
  t['\t'] = "\\9";
  t['\n'] = "\\a";
  t['\f'] = "\\c";
  t['\r'] = "\\d";
  t['"'] = "\\22";
  t['&'] = "\\26";
  t['\''] = "\\27";
  t['('] = "\\28";
  t[')'] = "\\29";
  t['+'] = "\\2b";
  t['/'] = "\\2f";
  t[':'] = "\\3a";
  t[';'] = "\\3b";
  t['<'] = "\\3c";
  t['>'] = "\\3e";
  t['\\'] = "\\\\";
  t['{'] = "\\7b";
  t['}'] = "\\7d";
  return t;
}

constexpr ReplacementTable kCSS = makeCSSTable();

bool isCSSSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

// In "background:URL" the character before the keyword is ':', which is no name character, so it
// matches; in "myurl" it is 'y', so it does not.
bool EndsWithCSSKeyword(std::string_view b, std::string_view kw) {
  if (b.size() < kw.size()) return false;
  std::size_t i = b.size() - kw.size();
  if (i != 0) {
    text::DecodedUTF8 r = text::DecodeLastUTF8(b.substr(0, i));
    if (IsCSSNmchar(r.cp)) return false;
  }
  return text::ToASCIILower(b.substr(i)) == kw;
}

bool IsCSSNmchar(std::uint32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' ||
         r == '_' || (r >= 0x80 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

std::string DecodeCSS(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string b;
  b.reserve(s.size());
  while (!s.empty()) {
    std::size_t i = s.find('\\');
    if (i == std::string_view::npos) i = s.size();
    b.append(s.substr(0, i));
    s.remove_prefix(i);
    // Ends the loop when the input is used up, and also drops a lone backslash at the end, which
    // has nothing to escape.
    if (s.size() < 2) break;
    if (text::HexDigitValue(s[1]) >= 0) {
      std::size_t j = 2;
      while (j < s.size() && j < 7 && text::HexDigitValue(s[j]) >= 0) ++j;
      std::uint32_t r = 0;
      for (std::size_t k = 1; k < j; ++k)
        r = r * 16 + static_cast<std::uint32_t>(text::HexDigitValue(s[k]));
      // Six digits can go past the last code point. The last digit is then given back as plain
      // text: \110000 yields U+11000 followed by '0'.
      if (r > 0x10FFFF) {
        r /= 16;
        --j;
      }
      AppendRune(b, r);
      s.remove_prefix(j);
      // One optional white space after a hex escape.
      if (s.size() >= 2 && s[0] == '\r' && s[1] == '\n') {
        s.remove_prefix(2);
      } else if (!s.empty() &&
                 (s[0] == '\t' || s[0] == '\n' || s[0] == '\f' || s[0] == '\r' || s[0] == ' ')) {
        s.remove_prefix(1);
      }
    } else {
      text::DecodedUTF8 r = text::DecodeUTF8(s.substr(1));
      b.append(s.substr(1, r.size));
      s.remove_prefix(1 + r.size);
    }
  }
  return b;
}

void CSSEscaper(std::string_view s, std::string& out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80 || kCSS[b].empty()) continue;
    out.append(s.data() + written, i - written);
    out += kCSS[b];
    written = i + 1;
    // Without the space, "(a" would become \28a, a single code point. A following white space
    // needs one too, since a decoder eats the first. At the end of s the next character is
    // unknown, so the space is added to be sure.
    if (kCSS[b] != "\\\\" &&
        (written == s.size() || text::IsASCIIHexDigit(s[written]) || isCSSSpace(s[written]))) {
      out.push_back(' ');
    }
  }
  out.append(s.data() + written, s.size() - written);
}

void CSSValueFilter(std::string_view s, std::string& out) {
  std::string b = DecodeCSS(s);
  std::string id;
  for (std::size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    switch (c) {
      case 0:
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
      case '<':
      case '>':
        out += kFailsafe;
        return;
      case '-':
        // "--" opens or closes an HTML comment and is no part of a valid name. A dash joins
        // no name either: "-moz-binding" must be seen as "mozbinding".
        if (i != 0 && b[i - 1] == '-') {
          out += kFailsafe;
          return;
        }
        break;
      default:
        // Other characters are skipped without ending the name, so a name split by spaces is still
        // pieced together in id.
        if (static_cast<unsigned char>(c) < 0x80 && IsCSSNmchar(static_cast<unsigned char>(c))) {
          id.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        }
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    out += kFailsafe;
    return;
  }
  // The decoded text is written, which is the very text that was checked.
  out += b;
}
}  // namespace porch::htmltemplate
