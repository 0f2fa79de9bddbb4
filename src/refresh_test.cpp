/*
 * Runs the refresh job with a fake fetch and checks the text it publishes and the line it logs.
 * One test takes a single App through a series of successes and failures, so each step starts from
 * the text the step before left; the other looks at the identity of the published text across two
 * runs.
 */
#include "refresh.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <vector>

#include "log/log.h"
#include "testing/log_capture.h"

namespace app {
namespace {

using test_support::CaptureLog;

// Matched against the whole log, so a second line would fail; the group captures the message after
// the timestamp.
const std::regex kOneLine("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ([^\n]*)\n");

TEST(RefreshJobTest, KeepsTheLastFetchedText) {
  auto app = std::make_shared<models::App>();
  auto cfg = std::make_shared<models::Config>();
  cfg->LastFMUsername = "someone";
  cfg->LastFMToken = "secret-key";
  app->Cfg = cfg;
  app->SetLastTrack("None");

  std::vector<std::pair<std::string, std::string>> asked;
  porch::Result<std::string> next;
  auto job = refreshJob(app, [&](const std::string& user, const std::string& key) {
    asked.emplace_back(user, key);
    return next;
  });

  struct Step {
    porch::Result<std::string> fetched;
    std::string wantTrack,
        wantLog;  // wantLog: the logged message, "" for no line
  } steps[] = {
      {porch::Fail("lastfm get resp err: connection refused"), "None",
       "lastfm get resp err: connection refused"},
      {std::string("Song - Artist"), "Song - Artist", ""},
      {porch::Fail("len(resp.RecentTracks.Tracks) <= 0"), "Song - Artist",
       "len(resp.RecentTracks.Tracks) <= 0"},
      {porch::Fail("lastfm unmarshal err: bad"), "Song - Artist", "lastfm unmarshal err: bad"},
      {std::string("Other <b> - [E]xtra"), "Other <b> - [E]xtra", ""},
      {std::string(""), "", ""},
  };
  for (const auto& s : steps) {
    // The fake fetch holds next by reference, so setting it here decides what this run gets.
    next = s.fetched;
    std::string log = CaptureLog(job);
    EXPECT_EQ(*app->LastTrack(), s.wantTrack);
    if (s.wantLog.empty()) {
      EXPECT_EQ(log, "");
    } else {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(log, m, kOneLine)) << log;
      EXPECT_EQ(m[1].str(), s.wantLog);
    }
  }
  // One fetch per run, failed ones included: the job does not retry.
  ASSERT_EQ(asked.size(), std::size(steps));
  for (const auto& a : asked)
    EXPECT_EQ(a, std::make_pair(std::string("someone"), std::string("secret-key")));
}

TEST(RefreshJobTest, SuccessReplacesTheTextWhole) {
  auto app = std::make_shared<models::App>();
  app->Cfg = std::make_shared<models::Config>();
  app->SetLastTrack("None");
  auto job = refreshJob(app, [](const std::string&, const std::string&) {
    return porch::Result<std::string>("Same - Text");
  });
  job();
  // Holding first keeps the old text alive, so its address can't be reused and comparing the two
  // pointers is meaningful.
  auto first = app->LastTrack();
  job();
  auto second = app->LastTrack();
  EXPECT_EQ(*second, "Same - Text");
  EXPECT_NE(first, second);  // a new text, even when equal: readers holding the
                             // old one keep it
  EXPECT_EQ(*first, "Same - Text");
}

}  // namespace
}  // namespace app
