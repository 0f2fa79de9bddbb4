/*
 * Checks the parser through ParseText from the outside. Most tests print the trees back as
 * template text and compare strings, so they cover Print and Copy along with the parser; the
 * number and function tests look into the nodes instead. The rest pin the exact error messages
 * with their line numbers and the limit on nesting. Inputs are parsed under the name t unless a
 * test says otherwise, which is why that name heads the expected trees and errors.
 */
#include "htmltemplate/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "htmltemplate/node.h"

namespace porch::htmltemplate {
namespace {

// Each tree of the text printed back ("name=text" items joined by " ; "), or the parse error.
std::string printed(std::string_view text, bool copied) {
  // The parse uses the default function table, so the cases may call just the builtins.
  auto trees = ParseText("t", text);
  if (!trees) return "ERROR: " + trees.error().message;
  std::string out;
  for (const auto& tree : *trees) {
    if (!out.empty()) out += " ; ";
    // Copying before printing sends the same expectation through Copy, where a field left out of
    // the copy would show as a difference in the text.
    out += tree.name + "=" + (copied ? Print(tree.root.Copy()) : Print(tree.root));
  }
  return out;
}

// Where the wanted text differs from the input it shows what the tree keeps: extra spaces go, a
// raw string comes back in double quotes, else if becomes an if inside the else list, and a block
// leaves a call plus a tree of its own. Definitions are listed before the main tree because the
// parser adds that one last.
TEST(Parser, TreesPrintBackAsParsedAndAfterCopying) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "t="},
      {"text only", "t=text only"},
      {"{{.}} {{.a.b}} {{$}} {{$.a}} {{nil | print}}",
       "t={{.}} {{.a.b}} {{$}} {{$.a}} {{nil | print}}"},
      {"{{  len   .a  |  printf  \"%d\"  }}", "t={{len .a | printf \"%d\"}}"},
      {"{{`raw` \"q\\\"\\n\" 'a' 0x1F 1.5 1i true false}}",
       "t={{\"raw\" \"q\\\"\\n\" 'a' 0x1F 1.5 1i true false}}"},
      {"{{$x := 1}}{{$x = 2}}{{$x}}", "t={{$x := 1}}{{$x = 2}}{{$x}}"},
      {"{{(index .a 1).b}} {{(.).c}}", "t={{(index .a 1).b}} {{(.).c}}"},
      {"{{if .a}}A{{else if .b}}B{{else}}C{{end}}",
       "t={{if .a}}A{{else}}{{if .b}}B{{else}}C{{end}}{{end}}"},
      {"{{with $v := .a}}{{$v}}{{else with .b}}b{{end}}",
       "t={{with $v := .a}}{{$v}}{{else}}{{with .b}}b{{end}}{{end}}"},
      {"{{range $i, $e := .}}{{if $i}}{{break}}{{end}}{{continue}}{{else}}none{{end}}",
       "t={{range $i, $e := .}}{{if $i}}{{break}}{{end}}{{continue}}{{else}}none{{end}}"},
      {"{{define \"d\"}}D{{.}}{{end}}main{{template \"d\" .x}}",
       "d=D{{.}} ; t=main{{template \"d\" .x}}"},
      {"{{block \"b\" .}}B{{end}}", "b=B ; t={{template \"b\" .}}"},
      {"a {{- /* gone */ -}} b", "t=ab"},
  };
  for (const auto& c : cases) {
    // Streaming the input names the failing case, since all the cases share these two lines.
    EXPECT_EQ(printed(c.text, false), c.want) << c.text;
    EXPECT_EQ(printed(c.text, true), c.want) << "copied: " << c.text;
  }
}

// Printing must reach a fixed point: the printed form, parsed and printed again, has to give the
// same text. The comparison is between texts, so a difference that Print doesn't show would pass
// unnoticed.
TEST(Parser, PrintedTreesParseToTheSameTree) {
  const char* texts[] = {
      "{{if and .a (not .b)}}{{range $k, $v := .m}}{{$k}}={{$v | html}}{{end}}{{end}}",
      "{{with $x := \"<\\u00e9>\"}}{{printf \"%q\" $x}}{{end}}",
      "{{template \"x\" (slice . 1)}}{{(index . 0).f}}",
  };
  for (const char* text : texts) {
    auto trees = ParseText("t", text);
    ASSERT_TRUE(trees.has_value()) << text;
    // The samples define no templates, so the first tree is the main one.
    std::string once = Print(trees->front().root);
    // The helper puts the tree's name before its text, hence the added t= on the expected side.
    EXPECT_EQ(printed(once, false), "t=" + once) << text;
  }
}

