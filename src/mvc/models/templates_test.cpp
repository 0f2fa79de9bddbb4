/*
 * Tests template loading and the template functions end to end: tests write files to a temporary
 * directory, load them with loadTemplates and compare rendered output or error text. run executes
 * one template of a loaded set with empty data, while render also writes and loads the template,
 * with three fixed posts behind recent. Both return a failure as a string, so a test can compare
 * output and errors in the same way.
 */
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

// A failure comes back with the prefix "error: ", so an unexpected one appears with its message in
// the failed comparison.
std::string run(const ht::Set& set, const std::string& name) {
  std::string out;
  if (auto err = set.Execute(out, name, ht::Value::Map({}))) return "error: " + err->message;
  return out;
}

// notes.txt and Upper.GOHTML hold unclosed actions, so the load itself would fail if either were
// parsed; the Has checks then confirm that their names are absent.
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
  // In the fifth row b/t.gohtml holds only a definition, so the body of a/t.gohtml stays and calls
  // the x defined later. In the last row both files define x and the later definition wins,
  // although t.gohtml itself is not replaced.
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
    // A new directory for each row keeps one row's files out of the next row's walk.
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

  // With no extension to filter by, a stylesheet is parsed too, and its unclosed action fails the
  // load with an error that names the file.
  dir.write("z.css", "body { {{ }");
  auto broken = loadTemplates(dir.path(), "");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message.find("z.css"), std::string::npos) << broken.error().message;
}

// An empty directory is not a load error; the lack shows when a template is executed.
TEST(LoadTemplates, EmptyDirectoryGivesAnEmptySet) {
  TempDir dir;
  auto set = loadTemplates(dir.path(), ".gohtml");
  ASSERT_TRUE(set.has_value()) << set.error().message;
  std::string got = run(**set, "main.gohtml");
  EXPECT_TRUE(got.ends_with("\"main.gohtml\" is undefined")) << got;
}

// The error must name the path and carry the system's text for ENOENT, taken from strerror so that
// the test does not depend on its wording.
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
  // The faulty {{if}} stands after one line feed, hence the "b.gohtml:2" expected below.
  dir.write("b.gohtml", "line one\n{{if}}\n");
  dir.write("c.gohtml", "{{end}}");  // also bad, but never reached
  auto set = loadTemplates(dir.path(), ".gohtml");
  ASSERT_FALSE(set.has_value());
  EXPECT_NE(set.error().message.find("b.gohtml:2"), std::string::npos) << set.error().message;
}

// The walk starts at the file itself, so its sibling post.gohtml is not visited, yet the extension
// still decides whether the file is parsed.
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
  // An ASSERT, because without the link the Has check below would pass and prove nothing.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "link").c_str()), 0);
  auto set = loadTemplates(dir.path(), ".gohtml");
  ASSERT_TRUE(set.has_value()) << set.error().message;
  EXPECT_FALSE((*set)->Has("linked.gohtml"));
}

}  // namespace

