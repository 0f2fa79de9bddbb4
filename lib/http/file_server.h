#pragma once
// The static file handler: serves a directory tree from disk. Files go out as file regions that
// the server streams (never read whole into memory), with a content type by extension or by
// content, "Last-Modified", an ETag, conditional requests, byte ranges and HTML directory
// listings; a compressed form stored beside a file (NAME.br, NAME.gz) goes to the clients that
// accept it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace porch::http {

// Serves the file that the request's decoded, cleaned path names beneath `root` ("." for the
// working directory). Symbolic links inside the tree are followed. Cleaning keeps the path
// beneath `root`; callers that serve only a part of the tree check the path themselves.
Handler FileServer(std::string root);

// An HTTP date in its preferred form, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(std::int64_t unixSeconds);

// Reads an HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime).
std::optional<std::int64_t> ParseHTTPDate(std::string_view s);

}  // namespace porch::http