// What each number literal gives when the template runs: an int, a float64, a complex128, or
// (an integer too large for int) an error then.
TEST(Parser, NumberConstants) {
  // The value columns count only where they apply: integer for Int, real and imag for Float and
  // Complex. For Overflow the kind alone is checked, so its zeros are filler.
  struct Case {
    const char* text;
    Arg::Num num;
    std::int64_t integer;
    double real, imag;
  } cases[] = {
      {"42", Arg::Num::Int, 42, 0, 0},
      {"-0x10", Arg::Num::Int, -16, 0, 0},
      {"0b101", Arg::Num::Int, 5, 0, 0},
      {"1_000", Arg::Num::Int, 1000, 0, 0},
      {"'\\n'", Arg::Num::Int, 10, 0, 0},
      {"-9223372036854775808", Arg::Num::Int, INT64_MIN, 0, 0},
      {"9223372036854775808", Arg::Num::Overflow, 0, 0, 0},
      {"18446744073709551615", Arg::Num::Overflow, 0, 0, 0},
      {"1.5", Arg::Num::Float, 0, 1.5, 0},
      {"1e3", Arg::Num::Float, 0, 1000, 0},
      {"0x1p-2", Arg::Num::Float, 0, 0.25, 0},
      {"1i", Arg::Num::Complex, 0, 0, 1},
      {"2.5i", Arg::Num::Complex, 0, 0, 2.5},
      {"0i", Arg::Num::Complex, 0, 0, 0},
      {"1+2i", Arg::Num::Complex, 0, 1, 2},
      {"1.5e1-2i", Arg::Num::Complex, 0, 15, -2},
  };
  for (const auto& c : cases) {
    auto trees = ParseText("t", std::string("{{") + c.text + "}}");
    ASSERT_TRUE(trees.has_value()) << c.text << ": " << trees.error().message;
    // The cast is unchecked and relies on the input being one bare action, with no text before it,
    // so that node 0 is an ActionNode.
    const auto& action = static_cast<const ActionNode&>(*trees->front().root.nodes[0]);
    const Arg& a = action.pipe.cmds[0].args[0];
    // Asserted rather than expected, because the number fields mean nothing for another kind of
    // operand.
    ASSERT_EQ(a.kind, Arg::Kind::Number) << c.text;
    EXPECT_EQ(a.num, c.num) << c.text;
    if (c.num == Arg::Num::Int) {
      EXPECT_EQ(a.integer, c.integer) << c.text;
    }
    if (c.num == Arg::Num::Float || c.num == Arg::Num::Complex) {
      // Exact comparison works because the values listed, such as 0.25 and 2.5, have exact binary
      // forms.
      EXPECT_EQ(a.floating, c.real) << c.text;
      EXPECT_EQ(a.imag, c.imag) << c.text;
    }
  }
}

// Function names resolve in the table the parser is given: one extended with a function of
// the application's knows it, the builtins alone do not.
TEST(Parser, FunctionsResolveInTheGivenTable) {
  // A copy of the builtins, so the added function doesn't reach the parse with the default table
  // further down. It has to live as long as the trees, which point into it.
  FuncTable funcs = Builtins();
  funcs["twice"] = FuncDef{
      Func::Other,
      [](std::span<const Value> a) -> porch::Result<Value> { return Value::Int(a[0].AsInt() * 2); },
      1, false};
  auto trees = ParseText("t", "{{twice 2 | len}}", funcs);
  ASSERT_TRUE(trees.has_value()) << trees.error().message;
  const auto& action = static_cast<const ActionNode&>(*trees->front().root.nodes[0]);
  // Compares addresses, not names: the parser must store a pointer to the entry of the very table
  // it was given, for the added function and for a builtin alike.
  EXPECT_EQ(action.pipe.cmds[0].args[0].fn, &funcs.find("twice")->second);
  EXPECT_EQ(action.pipe.cmds[1].args[0].fn, &funcs.find("len")->second);
  // Calls through the pointer kept in the tree, showing that it leads to a usable function: 21
  // doubled is 42.
  auto call = action.pipe.cmds[0].args[0].fn->call(std::vector<Value>{Value::Int(21)});
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->AsInt(), 42);
  // The same name without the extended table must fail while parsing, before anything runs.
  auto plain = ParseText("t", "{{twice 2}}");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message, "template: t:1: function \"twice\" not defined");
}

TEST(Parser, ErrorsNameTemplateAndLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a\n{{if}}{{end}}", "template: t:2: missing value for if"},
      {"a\n{{.x", "template: t:2: unclosed action"},
      {"a\n\n{{end}}", "template: t:3: unexpected {{end}}"},
      // The markers that close a list, where no list of that kind is open.
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{define \"x\"}}a{{else}}b{{end}}", "template: t:1: unexpected {{else}} in define clause"},
      {"{{block \"b\" .}}a{{else}}b{{end}}", "template: t:1: unexpected {{else}} in block clause"},
      {"{{if 1}}a{{else}}b{{else}}c{{end}}", "template: t:1: expected end; found {{else}}"},
      {"{{range .}}a{{else if 1}}b{{end}}", "template: t:1: unexpected <if> in input"},
      {"{{with 1}}a{{else if 1}}b{{end}}", "template: t:1: unexpected <if> in input"},
      // A definition's body is a scope of its own: no outer range, and its variables end with it.
      {"{{range .}}{{define \"x\"}}{{end}}{{end}}",  // define stands only at the top
       "template: t:1: unexpected <define> in command"},
      {"{{define \"x\"}}{{$y := 1}}{{end}}{{$y}}", "template: t:1: undefined variable \"$y\""},
      {"{{range .}}{{block \"b\" .}}{{continue}}{{end}}{{end}}",
       "template: t:1: {{continue}} outside {{range}}"},
      {"{{foo}}", "template: t:1: function \"foo\" not defined"},
      {"{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{$x := 1}}{{define \"D\"}}{{$x}}{{end}}", "template: t:1: undefined variable \"$x\""},
      {"{{break}}", "template: t:1: {{break}} outside {{range}}"},
      {"{{if .t}}\nx", "template: t:2: unexpected EOF"},
      {"{{\"abc}}", "template: t:1: unterminated quoted string"},
      {"{{1 | 2}}", "template: t:1: non executable command in pipeline stage 2"},
      {"{{define \"x\"}}1{{end}}{{define \"x\"}}2{{end}}",
       "template: t:1: template: multiple definition of template \"x\""},
      {"{{/* open", "template: t:1: unclosed comment"},
      // Integers that fit no 64-bit integer at all, and floats out of range, are parse errors;
      // those that fit only an unsigned one fail when they run.
      {"{{99999999999999999999}}", "template: t:1: integer overflow: \"99999999999999999999\""},
      {"{{-9223372036854775809}}", "template: t:1: integer overflow: \"-9223372036854775809\""},
      {"{{1e400}}", "template: t:1: illegal number syntax: \"1e400\""},
      {"{{0x1.8}}", "template: t:1: illegal number syntax: \"0x1.8\""},
  };
  for (const auto& c : cases) {
    auto trees = ParseText("t", c.text);
    // Stops at the first input that parses after all, because error() may be read only from a
    // failed result.
    ASSERT_FALSE(trees.has_value()) << c.text;
    EXPECT_EQ(trees.error().message, c.want) << c.text;
  }
}

// Twice the parser's limit of 10000 levels must end in an ordinary error and not in a stack
// overflow. The parentheses are balanced, so depth is the one thing wrong with the input.
TEST(Parser, SurvivesDeepNesting) {
  std::string text = "{{";
  for (int i = 0; i < 20000; ++i) text += "(";
  text += "1";
  for (int i = 0; i < 20000; ++i) text += ")";
  text += "}}";
  auto trees = ParseText("deep", text);
  ASSERT_FALSE(trees.has_value());
  // Looks for part of the message, which is the same whether the level count or the low stack
  // check stops the parser first.
  EXPECT_NE(trees.error().message.find("max expression depth exceeded"), std::string::npos);
}

}  // namespace
}  // namespace porch::htmltemplate
