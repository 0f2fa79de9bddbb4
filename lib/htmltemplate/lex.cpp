/*
 * Cuts a template's text into tokens in one pass from front to back. Lexer::Run calls lexText
 * repeatedly; each call takes the literal text up to the next "{{" and then hands over to the
 * action or comment that starts there. The scanning methods move pos_ forward, and emit turns the
 * bytes between start_ and pos_ into a token. Errors set done_, which stops the loops. Token
 * values are views into the input, so the text must outlive the tokens.
 */
#include "htmltemplate/lex.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "text/utf8.h"

namespace porch::htmltemplate {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, so names in any script pass byte by byte without being
// decoded.
bool isAlnum(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c >= 0x80;
}

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

// Splits the whole text into tokens at once; an error token ends the stream.
class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  // Moves the tokens out, so it is meant to be called once for each Lexer.
  std::vector<Token> Run() {
    while (!done_) lexText();
    return std::move(items_);
  }

 private:
  std::string_view in_;
  // The pending token is the range from start_ up to pos_. Setting start_ to pos_ without emitting
  // drops those bytes from the stream.
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
  int line_ = 1;
  std::size_t linePos_ = 0;  // newlines counted up to here
  int parenDepth_ = 0;
  bool done_ = false;
  std::vector<Token> items_;

  int lineAt(std::size_t p) {
    if (p >= linePos_) {
      line_ += static_cast<int>(std::count(in_.begin() + linePos_, in_.begin() + p, '\n'));
    } else {
      line_ -= static_cast<int>(std::count(in_.begin() + p, in_.begin() + linePos_, '\n'));
    }
    linePos_ = p;
    return line_;
  }

