#pragma once
// Minimal UTF-8 helpers with Go's decoding rules: an invalid or truncated sequence decodes as
// U+FFFD with a width of one byte.

#include <cstdint>
#include <string>
#include <string_view>

namespace porch::htmltemplate {

struct Rune {
  std::uint32_t rune;
  std::uint32_t size;
};

constexpr std::uint32_t kRuneError = 0xFFFD;

Rune DecodeRune(std::string_view s);
Rune DecodeLastRune(std::string_view s);
void AppendRune(std::string& out, std::uint32_t r);
// Go's unicode.IsPrint, approximated for the ranges templates meet: letters, marks, numbers,
// punctuation and symbols plus the ASCII space are printable; controls, format characters,
// separators other than U+0020 and unassigned surrogates are not.
bool IsPrint(std::uint32_t r);

}  // namespace porch::htmltemplate
