#include "htmltemplate/context.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "htmltemplate/format.h"
#include "htmltemplate/utf8.h"

namespace porch::htmltemplate {

namespace {

constexpr std::array<std::string_view, 29> kStateNames{
    "stateText",           "stateTag",         "stateAttrName",
    "stateAfterName",      "stateBeforeValue", "stateHTMLCmt",
    "stateRCDATA",         "stateAttr",        "stateURL",
    "stateSrcset",         "stateJS",          "stateJSDqStr",
    "stateJSSqStr",        "stateJSBqStr",     "stateJSRegexp",
    "stateJSBlockCmt",     "stateJSLineCmt",   "stateJSHTMLOpenCmt",
    "stateJSHTMLCloseCmt", "stateCSS",         "stateCSSDqStr",
    "stateCSSSqStr",       "stateCSSDqURL",    "stateCSSSqURL",
    "stateCSSURL",         "stateCSSBlockCmt", "stateCSSLineCmt",
    "stateError",          "stateDead"};
constexpr std::array<std::string_view, 4> kDelimNames{"delimNone", "delimDoubleQuote",
                                                      "delimSingleQuote", "delimSpaceOrTagEnd"};
constexpr std::array<std::string_view, 4> kUrlPartNames{"urlPartNone", "urlPartPreQuery",
                                                        "urlPartQueryOrFrag", "urlPartUnknown"};
constexpr std::array<std::string_view, 3> kJsCtxNames{"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};
constexpr std::array<std::string_view, 6> kAttrNames{"attrNone",  "attrScript", "attrScriptType",
                                                     "attrStyle", "attrURL",    "attrSrcset"};
constexpr std::array<std::string_view, 5> kElementNames{
    "elementNone", "elementScript", "elementStyle", "elementTextarea", "elementTitle"};

template <typename E>
std::size_t ix(E e) {
  return static_cast<std::size_t>(e);
}

// Go's %q, and %.32q (at most 32 runes quoted).
std::string q(std::string_view s, std::size_t maxRunes = std::string_view::npos) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < maxRunes && i < s.size(); ++n) {
    i += std::max<std::uint32_t>(1, DecodeRune(s.substr(i)).size);
  }
  std::string out;
  QuoteString(s.substr(0, i), out);
  return out;
}

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiAlnum(char c) { return isAsciiAlpha(c) || (c >= '0' && c <= '9'); }
bool isHTMLWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::size_t eatWhiteSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isHTMLWhite(s[i])) ++i;
  return i;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::size_t indexAnyLineTerm(std::string_view s, std::string_view ascii) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (ascii.find(c) != std::string_view::npos) return i;
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      return i;
    }
  }
  return std::string_view::npos;
}

Element elementByName(std::string_view lower) {
  if (lower == "script") return Element::Script;
  if (lower == "style") return Element::Style;
  if (lower == "textarea") return Element::Textarea;
  if (lower == "title") return Element::Title;
  return Element::None;
}

std::pair<std::size_t, Element> eatTagName(std::string_view s, std::size_t i) {
  if (i == s.size() || !isAsciiAlpha(s[i])) return {i, Element::None};
  std::size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (isAsciiAlnum(x)) {
      ++j;
      continue;
    }
    if ((x == ':' || x == '-') && j + 1 < s.size() && isAsciiAlnum(s[j + 1])) {
      j += 2;
      continue;
    }
    break;
  }
  return {j, elementByName(toLower(s.substr(i, j - i)))};
}

State elementContentType(Element e) {
  switch (e) {
    case Element::None:
      return State::Text;
    case Element::Script:
      return State::JS;
    case Element::Style:
      return State::CSS;
    case Element::Textarea:
    case Element::Title:
      return State::RCDATA;
  }
  return State::Text;
}

std::pair<Context, std::size_t> tText(Context c, std::string_view s) {
  std::size_t k = 0;
  for (;;) {
    std::size_t i = s.find('<', k);
    if (i == std::string_view::npos || i + 1 == s.size()) return {c, s.size()};
    if (s.substr(i).starts_with("<!--")) {
      Context d;
      d.state = State::HTMLCmt;
      return {d, i + 4};
    }
    ++i;
    bool end = false;
    if (s[i] == '/') {
      if (i + 1 == s.size()) return {c, s.size()};
      end = true;
      ++i;
    }
    auto [j, e] = eatTagName(s, i);
    if (j != i) {
      if (end) e = Element::None;
      Context d;
      d.state = State::Tag;
      d.element = e;
      return {d, j};
    }
    k = j;
  }
}

