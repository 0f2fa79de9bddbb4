/*
 * Flattens the lexer's tokens into one readable string per template and compares it with the
 * expected one, so a case pins the kind, order and exact text of its tokens. A separate test
 * checks line numbers. Byte positions are not compared.
 */
#include "htmltemplate/lex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace porch::htmltemplate {
namespace {

// The tokens of a text as "Kind:text" items joined by blanks (an error token shows its message).
std::string lexed(std::string_view text) {
  std::string out;
  for (const Token& t : Lex(text)) {
    // A Space token prints as "Space:" plus its own blank, and the joiner adds another, which is
    // why the expected strings show two blanks after it.
    if (!out.empty()) out.push_back(' ');
    out += TokName(t.type);
    out.push_back(':');
    // An error token's text is the input read so far; the message is what tells one failure from
    // another.
    out += t.type == Tok::Error ? t.err : std::string(t.val);
  }
  return out;
}

// Goes from plain text through fields, variables, literals and keywords to trim markers, comments
// and failures. The failing cases end in an Error token with no EOF after it. Where a comment
// stood between two stretches of text, nothing marks it, so two Text tokens stand side by side.
TEST(Lexer, TokenTable) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "EOF:"},
      {"plain", "Text:plain EOF:"},
      {"a{{.}}b", "Text:a LeftDelim:{{ Dot:. RightDelim:}} Text:b EOF:"},
      {"{{.Field.Sub $x $ $y.F}}",
       "LeftDelim:{{ Field:.Field Field:.Sub Space:  Variable:$x Space:  Variable:$ Space:  "
       "Variable:$y Field:.F RightDelim:}} EOF:"},
      {"{{$x := 1}}{{$x = 2}}",
       "LeftDelim:{{ Variable:$x Space:  Declare::= Space:  Number:1 RightDelim:}} LeftDelim:{{ "
       "Variable:$x Space:  Assign:= Space:  Number:2 RightDelim:}} EOF:"},
      {"{{len .a | printf \"%d\" `r`}}",
       "LeftDelim:{{ Identifier:len Space:  Field:.a Space:  Pipe:| Space:  Identifier:printf "
       "Space:  String:\"%d\" Space:  RawString:`r` RightDelim:}} EOF:"},
      {"{{1 -2 0x1F 1.5e3 1i 1+2i 'a' '\\n'}}",
       "LeftDelim:{{ Number:1 Space:  Number:-2 Space:  Number:0x1F Space:  Number:1.5e3 Space:  "
       "Number:1i Space:  Complex:1+2i Space:  CharConstant:'a' Space:  CharConstant:'\\n' "
       "RightDelim:}} EOF:"},
      {"{{if true}}{{else if false}}{{end}}",
       "LeftDelim:{{ If:if Space:  Bool:true RightDelim:}} LeftDelim:{{ Else:else Space:  If:if "
       "Space:  Bool:false RightDelim:}} LeftDelim:{{ End:end RightDelim:}} EOF:"},
      {"{{range $i, $e := .}}{{break}}{{continue}}{{end}}",
       "LeftDelim:{{ Range:range Space:  Variable:$i Char:, Space:  Variable:$e Space:  "
       "Declare::= Space:  Dot:. RightDelim:}} LeftDelim:{{ Break:break RightDelim:}} "
       "LeftDelim:{{ Continue:continue RightDelim:}} LeftDelim:{{ End:end RightDelim:}} EOF:"},
      {"{{define \"a\"}}{{template \"a\" nil}}{{block \"b\" .}}{{with .}}",
       "LeftDelim:{{ Define:define Space:  String:\"a\" RightDelim:}} LeftDelim:{{ "
       "Template:template Space:  String:\"a\" Space:  Nil:nil RightDelim:}} LeftDelim:{{ "
       "Block:block Space:  String:\"b\" Space:  Dot:. RightDelim:}} LeftDelim:{{ With:with "
       "Space:  Dot:. RightDelim:}} EOF:"},
      {"{{(1)}}", "LeftDelim:{{ LeftParen:( Number:1 RightParen:) RightDelim:}} EOF:"},
      // Trim markers take the white space next to them; comments leave nothing.
      {"a  {{- 1 -}}  b", "Text:a LeftDelim:{{ Number:1 RightDelim:}} Text:b EOF:"},
      {"a {{/* c */}} b {{- /* d */ -}} c", "Text:a  Text: b Text:c EOF:"},
      // Errors end the stream.
      {"{{.a", "LeftDelim:{{ Field:.a Error:unclosed action"},
      {"{{\"x}}", "LeftDelim:{{ Error:unterminated quoted string"},
      {"{{`x}}", "LeftDelim:{{ Error:unterminated raw quoted string"},
      {"{{'x}}", "LeftDelim:{{ Error:unterminated character constant"},
      {"{{/* x", "Error:unclosed comment"},
      {"{{/* x */ 1}}", "Error:comment ends before closing delimiter"},
      {"{{(1}}", "LeftDelim:{{ LeftParen:( Number:1 Error:unclosed left paren"},
      {"{{1)}}", "LeftDelim:{{ Number:1 Error:unexpected right paren"},
      {"{{a:b}}", "LeftDelim:{{ Identifier:a Error:expected :="},
      {"{{3k}}", "LeftDelim:{{ Error:bad number syntax: \"3k\""},
      {"{{\x01}}", "LeftDelim:{{ Error:unrecognized character in action: U+0001"},
      {"{{.a\xC3\xA9!}}", "LeftDelim:{{ Error:bad character U+0021"},
  };
  // The template is printed on a mismatch, since one assertion serves the whole table.
  for (const auto& c : cases) EXPECT_EQ(lexed(c.text), c.want) << c.text;
}

TEST(Lexer, TokensKnowTheirLines) {
  auto toks = Lex("a\nb{{1}}\n{{\n2}}");
  std::vector<int> lines;
  for (const Token& t : toks) lines.push_back(t.line);
  // Text, {{, 1, }}, Text "\n", {{, Space "\n", 2, }}, EOF
  EXPECT_EQ(lines, (std::vector<int>{1, 2, 2, 2, 2, 3, 3, 4, 4, 4}));
}

}  // namespace
}  // namespace porch::htmltemplate
