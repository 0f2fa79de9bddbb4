#pragma once
// The engine's own rules for runes, on top of lib/text's UTF-8 coding: Go's EncodeRune (an
// invalid code point is written as U+FFFD) and Go's unicode.IsPrint, which printf's %q and the
// js function consult.

#include <cstdint>
#include <string>

#include "text/utf8.h"

namespace porch::htmltemplate {

// Appends `r` in UTF-8; a surrogate or a value above U+10FFFF becomes U+FFFD.
inline void AppendRune(std::string& out, std::uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = porch::text::kReplacementChar;
  porch::text::AppendUTF8(out, r);
}

// Go's unicode.IsPrint, approximated for the ranges templates meet: letters, marks, numbers,
// punctuation and symbols plus the ASCII space are printable; controls, format characters,
// separators other than U+0020 and unassigned surrogates are not.
bool IsPrint(std::uint32_t r);

}  // namespace porch::htmltemplate
