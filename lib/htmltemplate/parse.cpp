#include "htmltemplate/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "htmltemplate/stack.h"
#include "htmltemplate/utf8.h"

namespace porch::htmltemplate {

namespace {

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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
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

  std::vector<Token> Run() {
    while (!done_) lexText();
    return std::move(items_);
  }

 private:
  std::string_view in_;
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
  void error(std::string msg) {
    items_.push_back(Token{Tok::Error, static_cast<std::uint32_t>(start_), lineAt(start_),
                           in_.substr(start_, pos_ - start_), std::move(msg)});
    done_ = true;
  }
  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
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
    if (hasLeftTrim(x + kLeft.size())) {
      while (end > start_ && isSpace(in_[end - 1])) --end;
    }
    if (end > start_) {
      pos_ = end;
      emit(Tok::Text);
    }
    pos_ = x;
    start_ = x;
    lexLeftDelim();
  }

  void lexLeftDelim() {
    pos_ += kLeft.size();
    bool trim = hasLeftTrim(pos_);
    std::size_t after = trim ? 2 : 0;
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
    for (const auto& [k, t] : keys) {
      if (k == word) {
        emit(t);
        return;
      }
    }
    emit(word == "true" || word == "false" ? Tok::Bool : Tok::Identifier);
  }

  std::string badChar() {
    std::uint32_t r = pos_ < in_.size() ? DecodeRune(in_.substr(pos_)).rune : 0;
    return fmt::format("bad character U+{:04X}", r);
  }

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

// Thrown inside the parser and caught at its entry point.
struct ParseError {
  std::string message;
};

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one (possibly escaped) character of a quoted literal, as Go's strconv.UnquoteChar.
// Returns false on a bad escape. `isByte` reports a \x or octal escape (a raw byte).
bool unquoteChar(std::string_view& s, char quote, std::uint32_t& value, bool& isByte) {
  isByte = false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    Rune r = DecodeRune(s);
    value = r.rune;
    s.remove_prefix(r.size);
    return true;
  }
  if (c != '\\') {
    value = c;
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a':
      value = '\a';
      return true;
    case 'b':
      value = '\b';
      return true;
    case 'f':
      value = '\f';
      return true;
    case 'n':
      value = '\n';
      return true;
    case 'r':
      value = '\r';
      return true;
    case 't':
      value = '\t';
      return true;
    case 'v':
      value = '\v';
      return true;
    case 'x':
    case 'u':
    case 'U': {
      std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < n; ++i) {
        int h = hexVal(s[i]);
        if (h < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(h);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        value = v;
        isByte = true;
        return true;
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return false;
      value = v;
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      std::uint32_t v = static_cast<std::uint32_t>(e - '0');
      if (s.size() < 2) return false;
      for (int i = 0; i < 2; ++i) {
        if (s[i] < '0' || s[i] > '7') return false;
        v = v * 8 + static_cast<std::uint32_t>(s[i] - '0');
      }
      if (v > 255) return false;
      s.remove_prefix(2);
      value = v;
      isByte = true;
      return true;
    }
    case '\\':
      value = '\\';
      return true;
    case '\'':
    case '"':
      if (e != quote) return false;
      value = static_cast<std::uint32_t>(e);
      return true;
    default:
      return false;
  }
}

struct NumberValue {
  bool isInt = false;
  bool isUint = false;
  bool isFloat = false;
  std::int64_t i = 0;
  double f = 0;
};

// Go's rules for underscores in numeric literals: only between digits or after a base prefix.
bool underscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char b = static_cast<char>(s[1] | 0x20);
    if (b == 'x' || b == 'o' || b == 'b') {
      hex = b == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && hexVal(c) >= 0)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

bool parseInteger(std::string_view text, bool& neg, std::uint64_t& mag) {
  if (text.empty()) return false;
  bool hasUnderscore = text.find('_') != std::string_view::npos;
  if (hasUnderscore && !underscoreOK(text)) return false;
  neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  int base = 10;
  if (text.size() >= 2 && text[0] == '0') {
    char b = static_cast<char>(text[1] | 0x20);
    if (b == 'x') {
      base = 16;
      text.remove_prefix(2);
    } else if (b == 'o') {
      base = 8;
      text.remove_prefix(2);
    } else if (b == 'b') {
      base = 2;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  bool any = false;
  mag = 0;
  for (char c : text) {
    if (c == '_') continue;
    int d = hexVal(c);
    if (d < 0 || d >= base) return false;
    if (mag > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      return false;
    }
    mag = mag * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    any = true;
  }
  return any || base == 8;  // a lone "0" is octal zero
}

bool parseFloat(std::string_view text, double& out) {
  if (text.find('_') != std::string_view::npos && !underscoreOK(text)) return false;
  std::string clean;
  for (char c : text) {
    if (c != '_') clean.push_back(c);
  }
  if (clean.empty()) return false;
  // strtod accepts forms Go does not (inf, nan, hex without exponent); reject them first.
  std::string_view v = clean;
  if (v[0] == '+' || v[0] == '-') v.remove_prefix(1);
  bool hex = v.size() >= 2 && v[0] == '0' && (v[1] | 0x20) == 'x';
  if (hex && v.find_first_of("pP") == std::string_view::npos) return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-' ||
          (hex && (hexVal(c) >= 0 || c == 'x' || c == 'X' || c == 'p' || c == 'P')))) {
      return false;
    }
  }
  errno = 0;
  char* end = nullptr;
  out = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return false;
  if (errno == ERANGE && std::isinf(out)) return false;
  return true;
}

