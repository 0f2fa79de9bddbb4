#pragma once
// The lexer of Go's template language: splits a template's text into literal text and the
// tokens of its actions ({{ ... }}), trimming white space next to "{{- " and " -}}" and dropping
// comments.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace porch::htmltemplate {

enum class Tok : std::uint8_t {
  Error,
  Bool,
  Char,  // a printable ASCII character not otherwise handled (e.g. ',')
  CharConstant,
  Complex,
  Assign,
  Declare,
  EOF_,
  Field,
  Identifier,
  LeftDelim,
  LeftParen,
  Number,
  Pipe,
  RawString,
  RightDelim,
  RightParen,
  Space,
  String,
  Text,
  Variable,
  // keywords
  Block,
  Break,
  Continue,
  Dot,
  Define,
  Else,
  End,
  If,
  Nil,
  Range,
  Template,
  With,
};

struct Token {
  Tok type;
  std::uint32_t pos;
  int line;
  std::string_view val;
  std::string err;  // for Tok::Error
};

// Lexes the whole text at once. The last token is EOF_, or an Error token (with its message)
// that ends the stream.
std::vector<Token> Lex(std::string_view text);

// The token's kind by name ("Field", "LeftDelim", ...), for messages and tests.
std::string_view TokName(Tok t);

// The 1-based line and 0-based byte column of `pos` in `text`, for messages that point into a
// template's source.
void LineAndColumn(std::string_view text, std::uint32_t pos, int& line, int& col);

}  // namespace porch::htmltemplate