std::pair<std::size_t, std::string> eatAttrName(std::string_view s, std::size_t i) {
  for (std::size_t j = i; j < s.size(); ++j) {
    switch (s[j]) {
      case ' ':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case '=':
      case '>':
        return {j, {}};
      case '\'':
      case '"':
      case '<': {
        return {std::string_view::npos,
                fmt::format("{} in attribute name: {}", q(s.substr(j, 1)), q(s, 32))};
      }
      default:
        break;
    }
  }
  return {s.size(), {}};
}

std::pair<Context, std::size_t> tTag(Context c, std::string_view s) {
  std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') {
    Context d;
    d.state = elementContentType(c.element);
    d.element = c.element;
    return {d, i + 1};
  }
  auto [j, err] = eatAttrName(s, i);
  if (!err.empty()) return {ErrorContext(err), s.size()};
  if (i == j) {
    return {ErrorContext(fmt::format("expected space, attr name, or end of tag, but got {}",
                                     q(s.substr(i)))),
            s.size()};
  }
  std::string name = toLower(s.substr(i, j - i));
  Attr attr = Attr::None;
  if (c.element == Element::Script && name == "type") {
    attr = Attr::ScriptType;
  } else {
    switch (AttrType(name)) {
      case ContentType::URL:
        attr = Attr::URL;
        break;
      case ContentType::CSS:
        attr = Attr::Style;
        break;
      case ContentType::JS:
        attr = Attr::Script;
        break;
      case ContentType::Srcset:
        attr = Attr::Srcset;
        break;
      default:
        break;
    }
  }
  Context d;
  d.state = j == s.size() ? State::AttrName : State::AfterName;
  d.element = c.element;
  d.attr = attr;
  return {d, j};
}

std::pair<Context, std::size_t> tAttrName(Context c, std::string_view s) {
  auto [i, err] = eatAttrName(s, 0);
  if (!err.empty()) return {ErrorContext(err), s.size()};
  if (i != s.size()) c.state = State::AfterName;
  return {c, i};
}

std::pair<Context, std::size_t> tAfterName(Context c, std::string_view s) {
  std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] != '=') {
    c.state = State::Tag;
    return {c, i};
  }
  c.state = State::BeforeValue;
  return {c, i + 1};
}

std::pair<Context, std::size_t> tBeforeValue(Context c, std::string_view s) {
  std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  Delim delim = Delim::SpaceOrTagEnd;
  if (s[i] == '\'') {
    delim = Delim::SingleQuote;
    ++i;
  } else if (s[i] == '"') {
    delim = Delim::DoubleQuote;
    ++i;
  }
  c.state = AttrStartState(c.attr);
  c.delim = delim;
  return {c, i};
}

std::pair<Context, std::size_t> tHTMLCmt(Context c, std::string_view s) {
  std::size_t i = s.find("-->");
  if (i != std::string_view::npos) return {Context{}, i + 3};
  return {c, s.size()};
}

// Finds "</tag" followed by a tag-ending separator, case-insensitively.
std::size_t indexTagEnd(std::string_view s, std::string_view tag) {
  std::size_t res = 0;
  while (!s.empty()) {
    std::size_t i = s.find("</");
    if (i == std::string_view::npos) return i;
    s.remove_prefix(i + 2);
    if (tag.size() <= s.size() && hasPrefixFold(s, tag)) {
      s.remove_prefix(tag.size());
      if (!s.empty() && std::string_view("> \t\n\f/").find(s[0]) != std::string_view::npos) {
        return res + i;
      }
      res += tag.size();
    }
    res += i + 2;
  }
  return std::string_view::npos;
}

std::pair<Context, std::size_t> tSpecialTagEnd(Context c, std::string_view s) {
  if (c.element != Element::None) {
    std::string_view tag = c.element == Element::Script  ? "script"
                           : c.element == Element::Style ? "style"
                           : c.element == Element::Title ? "title"
                                                         : "textarea";
    std::size_t i = indexTagEnd(s, tag);
    if (i != std::string_view::npos) return {Context{}, i};
  }
  return {c, s.size()};
}

