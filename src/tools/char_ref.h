#pragma once
// HTML's character references, decoded as a browser decodes them in text.

#include <string>
#include <string_view>

namespace tools {

// Reads the character reference at the start of `s` (s[0] == '&') and appends what it stands
// for: "&amp;", "&#233;", "&#xE9;", and the legacy names and numbers that lack their ";". A
// number that names no character gives U+FFFD, and 0x80-0x9F the Windows-1252 characters, as in
// HTML. Returns the bytes read, or 0 when `s` starts with no reference (nothing is appended).
std::size_t DecodeCharRef(std::string_view s, std::string& out);

// `s` with every character reference decoded.
std::string UnescapeHTML(std::string_view s);

}  // namespace tools
