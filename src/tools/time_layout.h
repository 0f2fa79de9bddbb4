#pragma once
// Dates in templates and feeds: a Unix time written out in UTC by a layout of Go's reference-time
// words ("2 January 2006", "2006-01-02T15:04:05Z07:00"), as Go's time formatting writes them.

#include <cstdint>
#include <string>
#include <string_view>

namespace tools {

// Go's RFC 3339 layout, the form of Atom's dates.
inline constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Writes `unixSeconds` in UTC by `layout`. The words: 2006 06 (year), January Jan 01 1 (month),
// Monday Mon (weekday), 02 _2 2 (day), 002 __2 (day of the year), 15 03 3 (hour), 04 4 (minute),
// 05 5 (second), PM pm, MST (the zone's name, "UTC"), the numeric zones -0700 -07:00 -07 -070000
// -07:00:00 and their Z forms (Z0700 ...: "Z" for UTC), and fractional seconds (.000, ,999: whole
// seconds have none). Any other text is written as it stands.
std::string FormatTime(std::string_view layout, std::int64_t unixSeconds);

}  // namespace tools
