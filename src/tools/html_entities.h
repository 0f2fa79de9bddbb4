#pragma once
// The named character references of HTML, from the HTML standard's list.

#include <optional>
#include <string_view>

namespace tools {

// The text of a named reference, its name given with its ";" ("amp;") or, for the legacy names
// that need none, without ("amp").
std::optional<std::string_view> LookupNamedRef(std::string_view name);

}  // namespace tools
