/*
 * Checks FormatTime against tables of layout, Unix time and expected text. Each test walks its own
 * table and compares every row with EXPECT_EQ, so a failing row does not stop the rows after it.
 * The tables share no mutable state, and the tests can run in any order.
 */
#include "tools/time_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tools {
namespace {

struct Case {
  const char* layout;
  std::int64_t seconds;
  const char* want;
};

// Go's reference time, 2006-01-02 15:04:05 -0700, is 22:04:05 in UTC.
constexpr std::int64_t kReference = 1136239445;

// The zone is UTC, so the reference layout's 15 comes out as 22, 03 as 10 and -0700 as +0000.
// Whole seconds keep a .000 fraction but drop ,99 together with its comma, and a longer run of
// zeros is cut to nine digits.
TEST(FormatTime, LayoutWords) {
  const Case cases[] = {
      {"2006-01-02T15:04:05Z07:00", kReference, "2006-01-02T22:04:05Z"},
      {"Mon Jan _2 15:04:05 MST 2006", kReference, "Mon Jan  2 22:04:05 UTC 2006"},
      {"Monday, 02-Jan-06 03:04:05 PM -0700", kReference, "Monday, 02-Jan-06 10:04:05 PM +0000"},
      {"January 2 2006 3:4:5 pm", kReference, "January 2 2006 10:4:5 pm"},
      {"1/2/06", kReference, "1/2/06"},
      {"002|__2|_2|02", kReference, "002|  2| 2|02"},
      {"Z0700 Z07 Z070000 Z07:00:00", kReference, "Z Z Z Z"},
      {"-07 -07:00 -070000 -07:00:00", kReference, "+00 +00:00 +000000 +00:00:00"},
      {"05.000 05,99 05.0000000000000", kReference, "05.000 05 05.000000000"},
      {"2 January 2006", 1700000000, "14 November 2023"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(c.layout, c.seconds), c.want) << c.layout;
}

// The reference instant falls in January 2006, so the words 1 and 2006 also come out unchanged
// here.
TEST(FormatTime, TextThatIsNoWordStaysAsWritten) {
  const Case cases[] = {
      {"Janet, Monet, Months", kReference, "Janet, Monet, Months"},  // before a lower-case letter
      {"_2006", kReference, "_2006"},                                // a literal "_" and the year
      {".9990 .0001", kReference, ".9990 .0001"},  // a run of 0s or 9s followed by a digit
      {"at T:", kReference, "at T:"},
      {"", kReference, ""},
      {"x1", kReference, "x1"},  // "1" is the month
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(c.layout, c.seconds), c.want) << c.layout;
}

// Times before the epoch must round down to the day: -1 is second 86399 of the previous day, not
// of 1970-01-01. Hours 0 and 12 both print as 12 on the 12-hour clock. Leap years shift the day of
// the year: 29 February is 31 + 29 = 060. Year -1 keeps its sign outside the four padded digits,
// while its two-digit form is 01.
TEST(FormatTime, CalendarEdges) {
  const char* layout = "Mon 2006-01-02 15:04:05 3PM 002";
  const Case cases[] = {
      {layout, 0, "Thu 1970-01-01 00:00:00 12AM 001"},
      {layout, 43200, "Thu 1970-01-01 12:00:00 12PM 001"},
      {layout, -1, "Wed 1969-12-31 23:59:59 11PM 365"},
      {layout, 1709164800, "Thu 2024-02-29 00:00:00 12AM 060"},
      {layout, 1735603200, "Tue 2024-12-31 00:00:00 12AM 366"},
      {"2006-01-02 06", -62167219200, "0000-01-01 00"},
      {"2006-01-02 06", -62167219201, "-0001-12-31 01"},
      {"2006-01-02T15:04:05", std::numeric_limits<std::int64_t>::max(),
       "292277026596-12-04T15:30:07"},
  };
  // Most rows share one layout, so the seconds identify the failing row.
  for (const auto& c : cases) EXPECT_EQ(FormatTime(c.layout, c.seconds), c.want) << c.seconds;
}

}  // namespace
}  // namespace tools
