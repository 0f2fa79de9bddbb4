/*
 * Turns template source into parse trees by recursive descent. ParseText builds a Parser, whose
 * Run lexes the whole text into a token vector and then walks it with one index, each grammar rule
 * being a method that consumes its own tokens. Statements nest through itemList and control,
 * expressions through pipeline, command, operand and term. Declared variables, range depth and
 * nesting depth are shared member state that each rule must leave as it found it for its caller.
 * The first error throws ParseError past all the rules, and ParseText turns it into a failed
 * Result.
 */
#include "htmltemplate/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "htmltemplate/lex.h"
#include "htmltemplate/rune.h"
#include "htmltemplate/stack.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace porch::htmltemplate {

namespace {

namespace text = porch::text;

// Thrown inside the parser and caught at its entry point.
struct ParseError {
  // The complete text, template name and line included, which ParseText hands to the caller
  // unchanged.
  std::string message;
};

// Decodes one (possibly escaped) character of a quoted literal, as Go's strconv.UnquoteChar.
// Returns false on a bad escape. `isByte` reports a \x or octal escape (a raw byte).
bool unquoteChar(std::string_view& s, char quote, std::uint32_t& value, bool& isByte) {
  isByte = false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // The literal's own quote must be escaped inside it, so the empty character constant '' fails
  // here, its closing quote being the first character met.
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    text::DecodedUTF8 r = text::DecodeUTF8(s);
    value = r.cp;
    s.remove_prefix(r.size);
    return true;
  }
  if (c != '\\') {
    value = c;
    s.remove_prefix(1);
    return true;
  }
  // A backslash at the very end escapes nothing, and s[1] below needs a second character.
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
        int h = text::HexDigitValue(s[i]);
        if (h < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(h);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        value = v;
        isByte = true;
        return true;
      }
      // A code point above U+10FFFF or in the surrogate range D800 to DFFF is no valid character,
      // so such an escape is malformed.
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
      // The first digit is already taken from s, so exactly two more must follow: \101 goes 1,
      // then 8, then 65.
      std::uint32_t v = static_cast<std::uint32_t>(e - '0');
      if (s.size() < 2) return false;
      for (int i = 0; i < 2; ++i) {
        if (s[i] < '0' || s[i] > '7') return false;
        v = v * 8 + static_cast<std::uint32_t>(s[i] - '0');
      }
      // Three octal digits reach 511 but the result must fit one byte: \377 is 255 and passes,
      // \400 is 256 and fails.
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
      // Each quote can be escaped only in its own kind of literal: \' in a character constant, \"
      // in a string.
      if (e != quote) return false;
      value = static_cast<unsigned char>(e);
      return true;
    default:
      return false;
  }
}

// Go's rules for underscores in numeric literals: only between digits or after a base prefix.
bool underscoreOK(std::string_view s) {
  // The class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else such as a point or sign.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so 0X and 0x take the same path here.
    char b = static_cast<char>(s[1] | 0x20);
    if (b == 'x' || b == 'o' || b == 'b') {
      hex = b == 'x';
      i = 2;
      // The prefix counts as a digit, which is what lets 0x_1F through.
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && text::HexDigitValue(c) >= 0)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Rejects a leading or doubled underscore, as in _1 and 1__0, and one after a point.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must have a digit after it too, so 1_.5 fails here and a trailing 1_ fails at
    // the return below.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Splits an integer literal into sign and magnitude, leaving the signed range to number(), which
// must tell a value too large for int64 from one that fits no 64 bits. False covers both bad
// syntax and a magnitude above UINT64_MAX, so the caller can't tell these two apart from the
// result alone.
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
      // A plain leading zero means octal: 017 is 1 * 8 + 7 = 15, and 09 is refused because 9 is no
      // octal digit.
      base = 8;
      text.remove_prefix(1);
    }
  }
  bool any = false;
  mag = 0;
  for (char c : text) {
    if (c == '_') continue;
    int d = text::HexDigitValue(c);
    // Also what turns floats away: the point in 1.5 is no digit at all, and the e in 1e3 has value
    // 14, too high for base 10. The caller then tries parseFloat.
    if (d < 0 || d >= base) return false;
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far in base 10, a further 5 is accepted and gives UINT64_MAX,
    // while a further 6 lowers the limit to 1844674407370955160 and fails.
    if (mag > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      return false;
    }
    mag = mag * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    any = true;
  }
  return any || base == 8;  // a lone "0" is octal zero
}

