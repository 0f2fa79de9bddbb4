#pragma once
// Percent-encoding helpers shared by the server, the router and the static handler.

#include <optional>
#include <string>
#include <string_view>

namespace porch::http {

// Resolves %XX escapes. Returns nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace porch::http