class Parser {
 public:
  Parser(std::string_view name, std::string_view text, const FuncMap* funcs)
      : parseName_(name), text_(text), funcs_(funcs) {}

  std::vector<ParsedTree> Run() {
    toks_ = Lexer(text_).Run();
    // The main tree.
    vars_ = {"$"};
    List root;
    while (peek().type != Tok::EOF_) {
      if (peek().type == Tok::LeftDelim) {
        std::size_t save = idx_;
        next();
        if (nextNonSpace().type == Tok::Define) {
          parseDefinition();
          continue;
        }
        idx_ = save;
      }
      auto n = textOrAction();
      if (!n.node) {
        errorf(fmt::format("unexpected {}", n.endOrElse));
      }
      root.nodes.push_back(std::move(n.node));
    }
    add(std::string(parseName_), std::move(root));
    return std::move(trees_);
  }

 private:
  std::string_view parseName_;
  std::string_view text_;
  const FuncMap* funcs_;
  std::vector<Token> toks_;
  std::size_t idx_ = 0;
  std::size_t hi_ = 0;
  std::vector<std::string> vars_;
  int rangeDepth_ = 0;
  int depth_ = 0;
  std::vector<ParsedTree> trees_;

  static constexpr int kMaxDepth = 10000;

  const Token& peek() {
    hi_ = std::max(hi_, idx_);
    return toks_[std::min(idx_, toks_.size() - 1)];
  }
  const Token& next() {
    const Token& t = peek();
    if (idx_ < toks_.size()) ++idx_;
    return t;
  }
  void backup() { --idx_; }
  const Token& nextNonSpace() {
    while (peek().type == Tok::Space) next();
    return next();
  }
  const Token& peekNonSpace() {
    while (peek().type == Tok::Space) next();
    return peek();
  }

  [[noreturn]] void errorf(const std::string& msg) {
    int line = peekLine();
    throw ParseError{fmt::format("template: {}:{}: {}", parseName_, line, msg)};
  }
  // Errors carry the line of the furthest token read so far.
  int peekLine() const { return toks_[std::min(hi_, toks_.size() - 1)].line; }

  static std::string describe(const Token& t) {
    switch (t.type) {
      case Tok::EOF_:
        return "EOF";
      case Tok::Error:
        return t.err;
      case Tok::Block:
      case Tok::Break:
      case Tok::Continue:
      case Tok::Define:
      case Tok::Else:
      case Tok::End:
      case Tok::If:
      case Tok::Range:
      case Tok::Template:
      case Tok::With:
      case Tok::Nil:
      case Tok::Dot:
        return fmt::format("<{}>", t.val);
      default:
        break;
    }
    if (t.val.size() > 10) return fmt::format("\"{}\"...", t.val.substr(0, 10));
    return fmt::format("\"{}\"", t.val);
  }

  [[noreturn]] void unexpected(const Token& t, std::string_view context) {
    if (t.type == Tok::Error) errorf(t.err);
    errorf(fmt::format("unexpected {} in {}", describe(t), context));
  }