// Parses decimal and hexadecimal floats with strtod, after removing the underscores, which strtod
// doesn't know. A text without point or exponent is accepted as well; number() relies on that to
// recognise integers that are too large.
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
  // A hex float needs a p exponent, so 0x1p-2 is 0.25 but 0x1.8 is refused, though strtod would
  // read it as 1.5.
  if (hex && v.find_first_of("pP") == std::string_view::npos) return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-' ||
          (hex && (text::HexDigitValue(c) >= 0 || c == 'x' || c == 'X' || c == 'p' || c == 'P')))) {
      return false;
    }
  }
  // strtod sets errno on a range error but doesn't clear it on success, so a stale ERANGE would
  // otherwise reach the test below.
  errno = 0;
  char* end = nullptr;
  out = std::strtod(clean.c_str(), &end);
  // The character filter lets through malformed mixtures such as 1.2.3 or 1e; strtod stops early
  // on these, which shows as an end short of the text.
  if (end != clean.c_str() + clean.size()) return false;
  // ERANGE is possible for underflow too. Overflow such as 1e400 gives infinity and fails, while a
  // value too small to hold keeps the result strtod gave.
  if (errno == ERANGE && std::isinf(out)) return false;
  return true;
}

// One object parses one text. The token vector is filled once in Run and not changed afterwards,
// so the Token references held across calls stay valid however far the index moves.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text, const FuncTable& funcs)
      : parseName_(name), text_(text), funcs_(funcs) {}

  // file: (definition | textOrAction)* EOF
  std::vector<ParsedTree> Run() {
    // Lexical errors come as Error tokens within the sequence and are reported when the parser
    // reaches them, so an earlier syntax error wins.
    toks_ = Lex(text_);
    // The main tree.
    vars_ = {"$"};
    List root;
    while (peek().type != Tok::EOF_) {
      if (peek().type == Tok::LeftDelim) {
        // Recognising a definition takes two tokens, the delimiter and the keyword, so the index
        // is saved and put back when it is something else. This is the one place that accepts
        // define; inside a list it falls through to pipeline and is reported as unexpected.
        std::size_t save = idx_;
        next();
        if (nextNonSpace().type == Tok::Define) {
          parseDefinition();
          continue;
        }
        idx_ = save;
      }
      auto n = textOrAction();
      // A null node means an end or else that closes a list, and at the top level no list is open.
      if (!n.node) errorf(fmt::format("unexpected {}", markerText(n.marker)));
      root.nodes.push_back(std::move(n.node));
    }
    // The main tree goes in after the definitions and under the same rules for equal names: if the
    // text also defines a template with its own name, one of the two must be empty.
    add(std::string(parseName_), std::move(root));
    return std::move(trees_);
  }

 private:
  std::string_view parseName_;
  std::string_view text_;
  // Identifier operands keep pointers to entries of this table, so it must outlive the trees, not
  // just the parser.
  const FuncTable& funcs_;
  std::vector<Token> toks_;
  // Index of the next token to read. It may reach toks_.size() once the last token is consumed.
  std::size_t idx_ = 0;
  // The highest index looked at so far. Backing up or rewinding leaves it alone, so error lines
  // don't move back with idx_.
  std::size_t hi_ = 0;
  // Names in scope, dollar sign included, newest last. Scopes end by cutting the vector back to an
  // earlier length, and a repeated name does no harm because lookup asks just whether it is
  // present.
  std::vector<std::string> vars_;
  // How many range bodies of the current template enclose this point; zero makes break and
  // continue errors.
  int rangeDepth_ = 0;
  // Nesting of control structures and parenthesised pipelines together, since both recurse on the
  // same stack. Errors leave it raised, which is fine because they end the parse.
  int depth_ = 0;
  std::vector<ParsedTree> trees_;

  static constexpr int kMaxDepth = 10000;

  const Token& peek() {
    hi_ = std::max(hi_, idx_);
    // Past the end the last token is returned again and again, so lookahead needs no bounds test.
    // This needs at least one token in toks_.
    return toks_[std::min(idx_, toks_.size() - 1)];
  }
  const Token& next() {
    const Token& t = peek();
    if (idx_ < toks_.size()) ++idx_;
    return t;
  }
  // Undoes a single next(). After nextNonSpace() it returns to the token read, not to the spaces
  // before it.
  void backup() { --idx_; }
  const Token& nextNonSpace() {
    while (peek().type == Tok::Space) next();
    return next();
  }
  // Consumes the spaces it skips, so the index may move although the token returned is still
  // unread. Code that must come back to the spaces has to save idx_ first.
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
    // Long tokens are cut to their first 10 bytes, with the dots outside the quotes showing the
    // cut.
    if (t.val.size() > 10) return fmt::format("\"{}\"...", t.val.substr(0, 10));
    return fmt::format("\"{}\"", t.val);
  }

  // An Error token carries the lexer's own message, such as an unclosed action, which says more
  // than the place where the parser met it.
  [[noreturn]] void unexpected(const Token& t, std::string_view context) {
    if (t.type == Tok::Error) errorf(t.err);
    errorf(fmt::format("unexpected {} in {}", describe(t), context));
  }

  const Token& expect(Tok type, std::string_view context) {
    const Token& t = nextNonSpace();
    if (t.type != type) unexpected(t, context);
    return t;
  }

  // Keeps one tree per name. An empty tree gives way to a later one, an empty newcomer is dropped,
  // and two trees with content are an error. Replacing keeps the tree's old place in trees_.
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

  // definition: "{{define" string "}}" itemList "{{end}}"   (after "{{define")
  void parseDefinition() {
    const Token& nameTok = nextNonSpace();
    if (nameTok.type != Tok::String && nameTok.type != Tok::RawString) {
      unexpected(nameTok, "define clause");
    }
    std::string name = unquote(nameTok);
    expect(Tok::RightDelim, "define clause");
    // The body is parsed in full before add runs, so blocks nested in it are registered ahead of
    // the definition that holds them.
    add(std::move(name), definitionBody("define clause"));
  }

  // The body of a {{define}} or {{block}} up to its {{end}}: a template of its own, so it starts
  // with only $ declared and outside any range, and the enclosing scope comes back after it.
  List definitionBody(std::string_view clause) {
    // Restoring in the destructor brings the outer scope back on every way out, thrown errors
    // included. The reference p must stay the first member, because the initialisers of the other
    // two use it.
    struct FreshScope {
      Parser& p;
      std::vector<std::string> vars = std::exchange(p.vars_, {"$"});
      int rangeDepth = std::exchange(p.rangeDepth_, 0);
      ~FreshScope() {
        p.vars_ = std::move(vars);
        p.rangeDepth_ = rangeDepth;
      }
    } scope{*this};
    auto [list, end] = itemList();
    if (end != Marker::End) {
      errorf(fmt::format("unexpected {} in {}", markerText(end), clause));
    }
    // The explicit move is needed: a structured binding isn't moved implicitly on return, and a
    // List can't be copied because it owns its nodes through unique_ptr.
    return std::move(list);
  }

  // What closes a list: {{end}}, or {{else}} (also the {{else}} of "{{else if ...}}").
  enum class Marker { None, End, Else };
  static std::string_view markerText(Marker m) { return m == Marker::End ? "{{end}}" : "{{else}}"; }

  // A statement, or the marker that closes the enclosing list.
  struct Item {
    std::unique_ptr<Node> node;
    Marker marker = Marker::None;  // End or Else when node is null
  };

  // textOrAction: text | "{{" action
  Item textOrAction() {
    const Token& t = nextNonSpace();
    switch (t.type) {
      case Tok::Text: {
        auto n = std::make_unique<TextNode>();
        n->pos = t.pos;
        n->line = t.line;
        n->text = std::string(t.val);
        return Item{std::move(n)};
      }
      case Tok::LeftDelim:
        return action();
      default:
        // An else if inside a range or a with ends up here: action leaves the if unread, control
        // doesn't take it for that kind, and the else list then starts with a bare keyword, giving
        // "unexpected <if> in input".
        unexpected(t, "input");
    }
  }

  // itemList: textOrAction* ("{{end}}" | "{{else")
  std::pair<List, Marker> itemList() {
    // Collects statements up to and including the marker that closes the list, and returns that
    // marker because each caller accepts different ones. Running out of tokens is an error, since
    // a list has to be closed.
    List list;
    while (peekNonSpace().type != Tok::EOF_) {
      Item it = textOrAction();
      if (!it.node) return {std::move(list), it.marker};
      list.nodes.push_back(std::move(it.node));
    }
    errorf("unexpected EOF");
  }

  // action: block | break | continue | else | end | if | range | with | template | pipeline "}}"
  Item action() {
    const Token& t = nextNonSpace();
    switch (t.type) {
      case Tok::Block:
        return Item{blockControl()};
      case Tok::Break:
      case Tok::Continue: {
        bool isBreak = t.type == Tok::Break;
        const Token& close = nextNonSpace();
        std::string_view what = isBreak ? "{{break}}" : "{{continue}}";
        if (close.type != Tok::RightDelim) unexpected(close, what);
        // The doubled braces are fmt escapes, and the message reads {{range}}.
        if (rangeDepth_ == 0) errorf(fmt::format("{} outside {{{{range}}}}", what));
        auto n = std::make_unique<LoopNode>(isBreak ? Node::Kind::Break : Node::Kind::Continue);
        n->pos = t.pos;
        n->line = t.line;
        return Item{std::move(n)};
      }
      case Tok::Else: {
        // "{{else if" and "{{else with" go on with the keyword; a plain else ends here.
        Tok p = peekNonSpace().type;
        // The if or with stays unread, with the spaces before it already skipped, so that control
        // finds it with a plain peek().
        if (p != Tok::If && p != Tok::With) expect(Tok::RightDelim, "else");
        return Item{nullptr, Marker::Else};
      }
      case Tok::End:
        expect(Tok::RightDelim, "end");
        return Item{nullptr, Marker::End};
      case Tok::If:
        return Item{control(Node::Kind::If, t)};
      case Tok::Range:
        return Item{control(Node::Kind::Range, t)};
      case Tok::With:
        return Item{control(Node::Kind::With, t)};
      case Tok::Template:
        return Item{templateControl(t)};
      default:
        break;
    }
    // The token was no keyword but the first of a pipeline, so it goes back for pipeline to read.
    backup();
    const Token& p = peek();
    auto n = std::make_unique<ActionNode>();
    n->pos = p.pos;
    n->line = p.line;
    n->pipe = pipeline("command", Tok::RightDelim);
    return Item{std::move(n)};
  }

  // control: ("if" | "range" | "with") pipeline "}}" itemList
  //          ("{{else" ("if" | "with") control | "{{else}}" itemList "{{end}}" | "{{end}}")
  std::unique_ptr<Node> control(Node::Kind kind, const Token& kw) {
    std::string_view context = kind == Node::Kind::If      ? "if"
                               : kind == Node::Kind::Range ? "range"
                                                           : "with";
    // Variables declared in the pipeline or in either list last until the end of this structure,
    // when the vector is cut back to this length.
    std::size_t varMark = vars_.size();
    // The fixed limit bounds the tree's depth and StackIsLow covers threads with small stacks.
    // Each link of an else if chain counts too, as it recurses before this level is left.
    if (++depth_ > kMaxDepth || StackIsLow()) errorf("max expression depth exceeded");
    auto n = std::make_unique<BranchNode>(kind);
    n->pipe = pipeline(context, Tok::RightDelim);
    n->pos = n->pipe.pos;
    n->line = kw.line;
    if (kind == Node::Kind::Range) ++rangeDepth_;
    auto [list, end] = itemList();
    // Lowered before the else list is read: that list runs outside the loop, so a break there
    // belongs to an outer range or is an error.
    if (kind == Node::Kind::Range) --rangeDepth_;
    n->list = std::move(list);
    if (end == Marker::Else) {
      // {{else if}} within an if and {{else with}} within a with: the else list holds one more
      // branch of the same kind, which ends with this one.
      Tok p = peek().type;
      if ((kind == Node::Kind::If && p == Tok::If) ||
          (kind == Node::Kind::With && p == Tok::With)) {
        const Token& kw2 = next();
        n->elseList = std::make_unique<List>();
        // The nested call consumes the one {{end}} that the whole chain shares, so none may be
        // read here. {{if .a}}A{{else if .b}}B{{end}} becomes an if whose else list holds a second
        // if.
        n->elseList->nodes.push_back(control(kind, kw2));
      } else {
        auto [elseList, end2] = itemList();
        if (end2 != Marker::End) {
          errorf(fmt::format("expected end; found {}", markerText(end2)));
        }
        n->elseList = std::make_unique<List>(std::move(elseList));
      }
    }
    --depth_;
    vars_.resize(varMark);
    return n;
  }

  // templateName: string | rawString
  std::string templateName(const Token& t, std::string_view context) {
    if (t.type != Tok::String && t.type != Tok::RawString) unexpected(t, context);
    return unquote(t);
  }

  // templateControl: "template" templateName pipeline? "}}"
  std::unique_ptr<Node> templateControl(const Token& kw) {
    const Token& nameTok = nextNonSpace();
    auto n = std::make_unique<TemplateNode>();
    n->name = templateName(nameTok, "template clause");
    n->pos = nameTok.pos;
    n->line = kw.line;
    // The argument is optional. Any token other than the closing delimiter must start a pipeline
    // and is put back for it.
    if (nextNonSpace().type != Tok::RightDelim) {
      backup();
      n->pipe = std::make_unique<Pipe>(pipeline("template clause", Tok::RightDelim));
    }
    return n;
  }

  // blockControl: "block" templateName pipeline "}}" itemList "{{end}}"
  std::unique_ptr<Node> blockControl() {
    const Token& nameTok = nextNonSpace();
    std::string name = templateName(nameTok, "block clause");
    auto n = std::make_unique<TemplateNode>();
    n->name = name;
    n->pos = nameTok.pos;
    n->line = nameTok.line;
    // Parsed before definitionBody swaps the scope, so the argument can use the variables around
    // the block although its body can't.
    n->pipe = std::make_unique<Pipe>(pipeline("block clause", Tok::RightDelim));
    // A block is a definition and a call in one: the body becomes a tree of its own, and the place
    // where it stood keeps just the template node.
    add(std::move(name), definitionBody("block clause"));
    return n;
  }

  // pipeline: (variable ("," variable)? (":=" | "="))? command ("|" command)* end
  Pipe pipeline(std::string_view context, Tok end) {
    Pipe pipe;
    const Token& first = peekNonSpace();
    pipe.pos = first.pos;
    pipe.line = first.line;
    // Declarations or assignments.
    for (;;) {
      if (peekNonSpace().type != Tok::Variable) break;
      // Whether a leading variable is declared or merely used shows in the token after it. For a
      // mere use the index returns here, which also brings back the skipped space that command
      // needs to separate operands.
      std::size_t varIdx = idx_;
      const Token& v = next();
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
        // Only range takes two variables. For $i, $e := . the first pass stores $i and loops, and
        // the second stores $e and meets the :=. With $a, $b, $c the comma after $b finds two
        // names stored and is an error.
        if (context == "range" && pipe.decl.size() < 2) {
          Tok p = peekNonSpace().type;
          if (p == Tok::Variable || p == Tok::RightDelim || p == Tok::RightParen) continue;
          errorf("range can only initialize variables");
        }
        errorf(fmt::format("too many declarations in {}", context));
      }
      idx_ = varIdx;
      break;
    }
    for (;;) {
      const Token& t = nextNonSpace();
      if (t.type == end) {
        if (pipe.cmds.empty()) errorf(fmt::format("missing value for {}", context));
        // A stage after the first receives the previous value as an argument, which a literal, nil
        // or dot can't take. The number in the message counts from one, so {{1 | 2}} fails at
        // index 1 as stage 2. Reading args[0] is sound because command() refuses to return without
        // an operand.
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
          // The token was read just to see that it can start an operand; command reads it again.
          backup();
          pipe.cmds.push_back(command());
          break;
        default:
          unexpected(t, context);
      }
    }
  }

  // command: operand (space operand)*
  Command command() {
    Command cmd;
    cmd.pos = peekNonSpace().pos;
    for (;;) {
      peekNonSpace();
      if (auto op = operand()) {
        cmd.end = op->end;
        cmd.args.push_back(std::move(*op));
      }
      // Spaces matter here, as they separate operands, so this is a plain next(). In .a | len the
      // space after .a starts another round, operand finds none, and the pipe then ends the
      // command.
      const Token& t = next();
      if (t.type == Tok::Space) continue;
      if (t.type == Tok::RightDelim || t.type == Tok::RightParen) {
        // The closer is left for pipeline, which knows whether a delimiter or a parenthesis is
        // due.
        backup();
      } else if (t.type != Tok::Pipe) {
        unexpected(t, "operand");
      }
      break;
    }
    if (cmd.args.empty()) errorf("empty command");
    return cmd;
  }

  // operand: term field*
  std::optional<Arg> operand() {
    auto node = term();
    if (!node) return std::nullopt;
    // Looks without skipping spaces: .a.b is one operand with two selectors, while .a .b is two
    // operands.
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
          // Selectors on a field or variable join its own list, so .a.b becomes a single Field
          // holding a and b.
          for (auto& f : fields) node->fields.push_back(std::move(f));
          node->end = end;
          break;
        case Arg::Kind::Bool:
        case Arg::Kind::String:
        case Arg::Kind::Number:
        case Arg::Kind::Nil:
        case Arg::Kind::Dot:
          // Quotes the operand from the source, since a string's text has been decoded by now.
          errorf(fmt::format("unexpected . after term \"{}\"",
                             text_.substr(node->pos, node->end - node->pos)));
        default: {
          Arg chain;
          chain.kind = Arg::Kind::Chain;
          chain.pos = node->pos;
          chain.end = end;
          chain.fields = std::move(fields);
          // What remains is a function name or a parenthesised pipeline, as in (index .a 1).b. It
          // moves into the chain before node is overwritten, so the order of these two statements
          // matters.
          chain.base = std::make_unique<Arg>(std::move(*node));
          node = std::move(chain);
        }
      }
    }
    return node;
  }

  // term: identifier | "." | "nil" | variable | field | bool | number | string | "(" pipeline ")"
  std::optional<Arg> term() {
    const Token& t = nextNonSpace();
    Arg a;
    a.pos = t.pos;
    a.end = t.pos + static_cast<std::uint32_t>(t.val.size());
    switch (t.type) {
      case Tok::Identifier:
        a.kind = Arg::Kind::Identifier;
        // Names are resolved while parsing, so an unknown function is a parse error even in a
        // branch that would never run.
        if (auto it = funcs_.find(t.val); it != funcs_.end()) {
          a.fn = &it->second;
        } else {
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
        // The nested pipeline has consumed its closing parenthesis, so that is the token just
        // before the index, and the operand ends one byte after it.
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
        // Finding no operand isn't an error at this point: command looks at the returned token and
        // decides.
        backup();
        return std::nullopt;
    }
  }

  // number: charConstant | complex | integer | float, with Go's literal syntax
  void number(const Token& t, Arg& a) {
    std::string_view text = t.val;
    if (t.type == Tok::CharConstant) {
      std::string_view body = text.substr(1);
      std::uint32_t value = 0;
      bool isByte = false;
      if (body.empty() || !unquoteChar(body, '\'', value, isByte)) errorf("invalid syntax");
      // After one character the closing quote alone must be left. 'ab' leaves b' and is refused.
      if (body != "'") errorf(fmt::format("malformed character constant: {}", text));
      a.num = Arg::Num::Int;
      a.integer = value;
      return;
    }
    if (t.type == Tok::Complex) {
      // re+imi or re-imi: the sign that starts the imaginary part follows no exponent mark.
      std::size_t k = text.size() - 1;
      // Searches from the right for the sign between the parts. In 1.5e1-2i it stops at the minus,
      // giving 15 and -2; in 1+2e-3i the minus follows an e and is passed over, so the plus is
      // found.
      while (k > 0 && !((text[k] == '+' || text[k] == '-') &&
                        std::string_view("eEpP").find(text[k - 1]) == std::string_view::npos)) {
        --k;
      }
      double re = 0, im = 0;
      // The imaginary part keeps its sign and loses the final i. With k at zero there is no sign
      // between two parts.
      if (k == 0 || !parseFloat(text.substr(0, k), re) ||
          !parseFloat(text.substr(k, text.size() - k - 1), im)) {
        errorf(fmt::format("illegal number syntax: \"{}\"", text));
      }
      a.num = Arg::Num::Complex;
      a.floating = re;
      a.imag = im;
      return;
    }
    double f = 0;
    if (text.back() == 'i' && parseFloat(text.substr(0, text.size() - 1), f)) {
      a.num = Arg::Num::Complex;
      a.imag = f;
      return;
    }
    bool neg = false;
    std::uint64_t mag = 0;
    if (parseInteger(text, neg, mag)) {
      // A negative number may have a magnitude one larger, because int64 reaches down to
      // -9223372036854775808.
      if ((!neg && mag <= static_cast<std::uint64_t>(INT64_MAX)) ||
          (neg && mag <= static_cast<std::uint64_t>(INT64_MAX) + 1)) {
        a.num = Arg::Num::Int;
        // Negating as unsigned wraps cleanly: a magnitude of 2^63 stays 2^63 and converts to
        // INT64_MIN, where negating a signed value would overflow.
        a.integer = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
        return;
      }
      // Fits an unsigned 64-bit integer only (and is unsigned as written): parsed, but fails
      // when the template runs, as in Go.
      if (!neg && text[0] != '+') {
        a.num = Arg::Num::Overflow;
        return;
      }
    }
    if (parseFloat(text, f)) {
      // Without a point or exponent the literal was meant as an integer, and it gets here because
      // it was out of range above. Returning a float would silently lose digits of
      // 99999999999999999999.
      if (text.find_first_of(".eEpP") == std::string_view::npos) {
        errorf(fmt::format("integer overflow: \"{}\"", text));
      }
      a.num = Arg::Num::Float;
      a.floating = f;
      return;
    }
    errorf(fmt::format("illegal number syntax: \"{}\"", text));
  }
};

}  // namespace

// The return value alone tells success, as err is filled in beforehand and keeps its text when
// decoding succeeds.
bool UnquoteString(std::string_view lit, std::string& out, std::string& err) {
  out.clear();
  err = "invalid syntax";
  // With fewer than two characters the opening and closing quote would be the same one.
  if (lit.size() < 2) return false;
  char q = lit.front();
  if (q != lit.back()) return false;
  std::string_view body = lit.substr(1, lit.size() - 2);
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return false;
    for (char c : body) {
      // Raw strings know no escapes, but carriage returns are dropped as Go does, so line endings
      // of either style give the same value.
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

porch::Result<std::vector<ParsedTree>> ParseText(std::string_view name, std::string_view text,
                                                 const FuncTable& funcs) {
  try {
    // The trees own their strings, so they don't depend on the parser, name or text after this
    // returns; their function pointers still refer to funcs.
    return Parser(name, text, funcs).Run();
  } catch (ParseError& e) {
    return porch::Fail(std::move(e.message));
  }
}

}  // namespace porch::htmltemplate
