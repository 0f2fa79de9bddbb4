/*
 * Drives a site reload from files on disk to the pages it serves. The fixture writes a small site
 * into a temporary working directory and loads it into a CurrentSite. The reload tests then edit
 * those files, trigger a Reloader on that CurrentSite and look at three things: the log text, the
 * Site pointer that Load() gives, and the bodies that get() fetches. The last test needs no files,
 * as it compares Site values built in memory.
 */
#include "reload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "http/request_target.h"
#include "site.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace app {
namespace {

using test_support::CaptureLog;
using testing::HasSubstr;

// Both parameters are settings that a reload test varies: perPage takes effect on reload, while
// the port belongs to the listener and needs a restart.
std::string config(int perPage = 2, const std::string& port = ":8080") {
  return R"({"PostsDir": "posts", "PostsMaxCountOnPage": )" + std::to_string(perPage) +
         R"(, "AssetsDir": "/static/", "TemplatesDir": "templates", "TemplatesExt": ".gohtml",
  "LocalIP": "127.0.0.1", "LocalPort": ")" +
         port + R"(", "ServerIP": "", "ServerPort": ":80",
  "ServerDomain": "example.org", "LastFMUsername": "", "LastFMToken": "", "LastFMUpdateInterval": 60})";
}

// A small site in a temporary working directory.
class ReloadTest : public testing::Test {
 protected:
  // The files must be written before LoadSite runs, and their relative paths resolve because the
  // temporary directory is the working directory.
  void SetUp() override {
    dir_.write("config.json", config());
    dir_.write("templates/main.gohtml", "main v={{.version}}");
    dir_.write("templates/posts.gohtml", "{{range .posts}}{{.Link}} {{end}}");
    dir_.write("templates/post.gohtml", "post {{.data}}");
    dir_.write("static/site.css", "");
    dir_.write("posts/1700000000_one.md", "one\n");
    dir_.write("posts/1700000100_two.md", "two\n");
    std::string log = CaptureLog([&] {
      // ASSERT_TRUE returns from the lambda alone, leaving current_ null. Its fatal failure still
      // makes gtest skip the test body, so get() does not run without a site.
      auto site = LoadSite({});
      ASSERT_TRUE(site.has_value()) << site.error().message;
      current_ = std::make_unique<CurrentSite>(std::move(*site));
    });
  }

  // The body of GET `path` from the current site.
  std::string get(const std::string& path) {
    porch::http::Request r;
    r.method = "GET";
    r.target = path;
    EXPECT_TRUE(porch::http::ParseRequestTarget(r));
    porch::http::ResponseWriter w;
    // Asks current_ for its handler on each call, so a get() after a reload goes to the new site.
    // The capture keeps request lines out of the test output.
    CaptureLog([&] { current_->Handler()(w, r); });
    std::string body;
    for (const auto& part : w.Body()) {
      // Gathers the in-memory string parts; a body part of another variant kind adds nothing to
      // the result.
      if (auto* s = std::get_if<std::shared_ptr<const std::string>>(&part)) body += **s;
    }
    return body;
  }

  // Declared before current_, so it is destroyed after it: the directory outlives the site that
  // was loaded from it.
  test_support::WorkingTempDir dir_;
  std::unique_ptr<CurrentSite> current_;
};

TEST_F(ReloadTest, AGoodReloadReplacesTheWholeSiteAndSaysWhatChanged) {
  dir_.write("posts/1700000200_three.md", "three\n");
  dir_.write("posts/1700000000_one.md", "one, edited\n");
  std::filesystem::remove("posts/1700000100_two.md");
  dir_.write("templates/post.gohtml", "POST {{.data}}");

  Reloader reloader(*current_, "127.0.0.1:8080");
  std::string log = CaptureLog([&] { EXPECT_TRUE(reloader.ReloadNow()); });
  // MatchesRegex must match the whole captured text, so nothing may follow this line. The duration
  // is left open because it varies.
  EXPECT_THAT(log, testing::MatchesRegex(".*reloaded in [0-9]+ms: 1 post added, 1 changed, 1 "
                                         "removed, templates changed\n"));
  EXPECT_EQ(get("/three.md"), "POST <p>three</p>\n");
  EXPECT_EQ(get("/one.md"), "POST <p>one, edited</p>\n");
  EXPECT_THAT(get("/two.md"), testing::StartsWith("main v="));  // gone: the main page answers
  // Newest first by the number in the file name: 1700000200 comes before 1700000000. With two
  // posts a page, both fit on page 0.
  EXPECT_EQ(get("/posts/0"), "/three.md /one.md ");
}