namespace template_funcs {

using models_pages::createPost;

// Three posts, newest first, as the index lists them.
models::PostList threePosts() {
  // The timestamps must fall, because recent takes posts from the front without sorting. The posts
  // also cover a character reference in a heading, a missing heading and a link that needs
  // escaping.
  return {createPost("/c.md", "<h1>Third &amp; last</h1><p>c</p>", 1700000000),
          createPost("/b.md", "<p>no heading</p>", 1600000000),
          createPost("/a<x>.md", "<h2>\n First\n</h2>", 1500000000)};
}

// The prefix "load error: " marks a failure to parse and "error: " a failure to execute, a
// difference the tests below depend on.
std::string render(const std::string& text, ht::Value data = ht::Value::Map({})) {
  TempDir dir;
  dir.write("t.gohtml", text);
  auto set = loadTemplates(dir.path(), ".gohtml", threePosts());
  if (!set) return "load error: " + set.error().message;
  std::string out;
  if (auto err = (*set)->Execute(out, "t.gohtml", data)) return "error: " + err->message;
  return out;
}

TEST(TemplateFuncs, DateTitleAndRecent) {
  ht::Value data =
      ht::Value::Map({{"ts", ht::Value::Int(1700000000)},
                      {"data", ht::Value::HTML("<h1>Tea &amp; <em>tables</em></h1>")}});
  struct Case {
    const char* text;
    const char* want;
  };
  // 1700000000 is 22:13:20 UTC on 14 November 2023. Asking recent for 10 shows the clamp to three
  // posts, and -1 the clamp to none. The last row takes index 2, the oldest post: title drops the
  // line feeds around its heading, while Preview keeps them and its tags.
  const Case cases[] = {
      {R"({{date "2 January 2006, 15:04 MST" .ts}})", "14 November 2023, 22:13 UTC"},
      {R"(<time datetime="{{date "2006-01-02T15:04:05Z07:00" .ts}}">)",
       R"(<time datetime="2023-11-14T22:13:20Z">)"},
      {"<title>{{title .data}}</title>", "<title>Tea &amp; tables</title>"},
      {"[{{title .missing}}]", "[]"},
      {R"({{range recent 2}}<a href="{{.Link}}">{{title .Data}}</a>{{date "2006" .Timestamp}};{{end}})",
       R"(<a href="/c.md">Third &amp; last</a>2023;<a href="/b.md"></a>2020;)"},
      {"{{range recent 10}}{{.Link}} {{end}}", "/c.md /b.md /a&lt;x&gt;.md "},
      {"{{len (recent 0)}} {{len (recent -1)}} {{len (recent 3)}}", "0 0 3"},
      {"{{with index (recent 3) 2}}{{title .Data}}|{{.Preview}}{{end}}",
       "First|<h2>\n First\n</h2>"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, data), c.want) << c.text;
}

TEST(TemplateFuncs, WrongArgumentsAreExecutionErrorsNamingTheFunction) {
  ht::Value data =
      ht::Value::Map({{"s", ht::Value::String("1700000000")}, {"f", ht::Value::Float(1.5)}});
  struct Case {
    const char* text;
    const char* func;
  };
  // The rows give each parameter a value of the wrong kind, and call date and recent with an
  // argument missing. The numeric string s is not converted to seconds, nor is the float 1.5
  // rounded.
  const Case cases[] = {
      {R"({{date "2006" .s}})", "date"}, {R"({{date "2006" .f}})", "date"},
      {R"({{date "2006"}})", "date"},    {"{{date 2006 1}}", "date"},
      {"{{title 5}}", "title"},          {"{{recent .s}}", "recent"},
      {"{{recent}}", "recent"},
  };
  for (const auto& c : cases) {
    std::string got = render(c.text, data);
    EXPECT_TRUE(got.starts_with("error: template: t.gohtml:1:")) << c.text << ": " << got;
    EXPECT_NE(got.find(std::string("error calling ") + c.func + ": "), std::string::npos)
        << c.text << ": " << got;
  }
}

TEST(TemplateFuncs, TemplatesThatDoNotUseThemAreUnchanged) {
  // Keys of the same names are still plain data, and other names are still unknown functions.
  ht::Value data = ht::Value::Map({{"date", ht::Value::Int(7)}, {"title", ht::Value::String("t")}});
  // A leading dot looks the name up in the data, so the date function does not hide the date key.
  EXPECT_EQ(render("{{.date}} {{.title}} {{printf \"%d\" .date}}", data), "7 t 7");
  // An unknown function already fails the load, before anything is executed.
  std::string got = render("{{dates 1}}");
  EXPECT_TRUE(got.starts_with("load error: ")) << got;
  EXPECT_NE(got.find("function \"dates\" not defined"), std::string::npos) << got;
}

}  // namespace template_funcs
