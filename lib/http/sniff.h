#pragma once
// Content type detection from a file's first bytes, by the WHATWG MIME sniffing rules for a
// resource of unknown type: HTML and XML markers (after leading white space), PDF/PostScript,
// byte order marks, image, audio/video, font and archive signatures, and last the binary-byte
// test that tells plain text from "application/octet-stream".

#include <cstddef>
#include <string_view>

namespace porch::http {

// How many leading bytes the detection looks at.
inline constexpr std::size_t kSniffLen = 512;

// Looks at no more than the first kSniffLen bytes of `data`; always returns a valid type.
std::string_view DetectContentType(std::string_view data);

}  // namespace porch::http