// A failed step leaves the served site as it was, its cached pages included, and the log names
// the file.
TEST_F(ReloadTest, AFailedReloadKeepsTheSiteServedAsItWas) {
  const std::string mainBefore = get("/");  // rendered and cached
  // Holding this pointer keeps the old Site alive, so a new one cannot get the same address and
  // the pointer comparisons below stay meaningful.
  const std::shared_ptr<const Site> before = current_->Load();
  struct Case {
    std::string name, file, content, wantInLog;
  } cases[] = {
      {"template that does not parse", "templates/main.gohtml", "{{ if }", "main.gohtml:1"},
      {"template that fails escaping", "templates/post.gohtml", "<a href=\"{{.data}}",
       "post.gohtml"},
      {"post with a bad name", "posts/hello.md", "hi", "post name parse error: posts/hello.md"},
      {"invalid JSON", "config.json", "{\"PostsDir\": \"posts\",\n}", "config.json at line 2"},
      {"unusable page size", "config.json", config(0), "PostsMaxCountOnPage is 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string saved;
    // An empty string afterwards means there was no such file, as with posts/hello.md, which is
    // then removed instead of restored.
    if (std::filesystem::exists(c.file)) saved = *models::readFile(c.file);
    dir_.write(c.file, c.content);
    Reloader reloader(*current_, "127.0.0.1:8080");
    std::string log = CaptureLog([&] { EXPECT_FALSE(reloader.ReloadNow()); });
    EXPECT_THAT(log, HasSubstr("reload failed, the site is served as it was: "));
    EXPECT_THAT(log, HasSubstr(c.wantInLog));
    EXPECT_EQ(current_->Load(), before);
    EXPECT_EQ(get("/"), mainBefore);  // the cached page, not a new rendering
    if (saved.empty()) {
      std::filesystem::remove(c.file);
    } else {
      dir_.write(c.file, saved);
    }
  }
  // A later good reload recovers.
  Reloader reloader(*current_, "127.0.0.1:8080");
  std::string log = CaptureLog([&] { EXPECT_TRUE(reloader.ReloadNow()); });
  EXPECT_THAT(log, HasSubstr("reloaded in"));
  EXPECT_NE(current_->Load(), before);
}

TEST_F(ReloadTest, AListenerSettingIsLoggedAsNeedingARestartAndTheRestTakesEffect) {
  dir_.write("config.json", config(1, ":9090"));
  Reloader reloader(*current_, "127.0.0.1:8080");
  std::string log = CaptureLog([&] { EXPECT_TRUE(reloader.ReloadNow()); });
  EXPECT_THAT(log,
              HasSubstr("LocalPort changed in config.json: it needs a restart to take effect (the "
                        "listeners and HTTPS keep what the start set up); serving on "
                        "127.0.0.1:8080 as before until then"));
  EXPECT_THAT(log, HasSubstr("settings changed (PostsMaxCountOnPage, LocalPort)"));
  // Posts are /two.md then /one.md, so one post a page puts /one.md on page 1, an index page that
  // did not exist at two a page.
  EXPECT_EQ(get("/posts/1"), "/one.md ");  // one post a page now
}

TEST_F(ReloadTest, TheLastTrackOutlivesTheReload) {
  // Stored in the old site's App; the reply below comes from the site that replaced it.
  current_->Load()->App->LastfmLastTrack->Store(std::make_shared<const std::string>("a song"));
  Reloader reloader(*current_, "127.0.0.1:8080");
  CaptureLog([&] { EXPECT_TRUE(reloader.ReloadNow()); });
  EXPECT_EQ(get("/api/lastfm"), "a song");
}

TEST_F(ReloadTest, RequestReloadReachesTheReloaderFromAnyThread) {
  const auto before = current_->Load();
  dir_.write("posts/1700000200_three.md", "three\n");
  std::string log = CaptureLog([&] {
    Reloader reloader(*current_, "127.0.0.1:8080");
    // join() waits for the request to be made, not for the reload, so the loop below polls for up
    // to 500 × 10 ms, about five seconds.
    std::thread([] { RequestReload(); }).join();
    for (int i = 0; i < 500 && current_->Load() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  EXPECT_NE(current_->Load(), before);
  EXPECT_EQ(get("/three.md"), "post <p>three</p>\n");
  // Without a reloader, a request does nothing.
  RequestReload();
}

TEST(DescribeChanges, NamesWhatDiffers) {
  // Builds a Site without touching the disk. The posts share the same third argument, so two posts
  // with one link differ in their data alone.
  auto site = [](std::vector<std::pair<std::string, std::string>> posts, std::uint64_t templates,
                 std::vector<std::string> root, std::int64_t perPage) {
    auto app = std::make_shared<models::App>();
    auto cfg = std::make_shared<models::Config>();
    cfg->PostsMaxCountOnPage = perPage;
    app->Cfg = cfg;
    for (auto& [link, data] : posts) {
      app->PostsMap[link] = models_pages::createPost(link, data, 1);
    }
    app->Root.Names = std::move(root);
    Site s;
    s.App = app;
    s.TemplatesDigest = templates;
    return s;
  };
  const Site base = site({{"/a", "A"}, {"/b", "B"}}, 1, {}, 2);
  struct Case {
    Site after;
    std::string want;
  } cases[] = {
      {site({{"/a", "A"}, {"/b", "B"}}, 1, {}, 2), "nothing changed"},
      {site({{"/a", "A"}, {"/b", "B"}, {"/c", "C"}, {"/d", "D"}}, 1, {}, 2), "2 posts added"},
      {site({{"/a", "A2"}, {"/b", "B"}}, 1, {}, 2), "1 post changed"},
      {site({{"/a", "A"}}, 1, {}, 2), "1 post removed"},
      {site({{"/a", "A2"}, {"/c", "C"}}, 2, {"robots.txt"}, 3),
       "1 post added, 1 changed, 1 removed, templates changed, root files changed, settings "
       "changed (PostsMaxCountOnPage)"},
  };
  // In the last case /a has new data, /c is new and /b is gone, the digest goes from 1 to 2, a
  // root name appears and the page size goes from 2 to 3. Just the first post count carries the
  // word "post".
  for (const auto& c : cases) EXPECT_EQ(describeChanges(base, c.after), c.want);
}

}  // namespace
}  // namespace app
