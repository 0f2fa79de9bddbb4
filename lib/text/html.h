#pragma once
// HTML and XML text, shared by every library and page that reads or writes it: HTML's white space,
// one escaping loop that each escaper drives with its own table of spellings, the decoding of
// character references, and a reader of start and end tags.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace porch::text {

// HTML's white space: space, tab, line feed, form feed, carriage return (no vertical tab).
constexpr bool IsHTMLSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Index of the first byte at or after `i` that `table` marks, or `n`. Eight bytes at a time: most
// text holds none of the bytes an escaper or scanner stops at.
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

// How one escaper spells the bytes it replaces. A byte with a replacement becomes it; a byte that
// is only marked is handed to `other`, which appends what the text at s[i] becomes and returns
// where the next unread byte is (for the escapers that look at whole characters, such as XML's).
struct EscapeTable {
  using Other = std::size_t (*)(std::string_view s, std::size_t i, std::string& out);

  std::array<std::string_view, 256> replacement{};
  std::array<bool, 256> marked{};
  Other other = nullptr;

  constexpr EscapeTable& Replace(char c, std::string_view with) {
    auto b = static_cast<unsigned char>(c);
    replacement[b] = with;
    marked[b] = true;
    return *this;
  }
  // Hands the bytes from `first` to `last` that have no replacement to `fn` (a table has one
  // `other`: every range it inspects goes to the same function).
  constexpr EscapeTable& Inspect(unsigned char first, unsigned char last, Other fn) {
    for (unsigned b = first; b <= last; ++b) marked[b] = true;
    other = fn;
    return *this;
  }
};

// Appends `s` to `out` spelled by `table`.
void AppendEscaped(std::string& out, std::string_view s, const EscapeTable& table);

// The spellings the libraries share:
// &, <, > and " as &amp; &lt; &gt; &quot; (HTML text and double-quoted attribute values).
extern const EscapeTable kHTMLEscapes;
// Go's html.EscapeString: &, <, >, " and ' as &amp; &lt; &gt; &#34; &#39;.
extern const EscapeTable kGoHTMLEscapes;
// text/template's HTMLEscapeString: Go's html.EscapeString, and NUL as U+FFFD.
extern const EscapeTable kGoTemplateHTMLEscapes;
// XML character data, also fit for a double-quoted attribute value: kHTMLEscapes' spelling
// (">" too, so that "]]>" never appears), and U+FFFD for what XML 1.0 does not allow in a
// document (control characters other than tab, line feed and carriage return, U+FFFE, U+FFFF)
// and for bytes that are not UTF-8.
extern const EscapeTable kXMLEscapes;

inline void AppendXMLEscaped(std::string& out, std::string_view s) {
  AppendEscaped(out, s, kXMLEscapes);
}

// Which rules a character reference is decoded by.
enum class CharRefRules {
  // A browser's, in text: a number needs at least one digit and may lack its ';', a number past
  // U+10FFFF (or 0, or a surrogate) names U+FFFD, 0x80-0x9F name the Windows-1252 characters.
  Browser,
  // Go's html.UnescapeString (the template engine's): the same, except that the number is read
  // into 32 bits and wraps, "&#x;" and "&#X;" name U+FFFD, and a text of three bytes or less
  // that starts "&#" stays as written ("&#9" at the end of the text).
  GoUnescapeString,
};
// Named references follow the same rules under both: "&amp;" and the full list of the HTML
// standard, and the legacy names ("&copy", "&amp") also without their ';', the longest that fits
// first ("&notit;" is "¬it;").

// Reads the character reference at the start of `s` (s[0] == '&') and appends what it stands
// for. Returns the bytes read, or 0 when `s` starts with no reference (nothing is appended).
std::size_t DecodeCharRef(std::string_view s, std::string& out,
                          CharRefRules rules = CharRefRules::Browser);

// `s` with every character reference decoded.
std::string UnescapeHTML(std::string_view s, CharRefRules rules = CharRefRules::Browser);

// A start or end tag, as HTML's tokenizer reads it.
struct HTMLTag {
  std::size_t end = std::string_view::npos;  // one past its '>'; npos when it is not closed
  std::string name;                          // lower case
  bool closing = false;                      // "</name"
  bool selfClosing = false;                  // written with "/>"
};

// Reads the start or end tag whose '<' is at html[at]: its name starts at html[at + 1] or, for an
// end tag, at html[at + 2]. Attribute values in quotes may hold '>'.
HTMLTag ReadHTMLTag(std::string_view html, std::size_t at);

}  // namespace porch::text
