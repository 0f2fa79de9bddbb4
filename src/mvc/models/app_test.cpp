#include "mvc/models/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mvc/models/templates.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Whole seconds, the unit of App::Version, so the two can be compared directly.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each test runs InitApp inside a fresh site directory made the working directory, and goes
// back to the previous working directory afterwards.
class InitAppTest : public testing::Test {
 protected:
  static void write(const std::string& rel, const std::string& content) {
    fs::path p(rel);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // `extra` holds further members, each followed by a comma.
  static void writeConfig(const std::string& postsDir, const std::string& templatesDir,
                          const std::string& extra = "") {
    write("config.json", "{" + extra + R"("PostsDir": ")" + postsDir +
                             R"(", "PostsMaxCountOnPage": 5,
      "AssetsDir": "/static/", "TemplatesDir": ")" +
                             templatesDir + R"(",
      "TemplatesExt": ".gohtml", "LocalIP": "127.0.0.1", "LocalPort": ":8080",
      "ServerIP": "", "ServerPort": ":80", "ServerDomain": "example.org", "Port": "",
      "LastFMUsername": "someone", "LastFMToken": "placeholder", "LastFMUpdateInterval": 60})");
  }

  test_support::WorkingTempDir site_;
};

TEST_F(InitAppTest, LoadsEverythingInOrder) {
  writeConfig("posts", "templates");
  write("posts/1700000000_hello.md", "# Hello\n");
  write("posts/1700000100_later.md", "later\n");
  write("templates/main.gohtml", "main {{.version}}");
  // The times taken around the call bracket Version, so the test does not depend on a second
  // passing meanwhile.
  std::int64_t before = now();
  auto app = models::InitApp();
  std::int64_t after = now();
  ASSERT_TRUE(app.has_value()) << app.error().message;
  const models::App& a = **app;
  EXPECT_GE(a.Version, before);
  EXPECT_LE(a.Version, after);
  ASSERT_NE(a.Cfg, nullptr);
  EXPECT_EQ(a.Cfg->PostsDir, "posts");
  EXPECT_EQ(a.Cfg->ServerDomain, "example.org");
  EXPECT_EQ(a.PostsMap.size(), 2u);
  // The file name is split at the underscore: 1700000000 becomes the timestamp, and hello.md the
  // key "/hello.md".
  EXPECT_EQ(a.PostsMap.at("/hello.md")->Timestamp, 1700000000);
  ASSERT_NE(a.Templates, nullptr);
  EXPECT_TRUE(a.Templates->Has("main.gohtml"));
  ASSERT_NE(a.PagesCache, nullptr);
  EXPECT_TRUE(a.PagesCache->Data.empty());
  EXPECT_EQ(*a.LastTrack(), "None");
  EXPECT_TRUE(a.Root.Names.empty());  // no root/ folder
  EXPECT_FALSE(a.Root.WellKnown);
}

TEST_F(InitAppTest, ListsTheFilesAtTheSiteRoot) {
  writeConfig("posts", "templates");
  // Serves to create the posts folder. A file of this name is passed over, whereas hello.md
  // without a timestamp ends the process in a test below.
  write("posts/.keep", "");
  write("templates/main.gohtml", "main");
  write("root/robots.txt", "User-agent: *");
  write("root/favicon.ico", "icon");
  write("root/folder/inner.txt", "not directly inside");
  write("root/.well-known/acme-challenge/token", "token");
  // A relative link target is resolved from the link's own folder, so this points to
  // root/robots.txt.
  fs::create_symlink("robots.txt", "root/linked.txt");
  auto app = models::InitApp();
  ASSERT_TRUE(app.has_value()) << app.error().message;
  // The names come sorted and include the link. Folders are left out, and .well-known shows only
  // in the WellKnown flag.
  EXPECT_EQ((*app)->Root.Names,
            (std::vector<std::string>{"favicon.ico", "linked.txt", "robots.txt"}));
  EXPECT_TRUE((*app)->Root.WellKnown);
}

