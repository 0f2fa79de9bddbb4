#pragma once
// Percent-encoding and path helpers shared by the server, the router and the static handler.

#include <optional>
#include <string>
#include <string_view>

namespace porch::http {

// Resolves %XX escapes. Returns nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> PathUnescape(std::string_view s);

// Lexical path cleaning: repeated "/" collapsed, "." elements dropped, ".." elements removed with
// the element before them (never above the root of a rooted path), trailing "/" dropped.
// "" gives ".", and a rooted path stays rooted ("/.." gives "/").
std::string PathClean(std::string_view p);

// Escapes a URL path: letters, digits, "-._~", "/" and "$&+,:;=@" stay, every other byte becomes
// %XX (upper-case hex), so "?", "#", "%", blanks, control and non-ASCII bytes cannot change what
// the path means.
std::string EscapePath(std::string_view p);

// Escapes a relative URL reference made of a path: EscapePath, plus "./" in front when a ":"
// comes before the first "/" (it would otherwise read as a scheme).
std::string EscapeRelativePath(std::string_view p);

// Percent-escapes every byte at or above 0x80 (upper-case hex), leaving the rest as it is.
std::string HexEscapeNonASCII(std::string_view s);

// Escapes the characters special in HTML text and attribute values: & < > " '.
std::string HTMLEscape(std::string_view s);

}  // namespace porch::http
