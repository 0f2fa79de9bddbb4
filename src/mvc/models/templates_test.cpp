#include "mvc/models/templates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace ht = porch::htmltemplate;
using models::loadTemplates;
using test_support::TempDir;

std::string run(const ht::Set& set, const std::string& name) {
  std::string out;
  if (auto err = set.Execute(out, name, ht::Value::Map({}))) return "error: " + err->message;
  return out;
}

TEST(LoadTemplates, FilesAreNamedAfterTheirBaseNames) {
  TempDir dir;
  dir.write("main.gohtml", R"(main {{template "part.gohtml"}})");
  dir.write("parts/part.gohtml", "part");
  dir.write("parts/deeper/post.gohtml", "post");
  dir.write("notes.txt", "{{ not a template");
  dir.write("Upper.GOHTML", "{{ suffix case counts");
  dir.write("dir.gohtml/inside.gohtml", "inside");  // walked into, not parsed
  auto set = loadTemplates(dir.path(), ".gohtml");
  ASSERT_TRUE(set.has_value()) << set.error().message;
  EXPECT_EQ(run(**set, "main.gohtml"), "main part");
  EXPECT_EQ(run(**set, "post.gohtml"), "post");
  EXPECT_EQ(run(**set, "inside.gohtml"), "inside");
  EXPECT_FALSE((*set)->Has("notes.txt"));
  EXPECT_FALSE((*set)->Has("Upper.GOHTML"));
  EXPECT_FALSE((*set)->Has("dir.gohtml"));
  EXPECT_FALSE((*set)->Has("parts/part.gohtml"));
}

// Files of the same base name: the later one in walk order (names in byte order, depth first)
// takes the name, unless it holds only white space, comments and definitions.
TEST(LoadTemplates, LaterFileTakesAnEarlierName) {
  struct File {
    const char* path;
    const char* text;
  };
  struct Case {
    std::vector<File> files;
    const char* want;
  };
  const Case cases[] = {
      {{{"a/t.gohtml", "a"}, {"b/t.gohtml", "b"}}, "b"},
      {{{"B/t.gohtml", "upper B"}, {"a/t.gohtml", "lower a"}}, "lower a"},  // 'B' < 'a'
      {{{"t.gohtml", "top"}, {"z/t.gohtml", "nested"}}, "nested"},
      {{{"a/t.gohtml", "kept"}, {"b/t.gohtml", "  \n\t{{/* only a comment */}}\n"}}, "kept"},
      {{{"a/t.gohtml", "kept {{template \"x\"}}"},
        {"b/t.gohtml", "{{define \"x\"}}defined{{end}}\n"}},
       "kept defined"},
      {{{"a/t.gohtml", "{{define \"x\"}}old{{end}}{{template \"x\"}}"},
        {"b/x.gohtml", "{{define \"x\"}}new{{end}}"}},
       "new"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) dir.write(f.path, f.text);
    auto set = loadTemplates(dir.path(), ".gohtml");
    ASSERT_TRUE(set.has_value()) << set.error().message;
    EXPECT_EQ(run(**set, "t.gohtml"), c.want) << c.files[0].path;
  }
}

TEST(LoadTemplates, EmptyExtensionLoadsEveryFile) {
  TempDir dir;
  dir.write("a.txt", "a");
  dir.write("sub/b", "b");
  auto set = loadTemplates(dir.path(), "");
  ASSERT_TRUE(set.has_value()) << set.error().message;
  EXPECT_EQ(run(**set, "a.txt"), "a");
  EXPECT_EQ(run(**set, "b"), "b");

  dir.write("z.css", "body { {{ }");
  auto broken = loadTemplates(dir.path(), "");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message.find("z.css"), std::string::npos) << broken.error().message;
}

TEST(LoadTemplates, EmptyDirectoryGivesAnEmptySet) {
  TempDir dir;
  auto set = loadTemplates(dir.path(), ".gohtml");
  ASSERT_TRUE(set.has_value()) << set.error().message;
  std::string got = run(**set, "main.gohtml");
  EXPECT_TRUE(got.ends_with("\"main.gohtml\" is undefined")) << got;
}

TEST(LoadTemplates, MissingDirectoryIsTheWalksError) {
  TempDir dir;
  std::string missing = dir / "nope";
  auto set = loadTemplates(missing, ".gohtml");
  ASSERT_FALSE(set.has_value());
  EXPECT_NE(set.error().message.find(missing), std::string::npos) << set.error().message;
  EXPECT_NE(set.error().message.find(std::strerror(ENOENT)), std::string::npos);
}

TEST(LoadTemplates, ParseErrorNamesFileAndLineAndEndsTheLoad) {
  TempDir dir;
  dir.write("a.gohtml", "fine");
  dir.write("b.gohtml", "line one\n{{if}}\n");
  dir.write("c.gohtml", "{{end}}");  // also bad, but never reached
  auto set = loadTemplates(dir.path(), ".gohtml");
  ASSERT_FALSE(set.has_value());
  EXPECT_NE(set.error().message.find("b.gohtml:2"), std::string::npos) << set.error().message;
}

TEST(LoadTemplates, FilePathIsExaminedAlone) {
  TempDir dir;
  dir.write("main.gohtml", "main");
  dir.write("post.gohtml", "post");
  auto set = loadTemplates(dir / "main.gohtml", ".gohtml");
  ASSERT_TRUE(set.has_value()) << set.error().message;
  EXPECT_EQ(run(**set, "main.gohtml"), "main");
  EXPECT_FALSE((*set)->Has("post.gohtml"));
  // A file path that does not end with the extension gives an empty set.
  auto none = loadTemplates(dir / "main.gohtml", ".html");
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE((*none)->Has("main.gohtml"));
}

TEST(LoadTemplates, LinkedDirectoriesAreNotWalked) {
  TempDir dir, elsewhere;
  elsewhere.write("linked.gohtml", "linked");
  dir.write("main.gohtml", "main");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "link").c_str()), 0);
  auto set = loadTemplates(dir.path(), ".gohtml");
  ASSERT_TRUE(set.has_value()) << set.error().message;
  EXPECT_FALSE((*set)->Has("linked.gohtml"));
}

}  // namespace