std::pair<Context, std::size_t> tAttr(Context c, std::string_view s) { return {c, s.size()}; }

std::pair<Context, std::size_t> tURL(Context c, std::string_view s) {
  if (s.find_first_of("#?") != std::string_view::npos) {
    c.urlPart = UrlPart::QueryOrFrag;
  } else if (s.size() != eatWhiteSpace(s, 0) && c.urlPart == UrlPart::None) {
    c.urlPart = UrlPart::PreQuery;
  }
  return {c, s.size()};
}

bool isJSWhite(std::string_view s, std::size_t& end) {
  // Trailing JS white space, including U+2028 and U+2029.
  if (end == 0) return false;
  char c = s[end - 1];
  if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
    --end;
    return true;
  }
  if (end >= 3 && static_cast<unsigned char>(s[end - 3]) == 0xE2 &&
      static_cast<unsigned char>(s[end - 2]) == 0x80 &&
      (static_cast<unsigned char>(s[end - 1]) == 0xA8 ||
       static_cast<unsigned char>(s[end - 1]) == 0xA9)) {
    end -= 3;
    return true;
  }
  return false;
}

JsCtx nextJSCtx(std::string_view s, JsCtx preceding) {
  std::size_t n = s.size();
  while (isJSWhite(s, n)) {
  }
  if (n == 0) return preceding;
  char c = s[n - 1];
  switch (c) {
    case '+':
    case '-': {
      std::size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      if (((n - start) & 1) == 1) return JsCtx::Regexp;
      return JsCtx::DivOp;
    }
    case '.':
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsCtx::DivOp;
      return JsCtx::Regexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}':
      return JsCtx::Regexp;
    default: {
      std::size_t j = n;
      while (j > 0 && IsJSIdentPart(static_cast<unsigned char>(s[j - 1]))) --j;
      static constexpr std::string_view kw[] = {
          "break", "case",       "continue", "delete", "do",  "else",   "finally",
          "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
      std::string_view word = s.substr(j, n - j);
      for (auto k : kw) {
        if (k == word) return JsCtx::Regexp;
      }
    }
  }
  return JsCtx::DivOp;
}

std::pair<Context, std::size_t> tJS(Context c, std::string_view s) {
  std::size_t i = s.find_first_of("\"`'/{}<-#");
  if (i == std::string_view::npos) {
    c.jsCtx = nextJSCtx(s, c.jsCtx);
    return {c, s.size()};
  }
  c.jsCtx = nextJSCtx(s.substr(0, i), c.jsCtx);
  switch (s[i]) {
    case '"':
      c.state = State::JSDqStr;
      c.jsCtx = JsCtx::Regexp;
      break;
    case '\'':
      c.state = State::JSSqStr;
      c.jsCtx = JsCtx::Regexp;
      break;
    case '`':
      c.state = State::JSBqStr;
      c.jsCtx = JsCtx::Regexp;
      break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::JSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = State::JSBlockCmt;
        ++i;
      } else if (c.jsCtx == JsCtx::Regexp) {
        c.state = State::JSRegexp;
      } else if (c.jsCtx == JsCtx::DivOp) {
        c.jsCtx = JsCtx::Regexp;
      } else {
        return {ErrorContext(
                    fmt::format("'/' could start a division or regexp: {}", q(s.substr(i), 32))),
                s.size()};
      }
      break;
    case '<':
      if (i + 3 < s.size() && s.substr(i, 4) == "<!--") {
        c.state = State::JSHTMLOpenCmt;
        i += 3;
      }
      break;
    case '-':
      if (i + 2 < s.size() && s.substr(i, 3) == "-->") {
        c.state = State::JSHTMLCloseCmt;
        i += 2;
      }
      break;
    case '#':
      if (i + 1 < s.size() && s[i + 1] == '!') {
        c.state = State::JSLineCmt;
        ++i;
      }
      break;
    case '{':
      if (c.jsBraceDepth.empty()) return {c, i + 1};
      c.jsBraceDepth.back()++;
      break;
    case '}':
      if (c.jsBraceDepth.empty()) return {c, i + 1};
      c.jsBraceDepth.back()--;
      if (c.jsBraceDepth.back() >= 0) return {c, i + 1};
      c.jsBraceDepth.pop_back();
      c.state = State::JSBqStr;
      break;
    default:
      break;
  }
  return {c, i + 1};
}

