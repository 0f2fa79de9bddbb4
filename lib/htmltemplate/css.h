#pragma once
// The CSS escapers: strings and values, with the decoding of CSS escapes that both the value
// filter and the escaper's view of CSS URLs need.

#include <cstdint>
#include <string>
#include <string_view>

namespace porch::htmltemplate {

// The inside of a CSS string or url(...): everything that could end it, hex-escaped.
void CSSEscaper(std::string_view s, std::string& out);
// A CSS value: the decoded value when it is safe (no brackets, quotes, comments or
// expression/binding names), else ZgotmplZ.
void CSSValueFilter(std::string_view s, std::string& out);

// Decodes CSS escapes (\\hex and \\char).
std::string DecodeCSS(std::string_view s);
bool IsCSSNmchar(std::uint32_t r);
// True when `b` ends with the keyword `kw` (lower case), case-insensitively and not as the tail
// of a longer name.
bool EndsWithCSSKeyword(std::string_view b, std::string_view kw);

}  // namespace porch::htmltemplate
