#pragma once
// HTTP dates: "Date" and "Last-Modified" values, and the dates of conditional requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace porch::http {

// An HTTP date in its preferred form, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(std::int64_t unixSeconds);

// The current time as FormatHTTPDate writes it, for the "Date" of every answer; formatted once
// per second on each thread. Valid until the calling thread's next call.
std::string_view CurrentHTTPDate();

// Reads an HTTP date in any of its three forms (IMF-fixdate, RFC 850, asctime).
std::optional<std::int64_t> ParseHTTPDate(std::string_view s);

}  // namespace porch::http