std::pair<Context, std::size_t> tJSDelimited(Context c, std::string_view s) {
  std::string_view specials = "\\\"";
  switch (c.state) {
    case State::JSSqStr:
      specials = "\\'";
      break;
    case State::JSBqStr:
      specials = "`\\$";
      break;
    case State::JSRegexp:
      specials = "\\/[]";
      break;
    default:
      break;
  }
  std::size_t k = 0;
  bool inCharset = false;
  for (;;) {
    std::size_t i = s.find_first_of(specials, k);
    if (i == std::string_view::npos) break;
    switch (s[i]) {
      case '\\':
        ++i;
        if (i == s.size()) {
          return {ErrorContext(fmt::format("unfinished escape sequence in JS string: {}", q(s))),
                  s.size()};
        }
        break;
      case '[':
        inCharset = true;
        break;
      case ']':
        inCharset = false;
        break;
      case '$':
        if (i + 1 < s.size() && s[i + 1] == '{') {
          c.jsBraceDepth.push_back(0);
          c.state = State::JS;
          return {c, i + 2};
        }
        break;
      default:
        // The closing delimiter ('/' of a regexp outside a charset, or the quote).
        if (!inCharset) {
          c.state = State::JS;
          c.jsCtx = JsCtx::DivOp;
          return {c, i + 1};
        }
        break;
    }
    k = i + 1;
  }
  if (inCharset) {
    return {ErrorContext(fmt::format("unfinished JS regexp charset: {}", q(s))), s.size()};
  }
  return {c, s.size()};
}

std::pair<Context, std::size_t> tBlockCmt(Context c, std::string_view s) {
  std::size_t i = s.find("*/");
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
  return {c, i + 2};
}

std::pair<Context, std::size_t> tLineCmt(Context c, std::string_view s) {
  std::size_t i;
  State endState;
  if (c.state == State::CSSLineCmt) {
    i = s.find_first_of("\n\f\r");
    endState = State::CSS;
  } else {
    i = indexAnyLineTerm(s, "\n\r");
    endState = State::JS;
  }
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = endState;
  return {c, i};
}

bool endsWithCSSKeyword(std::string_view b, std::string_view kw) {
  if (b.size() < kw.size()) return false;
  std::size_t i = b.size() - kw.size();
  if (i != 0) {
    Rune r = DecodeLastRune(b.substr(0, i));
    if (IsCSSNmchar(r.rune)) return false;
  }
  return toLower(b.substr(i)) == kw;
}

std::pair<Context, std::size_t> tCSS(Context c, std::string_view s) {
  std::size_t k = 0;
  for (;;) {
    std::size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        while (!p.empty() && isHTMLWhite(p.back())) p.remove_suffix(1);
        if (endsWithCSSKeyword(p, "url")) {
          std::size_t j = eatWhiteSpace(s, i + 1);
          if (j != s.size() && s[j] == '"') {
            c.state = State::CSSDqURL;
            ++j;
          } else if (j != s.size() && s[j] == '\'') {
            c.state = State::CSSSqURL;
            ++j;
          } else {
            c.state = State::CSSURL;
          }
          return {c, j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size()) {
          if (s[i + 1] == '/') {
            c.state = State::CSSLineCmt;
            return {c, i + 2};
          }
          if (s[i + 1] == '*') {
            c.state = State::CSSBlockCmt;
            return {c, i + 2};
          }
        }
        break;
      case '"':
        c.state = State::CSSDqStr;
        return {c, i + 1};
      case '\'':
        c.state = State::CSSSqStr;
        return {c, i + 1};
      default:
        break;
    }
    k = i + 1;
  }
}

