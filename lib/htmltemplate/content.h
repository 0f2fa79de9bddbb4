#pragma once
// The kinds of content the escapers share: what a filter writes in place of a value it rejects,
// the replacement tables of the byte-wise escapers, and the kind of content each attribute holds.
// A leaf: the escapers of every language stand on it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace porch::htmltemplate {

// What a filter writes in place of a value it rejects.
inline constexpr std::string_view kFailsafe = "ZgotmplZ";

// Replacement texts of the ASCII bytes an escaper rewrites (empty: kept).
using ReplacementTable = std::array<std::string_view, 128>;

// Kind of content an attribute holds, by name (used by the name filter too).
enum class ContentType : std::uint8_t {
  Plain,
  CSS,
  HTML,
  HTMLAttr,
  JS,
  JSStr,
  URL,
  Srcset,
  Unsafe
};
ContentType AttrType(std::string_view lowerName);

}  // namespace porch::htmltemplate
