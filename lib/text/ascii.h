#pragma once
// ASCII character classes and case folding on `char`, shared by every library. Bytes at or above
// 0x80 belong to no class and fold to themselves. Rules that differ by domain (what counts as
// white space in Markdown, HTML, templates or HTTP) live with their domain, not here.

#include <cstddef>
#include <string>
#include <string_view>

namespace porch::text {

constexpr bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsASCIIUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsASCIILower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsASCIIAlpha(char c) { return IsASCIIUpper(c) || IsASCIILower(c); }
constexpr bool IsASCIIAlnum(char c) { return IsASCIIAlpha(c) || IsASCIIDigit(c); }
constexpr bool IsASCIIHexDigit(char c) {
  return IsASCIIDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hexadecimal digit, or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (IsASCIIDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower-case hexadecimal digits, indexed by value.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

constexpr char ToASCIILower(char c) { return IsASCIIUpper(c) ? static_cast<char>(c + 32) : c; }
constexpr char ToASCIIUpper(char c) { return IsASCIILower(c) ? static_cast<char>(c - 32) : c; }

inline std::string ToASCIILower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToASCIILower(c);
  return out;
}

// Equal when the texts differ at most in the case of ASCII letters.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ToASCIILower(a[i]) != ToASCIILower(b[i])) return false;
  return true;
}

constexpr bool StartsWithFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

}  // namespace porch::text