std::pair<Context, std::size_t> tCSSStr(Context c, std::string_view s) {
  std::string_view endAndEsc;
  switch (c.state) {
    case State::CSSDqStr:
    case State::CSSDqURL:
      endAndEsc = "\\\"";
      break;
    case State::CSSSqStr:
    case State::CSSSqURL:
      endAndEsc = "\\'";
      break;
    default:
      endAndEsc = "\\\t\n\f\r )";
      break;
  }
  std::size_t k = 0;
  for (;;) {
    std::size_t i = s.find_first_of(endAndEsc, k);
    if (i == std::string_view::npos) {
      auto [c2, n] = tURL(c, DecodeCSS(s.substr(k)));
      (void)n;
      return {c2, s.size()};
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size()) {
        return {ErrorContext(fmt::format("unfinished escape sequence in CSS string: {}", q(s))),
                s.size()};
      }
    } else {
      c.state = State::CSS;
      return {c, i + 1};
    }
    c = tURL(c, DecodeCSS(s.substr(0, i + 1))).first;
    k = i + 1;
  }
}

}  // namespace

Context ErrorContext(std::string description) {
  Context c;
  c.state = State::Error;
  c.err = std::make_shared<EscapeError>();
  c.err->description = std::move(description);
  return c;
}

std::string Context::String() const {
  return fmt::format("{{{} {} {} {} {} {} {}}}", kStateNames[ix(state)], kDelimNames[ix(delim)],
                     kUrlPartNames[ix(urlPart)], kJsCtxNames[ix(jsCtx)], kAttrNames[ix(attr)],
                     kElementNames[ix(element)], err ? err->description : "<nil>");
}

std::string Context::Mangle(std::string_view name) const {
  std::string s(name);
  if (state == State::Text) return s;
  s += "$htmltemplate_";
  s += kStateNames[ix(state)];
  if (delim != Delim::None) fmt::format_to(std::back_inserter(s), "_{}", kDelimNames[ix(delim)]);
  if (urlPart != UrlPart::None) {
    fmt::format_to(std::back_inserter(s), "_{}", kUrlPartNames[ix(urlPart)]);
  }
  if (jsCtx != JsCtx::Regexp) fmt::format_to(std::back_inserter(s), "_{}", kJsCtxNames[ix(jsCtx)]);
  for (int d : jsBraceDepth) fmt::format_to(std::back_inserter(s), "_jsBrace{}", d);
  if (attr != Attr::None) fmt::format_to(std::back_inserter(s), "_{}", kAttrNames[ix(attr)]);
  if (element != Element::None) {
    fmt::format_to(std::back_inserter(s), "_{}", kElementNames[ix(element)]);
  }
  return s;
}

bool IsComment(State s) {
  switch (s) {
    case State::HTMLCmt:
    case State::JSBlockCmt:
    case State::JSLineCmt:
    case State::JSHTMLOpenCmt:
    case State::JSHTMLCloseCmt:
    case State::CSSBlockCmt:
    case State::CSSLineCmt:
      return true;
    default:
      return false;
  }
}

bool IsInTag(State s) {
  switch (s) {
    case State::Tag:
    case State::AttrName:
    case State::AfterName:
    case State::BeforeValue:
    case State::Attr:
      return true;
    default:
      return false;
  }
}

State AttrStartState(Attr a) {
  switch (a) {
    case Attr::None:
    case Attr::ScriptType:
      return State::Attr;
    case Attr::Script:
      return State::JS;
    case Attr::Style:
      return State::CSS;
    case Attr::URL:
      return State::URL;
    case Attr::Srcset:
      return State::Srcset;
  }
  return State::Attr;
}

Context Nudge(Context c) {
  switch (c.state) {
    case State::Tag:
      c.state = State::AttrName;
      break;
    case State::BeforeValue:
      c.state = AttrStartState(c.attr);
      c.delim = Delim::SpaceOrTagEnd;
      break;
    case State::AfterName:
      c.state = State::AttrName;
      c.attr = Attr::None;
      break;
    default:
      break;
  }
  return c;
}

