#pragma once
// Content codings: which one a client prefers (Accept-Encoding with its q-values) and the
// compressors that make the stored brotli and gzip forms of pages.

#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace porch::http {

enum class ContentCoding { Identity, Brotli, Gzip };

// The name of a coding as Content-Encoding and file suffixes write it: "br", "gzip"; "" for
// identity.
std::string_view CodingName(ContentCoding coding);

// The compressed forms a server has at hand for one answer.
struct StoredCodings {
  bool brotli = false;
  bool gzip = false;
};

// The coding to send, by the request's Accept-Encoding (every line of it): the most welcome of
// the stored codings, brotli before gzip when both are equally welcome. Identity when the
// header is absent, when no stored coding is acceptable (q=0 or not listed, "*" counting for
// every coding not named), and when the client names identity (or "*") with a higher q than
// any stored coding; a client that refuses identity as well still gets it, as the only form
// there is. "x-gzip" is gzip; names compare without regard to case; an element with a broken
// q-value is left out.
ContentCoding ChooseCoding(const Headers& request, StoredCodings stored);

// The bytes compressed at the codings' highest levels (done once per page, so worth the time);
// nullopt when the compressor fails. Identity gives the bytes as they are.
std::optional<std::string> Compress(ContentCoding coding, std::string_view bytes);

}  // namespace porch::http