  const Token& expect(Tok type, std::string_view context) {
    const Token& t = nextNonSpace();
    if (t.type != type) unexpected(t, context);
    return t;
  }

  void add(std::string name, List root) {
    for (auto& t : trees_) {
      if (t.name == name) {
        if (IsEmptyList(t.root)) {
          t.root = std::move(root);
          return;
        }
        if (!IsEmptyList(root)) {
          errorf(fmt::format("template: multiple definition of template \"{}\"", name));
        }
        return;
      }
    }
    trees_.push_back(ParsedTree{std::move(name), std::move(root)});
  }

  std::string unquote(const Token& t) {
    std::string out, err;
    if (!UnquoteString(t.val, out, err)) errorf(err);
    return out;
  }

  void parseDefinition() {
    const Token& nameTok = nextNonSpace();
    if (nameTok.type != Tok::String && nameTok.type != Tok::RawString) {
      unexpected(nameTok, "define clause");
    }
    std::string name = unquote(nameTok);
    expect(Tok::RightDelim, "define clause");
    auto savedVars = std::move(vars_);
    int savedRange = rangeDepth_;
    vars_ = {"$"};
    rangeDepth_ = 0;
    auto [list, end] = itemList();
    if (end != "{{end}}") errorf(fmt::format("unexpected {} in define clause", end));
    vars_ = std::move(savedVars);
    rangeDepth_ = savedRange;
    add(std::move(name), std::move(list));
  }

  // A statement, or the end/else marker that closes the enclosing list.
  struct Item {
    std::unique_ptr<Node> node;
    std::string endOrElse;  // "{{end}}" or "{{else}}" when node is null
    bool elseFollowedByIfOrWith = false;
  };

  Item textOrAction() {
    const Token& t = nextNonSpace();
    switch (t.type) {
      case Tok::Text: {
        auto n = std::make_unique<TextNode>();
        n->pos = t.pos;
        n->line = t.line;
        n->text = std::string(t.val);
        return Item{std::move(n), {}};
      }
      case Tok::LeftDelim:
        return action(t);
      default:
        unexpected(t, "input");
    }
  }

  std::pair<List, std::string> itemList() {
    List list;
    while (peekNonSpace().type != Tok::EOF_) {
      Item it = textOrAction();
      if (!it.node) return {std::move(list), it.endOrElse};
      list.nodes.push_back(std::move(it.node));
    }
    errorf("unexpected EOF");
  }

  Item action(const Token& open) {
    const Token& t = nextNonSpace();
    switch (t.type) {
      case Tok::Block:
        return Item{blockControl(open), {}};
      case Tok::Break:
      case Tok::Continue: {
        bool isBreak = t.type == Tok::Break;
        const Token& close = nextNonSpace();
        std::string_view what = isBreak ? "{{break}}" : "{{continue}}";
        if (close.type != Tok::RightDelim) unexpected(close, what);
        if (rangeDepth_ == 0) errorf(fmt::format("{} outside {{{{range}}}}", what));
        auto n = std::make_unique<LoopNode>(isBreak ? Node::Kind::Break : Node::Kind::Continue);
        n->pos = t.pos;
        n->line = t.line;
        return Item{std::move(n), {}};
      }
      case Tok::Else: {
        const Token& p = peekNonSpace();
        if (p.type == Tok::If || p.type == Tok::With) return Item{nullptr, "{{else}}", true};
        expect(Tok::RightDelim, "else");
        return Item{nullptr, "{{else}}"};
      }
      case Tok::End:
        expect(Tok::RightDelim, "end");
        return Item{nullptr, "{{end}}"};
      case Tok::If:
        return Item{control(Node::Kind::If, t), {}};
      case Tok::Range:
        return Item{control(Node::Kind::Range, t), {}};
      case Tok::With:
        return Item{control(Node::Kind::With, t), {}};
      case Tok::Template:
        return Item{templateControl(t), {}};
      default:
        break;
    }
    backup();
    const Token& p = peek();
    auto n = std::make_unique<ActionNode>();
    n->pos = p.pos;
    n->line = p.line;
    n->pipe = pipeline("command", Tok::RightDelim);
    return Item{std::move(n), {}};
  }

