/*
 * Converts between Unix seconds and HTTP date texts in UTC, with fixed English name tables, so the
 * locale plays no part. The parser tries three layouts in turn, each with a fresh Scanner over the
 * whole text. The first mismatch clears the Scanner's ok flag and turns its later steps into
 * no-ops, so a layout is written straight through and checked once at its end. Fields that match
 * go to toUnix, which checks their ranges and counts the days.
 */
#include "http/http_date.h"

#include <cstdio>
#include <ctime>

#include "text/ascii.h"

namespace porch::http {
namespace {

// Indexed by tm_wday, so Sunday must come first; kMonthNames likewise follows tm_mon, from 0 for
// January.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last. 29
  // Feb 2000 becomes y = 1999, era 4, yoe 399, doy 365 and doe 146096, which gives day 11016.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 has y = -1, which gives era -1 and yoe
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be within 1 to 12, since it indexes the table.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// A small cursor over a date text.
struct Scanner {
  std::string_view s;
  bool ok = true;

  bool literal(std::string_view lit) {
    if (!ok || !s.starts_with(lit)) return ok = false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Exactly `n` digits.
  int digits(size_t n) {
    // The length is checked before any character is read; a failure consumes nothing and returns
    // 0.
    if (!ok || s.size() < n) return ok = false, 0;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!porch::text::IsASCIIDigit(s[i])) return ok = false, 0;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  // "hh:mm:ss", the time of day all three date forms share.
  struct Clock {
    int hh = 0, mm = 0, ss = 0;
  };
  Clock clock() {
    Clock c;
    c.hh = digits(2);
    literal(":");
    c.mm = digits(2);
    literal(":");
    c.ss = digits(2);
    return c;
  }
  // One of `names`; returns its index.
  template <size_t N>
  int name(const char* const (&names)[N]) {
    // Index 0 is also what a failure returns, so callers must look at ok before using the result.
    if (!ok) return 0;
    for (size_t i = 0; i < N; ++i) {
      std::string_view n = names[i];
      if (s.starts_with(n)) {
        s.remove_prefix(n.size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
};

std::optional<std::int64_t> toUnix(std::int64_t year, int month, int day, Scanner::Clock t) {
  const auto [hh, mm, ss] = t;
  // The month is tested before daysInMonth uses it as an index. A seconds value of 60 is refused.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month)) || hh > 23 ||
      mm > 59 || ss > 59) {
    return std::nullopt;
  }
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hh * 3600 + mm * 60 + ss;
}

}  // namespace

std::string FormatHTTPDate(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[tm.tm_wday],
                tm.tm_mday, kMonthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::int64_t> ParseHTTPDate(std::string_view s) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  {
    Scanner sc{s};
    // The weekday must be a known name, but it is not compared with the date.
    sc.name(kDayNames);
    sc.literal(", ");
    int day = sc.digits(2);
    sc.literal(" ");
    int month = sc.name(kMonthNames) + 1;
    sc.literal(" ");
    int year = sc.digits(4);
    sc.literal(" ");
    Scanner::Clock t = sc.clock();
    sc.literal(" GMT");
    // Leftover text, even one blank, rules the layout out. Once a layout matches, toUnix's answer
    // is final, even when it is nullopt.
    if (sc.ok && sc.s.empty()) return toUnix(year, month, day, t);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year from 69 on is 19xx.
  {
    Scanner sc{s};
    sc.name(kLongDayNames);
    sc.literal(", ");
    int day = sc.digits(2);
    sc.literal("-");
    int month = sc.name(kMonthNames) + 1;
    sc.literal("-");
    int yy = sc.digits(2);
    sc.literal(" ");
    Scanner::Clock t = sc.clock();
    sc.literal(" GMT");
    // So 69 gives 1969 and 68 gives 2068.
    if (sc.ok && sc.s.empty()) return toUnix(yy >= 69 ? 1900 + yy : 2000 + yy, month, day, t);
  }
  // asctime: "Sun Nov  6 08:49:37 1994".
  {
    Scanner sc{s};
    sc.name(kDayNames);
    sc.literal(" ");
    int month = sc.name(kMonthNames) + 1;
    sc.literal(" ");
    int day = 0;
    // A day below 10 is padded with a blank here ("Nov  6"), so one digit follows it; otherwise
    // two are required.
    if (sc.ok && sc.s.starts_with(' ')) {
      sc.literal(" ");
      day = sc.digits(1);
    } else {
      day = sc.digits(2);
    }
    sc.literal(" ");
    Scanner::Clock t = sc.clock();
    sc.literal(" ");
    int year = sc.digits(4);
    if (sc.ok && sc.s.empty()) return toUnix(year, month, day, t);
  }
  return std::nullopt;
}

std::string_view CurrentHTTPDate() {
  struct Cache {
    std::time_t second = -1;
    std::string text;
  };
  thread_local Cache cache;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  // Comparing for inequality also renews the text when the clock is set back. The second is stored
  // last, so if formatting throws, the next call tries again.
  if (now.tv_sec != cache.second) {
    cache.text = FormatHTTPDate(now.tv_sec);
    cache.second = now.tv_sec;
  }
  return cache.text;
}

}  // namespace porch::http