// InitApp returns the first failing step's error as that step gave it; a folder setting that
// names no folder is also named, with the path looked for.
TEST_F(InitAppTest, FirstFailingStepsErrorComesFirst) {
  using testing::StartsWith;
  // Normalized in the same way as the path in InitApp's message, so the two texts can match
  // exactly.
  const std::string cwd = fs::current_path().lexically_normal().string();
  // These helpers run the failing step by itself to get the expected text, so the test checks how
  // InitApp passes errors on, not their wording. Each may be called only while its step fails,
  // because error() needs a result without a value.
  auto configErr = [] { return models::loadConfig("config.json").error().message; };
  auto postsErr = [](const std::string& dir) {
    return models_pages::LoadPosts(dir).error().message;
  };
  auto templatesErr = [](const std::string& dir) {
    return models::loadTemplates(dir, ".gohtml").error().message;
  };

  // No config.json: nothing else is looked at.
  auto app = models::InitApp();
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message, configErr());

  write("config.json", "\xEF\xBB\xBF{}");  // a byte-order mark is refused
  app = models::InitApp();
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message, configErr());

  // Neither directory exists: the posts come first.
  writeConfig("no-posts", "no-templates");
  app = models::InitApp();
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message, postsErr("no-posts") +
                                     " (PostsDir is \"no-posts\" in config.json; looked for " +
                                     cwd + "/no-posts)");

  // An empty posts folder is enough for that step to succeed, which moves the failure on to the
  // templates.
  fs::create_directory("no-posts");
  app = models::InitApp();
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message,
            templatesErr("no-templates") +
                " (TemplatesDir is \"no-templates\" in config.json; looked for " + cwd +
                "/no-templates)");

  // The folder now exists but its template does not parse, so the message must come back without
  // the setting and path added.
  write("no-templates/main.gohtml", "{{if}}");
  app = models::InitApp();
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message, templatesErr("no-templates"));

  write("no-templates/main.gohtml", "fine");
  app = models::InitApp();
  ASSERT_TRUE(app.has_value()) << app.error().message;
  EXPECT_TRUE((*app)->PostsMap.empty());  // no post files: start-up goes on
}

TEST_F(InitAppTest, AnEmptyFolderSettingNamesItsKey) {
  writeConfig("", "templates");
  auto app = models::InitApp();
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(
      app.error().message,
      "PostsDir is \"\" in config.json: set it to the folder of the posts, such as \"posts\"");

  // The posts step has to succeed before the empty TemplatesDir is reached.
  fs::create_directory("posts");
  writeConfig("posts", "");
  app = models::InitApp();
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message,
            "TemplatesDir is \"\" in config.json: set it to the folder of the templates, such as "
            "\"templates\"");
}

// Start-up goes on, and the log says what will not work: a key that is no setting (once), a
// page template that is missing or cannot be escaped, an assets folder that is not there.
TEST_F(InitAppTest, WarnsOfWhatWillNotWork) {
  write("config.json", R"({"PostDir": "x", "PostsDir": "posts", "TemplatesDir": "templates",
    "TemplatesExt": ".gohtml", "AssetsDir": "/static/", "postdir": 1, "PostDir": "y",
    "Comment": {"PostsDir": "nested keys are not settings"}})");
  fs::create_directory("posts");
  write("templates/main.gohtml", "<a href=\"{{.version}}\">fine</a>");
  write("templates/posts.gohtml", "line one\n<script>var x = {{.version}}");
  write("templates/404.gohtml", "<style>{{.version}}");
  std::string log = test_support::CaptureLog([] {
    auto app = models::InitApp();
    EXPECT_TRUE(app.has_value()) << app.error().message;
  });
  EXPECT_EQ(log.find("main.gohtml"), std::string::npos) << log;
  const std::vector<std::string> expected = {
      "config.json: \"PostDir\" is not a setting and is ignored",
      "config.json: \"Comment\" is not a setting and is ignored",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one message on two lines
      "template posts.gohtml cannot be used, so the post index answers 500: "
      "html/template:posts.gohtml:",
      "template post.gohtml is missing: no file of that name ending in \".gohtml\" under "
      "\"templates\" (TemplatesDir and TemplatesExt in config.json), so every post page answers "
      "500",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one message on two lines
      "template 404.gohtml cannot be used, so every path that names nothing answers 500: "
      "html/template:404.gohtml:",
      "AssetsDir is \"/static/\" in config.json, but there is no folder " +
          fs::current_path().lexically_normal().string() + "/static/: every asset answers 404",
  };
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(log.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), expected.size()) << log;
  for (std::size_t i = 0; i < lines.size(); i++) {
    EXPECT_THAT(lines[i], testing::HasSubstr(expected[i])) << i;
  }
  EXPECT_THAT(lines[2], testing::HasSubstr("ends in a non-text context"));
  EXPECT_THAT(lines[3], testing::Not(testing::HasSubstr("posts.gohtml")));

  // With everything in place, InitApp writes nothing.
  write("config.json", R"({"PostsDir": "posts", "TemplatesDir": "templates",
    "TemplatesExt": ".gohtml", "AssetsDir": "/static/"})");
  write("templates/posts.gohtml", "posts");
  write("templates/post.gohtml", "post");
  write("templates/404.gohtml", "<style>p{}</style>gone");
  fs::create_directory("static");
  log = test_support::CaptureLog([] { EXPECT_TRUE(models::InitApp().has_value()); });
  EXPECT_EQ(log, "");
}