ContentType AttrType(std::string_view name) {
  static const std::pair<std::string_view, ContentType> kTypes[] = {
      {"accept", ContentType::Plain},       {"accept-charset", ContentType::Unsafe},
      {"action", ContentType::URL},         {"alt", ContentType::Plain},
      {"archive", ContentType::URL},        {"async", ContentType::Unsafe},
      {"autocomplete", ContentType::Plain}, {"autofocus", ContentType::Plain},
      {"autoplay", ContentType::Plain},     {"background", ContentType::URL},
      {"border", ContentType::Plain},       {"checked", ContentType::Plain},
      {"cite", ContentType::URL},           {"challenge", ContentType::Unsafe},
      {"charset", ContentType::Unsafe},     {"class", ContentType::Plain},
      {"classid", ContentType::URL},        {"codebase", ContentType::URL},
      {"cols", ContentType::Plain},         {"colspan", ContentType::Plain},
      {"content", ContentType::Unsafe},     {"contenteditable", ContentType::Plain},
      {"contextmenu", ContentType::Plain},  {"controls", ContentType::Plain},
      {"coords", ContentType::Plain},       {"crossorigin", ContentType::Unsafe},
      {"data", ContentType::URL},           {"datetime", ContentType::Plain},
      {"default", ContentType::Plain},      {"defer", ContentType::Unsafe},
      {"dir", ContentType::Plain},          {"dirname", ContentType::Plain},
      {"disabled", ContentType::Plain},     {"draggable", ContentType::Plain},
      {"dropzone", ContentType::Plain},     {"enctype", ContentType::Unsafe},
      {"for", ContentType::Plain},          {"form", ContentType::Unsafe},
      {"formaction", ContentType::URL},     {"formenctype", ContentType::Unsafe},
      {"formmethod", ContentType::Unsafe},  {"formnovalidate", ContentType::Unsafe},
      {"formtarget", ContentType::Plain},   {"headers", ContentType::Plain},
      {"height", ContentType::Plain},       {"hidden", ContentType::Plain},
      {"high", ContentType::Plain},         {"href", ContentType::URL},
      {"hreflang", ContentType::Plain},     {"http-equiv", ContentType::Unsafe},
      {"icon", ContentType::URL},           {"id", ContentType::Plain},
      {"ismap", ContentType::Plain},        {"keytype", ContentType::Unsafe},
      {"kind", ContentType::Plain},         {"label", ContentType::Plain},
      {"lang", ContentType::Plain},         {"language", ContentType::Unsafe},
      {"list", ContentType::Plain},         {"longdesc", ContentType::URL},
      {"loop", ContentType::Plain},         {"low", ContentType::Plain},
      {"manifest", ContentType::URL},       {"max", ContentType::Plain},
      {"maxlength", ContentType::Plain},    {"media", ContentType::Plain},
      {"mediagroup", ContentType::Plain},   {"method", ContentType::Unsafe},
      {"min", ContentType::Plain},          {"multiple", ContentType::Plain},
      {"name", ContentType::Plain},         {"novalidate", ContentType::Unsafe},
      {"open", ContentType::Plain},         {"optimum", ContentType::Plain},
      {"pattern", ContentType::Unsafe},     {"placeholder", ContentType::Plain},
      {"poster", ContentType::URL},         {"profile", ContentType::URL},
      {"preload", ContentType::Plain},      {"pubdate", ContentType::Plain},
      {"radiogroup", ContentType::Plain},   {"readonly", ContentType::Plain},
      {"rel", ContentType::Unsafe},         {"required", ContentType::Plain},
      {"reversed", ContentType::Plain},     {"rows", ContentType::Plain},
      {"rowspan", ContentType::Plain},      {"sandbox", ContentType::Unsafe},
      {"spellcheck", ContentType::Plain},   {"scope", ContentType::Plain},
      {"scoped", ContentType::Plain},       {"seamless", ContentType::Plain},
      {"selected", ContentType::Plain},     {"shape", ContentType::Plain},
      {"size", ContentType::Plain},         {"sizes", ContentType::Plain},
      {"span", ContentType::Plain},         {"src", ContentType::URL},
      {"srcdoc", ContentType::HTML},        {"srclang", ContentType::Plain},
      {"srcset", ContentType::Srcset},      {"start", ContentType::Plain},
      {"step", ContentType::Plain},         {"style", ContentType::CSS},
      {"tabindex", ContentType::Plain},     {"target", ContentType::Plain},
      {"title", ContentType::Plain},        {"type", ContentType::Unsafe},
      {"usemap", ContentType::URL},         {"value", ContentType::Unsafe},
      {"width", ContentType::Plain},        {"wrap", ContentType::Plain},
      {"xmlns", ContentType::URL},
  };
  if (name.starts_with("data-")) {
    name.remove_prefix(5);
  } else if (std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    if (name.substr(0, colon) == "xmlns") return ContentType::URL;
    name.remove_prefix(colon + 1);
  }
  for (const auto& [n, t] : kTypes) {
    if (n == name) return t;
  }
  if (name.starts_with("on")) return ContentType::JS;
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos) {
    return ContentType::URL;
  }
  return ContentType::Plain;
}

