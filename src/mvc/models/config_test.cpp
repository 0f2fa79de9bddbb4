#include "mvc/models/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace models {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "porch-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& content) {
    std::string path = (dir_ / "config.json").string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

TEST_F(ConfigTest, ReadsEveryKey) {
  auto cfg = loadConfig(write(R"({
    "PostsDir": "posts/", "PostsMaxCountOnPage": 5, "AssetsDir": "/static/",
    "TemplatesDir": "templates", "TemplatesExt": ".gohtml", "LocalIP": "127.0.0.1",
    "LocalPort": ":8080", "ServerIP": "203.0.113.7", "ServerPort": ":80",
    "ServerDomain": "example.org", "Port": ":1", "LastFMUsername": "someone",
    "LastFMToken": "k3y", "LastFMUpdateInterval": -3
  })"));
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
}

TEST_F(ConfigTest, OtherCaseUnknownKeysAndRepeats) {
  auto cfg = loadConfig(write(R"({"postsdir":"a","POSTSMAXCOUNTONPAGE":3,"Comment":{"x":[1,2]},
                                   "PostsDir":"b","lastfmusername":"u","LastFMUserName":"v"})"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->PostsDir, "b");
  EXPECT_EQ(cfg->PostsMaxCountOnPage, 3);
  EXPECT_EQ(cfg->LastFMUsername, "v");
}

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
      {"{} {}", "invalid character '{' at offset 3"},
      {R"({"PostsDir":"a",})", "invalid character '}' at offset 16"},
  };
  for (const auto& c : cases) {
    auto cfg = loadConfig(write(c.content));
    ASSERT_FALSE(cfg.has_value()) << c.content;
    EXPECT_THAT(cfg.error().message, HasSubstr(c.part)) << c.content;
  }
}

TEST_F(ConfigTest, AnAPIKeyWrittenAsANumberStaysOutOfTheError) {
  // The error ends start-up through the log; the key must not be written there.
  auto cfg = loadConfig(write(R"({"LastFMToken":8472019364})"));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_THAT(cfg.error().message, HasSubstr("\"LastFMToken\" expects a string"));
  EXPECT_THAT(cfg.error().message, Not(HasSubstr("8472019364")));
}

TEST_F(ConfigTest, ReadErrorsNameOperationFileAndReason) {
  std::string missing = (dir_ / "config.json").string();
  auto cfg = loadConfig(missing);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message, "open " + missing + ": no such file or directory");

  auto dirCfg = loadConfig(dir_.string());
  ASSERT_FALSE(dirCfg.has_value());
  EXPECT_EQ(dirCfg.error().message, "read " + dir_.string() + ": is a directory");
}

}  // namespace
}  // namespace models
