/*
 * Checks how JSON text becomes a Config, and which messages come back when the text or the address
 * settings are wrong. The tests on the fixture write a real file into a temporary directory and
 * hand its path to loadConfig, since errors and warnings carry that path. The checks of the
 * listening address take a Config filled in memory, so they need neither fixture nor file. Many
 * expectations compare whole messages, so rewording one in the code under test means changing the
 * expected string here as well.
 */
#include "mvc/models/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace models {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// Gives each test its own directory, as the framework builds a new fixture object per test; tests
// running at the same time cannot overwrite each other's config.json.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string;
    // afterwards the same string holds the real directory name.
    std::string tmpl = (fs::temp_directory_path() / "porch-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Puts `content` into config.json and returns its path. Every call reuses the one file name and
  // truncates what was there, so a test has to load one text before it writes the next.
  std::string write(const std::string& content) {
    std::string path = (dir_ / "config.json").string();
    // Binary mode keeps the bytes exactly as given, which the byte-order mark and line-number
    // cases rely on. The unnamed stream is destroyed at the end of this statement, so the text is
    // flushed and the file closed before loadConfig opens it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

// All the values differ from one another, so a key bound to the wrong field of the same type shows
// up as a mismatch.
TEST_F(ConfigTest, ReadsEveryKey) {
  auto cfg = loadConfig(write(R"({
    "PostsDir": "posts/", "PostsMaxCountOnPage": 5, "AssetsDir": "/static/",
    "TemplatesDir": "templates", "TemplatesExt": ".gohtml", "LocalIP": "127.0.0.1",
    "LocalPort": ":8080", "ServerIP": "203.0.113.7", "ServerPort": ":80",
    "ServerDomain": "example.org", "Port": ":1", "LastFMUsername": "someone",
    "LastFMToken": "k3y", "LastFMUpdateInterval": -3
  })"));
  // An ASSERT, not an EXPECT: the test has to stop here on failure, because the lines below reach
  // through `cfg`, which then holds an error and no Config.
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->PostsDir, "posts/");
  EXPECT_EQ(cfg->PostsMaxCountOnPage, 5);
  EXPECT_EQ(cfg->AssetsDir, "/static/");
  EXPECT_EQ(cfg->TemplatesDir, "templates");
  EXPECT_EQ(cfg->TemplatesExt, ".gohtml");
  EXPECT_EQ(cfg->LocalIP, "127.0.0.1");
  EXPECT_EQ(cfg->LocalPort, ":8080");
  EXPECT_EQ(cfg->ServerIP, "203.0.113.7");
  EXPECT_EQ(cfg->ServerPort, ":80");
  EXPECT_EQ(cfg->ServerDomain, "example.org");
  EXPECT_EQ(cfg->Port, ":1");
  EXPECT_EQ(cfg->LastFMUsername, "someone");
  EXPECT_EQ(cfg->LastFMToken, "k3y");
  // A negative interval arrives unchanged: loading checks the type of a number, not whether its
  // value makes sense.
  EXPECT_EQ(cfg->LastFMUpdateInterval, -3);
}

TEST_F(ConfigTest, PartialKeysLeaveTheRestEmpty) {
  auto cfg = loadConfig(write(R"({"LocalIP":"127.0.0.1","LocalPort":":8080"})"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->LocalIP, "127.0.0.1");
  EXPECT_EQ(cfg->LocalPort, ":8080");
  EXPECT_EQ(cfg->ServerIP, "");
  EXPECT_EQ(cfg->PostsMaxCountOnPage, 0);
  EXPECT_EQ(cfg->LastFMUpdateInterval, 0);
  EXPECT_EQ(cfg->LastFMToken, "");
  // Settings a site may do without: no drafts, no schedule.
  EXPECT_EQ(cfg->DraftsDir, "");
  EXPECT_FALSE(cfg->ShowDrafts);
  EXPECT_FALSE(cfg->ScheduleFuturePosts);
  EXPECT_EQ(cfg->CacheControl, "");  // no Cache-Control header
  EXPECT_EQ(cfg->AssetsCacheControl, "");
}

TEST_F(ConfigTest, ReadsTheCacheControlSettings) {
  auto cfg = loadConfig(write(
      R"({"CacheControl": "public, max-age=300", "assetscachecontrol": "max-age=31536000, immutable"})"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->CacheControl, "public, max-age=300");
  EXPECT_EQ(cfg->AssetsCacheControl, "max-age=31536000, immutable");
  // A number is not turned into text: 300 is refused rather than read as "300", and the error
  // names the key.
  auto bad = loadConfig(write(R"({"CacheControl": 300})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, HasSubstr("CacheControl"));
}

TEST_F(ConfigTest, ReadsTheDraftAndScheduleSettings) {
  auto cfg = loadConfig(
      write(R"({"DraftsDir": "drafts", "ShowDrafts": true, "schedulefutureposts": true})"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->DraftsDir, "drafts");
  EXPECT_TRUE(cfg->ShowDrafts);
  EXPECT_TRUE(cfg->ScheduleFuturePosts);
  // Neither the string "true" nor the number 1 is accepted as a boolean.
  for (const char* wrong : {R"({"ShowDrafts": "true"})", R"({"ScheduleFuturePosts": 1})"}) {
    auto bad = loadConfig(write(wrong));
    ASSERT_FALSE(bad.has_value()) << wrong;
    EXPECT_THAT(bad.error().message, HasSubstr("expects a boolean")) << wrong;
  }
}

// The last match wins even when the spellings differ: PostsDir goes from "a" to "b". Neither
// spelling of the user name is the exact key LastFMUsername, yet both match it without regard to
// case, so "v" replaces "u". The object under "Comment" is skipped whole.
TEST_F(ConfigTest, OtherCaseUnknownKeysAndRepeats) {
  auto cfg = loadConfig(write(R"({"postsdir":"a","POSTSMAXCOUNTONPAGE":3,"Comment":{"x":[1,2]},
                                   "PostsDir":"b","lastfmusername":"u","LastFMUserName":"v"})"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->PostsDir, "b");
  EXPECT_EQ(cfg->PostsMaxCountOnPage, 3);
  EXPECT_EQ(cfg->LastFMUsername, "v");
}

// Integers have to be written as plain integers: 1e1 equals ten but is refused for its exponent,
// just as 2.5 is for its fraction. Anything after the first complete value, such as a second {},
// is an error too.
TEST_F(ConfigTest, RefusesWrongTypesAndBrokenFiles) {
  struct Case {
    std::string content;
    std::string part;  // a piece the error names
  } cases[] = {
      {R"({"PostsMaxCountOnPage":"10"})", "\"PostsMaxCountOnPage\" expects an integer"},
      {R"({"PostsMaxCountOnPage":2.5})", "\"PostsMaxCountOnPage\" expects an integer"},
      {R"({"LastFMUpdateInterval":1e1})", "\"LastFMUpdateInterval\" expects an integer"},
      {R"({"Port":8080})", "\"Port\" expects a string"},
      {R"({"LocalIP":true})", "\"LocalIP\" expects a string"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"", "unexpected end of input"},
      {"{} {}", "invalid character '{'"},
  };
  for (const auto& c : cases) {
    auto cfg = loadConfig(write(c.content));
    ASSERT_FALSE(cfg.has_value()) << c.content;
    EXPECT_THAT(cfg.error().message, HasSubstr(c.part)) << c.content;
  }
}

// A decoding error names the file; a syntax error also the line and the column (in characters)
// instead of a byte offset.
TEST_F(ConfigTest, DecodingErrorsSayWhere) {
  struct Case {
    std::string content;
    std::string message;  // after "json: ", with PATH for the file
  } cases[] = {
      {"{} {}", "invalid character '{' in PATH at line 1, column 4"},
      {"{\n  \"PostsDir\": \"a\",\n}\n", "invalid character '}' in PATH at line 3, column 1"},
      {"{\"PostsDir\": \"\u00e9\" x}", "invalid character 'x' in PATH at line 1, column 18"},
      {"\xEF\xBB\xBF{}", "invalid character U+FEFF (byte-order mark) in PATH at line 1, column 1"},
      {"", "unexpected end of input in PATH at line 1, column 1"},
      {"{\n\"PostsDir\": \"a\"", "unexpected end of input in PATH at line 2, column 16"},
      {"{\"PostsMaxCountOnPage\": \"10\"}",
       "key \"PostsMaxCountOnPage\" expects an integer, got a string in PATH"},
  };
  for (const auto& c : cases) {
    const std::string path = write(c.content);
    auto cfg = loadConfig(path);
    ASSERT_FALSE(cfg.has_value()) << c.content;
    std::string want = "json: " + c.message;
    // The directory name is random, so the path can only be filled in at run time. Each expected
    // message must contain PATH: without it, find returns npos and replace throws.
    want.replace(want.find("PATH"), 4, path);
    EXPECT_EQ(cfg.error().message, want) << c.content;
  }
}

// Keys that are no setting are still skipped, and each is named once; so is a setting's key
// written in another letter case, nor nested keys.
TEST_F(ConfigTest, UnknownKeysAreNamedOnce) {
  // "PostDir" lacks an s, and "postdir" is the same unknown key in another case, so only the first
  // spelling is reported. "Port" inside "Comment" brings no warning of its own.
  const std::string path = write(R"({"PostDir": "typo", "postsdir": "posts", "Comment": {"Port": 1},
                                      "postdir": 2, "PostsDir": "p", "LocalPort": ":1"})");
  std::vector<std::string> warnings;
  auto cfg = loadConfig(path, &warnings);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->PostsDir, "p");
  // Comparing the whole vector also fixes the order of the warnings, which follows the file.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          path + ": \"PostDir\" is not a setting and is ignored",
                          path + ": \"Comment\" is not a setting and is ignored",
                      }));

  warnings.clear();
  ASSERT_TRUE(loadConfig(write(R"({"PostsDir": "p"})"), &warnings).has_value());
  EXPECT_TRUE(warnings.empty());
  // A file holding just null loads successfully and brings no warning.
  ASSERT_TRUE(loadConfig(write("null"), &warnings).has_value());
  EXPECT_TRUE(warnings.empty());
}

TEST(ListenHint, NamesTheKeyAndTheFormExpected) {
  struct Case {
    std::string ip, port;
    bool server;
    std::string hint;
  } cases[] = {
      {"127.0.0.1", ":8091", false, ""},
      {"", ":8091", false, ""},
      {"", "", false, ""},  // port 80 on every address
      {"::1", ":8080", true,
       "ServerIP is \"::1\" in config.json: an IPv6 address cannot be joined with ServerPort; set "
       "ServerIP to \"\" and LocalIP to \"[::1]\" (in brackets), or use an IPv4 address"},
      {"[::1]", ":8080", false, ""},
      {"localhost", ":8080", false,
       "LocalIP is \"localhost\" in config.json: write an IP address, such as \"127.0.0.1\", or "
       "\"\" for every address"},
      {"127.0.0.1", ":http", false, ""},  // a service name
      {"127.0.0.1:80", ":8080", false,
       "LocalIP is \"127.0.0.1:80\" in config.json: write an IP address, such as "
       "\"127.0.0.1\", or \"\" for every address"},
      {"127.0.0.1", "8091", false,
       "LocalPort is \"8091\" in config.json: write the port with its colon, such as \":8091\""},
      {"127.0.0.1", "http", true,
       "ServerPort is \"http\" in config.json: write the port with its colon, such as \":8080\""},
      {"127.0.0.1", "", false,
       "LocalPort is \"\" in config.json: write the port with its colon, such as \":8080\""},
      {"127.0.0.1", ":65536", false,
       "LocalPort is \":65536\" in config.json: write a colon and a port number from 0 to "
       "65535, such as \":8080\""},
      {"127.0.0.1", ":99999999999999999999", true,
       "ServerPort is \":99999999999999999999\" in config.json: write a colon and a port number "
       "from 0 to 65535, such as \":8080\""},
      {"::1", ":8080", false,
       "LocalIP is \"::1\" in config.json: write an IPv6 address in brackets, such as "
       "\"[::1]\""},
  };
  for (const auto& c : cases) {
    // A new Config for each case keeps the other pair empty, so nothing carries over from the case
    // before.
    Config cfg;
    (c.server ? cfg.ServerIP : cfg.LocalIP) = c.ip;
    (c.server ? cfg.ServerPort : cfg.LocalPort) = c.port;
    EXPECT_EQ(listenHint(cfg, c.server), c.hint) << c.ip << " " << c.port;
  }
}

TEST(AddressSettingsError, AnIPSettingMustBeAnIPAddress) {
  // The tail of the message after the key and the quoted value. The two settings need separate
  // tails: only the one for LocalIP says that "" stands for every address.
  const std::string local =
      " in config.json: write an IP address, such as \"127.0.0.1\", or \"\" for every address";
  const std::string server =
      " in config.json: write an IP address, such as \"203.0.113.7\", or \"\"";
  struct Case {
    std::string localIP, serverIP;
    std::string error;
  } cases[] = {
      {"", "", ""},
      {"127.0.0.1", "203.0.113.7", ""},
      {"0.0.0.0", "255.255.255.255", ""},
      {"127.000.0.1", "203.000.113.7", ""},  // leading zeros: an address, if not the system's form
      {"[::1]", "::1", ""},                  // the listener and the interface list judge the form
      {"::1", "[2001:db8::7]", ""},
      {"[fe80::1%eth0]", "fe80::1%eth0", ""},
      {"127.0.0.300", "", "LocalIP is \"127.0.0.300\"" + local},
      {"localhost", "", "LocalIP is \"localhost\"" + local},
      {"example.org", "", "LocalIP is \"example.org\"" + local},
      {"127.0.1", "", "LocalIP is \"127.0.1\"" + local},
      {"127.0.0.1.5", "", "LocalIP is \"127.0.0.1.5\"" + local},
      {"127.0.0.", "", "LocalIP is \"127.0.0.\"" + local},
      {"1234.0.0.1", "", "LocalIP is \"1234.0.0.1\"" + local},
      {" 127.0.0.1", "", "LocalIP is \" 127.0.0.1\"" + local},
      {"127.0.0.1:80", "", "LocalIP is \"127.0.0.1:80\"" + local},
      {"[127.0.0.1", "", "LocalIP is \"[127.0.0.1\"" + local},
      {"[::1%]", "", "LocalIP is \"[::1%]\"" + local},
      {"::g", "", "LocalIP is \"::g\"" + local},
      {"", "example.org", "ServerIP is \"example.org\"" + server},
      {"127.0.0.1", "203.0.113.256", "ServerIP is \"203.0.113.256\"" + server},
      {"localhost", "example.org", "LocalIP is \"localhost\"" + local},  // the first of the two
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.LocalIP = c.localIP;
    cfg.ServerIP = c.serverIP;
    EXPECT_EQ(addressSettingsError(cfg), c.error) << c.localIP << " / " << c.serverIP;
  }
}

TEST_F(ConfigTest, AnAPIKeyWrittenAsANumberStaysOutOfTheError) {
  // The error ends start-up through the log; the key must not be written there.
  auto cfg = loadConfig(write(R"({"LastFMToken":8472019364})"));
  ASSERT_FALSE(cfg.has_value());
  // The key and the expected type are still named, so the mistake can be found without showing the
  // value.
  EXPECT_THAT(cfg.error().message, HasSubstr("\"LastFMToken\" expects a string"));
  EXPECT_THAT(cfg.error().message, Not(HasSubstr("8472019364")));
}

TEST_F(ConfigTest, ReadErrorsNameOperationFileAndReason) {
  // This test never calls write, so the directory is empty and the path names a file that does not
  // exist.
  std::string missing = (dir_ / "config.json").string();
  auto cfg = loadConfig(missing);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message, "open " + missing + ": no such file or directory");

  // A directory can be opened for reading but not read, so the failure comes one step later and
  // the message starts with "read" instead of "open".
  auto dirCfg = loadConfig(dir_.string());
  ASSERT_FALSE(dirCfg.has_value());
  EXPECT_EQ(dirCfg.error().message, "read " + dir_.string() + ": is a directory");
}

}  // namespace
}  // namespace models
