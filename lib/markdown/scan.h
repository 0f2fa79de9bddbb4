#pragma once
// Character classes and small scanners shared by the block and the inline parser.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/html.h"

namespace porch::markdown {

// Markdown's own character classes. The ASCII letter, digit and case helpers are lib/text's.
//
// The 32 ASCII punctuation characters, as escapes, flanking and word boundaries count them.
inline bool IsMarkdownPunct(unsigned char c) {
  return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}
// White space: space, tab, line feed, vertical tab, form feed, carriage return.
inline bool IsMarkdownSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The eight-bytes-at-a-time skip over unmarked bytes, shared with lib/text's escapers.
using porch::text::SkipUnmarked;

// Appends `s` with &, <, > and " escaped (lib/text's kHTMLEscapes).
void EscapeHTML(std::string& out, std::string_view s);
// Appends `s` with backslash escapes removed and numeric references and &amp; decoded, then
// escaped; a named reference other than &amp; is kept as written. For destinations and titles.
void EscapeAttrUnescaped(std::string& out, std::string_view s);
// Appends the character a numeric reference names: its UTF-8 bytes, or U+FFFD for code point 0,
// a surrogate or a value past U+10FFFF.
void AppendReferencedChar(std::string& out, std::uint32_t cp);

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
