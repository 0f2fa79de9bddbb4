#pragma once
// UTF-8 encoding and decoding of one code point, shared by the libraries that read and build
// text. The encoder writes exactly the bits it is given: callers decide what an invalid code point
// becomes before they call it. The decoder follows Go's rules: an invalid, overlong, surrogate or
// truncated sequence decodes as U+FFFD with a width of one byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace porch::text {

inline void AppendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

struct DecodedUTF8 {
  std::uint32_t cp;    // the code point, or kReplacementChar
  std::uint32_t size;  // bytes read: 0 for empty input, 1 for an invalid sequence
};

inline constexpr std::uint32_t kReplacementChar = 0xFFFD;

// Decodes the code point at the start of s.
constexpr DecodedUTF8 DecodeUTF8(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(s[i]) & 0x3F; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {kReplacementChar, 1};
    return {((b0 & 0x1Fu) << 6) | at(1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kReplacementChar, 1};
    std::uint32_t cp = ((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacementChar, 1};
    return {cp, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kReplacementChar, 1};
    std::uint32_t cp = ((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (cp < 0x10000 || cp > 0x10FFFF) return {kReplacementChar, 1};
    return {cp, 4};
  }
  return {kReplacementChar, 1};
}

// Decodes the code point that ends s.
constexpr DecodedUTF8 DecodeLastUTF8(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  std::size_t start = s.size() - 1;
  std::size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedUTF8 d = DecodeUTF8(s.substr(start));
  if (start + d.size != s.size()) return {kReplacementChar, 1};
  return d;
}

// True when all of s is well-formed UTF-8.
constexpr bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    DecodedUTF8 d = DecodeUTF8(s.substr(i));
    if (d.cp == kReplacementChar && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

}  // namespace porch::text
