#pragma once
// Content and its kinds: the trusted type (Value::Kind::HTML, markup inserted as it is) and plain
// values, the kind of content each attribute holds, and the step that applies an escaping
// function to a value by its content kind.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "htmltemplate/funcs.h"
#include "htmltemplate/htmltemplate.h"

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

// Applies the escaping function `fn` to the single value `v` (the pipeline's value so far),
// appending to `out`: trusted HTML passes where markup may stand, every other value is escaped
// as text. Also serves html, js and urlquery given one argument. `scratch` is working space.
void Escape(Func fn, const Value& v, std::string& out, std::string& scratch);

}  // namespace porch::htmltemplate
