/*
 * Runs InitApp on small sites written to a temporary working directory and checks the loaded
 * state, the error returned or the lines logged. The error tests repair one problem at a time, so
 * that each call gets one step further and shows which step fails next. The last test needs no
 * site: it replaces the last-track text while several threads read it.
 */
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
  // Creates missing parent folders and replaces an earlier file of the same name. The temporary
  // stream closes at the end of the statement, so the content is on file before InitApp reads it.
  static void write(const std::string& rel, const std::string& content) {
    fs::path p(rel);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // Both names go into the JSON unescaped, so they must hold no quotes or backslashes. No static
  // folder is created, which InitApp only logs.
  static void writeConfig(const std::string& postsDir, const std::string& templatesDir) {
    write("config.json", R"({"PostsDir": ")" + postsDir + R"(", "PostsMaxCountOnPage": 5,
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
  // "PostDir", its repeat and "postdir" together give one warning. The nested "PostsDir" must
  // neither be reported nor replace the real setting; if it did replace it, the posts folder would
  // not be found and InitApp would fail.
  write("config.json", R"({"PostDir": "x", "PostsDir": "posts", "TemplatesDir": "templates",
    "TemplatesExt": ".gohtml", "AssetsDir": "/static/", "postdir": 1, "PostDir": "y",
    "Comment": {"PostsDir": "nested keys are not settings"}})");
  fs::create_directory("posts");
  write("templates/main.gohtml", "<a href=\"{{.version}}\">fine</a>");
  // The script element is never closed, so the template parses but cannot be escaped. post.gohtml
  // is not written at all, which gives the separate warning for a missing template.
  write("templates/posts.gohtml", "line one\n<script>var x = {{.version}}");
  std::string log = test_support::CaptureLog([] {
    auto app = models::InitApp();
    EXPECT_TRUE(app.has_value()) << app.error().message;
  });
  EXPECT_EQ(log.find("main.gohtml"), std::string::npos) << log;
  // Listed in the order InitApp logs them: configuration, page templates, assets folder. They are
  // compared as substrings, since the escaping message goes on with details after the template's
  // name.
  const std::vector<std::string> expected = {
      "config.json: \"PostDir\" is not a setting and is ignored",
      "config.json: \"Comment\" is not a setting and is ignored",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one message on two lines
      "template posts.gohtml cannot be used, so the post index answers 500: "
      "html/template:posts.gohtml:",
      "template post.gohtml is missing: no file of that name ending in \".gohtml\" under "
      "\"templates\" (TemplatesDir and TemplatesExt in config.json), so every post page answers "
      "500",
      "AssetsDir is \"/static/\" in config.json, but there is no folder " +
          fs::current_path().lexically_normal().string() + "/static/: every asset answers 404",
  };
  std::vector<std::string> lines;
  // Cuts the log at each newline. For "a\nb\n" the first pass takes "a" and moves to 2, the second
  // takes "b" and moves to 4, where no newline is left; text without a closing newline would not
  // be counted.
  for (std::size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(log.substr(at, nl - at));
  }
  // An extra warning fails the test as much as a missing one. The check is fatal because the loop
  // below uses the same index for both lists.
  ASSERT_EQ(lines.size(), expected.size()) << log;
  for (std::size_t i = 0; i < lines.size(); i++) {
    EXPECT_THAT(lines[i], testing::HasSubstr(expected[i])) << i;
  }
  EXPECT_THAT(lines[2], testing::HasSubstr("ends in a non-text context"));
  // The two template names differ by one letter, so this makes sure the missing one is not
  // reported under the other's name.
  EXPECT_THAT(lines[3], testing::Not(testing::HasSubstr("posts.gohtml")));

  // With everything in place, InitApp writes nothing.
  write("config.json", R"({"PostsDir": "posts", "TemplatesDir": "templates",
    "TemplatesExt": ".gohtml", "AssetsDir": "/static/"})");
  write("templates/posts.gohtml", "posts");
  write("templates/post.gohtml", "post");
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