TEST_F(InitAppTest, BadPostNameEndsTheProcess) {
  // In this style the child process starts the test program afresh and runs this test up to the
  // death statement. The fixture and the files written below are therefore made again in the
  // child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  writeConfig("posts", "templates");
  write("posts/hello.md", "no timestamp");
  write("templates/main.gohtml", "main");
  // A badly named post does not come back as an error from InitApp: the process exits with code 1.
  // The expected text is a pattern searched for in the child's standard error.
  EXPECT_EXIT(models::InitApp(), testing::ExitedWithCode(1),
              "post name parse error: posts/hello.md: a post file is named TIMESTAMP_link.md, "
              "for example 1767000000_hello.md");
}

// Links and timestamps of the loaded posts, newest first.
std::vector<std::string> listed(const models::App& a) {
  std::vector<std::string> out;
  for (const auto& p : a.PostsIndex.List) out.push_back(p->Link);
  return out;
}

// Drafts are posts once ShowDrafts is true; otherwise their folder is not even looked at, and
// the site is what it is without them.
TEST_F(InitAppTest, DraftsAreLoadedOnlyWhenShown) {
  write("posts/1700000000_hello.md", "# Hello\n");
  write("posts/1700000200_shared.md", "the post\n");
  write("drafts/1700000100_soon.md", "# Soon\n");
  write("drafts/1700000300_shared.md", "the draft\n");
  write("templates/main.gohtml", "main");

  writeConfig("posts", "templates");
  auto plain = models::InitApp();
  ASSERT_TRUE(plain.has_value()) << plain.error().message;

  // Not shown: the folder is not read, so neither a bad name nor a missing folder matters.
  write("drafts/not-a-post-name.md", "x");
  for (const char* drafts : {"drafts", "no-such-folder"}) {
    writeConfig("posts", "templates",
                std::string(R"("DraftsDir": ")") + drafts + R"(", "ShowDrafts": false, )");
    auto hidden = models::InitApp();
    ASSERT_TRUE(hidden.has_value()) << hidden.error().message;
    EXPECT_EQ(listed(**hidden), listed(**plain)) << drafts;
    for (const auto& [link, post] : (*plain)->PostsMap) {
      EXPECT_EQ((*hidden)->PostsMap.at(link)->Data, post->Data);
      EXPECT_EQ((*hidden)->PostsMap.at(link)->Preview, post->Preview);
    }
  }
  fs::remove("drafts/not-a-post-name.md");

  writeConfig("posts", "templates", R"("DraftsDir": "drafts", "ShowDrafts": true, )");
  std::shared_ptr<models::App> shown;
  std::string log = test_support::CaptureLog([&] {
    auto app = models::InitApp();
    ASSERT_TRUE(app.has_value()) << app.error().message;
    shown = std::move(*app);
  });
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(listed(*shown), (std::vector<std::string>{"/shared.md", "/soon.md", "/hello.md"}));
  EXPECT_EQ(shown->PostsMap.at("/soon.md")->Data, "<h1>Soon</h1>\n");
  // A draft with a post's link is the one served, as a later file of the posts would be.
  EXPECT_EQ(shown->PostsMap.at("/shared.md")->Timestamp, 1700000300);
  EXPECT_THAT(log, testing::HasSubstr("posts/1700000200_shared.md and drafts/1700000300_shared.md "
                                      "both have the link /shared.md: serving "
                                      "drafts/1700000300_shared.md"));
}

// Posts dated later than the loading wait for their time; the earliest names the next load.
// Without the setting every post is served at once, as always.
TEST_F(InitAppTest, FuturePostsWaitForTheirTimeWhenScheduled) {
  const std::int64_t soon = now() + 3600, later = now() + 7200;
  write("posts/1700000000_past.md", "past\n");
  write("posts/" + std::to_string(soon) + "_soon.md", "soon\n");
  write("posts/" + std::to_string(later) + "_later.md", "later\n");
  write("drafts/" + std::to_string(soon - 1) + "_draft.md", "a draft, scheduled too\n");
  write("templates/main.gohtml", "main");

  writeConfig("posts", "templates");
  auto all = models::InitApp();
  ASSERT_TRUE(all.has_value()) << all.error().message;
  EXPECT_EQ(listed(**all), (std::vector<std::string>{"/later.md", "/soon.md", "/past.md"}));
  EXPECT_FALSE((*all)->NextScheduledPost.has_value());

  writeConfig("posts", "templates", R"("ScheduleFuturePosts": false, )");
  auto off = models::InitApp();
  ASSERT_TRUE(off.has_value()) << off.error().message;
  EXPECT_EQ(listed(**off), listed(**all));
  EXPECT_FALSE((*off)->NextScheduledPost.has_value());

  writeConfig("posts", "templates",
              R"("ScheduleFuturePosts": true, "DraftsDir": "drafts", "ShowDrafts": true, )");
  auto held = models::InitApp();
  ASSERT_TRUE(held.has_value()) << held.error().message;
  EXPECT_EQ(listed(**held), (std::vector<std::string>{"/past.md"}));
  EXPECT_FALSE((*held)->PostsMap.contains("/soon.md"));
  EXPECT_EQ((*held)->NextScheduledPost, soon - 1);

  // Nothing in the future: nothing to wait for.
  fs::remove_all("posts");
  fs::remove_all("drafts");
  fs::create_directory("drafts");
  write("posts/1700000000_past.md", "past\n");
  auto none = models::InitApp();
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE((*none)->NextScheduledPost.has_value());
}

TEST_F(InitAppTest, DraftsFolderProblemsStopTheStart) {
  write("posts/1700000000_hello.md", "# Hello\n");
  write("templates/main.gohtml", "main");
  const std::string cwd = fs::current_path().lexically_normal().string();

  writeConfig("posts", "templates", R"("DraftsDir": "drafts", "ShowDrafts": true, )");
  auto app = models::InitApp();
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message, models_pages::LoadPosts("drafts").error().message +
                                     " (DraftsDir is \"drafts\" in config.json; looked for " + cwd +
                                     "/drafts)");

  // Inside the posts folder, drafts would be published whether shown or not.
  for (const char* drafts : {"posts/drafts", "./posts/drafts/", "posts"}) {
    for (const char* show : {"true", "false"}) {
      writeConfig("posts", "templates",
                  std::string(R"("DraftsDir": ")") + drafts + R"(", "ShowDrafts": )" + show + ", ");
      app = models::InitApp();
      ASSERT_FALSE(app.has_value()) << drafts;
      EXPECT_EQ(app.error().message,
                std::string("DraftsDir is \"") + drafts +
                    "\" in config.json, inside PostsDir \"posts\", so its drafts would be "
                    "published as posts: keep the drafts in a folder beside the posts, such as "
                    "\"drafts\"");
    }
  }
  // A folder whose name merely begins with the posts folder's is beside it.
  fs::create_directory("posts-drafts");
  writeConfig("posts", "templates", R"("DraftsDir": "posts-drafts", "ShowDrafts": true, )");
  app = models::InitApp();
  EXPECT_TRUE(app.has_value()) << app.error().message;

  // Shown without a folder: one line says so, and the posts are served.
  writeConfig("posts", "templates", R"("DraftsDir": "", "ShowDrafts": true, )");
  std::string log = test_support::CaptureLog([] {
    auto shown = models::InitApp();
    ASSERT_TRUE(shown.has_value()) << shown.error().message;
    EXPECT_EQ((*shown)->PostsMap.size(), 1u);
  });
  EXPECT_THAT(log, testing::HasSubstr("ShowDrafts is true in config.json, but DraftsDir is \"\": "
                                      "there are no drafts to show"));
}

TEST_F(InitAppTest, BadDraftNameEndsTheProcessWhenShown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  writeConfig("posts", "templates", R"("DraftsDir": "drafts", "ShowDrafts": true, )");
  write("posts/1700000000_hello.md", "# Hello\n");
  write("drafts/soon.md", "no timestamp");
  write("templates/main.gohtml", "main");
  EXPECT_EXIT(models::InitApp(), testing::ExitedWithCode(1),
              "post name parse error: drafts/soon.md: a post file is named TIMESTAMP_link.md");
}

// Readers see the old or the new text whole while the refresher replaces it.
TEST(App, LastTrackIsReplacedWhole) {
  models::App app;
  // Stored before any reader starts, since the readers dereference the pointer at once and it is
  // null in a new App.
  app.SetLastTrack("None");
  // Each text repeats a single letter, so a mixture of the two would equal neither. At 300
  // characters they also exceed the usual small-string buffers.
  const std::string a(300, 'a'), b(300, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; i++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto t = app.LastTrack();
        if (*t != "None" && *t != a && *t != b) torn++;
      }
    });
  }
  // Odd rounds store a and even ones b. The last round is 19999, which is odd, so a is the text
  // expected at the end.
  for (int i = 0; i < 20000; i++) app.SetLastTrack(i % 2 ? a : b);
  // Must come before clear(), which joins the threads: the readers watch this flag and not the
  // stop token of jthread, so the join would otherwise wait forever.
  stop = true;
  readers.clear();
  // Read after the join, when no reader can still add to the count.
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(*app.LastTrack(), a);
}

}  // namespace
