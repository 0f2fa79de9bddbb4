#pragma once
// Case-insensitive comparison of keys: two keys match without regard to letter case when their
// simple case foldings are equal, so "k", "K" and the Kelvin sign U+212A all match.

#include <string>
#include <string_view>

namespace porch::jsondecode {

// The simple case folding of a UTF-8 text, code point by code point.
std::string Fold(std::string_view utf8);

}  // namespace porch::jsondecode
