/*
 * Checks the last-track handler by calling it directly on in-memory requests and responses, with
 * no server running. Most tests build an app through makeApp, store a text with SetLastTrack and
 * compare what the handler writes with it. One runs a second thread that keeps replacing the text
 * during reads, and the last calls sendLastFM without an app.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>

#include "http/testing_support.h"
#include "mvc/controllers/lastfm.h"
#include "mvc/models/cache.h"

namespace controllers {
namespace {

using porch::http::test_support::BodyOf;

std::shared_ptr<models::App> makeApp() {
  auto app = std::make_shared<models::App>();
  app->Cfg = std::make_shared<models::Config>();
  app->PagesCache = models::initCache();
  app->SetLastTrack("None");
  return app;
}

TEST(LastFMHandlerTest, SendsTheStoredTextAsPlainText) {
  auto app = makeApp();
  auto h = LastFMHandler(app);
  const std::string texts[] = {
      "None",
      "Song <script>alert(1)</script> - Artist & Co",
      "Title - [E]xample \xF0\x9F\x8E\xB5",
      "",
  };
  for (const auto& text : texts) {
    // makeApp has already stored "None", so the first pass reads that initial text.
    if (text != "None") app->SetLastTrack(text);
    // The method plays no part in the answer: even HEAD and made-up ones get 200 and the full body
    // here.
    for (const char* method : {"GET", "HEAD", "COUNT", "LOVE"}) {
      porch::http::Request r;
      r.method = method;
      r.path = r.rawPath = r.target = "/api/lastfm";
      porch::http::ResponseWriter w;
      h(w, r);
      EXPECT_EQ(w.Status(), 200);
      EXPECT_TRUE(w.StatusWritten());
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(BodyOf(w), text) << method;  // byte for byte, no newline added
    }
  }
  EXPECT_TRUE(app->PagesCache->Data.empty());  // never cached
}

TEST(LastFMHandlerTest, SendsTheStoredBytesWithoutCopying) {
  auto app = makeApp();
  app->SetLastTrack("A - B");
  porch::http::ResponseWriter w;
  LastFMHandler(app)(w, porch::http::Request{});
  ASSERT_EQ(w.Body().size(), 1u);
  // Comparing shared pointers compares addresses, so an equal copy of the text would fail.
  EXPECT_EQ(std::get<std::shared_ptr<const std::string>>(w.Body()[0]), app->LastTrack());
}

TEST(LastFMHandlerTest, ReadersSeeWholeTexts) {
  auto app = makeApp();
  // The texts differ in both letter and length, so a mixture of the two would equal neither.
  const std::string a(4096, 'a'), b(8192, 'b');
  app->SetLastTrack(a);
  auto h = LastFMHandler(app);
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    // Even i stores b and odd i stores a, so the text changes on every write after the first.
    for (int i = 0; !stop; ++i) app->SetLastTrack(i % 2 ? a : b);
  });
  for (int i = 0; i < 2000; ++i) {
    porch::http::ResponseWriter w;
    h(w, porch::http::Request{});
    std::string got = BodyOf(w);
    ASSERT_TRUE(got == a || got == b) << got.size();
  }
  stop = true;
  writer.join();
}

TEST(SendLastFMTest, ReplacesEarlierContentType) {
  porch::http::ResponseWriter w;
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  sendLastFM(w, std::make_shared<const std::string>("x"));
  // A single value shows that the HTML type was replaced, not joined by a second one.
  EXPECT_EQ(w.Header().Values("Content-Type").size(), 1u);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(BodyOf(w), "x");
}

}  // namespace
}  // namespace controllers