  std::unique_ptr<Node> control(Node::Kind kind, const Token& kw) {
    std::string_view context = kind == Node::Kind::If      ? "if"
                               : kind == Node::Kind::Range ? "range"
                                                           : "with";
    std::size_t varMark = vars_.size();
    if (++depth_ > kMaxDepth || StackIsLow()) errorf("max expression depth exceeded");
    auto n = std::make_unique<BranchNode>(kind);
    n->pipe = pipeline(context, Tok::RightDelim);
    n->pos = n->pipe.pos;
    n->line = kw.line;
    if (kind == Node::Kind::Range) ++rangeDepth_;
    auto [list, end] = itemList();
    if (kind == Node::Kind::Range) --rangeDepth_;
    n->list = std::move(list);
    if (end == "{{else}}") {
      Tok p = peek().type;
      if (kind == Node::Kind::If && p == Tok::If) {
        const Token& kw2 = next();
        n->elseList = std::make_unique<List>();
        n->elseList->nodes.push_back(control(Node::Kind::If, kw2));
      } else if (kind == Node::Kind::With && p == Tok::With) {
        const Token& kw2 = next();
        n->elseList = std::make_unique<List>();
        n->elseList->nodes.push_back(control(Node::Kind::With, kw2));
      } else {
        auto [elseList, end2] = itemList();
        if (end2 != "{{end}}") errorf(fmt::format("expected end; found {}", end2));
        n->elseList = std::make_unique<List>(std::move(elseList));
      }
    }
    --depth_;
    vars_.resize(varMark);
    return n;
  }

  std::string templateName(const Token& t, std::string_view context) {
    if (t.type != Tok::String && t.type != Tok::RawString) unexpected(t, context);
    return unquote(t);
  }

  std::unique_ptr<Node> templateControl(const Token& kw) {
    const Token& nameTok = nextNonSpace();
    auto n = std::make_unique<TemplateNode>();
    n->name = templateName(nameTok, "template clause");
    n->pos = nameTok.pos;
    n->line = kw.line;
    if (nextNonSpace().type != Tok::RightDelim) {
      backup();
      n->pipe = std::make_unique<Pipe>(pipeline("template clause", Tok::RightDelim));
    }
    return n;
  }

  std::unique_ptr<Node> blockControl(const Token& open) {
    (void)open;
    const Token& nameTok = nextNonSpace();
    std::string name = templateName(nameTok, "block clause");
    auto n = std::make_unique<TemplateNode>();
    n->name = name;
    n->pos = nameTok.pos;
    n->line = nameTok.line;
    n->pipe = std::make_unique<Pipe>(pipeline("block clause", Tok::RightDelim));
    auto savedVars = std::move(vars_);
    int savedRange = rangeDepth_;
    vars_ = {"$"};
    rangeDepth_ = 0;
    auto [list, end] = itemList();
    if (end != "{{end}}") errorf(fmt::format("unexpected {} in block clause", end));
    vars_ = std::move(savedVars);
    rangeDepth_ = savedRange;
    add(std::move(name), std::move(list));
    return n;
  }