  void emit(Tok t) {
    items_.push_back(Token{t,
                           static_cast<std::uint32_t>(start_),
                           lineAt(start_),
                           in_.substr(start_, pos_ - start_),
                           {}});
    start_ = pos_;
  }
  // Adds the final token and sets done_. Some callers still return true from lexInsideAction
  // afterwards; the loop in lexLeftDelim stops because it tests done_ first.
  void error(std::string msg) {
    items_.push_back(Token{Tok::Error, static_cast<std::uint32_t>(start_), lineAt(start_),
                           in_.substr(start_, pos_ - start_), std::move(msg)});
    done_ = true;
  }
  // Returns the byte as 0 to 255, so that -1 can only mean the end of the input.
  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
  // The minus needs white space after it: "{{- 3}}" trims, while "{{-3}}" holds the number -3.
  bool hasLeftTrim(std::size_t p) const {
    return p + 1 < in_.size() && in_[p] == '-' && isSpace(in_[p + 1]);
  }
  bool hasRightTrim(std::size_t p) const {
    return p + 1 < in_.size() && isSpace(in_[p]) && in_[p + 1] == '-';
  }
  bool startsWith(std::size_t p, std::string_view s) const {
    return p <= in_.size() && in_.substr(p).starts_with(s);
  }
  // Reports whether a right delimiter (possibly with a trim marker) starts here.
  bool atRightDelim(bool& trim) const {
    if (hasRightTrim(pos_) && startsWith(pos_ + 2, kRight)) {
      trim = true;
      return true;
    }
    trim = false;
    return startsWith(pos_, kRight);
  }
  // Tells whether a word may end here. "$x:=1" is accepted because ':' ends the name, but in
  // "$x=1" the '=' does not, and the name is reported as having a bad character.
  bool atTerminator() const {
    int r = peek();
    if (r == -1) return true;
    if (isSpace(static_cast<char>(r))) return true;
    switch (r) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
    }
    return startsWith(pos_, kRight);
  }
  void skipSpaceAfterTrim() {
    while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
    start_ = pos_;
  }

  // Handles the literal text before the next action, or the rest of the input when there is none,
  // which ends with an EOF_ token of empty value.
  void lexText() {
    std::size_t x = in_.find(kLeft, pos_);
    if (x == std::string_view::npos) {
      pos_ = in_.size();
      if (pos_ > start_) emit(Tok::Text);
      emit(Tok::EOF_);
      done_ = true;
      return;
    }
    std::size_t end = x;
    // The trim marker stands after the delimiter but affects the text before it, so it is looked
    // up ahead. In "a  {{- x}}" the delimiter is at 3 and `end` drops back to 1, leaving "a". The
    // loop stops at start_ when the text is all blank.
    if (hasLeftTrim(x + kLeft.size())) {
      while (end > start_ && isSpace(in_[end - 1])) --end;
    }
    if (end > start_) {
      pos_ = end;
      emit(Tok::Text);
    }
    // Skips any trimmed blanks, so that the next token begins exactly at the delimiter.
    pos_ = x;
    start_ = x;
    lexLeftDelim();
  }

  void lexLeftDelim() {
    pos_ += kLeft.size();
    bool trim = hasLeftTrim(pos_);
    std::size_t after = trim ? 2 : 0;
    // Comments are recognised before LeftDelim is emitted, so they leave no tokens behind. The
    // marker and its one white space character take two bytes.
    if (startsWith(pos_ + after, "/*")) {
      pos_ += after;
      start_ = pos_;
      lexComment();
      return;
    }
    emit(Tok::LeftDelim);
    pos_ += after;
    start_ = pos_;
    parenDepth_ = 0;
    while (!done_ && lexInsideAction()) {
    }
  }

  void lexComment() {
    std::size_t i = in_.find("*/", pos_ + 2);
    if (i == std::string_view::npos) {
      error("unclosed comment");
      return;
    }
    pos_ = i + 2;
    bool trim = false;
    if (!atRightDelim(trim)) {
      error("comment ends before closing delimiter");
      return;
    }
    start_ = pos_;  // comments are not kept
    if (trim) pos_ += 2;
    pos_ += kRight.size();
    start_ = pos_;
    if (trim) skipSpaceAfterTrim();
  }

  void lexRightDelim(bool trim) {
    // Steps over the white space and minus first, so the token's value is just "}}". The blanks
    // after the delimiter are then skipped before lexText looks for more text.
    if (trim) {
      pos_ += 2;
      start_ = pos_;
    }
    pos_ += kRight.size();
    emit(Tok::RightDelim);
    if (trim) skipSpaceAfterTrim();
  }

  // Lexes one item inside an action; false once the action is closed.
  bool lexInsideAction() {
    bool trim = false;
    // Tested before white space, because a trimmed end such as " -}}" begins with a blank that
    // would otherwise be taken as a Space token.
    if (atRightDelim(trim)) {
      if (parenDepth_ == 0) {
        lexRightDelim(trim);
        return false;
      }
      error("unclosed left paren");
      return false;
    }
    int r = peek();
    if (r == -1) {
      error("unclosed action");
      return false;
    }
    char c = static_cast<char>(r);
    if (isSpace(c)) {
      lexSpace();
      return !done_ && items_.back().type != Tok::RightDelim;
    }
    // The character is consumed before the switch, so single-character tokens can be emitted at
    // once. Numbers and identifiers step back below and scan from their first character.
    ++pos_;
    switch (c) {
      case '=':
        emit(Tok::Assign);
        return true;
      case ':':
        if (peek() != '=') {
          error("expected :=");
          return false;
        }
        ++pos_;
        emit(Tok::Declare);
        return true;
      case '|':
        emit(Tok::Pipe);
        return true;
      case '"':
        lexQuote();
        return true;
      case '`':
        lexRawQuote();
        return true;
      case '$':
        lexFieldOrVariable(Tok::Variable);
        return true;
      case '\'':
        lexChar();
        return true;
      case '(':
        ++parenDepth_;
        emit(Tok::LeftParen);
        return true;
      case ')':
        --parenDepth_;
        if (parenDepth_ < 0) {
          error("unexpected right paren");
          return false;
        }
        emit(Tok::RightParen);
        return true;
      default:
        break;
    }
    if (c == '.') {
      int n = peek();
      // A dot followed by a digit starts a number such as ".5"; otherwise it is a field or a lone
      // dot.
      if (n < '0' || n > '9') {
        lexFieldOrVariable(Tok::Field);
        return true;
      }
    }
    if (c == '.' || c == '+' || c == '-' || (c >= '0' && c <= '9')) {
      --pos_;
      lexNumber();
      return true;
    }
    if (isAlnum(static_cast<unsigned char>(c))) {
      --pos_;
      lexIdentifier();
      return true;
    }
    // Bytes from 0x80 up were taken as identifiers above, so what fails here is a control
    // character or 0x7f.
    if (static_cast<unsigned char>(c) < 0x7f && static_cast<unsigned char>(c) >= 0x20) {
      emit(Tok::Char);
      return true;
    }
    error(fmt::format("unrecognized character in action: U+{:04X}", static_cast<unsigned char>(c)));
    return false;
  }

  void lexSpace() {
    int n = 0;
    while (pos_ < in_.size() && isSpace(in_[pos_])) {
      ++pos_;
      ++n;
    }
    // Gives the last blank back when it belongs to a trim marker. In "x  -}}" the Space token
    // takes one blank, and the next call sees " -}}" as the closing delimiter.
    if (hasRightTrim(pos_ - 1) && startsWith(pos_ - 1 + 2, kRight)) {
      --pos_;
      if (n == 1) {
        lexRightDelim(true);
        return;
      }
    }
    emit(Tok::Space);
  }

  void lexIdentifier() {
    while (pos_ < in_.size() && isAlnum(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    if (!atTerminator()) {
      error(badChar());
      return;
    }
    std::string_view word = in_.substr(start_, pos_ - start_);
    static const std::pair<std::string_view, Tok> keys[] = {
        {"block", Tok::Block},
        {"break", Tok::Break},
        {"continue", Tok::Continue},
        {"define", Tok::Define},
        {"else", Tok::Else},
        {"end", Tok::End},
        {"if", Tok::If},
        {"range", Tok::Range},
        {"nil", Tok::Nil},
        {"template", Tok::Template},
        {"with", Tok::With},
    };
    // Compares the whole word, so "if" is a keyword and "iffy" an identifier.
    for (const auto& [k, t] : keys) {
      if (k == word) {
        emit(t);
        return;
      }
    }
    emit(word == "true" || word == "false" ? Tok::Bool : Tok::Identifier);
  }

  std::string badChar() {
    std::uint32_t r = pos_ < in_.size() ? porch::text::DecodeUTF8(in_.substr(pos_)).cp : 0;
    return fmt::format("bad character U+{:04X}", r);
  }

  // Called with the '.' or '$' already consumed. Alone, '$' is still a Variable, while '.' becomes
  // Dot. A name stops at the next dot, so "$x.Name" gives the Variable "$x" and then the Field
  // ".Name".
  void lexFieldOrVariable(Tok t) {
    if (atTerminator()) {
      emit(t == Tok::Variable ? Tok::Variable : Tok::Dot);
      return;
    }
    while (pos_ < in_.size() && isAlnum(static_cast<unsigned char>(in_[pos_]))) ++pos_;
    if (!atTerminator()) {
      error(badChar());
      return;
    }
    emit(t);
  }

  void lexChar() {
    for (;;) {
      int r = peek();
      if (r == -1 || r == '\n') {
        error("unterminated character constant");
        return;
      }
      ++pos_;
      // A backslash takes the next byte with it, so an escaped quote does not end the constant.
      // The escape is not decoded here, and a newline is refused even after a backslash.
      if (r == '\\') {
        int n = peek();
        if (n == -1 || n == '\n') {
          error("unterminated character constant");
          return;
        }
        ++pos_;
      } else if (r == '\'') {
        break;
      }
    }
    emit(Tok::CharConstant);
  }

  void lexQuote() {
    for (;;) {
      int r = peek();
      if (r == -1 || r == '\n') {
        error("unterminated quoted string");
        return;
      }
      ++pos_;
      if (r == '\\') {
        int n = peek();
        if (n == -1 || n == '\n') {
          error("unterminated quoted string");
          return;
        }
        ++pos_;
      } else if (r == '"') {
        break;
      }
    }
    emit(Tok::String);
  }

  // Raw strings have no escapes and may span lines, so the next backquote ends them.
  void lexRawQuote() {
    std::size_t i = in_.find('`', pos_);
    if (i == std::string_view::npos) {
      error("unterminated raw quoted string");
      return;
    }
    pos_ = i + 1;
    emit(Tok::RawString);
  }

  bool accept(std::string_view set) {
    if (pos_ < in_.size() && set.find(in_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  void acceptRun(std::string_view set) {
    while (accept(set)) {
    }
  }
  // Accepts an optional sign, a base prefix, digits, a fraction, an exponent and a final 'i',
  // without working out the value. Returns false if a letter, digit or other word byte follows.
  bool scanNumber() {
    accept("+-");
    std::string_view digits = "0123456789_";
    if (accept("0")) {
      if (accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (accept("oO")) {
        digits = "01234567_";
      } else if (accept("bB")) {
        digits = "01_";
      }
    }
    acceptRun(digits);
    if (accept(".")) acceptRun(digits);
    // The length of `digits` tells the base: 11 characters for decimal, 23 for hexadecimal. An 'e'
    // is itself a hex digit, so hexadecimal numbers use 'p' for the exponent, as in "0x1p-3".
    if (digits.size() == 11 && accept("eE")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    if (digits.size() == 23 && accept("pP")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    accept("i");
    if (pos_ < in_.size() && isAlnum(static_cast<unsigned char>(in_[pos_]))) {
      // Consumes the offending byte so that the error message shows it, as "3k" for that input.
      ++pos_;
      return false;
    }
    return true;
  }
  void lexNumber() {
    if (!scanNumber()) {
      error(fmt::format("bad number syntax: \"{}\"", in_.substr(start_, pos_ - start_)));
      return;
    }
    // A sign directly after a number can only begin an imaginary part: "1+2i" becomes one Complex
    // token, while "1+2" is an error. A lone "2i" stays a Number.
    if (peek() == '+' || peek() == '-') {
      if (!scanNumber() || in_[pos_ - 1] != 'i') {
        error(fmt::format("bad number syntax: \"{}\"", in_.substr(start_, pos_ - start_)));
        return;
      }
      emit(Tok::Complex);
      return;
    }
    emit(Tok::Number);
  }
};

}  // namespace

std::vector<Token> Lex(std::string_view text) { return Lexer(text).Run(); }

std::string_view TokName(Tok t) {
  // Indexed by the enum's value, so the names must stay in the order of Tok. The assertion below
  // checks the count but not the order.
  static constexpr std::array<std::string_view, 33> kNames{
      "Error",     "Bool",       "Char",       "CharConstant", "Complex",   "Assign", "Declare",
      "EOF",       "Field",      "Identifier", "LeftDelim",    "LeftParen", "Number", "Pipe",
      "RawString", "RightDelim", "RightParen", "Space",        "String",    "Text",   "Variable",
      "Block",     "Break",      "Continue",   "Dot",          "Define",    "Else",   "End",
      "If",        "Nil",        "Range",      "Template",     "With"};
  static_assert(kNames.size() == static_cast<std::size_t>(Tok::With) + 1, "one name per token");
  return kNames[static_cast<std::size_t>(t)];
}

void LineAndColumn(std::string_view text, std::uint32_t pos, int& line, int& col) {
  // A position past the end is treated as the end of the text.
  pos = std::min<std::uint32_t>(pos, static_cast<std::uint32_t>(text.size()));
  std::string_view before = text.substr(0, pos);
  line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
  std::size_t nl = before.rfind('\n');
  col = static_cast<int>(nl == std::string_view::npos ? pos : pos - nl - 1);
}

}  // namespace porch::htmltemplate