std::pair<Context, std::size_t> Transition(const Context& c, std::string_view s) {
  switch (c.state) {
    case State::Text:
      return tText(c, s);
    case State::Tag:
      return tTag(c, s);
    case State::AttrName:
      return tAttrName(c, s);
    case State::AfterName:
      return tAfterName(c, s);
    case State::BeforeValue:
      return tBeforeValue(c, s);
    case State::HTMLCmt:
      return tHTMLCmt(c, s);
    case State::RCDATA:
      return tSpecialTagEnd(c, s);
    case State::Attr:
      return tAttr(c, s);
    case State::URL:
    case State::Srcset:
      return tURL(c, s);
    case State::JS:
      return tJS(c, s);
    case State::JSDqStr:
    case State::JSSqStr:
    case State::JSBqStr:
    case State::JSRegexp:
      return tJSDelimited(c, s);
    case State::JSBlockCmt:
    case State::CSSBlockCmt:
      return tBlockCmt(c, s);
    case State::JSLineCmt:
    case State::JSHTMLOpenCmt:
    case State::JSHTMLCloseCmt:
    case State::CSSLineCmt:
      return tLineCmt(c, s);
    case State::CSS:
      return tCSS(c, s);
    case State::CSSDqStr:
    case State::CSSSqStr:
    case State::CSSDqURL:
    case State::CSSSqURL:
    case State::CSSURL:
      return tCSSStr(c, s);
    case State::Error:
    case State::Dead:
      return {c, s.size()};
  }
  return {c, s.size()};
}

std::string_view DelimEnds(Delim d) {
  switch (d) {
    case Delim::DoubleQuote:
      return "\"";
    case Delim::SingleQuote:
      return "'";
    case Delim::SpaceOrTagEnd:
      return " \t\n\f\r>";
    case Delim::None:
      break;
  }
  return "";
}

namespace {

// Decodes HTML character references in an attribute value, enough for the escaper to see the
// characters a browser would (quotes, brackets, slashes written as entities).
std::string htmlUnescape(std::string_view s);

bool isJSType(std::string_view mime) {
  std::string m = toLower(mime);
  std::size_t semi = m.find(';');
  if (semi != std::string::npos) m.resize(semi);
  while (!m.empty() && isHTMLWhite(m.back())) m.pop_back();
  std::size_t b = 0;
  while (b < m.size() && isHTMLWhite(m[b])) ++b;
  m = m.substr(b);
  static constexpr std::string_view kTypes[] = {"application/ecmascript",
                                                "application/javascript",
                                                "application/json",
                                                "application/ld+json",
                                                "application/x-ecmascript",
                                                "application/x-javascript",
                                                "module",
                                                "text/ecmascript",
                                                "text/javascript",
                                                "text/javascript1.0",
                                                "text/javascript1.1",
                                                "text/javascript1.2",
                                                "text/javascript1.3",
                                                "text/javascript1.4",
                                                "text/javascript1.5",
                                                "text/jscript",
                                                "text/livescript",
                                                "text/x-ecmascript",
                                                "text/x-javascript"};
  for (auto t : kTypes) {
    if (t == m) return true;
  }
  return false;
}

}  // namespace

std::pair<Context, std::size_t> ContextAfterText(Context c, std::string_view s) {
  if (c.delim == Delim::None) {
    auto [c1, i] = tSpecialTagEnd(c, s);
    if (i == 0) return {c1, 0};
    return Transition(c, s.substr(0, i));
  }
  std::size_t i = s.find_first_of(DelimEnds(c.delim));
  if (i == std::string_view::npos) i = s.size();
  if (c.delim == Delim::SpaceOrTagEnd) {
    std::size_t j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != std::string_view::npos) {
      return {ErrorContext(
                  fmt::format("{} in unquoted attr: {}", q(s.substr(j, 1)), q(s.substr(0, i)))),
              s.size()};
    }
  }
  if (i == s.size()) {
    std::string u = htmlUnescape(s);
    std::string_view rest = u;
    while (!rest.empty()) {
      auto [c1, n] = Transition(c, rest);
      c = std::move(c1);
      rest.remove_prefix(n);
    }
    return {c, s.size()};
  }
  Element element = c.element;
  if (c.state == State::Attr && c.element == Element::Script && c.attr == Attr::ScriptType &&
      !isJSType(s.substr(0, i))) {
    element = Element::None;
  }
  if (c.delim != Delim::SpaceOrTagEnd) ++i;
  Context d;
  d.state = State::Tag;
  d.element = element;
  return {d, i};
}