  Pipe pipeline(std::string_view context, Tok end) {
    Pipe pipe;
    const Token& first = peekNonSpace();
    pipe.pos = first.pos;
    pipe.line = first.line;
    // Declarations or assignments.
    for (;;) {
      if (peekNonSpace().type != Tok::Variable) break;
      std::size_t varIdx = idx_;
      const Token& v = next();
      Tok afterVar = peek().type;
      const Token& nx = peekNonSpace();
      if (nx.type == Tok::Assign || nx.type == Tok::Declare) {
        pipe.isAssign = nx.type == Tok::Assign;
        nextNonSpace();
        pipe.decl.emplace_back(v.val);
        vars_.emplace_back(v.val);
        break;
      }
      if (nx.type == Tok::Char && nx.val == ",") {
        nextNonSpace();
        pipe.decl.emplace_back(v.val);
        vars_.emplace_back(v.val);
        if (context == "range" && pipe.decl.size() < 2) {
          Tok p = peekNonSpace().type;
          if (p == Tok::Variable || p == Tok::RightDelim || p == Tok::RightParen) continue;
          errorf("range can only initialize variables");
        }
        errorf(fmt::format("too many declarations in {}", context));
      }
      (void)afterVar;
      idx_ = varIdx;
      break;
    }
    for (;;) {
      const Token& t = nextNonSpace();
      if (t.type == end) {
        if (pipe.cmds.empty()) errorf(fmt::format("missing value for {}", context));
        for (std::size_t i = 1; i < pipe.cmds.size(); ++i) {
          switch (pipe.cmds[i].args[0].kind) {
            case Arg::Kind::Bool:
            case Arg::Kind::Dot:
            case Arg::Kind::Nil:
            case Arg::Kind::Number:
            case Arg::Kind::String:
              errorf(fmt::format("non executable command in pipeline stage {}", i + 1));
            default:
              break;
          }
        }
        pipe.end = t.pos;
        return pipe;
      }
      switch (t.type) {
        case Tok::Bool:
        case Tok::CharConstant:
        case Tok::Complex:
        case Tok::Dot:
        case Tok::Field:
        case Tok::Identifier:
        case Tok::Number:
        case Tok::Nil:
        case Tok::RawString:
        case Tok::String:
        case Tok::Variable:
        case Tok::LeftParen:
          backup();
          pipe.cmds.push_back(command());
          break;
        default:
          unexpected(t, context);
      }
    }
  }

  Command command() {
    Command cmd;
    cmd.pos = peekNonSpace().pos;
    for (;;) {
      peekNonSpace();
      if (auto op = operand()) {
        cmd.end = op->end;
        cmd.args.push_back(std::move(*op));
      }
      const Token& t = next();
      if (t.type == Tok::Space) continue;
      if (t.type == Tok::RightDelim || t.type == Tok::RightParen) {
        backup();
      } else if (t.type != Tok::Pipe) {
        unexpected(t, "operand");
      }
      break;
    }
    if (cmd.args.empty()) errorf("empty command");
    return cmd;
  }

  std::optional<Arg> operand() {
    auto node = term();
    if (!node) return std::nullopt;
    if (peek().type == Tok::Field) {
      std::vector<std::string> fields;
      std::uint32_t end = node->end;
      while (peek().type == Tok::Field) {
        const Token& f = next();
        fields.emplace_back(f.val.substr(1));
        end = f.pos + static_cast<std::uint32_t>(f.val.size());
      }
      switch (node->kind) {
        case Arg::Kind::Field:
        case Arg::Kind::Variable:
          for (auto& f : fields) node->fields.push_back(std::move(f));
          node->end = end;
          break;
        case Arg::Kind::Bool:
        case Arg::Kind::String:
        case Arg::Kind::Number:
        case Arg::Kind::Nil:
        case Arg::Kind::Dot:
          errorf(fmt::format("unexpected . after term \"{}\"",
                             text_.substr(node->pos, node->end - node->pos)));
        default: {
          Arg chain;
          chain.kind = Arg::Kind::Chain;
          chain.pos = node->pos;
          chain.end = end;
          chain.fields = std::move(fields);
          chain.base = std::make_unique<Arg>(std::move(*node));
          node = std::move(chain);
        }
      }
    }
    return node;
  }

  std::optional<Arg> term() {
    const Token& t = nextNonSpace();
    Arg a;
    a.pos = t.pos;
    a.end = t.pos + static_cast<std::uint32_t>(t.val.size());
    switch (t.type) {
      case Tok::Identifier:
        a.kind = Arg::Kind::Identifier;
        if (funcs_ && funcs_->contains(t.val)) {
          a.func = Func::User;
        } else if (!LookupBuiltin(t.val, a.func)) {
          errorf(fmt::format("function \"{}\" not defined", t.val));
        }
        a.text = std::string(t.val);
        return a;
      case Tok::Dot:
        a.kind = Arg::Kind::Dot;
        return a;
      case Tok::Nil:
        a.kind = Arg::Kind::Nil;
        return a;
      case Tok::Variable: {
        a.kind = Arg::Kind::Variable;
        std::string_view v = t.val;
        std::size_t dot = v.find('.', 1);
        a.text = std::string(v.substr(0, dot));
        if (std::find(vars_.begin(), vars_.end(), a.text) == vars_.end()) {
          errorf(fmt::format("undefined variable \"{}\"", a.text));
        }
        return a;
      }
      case Tok::Field:
        a.kind = Arg::Kind::Field;
        a.fields.emplace_back(t.val.substr(1));
        return a;
      case Tok::Bool:
        a.kind = Arg::Kind::Bool;
        a.boolean = t.val == "true";
        return a;
      case Tok::CharConstant:
      case Tok::Complex:
      case Tok::Number:
        a.kind = Arg::Kind::Number;
        a.text = std::string(t.val);
        number(t, a);
        return a;
      case Tok::LeftParen: {
        if (++depth_ > kMaxDepth || StackIsLow()) errorf("max expression depth exceeded");
        a.kind = Arg::Kind::Pipe;
        a.pipe = std::make_unique<Pipe>(pipeline("parenthesized pipeline", Tok::RightParen));
        a.end = toks_[idx_ - 1].pos + 1;
        --depth_;
        return a;
      }
      case Tok::String:
      case Tok::RawString:
        a.kind = Arg::Kind::String;
        a.text = unquote(t);
        return a;
      default:
        backup();
        return std::nullopt;
    }
  }

