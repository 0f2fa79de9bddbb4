/*
 * Turns HTML character references into UTF-8. UnescapeHTML walks a text and offers each "&" to
 * DecodeCharRef, which hands the "&#" forms to decodeNumber and looks the rest up by name. Each
 * decoder appends to the caller's string and returns how many input bytes it used. Zero means
 * nothing was appended, and the "&" is then copied as plain text.
 */
#include "tools/char_ref.h"

#include <array>
#include <cstdint>

#include "text/ascii.h"
#include "text/html_entity.h"
#include "text/utf8.h"

namespace tools {
namespace {

// What HTML reads the numbers 0x80-0x9F as: Windows-1252 (0 where it keeps the number).
constexpr std::array<std::uint32_t, 32> kC1 = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The longest name in the table, ";" included.
constexpr std::size_t kLongestName = 32;

// Expects s to begin with "&#", which the caller has checked, hence the start at 2.
std::size_t decodeNumber(std::string_view s, std::string& out) {
  std::size_t i = 2;
  bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
  if (hex) ++i;
  const std::size_t start = i;
  std::uint32_t cp = 0;
  for (; i < s.size(); ++i) {
    int d = hex ? porch::text::HexDigitValue(s[i])
                : (porch::text::IsASCIIDigit(s[i]) ? s[i] - '0' : -1);
    if (d < 0) break;
    // Past 0x10FFFF the value stops growing while digits are still consumed, so a long number
    // can't wrap round to a valid character. The largest result, 0x10FFFF * 16 + 15, fits in 32
    // bits.
    if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
  }
  if (i == start) return 0;  // "&#" or "&#x" with no digits stays as written
  if (i < s.size() && s[i] == ';') ++i;
  if (cp >= 0x80 && cp <= 0x9F && kC1[cp - 0x80] != 0) {
    cp = kC1[cp - 0x80];
  } else if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = porch::text::kReplacementChar;
  }
  porch::text::AppendUTF8(out, cp);
  return i;
}

void appendEntity(std::string& out, const porch::text::Entity& e) {
  porch::text::AppendUTF8(out, e.cp);
  if (e.cp2) porch::text::AppendUTF8(out, e.cp2);
}

}  // namespace

std::size_t DecodeCharRef(std::string_view s, std::string& out) {
  if (s.size() < 2 || s[0] != '&') return 0;
  if (s[1] == '#') return decodeNumber(s, out);
  std::size_t end = 1;
  while (end < s.size() && end <= kLongestName && porch::text::IsASCIIAlnum(s[end])) ++end;
  if (end < s.size() && s[end] == ';') {
    // The length takes in the ";": for "&amp;" end is 4 and the name is "amp;".
    if (const auto* e = porch::text::LookupEntity(s.substr(1, end))) {
      appendEntity(out, *e);
      return end + 1;
    }
  }
  // The legacy names decode without ";", the longest that fits first ("&notit" is "¬it").
  for (std::size_t len = end - 1; len >= 2; --len) {
    // "&notit" has end 6, so this tries "notit", "noti", then "not", and returns 4, leaving "it"
    // to the caller.
    if (const auto* e = porch::text::LookupEntity(s.substr(1, len))) {
      appendEntity(out, *e);
      return len + 1;
    }
  }
  return 0;
}

std::string UnescapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      if (std::size_t n = DecodeCharRef(s.substr(i), out)) {
        i += n;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

}  // namespace tools