bool IsCSSNmchar(std::uint32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' ||
         r == '_' || (r >= 0x80 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

bool IsJSIdentPart(std::uint32_t r) {
  return r == '$' || r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') ||
         (r >= '0' && r <= '9') || r >= 0x80;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Entity {
  std::string_view name;
  std::uint32_t rune;
};

// The named references that matter to the escaper's view of attribute values, plus the common
// ones of prose; unknown names are left as written.
constexpr Entity kEntities[] = {
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},        {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"sol", '/'},      {"colon", ':'},     {"lpar", '('},     {"rpar", ')'},
    {"num", '#'},      {"quest", '?'},    {"equals", '='},    {"grave", '`'},    {"semi", ';'},
    {"comma", ','},    {"period", '.'},   {"excl", '!'},      {"percnt", '%'},   {"plus", '+'},
    {"lbrace", '{'},   {"rbrace", '}'},   {"lsqb", '['},      {"rsqb", ']'},     {"bsol", '\\'},
    {"Tab", '\t'},     {"NewLine", '\n'}, {"ast", '*'},       {"dollar", '$'},   {"commat", '@'},
    {"copy", 0xA9},    {"reg", 0xAE},     {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013},
    {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},  {"rdquo", 0x201D}, {"laquo", 0xAB},
    {"raquo", 0xBB},
};

std::string htmlUnescape(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      std::size_t start = j;
      std::uint32_t v = 0;
      while (j < s.size()) {
        int d = hexDigit(s[j]);
        if (d < 0 || (!hex && d > 9)) break;
        v = std::min<std::uint32_t>(v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
        ++j;
      }
      if (j == start) {
        out.push_back(s[i++]);
        continue;
      }
      if (j < s.size() && s[j] == ';') ++j;
      if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = kRuneError;
      AppendRune(out, v);
      i = j;
      continue;
    }
    std::size_t start = j;
    while (j < s.size() && isAsciiAlnum(s[j])) ++j;
    std::string_view name = s.substr(start, j - start);
    bool found = false;
    for (const auto& e : kEntities) {
      if (e.name == name) {
        AppendRune(out, e.rune);
        found = true;
        break;
      }
    }
    if (!found) {
      out.push_back(s[i++]);
      continue;
    }
    if (j < s.size() && s[j] == ';') ++j;
    i = j;
  }
  return out;
}

}  // namespace

std::string DecodeCSS(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string b;
  b.reserve(s.size());
  while (!s.empty()) {
    std::size_t i = s.find('\\');
    if (i == std::string_view::npos) i = s.size();
    b.append(s.substr(0, i));
    s.remove_prefix(i);
    if (s.size() < 2) break;
    if (hexDigit(s[1]) >= 0) {
      std::size_t j = 2;
      while (j < s.size() && j < 7 && hexDigit(s[j]) >= 0) ++j;
      std::uint32_t r = 0;
      for (std::size_t k = 1; k < j; ++k) r = r * 16 + static_cast<std::uint32_t>(hexDigit(s[k]));
      if (r > 0x10FFFF) {
        r /= 16;
        --j;
      }
      AppendRune(b, r);
      s.remove_prefix(j);
      // One optional white space after a hex escape.
      if (s.size() >= 2 && s[0] == '\r' && s[1] == '\n') {
        s.remove_prefix(2);
      } else if (!s.empty() &&
                 (s[0] == '\t' || s[0] == '\n' || s[0] == '\f' || s[0] == '\r' || s[0] == ' ')) {
        s.remove_prefix(1);
      }
    } else {
      Rune r = DecodeRune(s.substr(1));
      b.append(s.substr(1, r.size));
      s.remove_prefix(1 + r.size);
    }
  }
  return b;
}

}  // namespace porch::htmltemplate
