#include "acme/renewal.h"

#include <gtest/gtest.h>

namespace porch::acme {
namespace {

TEST(RenewalTime, WhenAThirdOfTheLifetimeRemains) {
  struct Case {
    std::int64_t notBefore, notAfter, renewAt;
  } cases[] = {
      {0, 90 * 86400, 60 * 86400},  // 90 days: at day 60
      {1000, 1300, 1200},           // 300 s: 100 s before the end
      {0, 7, 5},                    // rounded toward the end's side
  };
  for (const Case& c : cases) {
    LeafInfo leaf;
    leaf.notBefore = c.notBefore;
    leaf.notAfter = c.notAfter;
    EXPECT_EQ(RenewalTime(leaf), c.renewAt) << c.notBefore << ".." << c.notAfter;
  }
}

TEST(RenewalTime, InsideTheCasWindow) {
  RenewalWindow w{1000, 2000, std::nullopt};
  EXPECT_EQ(RenewalTimeInWindow(w, 0.0), 1000);
  EXPECT_EQ(RenewalTimeInWindow(w, 0.5), 1500);
  EXPECT_EQ(RenewalTimeInWindow(w, 0.999), 1999);
  EXPECT_EQ(RenewalTimeInWindow(w, 7.0), 2000);  // clamped
}

TEST(Backoff, DoublesFromAMinuteToADayAndHonoursRetryAfter) {
  using std::chrono::seconds;
  Backoff b;
  std::vector<long long> got;
  for (int i = 0; i < 14; ++i) got.push_back(b.Next(std::nullopt).count());
  EXPECT_EQ(got, (std::vector<long long>{60, 120, 240, 480, 960, 1920, 3840, 7680, 15360, 30720,
                                         61440, 86400, 86400, 86400}));
  EXPECT_EQ(b.Failures(), 14);
  b.Reset();
  EXPECT_EQ(b.Next(std::nullopt), seconds(60));
  // A rate limit's wait wins when it is the longer; never shortens the back-off.
  EXPECT_EQ(b.Next(seconds(3600)), seconds(3600));
  EXPECT_EQ(b.Next(seconds(5)), seconds(240));
}

}  // namespace
}  // namespace porch::acme
