#pragma once
// Character classes and small scanners shared by the block and the inline parser.

#include <cstddef>
#include <string>
#include <string_view>

namespace porch::markdown {

inline bool IsAsciiPunct(unsigned char c) {
  return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}
// Space, tab, line feed, vertical tab, form feed, carriage return.
inline bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsAsciiAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiAlnum(unsigned char c) { return IsAsciiAlpha(c) || IsDigit(c); }
inline bool IsHexDigit(unsigned char c) {
  return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

// True when `s` starts with `prefix`, ASCII letters compared without case.
inline bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ToLower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// Index of the first byte at or after `i` that `table` marks, or `n`. Eight bytes at a time:
// most text holds none of the bytes the scanners stop at.
inline std::size_t SkipUnmarked(const unsigned char* p, std::size_t i, std::size_t n,
                                const bool* table) {
  while (i + 8 <= n) {
    if (table[p[i]] | table[p[i + 1]] | table[p[i + 2]] | table[p[i + 3]] | table[p[i + 4]] |
        table[p[i + 5]] | table[p[i + 6]] | table[p[i + 7]]) {
      break;
    }
    i += 8;
  }
  while (i < n && !table[p[i]]) ++i;
  return i;
}

// Appends `s` with &, <, > and " escaped.
void EscapeHTML(std::string& out, std::string_view s);
// Appends `s` with backslash escapes removed and numeric references and &amp; decoded, then
// escaped; a named reference other than &amp; is kept as written. For destinations and titles.
void EscapeAttrUnescaped(std::string& out, std::string_view s);
// Appends the UTF-8 bytes of code point `cp` (invalid ones as U+FFFD).
void AppendUTF8(std::string& out, unsigned cp);

// Reads a character reference at s[0] == '&'. Returns its length (0 when there is none) and
// sets `kind`: 1 = decoded into `decoded` (numeric or &amp;), 2 = named, kept as written.
std::size_t ScanEntity(std::string_view s, int& kind, std::string& decoded);

// Link destination at s[pos]: <...> or a run without spaces and with balanced parentheses.
// Returns the end position or npos; sets the destination slice (without angle brackets).
std::size_t ScanLinkDest(std::string_view s, std::size_t pos, std::string_view& dest);

// Index of the first c at or after `from` that no backslash escapes, or npos. Remembers its last
// answer so that a series of searches for the same character moving forward stays linear.
class UnescapedFinder {
 public:
  explicit UnescapedFinder(char c) : c_(c) {}
  std::size_t Find(std::string_view s, std::size_t from);

 private:
  char c_;
  std::size_t from_ = std::string_view::npos;
  std::size_t result_ = 0;
};

// Index of the first occurrence of a fixed string at or after `from`, remembered likewise.
class SubstringFinder {
 public:
  explicit SubstringFinder(std::string_view needle) : needle_(needle) {}
  std::size_t Find(std::string_view s, std::size_t from);

 private:
  std::string_view needle_;
  std::size_t from_ = std::string_view::npos;
  std::size_t result_ = 0;
};

}  // namespace porch::markdown