  void number(const Token& t, Arg& a) {
    std::string_view text = t.val;
    if (t.type == Tok::CharConstant) {
      std::string_view body = text.substr(1);
      std::uint32_t value = 0;
      bool isByte = false;
      if (body.empty() || !unquoteChar(body, '\'', value, isByte)) errorf("invalid syntax");
      if (body != "'") errorf(fmt::format("malformed character constant: {}", text));
      a.isInt = true;
      a.integer = value;
      return;
    }
    if (t.type == Tok::Complex || text.back() == 'i') {
      errorf(fmt::format("complex numbers are not supported: \"{}\"", text));
    }
    bool neg = false;
    std::uint64_t mag = 0;
    if (parseInteger(text, neg, mag)) {
      if ((!neg && mag <= static_cast<std::uint64_t>(INT64_MAX)) ||
          (neg && mag <= static_cast<std::uint64_t>(INT64_MAX) + 1)) {
        a.isInt = true;
        a.integer = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
        return;
      }
      errorf(fmt::format("{} overflows int", text));
    }
    double f = 0;
    if (parseFloat(text, f)) {
      if (text.find_first_of(".eEpP") == std::string_view::npos) {
        errorf(fmt::format("integer overflow: \"{}\"", text));
      }
      bool hexInt = text.find("0x") != std::string_view::npos &&
                    text.find_first_of("pP") == std::string_view::npos;
      a.isFloat = !hexInt;
      a.floating = f;
      if (!a.isFloat) {
        a.isInt = true;
        a.integer = static_cast<std::int64_t>(f);
      }
      return;
    }
    errorf(fmt::format("illegal number syntax: \"{}\"", text));
  }
};

}  // namespace

bool UnquoteString(std::string_view lit, std::string& out, std::string& err) {
  out.clear();
  err = "invalid syntax";
  if (lit.size() < 2) return false;
  char q = lit.front();
  if (q != lit.back()) return false;
  std::string_view body = lit.substr(1, lit.size() - 2);
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return false;
    for (char c : body) {
      if (c != '\r') out.push_back(c);
    }
    return true;
  }
  if (q != '"') return false;
  while (!body.empty()) {
    if (body[0] == '\n') return false;
    std::uint32_t v = 0;
    bool isByte = false;
    if (!unquoteChar(body, '"', v, isByte)) return false;
    if (isByte || v < 0x80) {
      out.push_back(static_cast<char>(v));
    } else {
      AppendRune(out, v);
    }
  }
  return true;
}

void LineAndColumn(std::string_view text, std::uint32_t pos, int& line, int& col) {
  pos = std::min<std::uint32_t>(pos, static_cast<std::uint32_t>(text.size()));
  std::string_view before = text.substr(0, pos);
  line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
  std::size_t nl = before.rfind('\n');
  col = static_cast<int>(nl == std::string_view::npos ? pos : pos - nl - 1);
}

porch::Result<std::vector<ParsedTree>> ParseText(std::string_view name, std::string_view text,
                                                 const FuncMap* funcs) {
  try {
    return Parser(name, text, funcs).Run();
  } catch (ParseError& e) {
    return porch::Fail(std::move(e.message));
  }
}

}  // namespace porch::htmltemplate
