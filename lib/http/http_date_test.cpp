/*
 * Checks the date functions against fixed instants and against the running clock. The table feeds
 * the parser all three layouts and near misses that must give nullopt.
 */
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace porch::http {
namespace {

constexpr std::int64_t kMtime = 1700000000;
constexpr const char* kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";

TEST(HTTPDateTest, FormatAndParse) {
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(kMtime), kLastModified);
  EXPECT_EQ(FormatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // The refused texts each break one rule: a day the month lacks, hour 24, a zone other than GMT,
  // a trailing blank, a one-digit day, no text at all.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {kLastModified, kMtime},
      {"Tuesday, 14-Nov-23 22:13:20 GMT", kMtime},
      {"Tue Nov 14 22:13:20 2023", kMtime},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Wed, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 24:00:00 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:20 UTC", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:20 GMT ", std::nullopt},
      {"Tue, 4 Nov 2023 22:13:20 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseHTTPDate(text), want) << text;
}

TEST(HTTPDateTest, CurrentDateIsNowInThePreferredForm) {
  std::int64_t before = std::time(nullptr);
  // Copied, because the view lasts only until this thread's next call.
  std::string now(CurrentHTTPDate());
  std::int64_t after = std::time(nullptr);
  auto parsed = ParseHTTPDate(now);
  ASSERT_TRUE(parsed) << now;
  // The coarse clock may lag the fine one by a tick.
  EXPECT_GE(*parsed, before - 1);
  EXPECT_LE(*parsed, after);
  // The parser accepts other layouts too, so only formatting the result again proves the preferred
  // form.
  EXPECT_EQ(FormatHTTPDate(*parsed), now);
}

}  // namespace
}  // namespace porch::http
