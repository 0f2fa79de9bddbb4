// Functions added to a set with Set::Funcs: found at parse and at execution before the builtins,
// their results escaped like any value, their errors naming them.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "htmltemplate/htmltemplate.h"

namespace porch::htmltemplate {
namespace {

// "shout S": S in upper case; "fail": always an error; "len": a builtin's name taken over.
FuncMap testFuncs() {
  FuncMap funcs;
  funcs["shout"] = [](std::span<const Value> args) -> porch::Result<Value> {
    if (args.size() != 1) return porch::Fail("want 1 argument");
    std::string s(args[0].AsText());
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Value::String(std::move(s));
  };
  funcs["fail"] = [](std::span<const Value>) -> porch::Result<Value> {
    return porch::Fail("no luck");
  };
  funcs["len"] = [](std::span<const Value>) -> porch::Result<Value> { return Value::Int(-1); };
  return funcs;
}

std::string render(std::string_view text, bool withFuncs) {
  Set set;
  if (withFuncs) set.Funcs(testFuncs());
  if (auto err = set.Parse("t", text)) return "PARSE ERROR: " + err->message;
  std::string out;
  Value data = Value::Map({{"s", Value::String("a<b")}, {"list", Value::List({})}});
  if (auto err = set.Execute(out, "t", data)) return "EXEC ERROR: " + err->message;
  return out;
}

TEST(HtmlTemplateFuncs, AddedFunctionsAreCalledAndEscaped) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"{{shout .s}}", "A&lt;B"},
      {"{{.s | shout}}", "A&lt;B"},
      {"<a title=\"{{shout \"x y\"}}\">", "<a title=\"X Y\">"},
      {"<script>var v = {{shout .s}};</script>", "<script>var v = \"A\\u003cB\";</script>"},
      {"{{len .list}}", "-1"},  // found before the builtin
      {"{{if shout .s}}yes{{end}}", "yes"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text, true), c.want) << c.text;
}

TEST(HtmlTemplateFuncs, ErrorsNameTheFunction) {
  EXPECT_EQ(
      render("{{fail 1}}", true),
      "EXEC ERROR: template: t:1:2: executing \"t\" at <fail 1>: error calling fail: no luck");
  EXPECT_EQ(render("x{{shout 1 2}}", true),
            "EXEC ERROR: template: t:1:3: executing \"t\" at <shout 1 2>: error calling shout: "
            "want 1 argument");
  // A name the set was not given stays a parse error.
  EXPECT_EQ(render("{{nosuch 1}}", true),
            "PARSE ERROR: template: t:1: function \"nosuch\" not defined");
}

TEST(HtmlTemplateFuncs, WithoutFuncsNothingChanges) {
  // The same texts in a set that was given no functions: the names are unknown, and a builtin is
  // the builtin.
  EXPECT_EQ(render("{{shout .s}}", false),
            "PARSE ERROR: template: t:1: function \"shout\" not defined");
  EXPECT_EQ(render("{{len .list}}", false), "0");
  EXPECT_EQ(render("{{len .list}}", true), "-1");
}

TEST(HtmlTemplateFuncs, FuncsOnlyReachTemplatesParsedAfterIt) {
  Set set;
  ASSERT_FALSE(set.Parse("before", "{{len .}}"));
  set.Funcs(testFuncs());
  ASSERT_FALSE(set.Parse("after", "{{shout .}}"));
  std::string out;
  ASSERT_FALSE(set.Execute(out, "before", Value::String("abc")));
  ASSERT_FALSE(set.Execute(out, "after", Value::String("abc")));
  EXPECT_EQ(out, "3ABC");  // "before" keeps the builtin it was parsed with
}

}  // namespace
}  // namespace porch::htmltemplate
