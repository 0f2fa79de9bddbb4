/*
 * Moves the escaper's context over literal template text: each step takes the context before a
 * piece of text and returns the context after some prefix of it, with the prefix's length.
 * Transition picks the step from the context's state, and the caller repeats it on the unread
 * rest. The markup steps lead from text through tag and attribute name to the value, whose kind
 * selects the URL, CSS or JS steps; those enter strings and comments and come back. Nothing is
 * kept between calls, so what a later step needs must be in the Context. Bad input comes back as
 * an error context that claims all of the text.
 */
#include "htmltemplate/transition.h"

#include <fmt/format.h>

#include <algorithm>

#include "htmltemplate/content.h"
#include "htmltemplate/css.h"
#include "htmltemplate/format.h"
#include "htmltemplate/js.h"
#include "text/ascii.h"
#include "text/html.h"
#include "text/utf8.h"

namespace porch::htmltemplate {

namespace {

namespace text = porch::text;

// Go's %q, and %.32q (at most 32 runes quoted).
std::string q(std::string_view s, std::size_t maxRunes = std::string_view::npos) {
  // Walks whole runes to find where to cut, so that a shortened excerpt does not end inside a
  // valid multi-byte character.
  std::size_t i = 0;
  for (std::size_t n = 0; n < maxRunes && i < s.size(); ++n) {
    // Advances at least one byte even if the decoder reports size 0, so the loop always ends.
    i += std::max<std::uint32_t>(1, text::DecodeUTF8(s.substr(i)).size);
  }
  std::string out;
  QuoteString(s.substr(0, i), out);
  return out;
}

using text::IsHTMLSpace;

// Returns s.size() when only white space is left; callers compare against that before they index
// the result.
std::size_t eatWhiteSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsHTMLSpace(s[i])) ++i;
  return i;
}

// Finds the first line terminator: any byte of `ascii`, or U+2028 or U+2029, which JavaScript also
// treats as line ends. Those two are matched by their UTF-8 bytes E2 80 A8 and E2 80 A9, and a
// sequence cut off by the end of `s` does not match.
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

// Compares exactly, so the name must already be in lower case; eatTagName lowers it first.
Element elementByName(std::string_view lower) {
  if (lower == "script") return Element::Script;
  if (lower == "style") return Element::Style;
  if (lower == "textarea") return Element::Textarea;
  if (lower == "title") return Element::Title;
  return Element::None;
}

// Returns the offset after the tag name that starts at `i`, or `i` itself when no letter stands
// there, which is how tText tells a tag from a stray "<".
std::pair<std::size_t, Element> eatTagName(std::string_view s, std::size_t i) {
  if (i == s.size() || !text::IsASCIIAlpha(s[i])) return {i, Element::None};
  std::size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (text::IsASCIIAlnum(x)) {
      ++j;
      continue;
    }
    // A ':' or '-' belongs to the name only when a letter or digit follows: "o:p" is read whole,
    // while "a-" stops before the dash.
    if ((x == ':' || x == '-') && j + 1 < s.size() && text::IsASCIIAlnum(s[j + 1])) {
      j += 2;
      continue;
    }
    break;
  }
  return {j, elementByName(text::ToASCIILower(s.substr(i, j - i)))};
}

// Chooses how the content after a start tag's '>' is read. Any element without special content
// goes back to Text.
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

// Text: finds the next tag or comment opener; "<" not followed by a tag name is text.
std::pair<Context, std::size_t> tText(Context c, std::string_view s) {
  std::size_t k = 0;
  for (;;) {
    std::size_t i = s.find('<', k);
    // A "<" as the last byte is taken as text, and this check also makes the s[i] read below valid
    // after the increment.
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
      // An end tag carries no element; otherwise the '>' of "</script>" would make tTag enter JS
      // again.
      if (end) e = Element::None;
      Context d;
      d.state = State::Tag;
      d.element = e;
      return {d, j};
    }
    // Not a tag, so the search resumes after the "<" or "</". In "a < b" the first "<" is followed
    // by a space, eatTagName returns its start, and the text goes on.
    k = j;
  }
}

// Returns the offset after the name and an empty message, or npos and a message when a quote or
// "<" appears inside it. A '/' is not a stop byte: in "<br/>" it is read as a one-byte attribute
// name, after which tAfterName and tTag reach the '>'.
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

// Tag: the end of the tag, or the name of the next attribute and the kind of its value.
std::pair<Context, std::size_t> tTag(Context c, std::string_view s) {
  std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') {
    // Starting from a fresh context drops the attribute, delimiter and URL part of the tag. The
    // element is kept because SpecialTagEnd needs it to know which end tag closes the content.
    Context d;
    d.state = elementContentType(c.element);
    d.element = c.element;
    return {d, i + 1};
  }
  auto [j, err] = eatAttrName(s, i);
  if (!err.empty()) return {ErrorContext(ErrorCode::BadHTML, err), s.size()};
  // The '>' case was handled above, so an empty name means a byte such as '=' stands where a name
  // should begin.
  if (i == j) {
    return {ErrorContext(ErrorCode::BadHTML,
                         fmt::format("expected space, attr name, or end of tag, but got {}",
                                     q(s.substr(i)))),
            s.size()};
  }
  std::string name = text::ToASCIILower(s.substr(i, j - i));
  Attr attr = Attr::None;
  // Tested before AttrType so that the type of a script gets its own kind: it bears on how the
  // element's content is read. With type="text/template" the tests expect Text after the tag, not
  // JS.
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
  // A name that runs to the end of the text may go on in the next piece, so it stays in AttrName.
  // "<p title" ends there, while "<p title " ends in AfterName.
  d.state = j == s.size() ? State::AttrName : State::AfterName;
  d.element = c.element;
  d.attr = attr;
  return {d, j};
}

// AttrName: the rest of an attribute name.
std::pair<Context, std::size_t> tAttrName(Context c, std::string_view s) {
  auto [i, err] = eatAttrName(s, 0);
  if (!err.empty()) return {ErrorContext(ErrorCode::BadHTML, err), s.size()};
  // The stop byte is left unread for tAfterName. The step can therefore read nothing, for example
  // when `s` begins with '=', and still make progress through the state change.
  if (i != s.size()) c.state = State::AfterName;
  return {c, i};
}

// AfterName: an "=" (a value follows) or another attribute.
std::pair<Context, std::size_t> tAfterName(Context c, std::string_view s) {
  std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] != '=') {
    // An attribute without a value: the byte is not consumed, and tTag reads it as the next name
    // or the end of the tag.
    c.state = State::Tag;
    return {c, i};
  }
  c.state = State::BeforeValue;
  return {c, i + 1};
}

// BeforeValue: the opening quote, if any, and the state of the value by its kind.
std::pair<Context, std::size_t> tBeforeValue(Context c, std::string_view s) {
  std::size_t i = eatWhiteSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  // Without an opening quote the value runs to white space or '>', as DelimEnds lists. The quote
  // itself is consumed here and is not part of the value.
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

// HTMLCmt: everything up to "-->".
std::pair<Context, std::size_t> tHTMLCmt(Context c, std::string_view s) {
  std::size_t i = s.find("-->");
  // The default context is plain Text, so nothing of the comment carries over.
  if (i != std::string_view::npos) return {Context{}, i + 3};
  return {c, s.size()};
}

// Finds "</tag" followed by a tag-ending separator, case-insensitively.
std::size_t indexTagEnd(std::string_view s, std::string_view tag) {
  // `res` counts the bytes already cut from the front of `s`, which turns a match in the remainder
  // into an offset in the original text. For tag "title" in "a</b></title>", the first "</" at 1
  // fails and sets res to 3; the next is found at 2 in the rest, so the result is 5.
  std::size_t res = 0;
  while (!s.empty()) {
    std::size_t i = s.find("</");
    if (i == std::string_view::npos) return i;
    s.remove_prefix(i + 2);
    if (tag.size() <= s.size() && text::StartsWithFoldASCII(s, tag)) {
      s.remove_prefix(tag.size());
      // The separator is required: "</titles>" does not close a title, and neither does "</title"
      // at the very end of the text.
      if (!s.empty() && std::string_view("> \t\n\f/").find(s[0]) != std::string_view::npos) {
        return res + i;
      }
      res += tag.size();
    }
    res += i + 2;
  }
  return std::string_view::npos;
}

// Attr: an ordinary value holds no further structure.
std::pair<Context, std::size_t> tAttr(Context c, std::string_view s) { return {c, s.size()}; }

// URL and Srcset: notes when the query or fragment has begun.
std::pair<Context, std::size_t> tURL(Context c, std::string_view s) {
  // The part only moves forward: white space alone leaves None, "/x" gives PreQuery, and "/x?q="
  // gives QueryOrFrag, which later text does not undo. tCSSStr relies on this when it passes the
  // same bytes more than once.
  if (s.find_first_of("#?") != std::string_view::npos) {
    c.urlPart = UrlPart::QueryOrFrag;
  } else if (s.size() != eatWhiteSpace(s, 0) && c.urlPart == UrlPart::None) {
    c.urlPart = UrlPart::PreQuery;
  }
  return {c, s.size()};
}

// JS: strings, template literals, comments and regular expressions starting, and braces.
std::pair<Context, std::size_t> tJS(Context c, std::string_view s) {
  // '<', '-' and '#' matter only where they open a comment; elsewhere they are part of the code
  // that decides what a following '/' means (the parity of a run of '-').
  std::size_t i = 0;
  for (std::size_t k = 0;; k = i + 1) {
    i = s.find_first_of("\"`'/{}<-#", k);
    if (i == std::string_view::npos) {
      // No special byte is left, so the remaining code only decides what a '/' at the start of the
      // next piece would mean.
      c.jsCtx = NextJSCtx(s, c.jsCtx);
      return {c, s.size()};
    }
    std::string_view at = s.substr(i);
    if ((at[0] == '<' && !at.starts_with("<!--")) || (at[0] == '-' && !at.starts_with("-->")) ||
        (at[0] == '#' && !at.starts_with("#!"))) {
      continue;
    }
    break;
  }
  // Must come before the switch: the '/' case depends on the token just before it. "x = " leaves
  // Regexp and a name such as "a" leaves DivOp.
  c.jsCtx = NextJSCtx(s.substr(0, i), c.jsCtx);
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
      // The comment cases leave jsCtx as the code before them set it, so a '/' after the comment
      // is judged by the last real token.
      if (i + 1 < s.size() && s[i + 1] == '/') {
        c.state = State::JSLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        c.state = State::JSBlockCmt;
        ++i;
      } else if (c.jsCtx == JsCtx::Regexp) {
        c.state = State::JSRegexp;
      } else if (c.jsCtx == JsCtx::DivOp) {
        // A division operator is followed by an operand, so the next '/' would start a regular
        // expression.
        c.jsCtx = JsCtx::Regexp;
      } else {
        // jsCtx is neither Regexp nor DivOp here, so the two readings cannot be told apart;
        // guessing could put later text in the wrong state.
        return {ErrorContext(
                    ErrorCode::SlashAmbig,
                    fmt::format("'/' could start a division or regexp: {}", q(s.substr(i), 32))),
                s.size()};
      }
      break;
    case '<':
      c.state = State::JSHTMLOpenCmt;
      // Together with the i + 1 returned at the end this consumes all four bytes of "<!--"; the
      // "-->" case below likewise consumes three.
      i += 3;
      break;
    case '-':
      c.state = State::JSHTMLCloseCmt;
      i += 2;
      break;
    case '#':
      c.state = State::JSLineCmt;
      ++i;
      break;
    case '{':
      c.jsCtx = JsCtx::Regexp;  // a '/' after a brace starts a regular expression
      // An empty jsBraceDepth means the code is not inside a template literal's ${...}, so its
      // braces need no counting.
      if (c.jsBraceDepth.empty()) return {c, i + 1};
      c.jsBraceDepth.back()++;
      break;
    case '}':
      c.jsCtx = JsCtx::Regexp;
      if (c.jsBraceDepth.empty()) return {c, i + 1};
      c.jsBraceDepth.back()--;
      // Each entry counts the braces open within one ${...}, starting at 0. In `${ {} }` the count
      // goes 1, 0, -1: only the last brace closes the substitution, removes the entry and returns
      // to the template literal. Nested literals each have their own entry.
      if (c.jsBraceDepth.back() >= 0) return {c, i + 1};
      c.jsBraceDepth.pop_back();
      c.state = State::JSBqStr;
      break;
    default:
      break;
  }
  return {c, i + 1};
}

// JSDqStr, JSSqStr, JSBqStr, JSRegexp: escapes, charsets, ${ and the closing delimiter.
std::pair<Context, std::size_t> tJSDelimited(Context c, std::string_view s) {
  // The default set is the one for JSDqStr; each set holds the closing delimiter, the backslash
  // and whatever else has meaning in that state.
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
        // Steps onto the escaped byte, which the k = i + 1 below then skips, so \' does not close
        // a string. With the backslash last, the escaped character would lie outside this piece,
        // and no state records a half-read escape.
        ++i;
        if (i == s.size()) {
          return {ErrorContext(ErrorCode::PartialEscape,
                               fmt::format("unfinished escape sequence in JS string: {}", q(s))),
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
          // Opens a new brace count for tJS, which uses it to find the matching '}'. jsCtx is
          // already Regexp, as tJS set it on entering the literal, so a '/' right after "${"
          // starts a regular expression.
          c.jsBraceDepth.push_back(0);
          c.state = State::JS;
          return {c, i + 2};
        }
        break;
      default:
        // The closing delimiter ('/' of a regexp outside a charset, or the quote).
        if (!inCharset) {
          c.state = State::JS;
          // A finished string, template literal or regular expression is an operand, so a '/'
          // after it divides: in "/a/ / 2" the third slash is a division.
          c.jsCtx = JsCtx::DivOp;
          return {c, i + 1};
        }
        break;
    }
    k = i + 1;
  }
  // The charset flag is local to this call, so the next piece would take a '/' inside the brackets
  // for the end of the expression. A charset must therefore close within the same piece.
  if (inCharset) {
    return {ErrorContext(ErrorCode::PartialCharset,
                         fmt::format("unfinished JS regexp charset: {}", q(s))),
            s.size()};
  }
  return {c, s.size()};
}

// JSBlockCmt and CSSBlockCmt: everything up to "*/".
std::pair<Context, std::size_t> tBlockCmt(Context c, std::string_view s) {
  std::size_t i = s.find("*/");
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
  return {c, i + 2};
}

// JSLineCmt, JSHTMLOpenCmt, JSHTMLCloseCmt and CSSLineCmt: up to the end of the line.
std::pair<Context, std::size_t> tLineCmt(Context c, std::string_view s) {
  std::size_t i;
  State endState;
  if (c.state == State::CSSLineCmt) {
    i = s.find_first_of("\n\f\r");
    endState = State::CSS;
  } else {
    // The "\n\r" given here is completed by the two Unicode separators that indexAnyLineTerm adds
    // itself.
    i = indexAnyLineTerm(s, "\n\r");
    endState = State::JS;
  }
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = endState;
  // The line terminator stays unread, so the JS or CSS step sees it as part of its own text.
  return {c, i};
}
// CSS: strings, url(...) and comments starting.
std::pair<Context, std::size_t> tCSS(Context c, std::string_view s) {
  std::size_t k = 0;
  for (;;) {
    std::size_t i = s.find_first_of("(\"'/", k);
    if (i == std::string_view::npos) return {c, s.size()};
    switch (s[i]) {
      case '(': {
        std::string_view p = s.substr(0, i);
        while (!p.empty() && IsHTMLSpace(p.back())) p.remove_suffix(1);
        // White space between the keyword and the parenthesis was stripped above. The keyword must
        // stand alone: "myurl(" stays in CSS and the search goes on.
        if (EndsWithCSSKeyword(p, "url")) {
          // White space after the parenthesis is skipped before the quote test, so `url( "` still
          // enters the double-quoted URL state. The quote is consumed too.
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

// CSSDqStr, CSSSqStr and the CSS URLs: escapes and the closing delimiter.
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
      // An unquoted URL has no quote to close it, so white space or ')' ends it.
      endAndEsc = "\\\t\n\f\r )";
      break;
  }
  std::size_t k = 0;
  for (;;) {
    std::size_t i = s.find_first_of(endAndEsc, k);
    if (i == std::string_view::npos) {
      // Only the part after the last escape is new here; what came before was already passed to
      // tURL in the loop.
      return {tURL(c, DecodeCSS(s.substr(k))).first, s.size()};
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size()) {
        return {ErrorContext(ErrorCode::PartialEscape,
                             fmt::format("unfinished escape sequence in CSS string: {}", q(s))),
                s.size()};
      }
    } else {
      c.state = State::CSS;
      return {c, i + 1};
    }
    // Decodes up to and including the escaped byte, so that tURL sees the characters the escapes
    // stand for. The part is tracked in plain CSS strings as well as in URLs.
    c = tURL(c, DecodeCSS(s.substr(0, i + 1))).first;
    k = i + 1;
  }
}

}  // namespace

// RCDATA (and the content of script and style): everything up to its end tag.
std::pair<Context, std::size_t> SpecialTagEnd(Context c, std::string_view s) {
  if (c.element != Element::None) {
    // The last arm stands for Textarea, so a new element needs an arm of its own or it would be
    // searched for as "textarea".
    std::string_view tag = c.element == Element::Script  ? "script"
                           : c.element == Element::Style ? "style"
                           : c.element == Element::Title ? "title"
                                                         : "textarea";
    std::size_t i = indexTagEnd(s, tag);
    // The offset points at the "</", not past it: the fresh Text context then reads the end tag as
    // ordinary markup. The tJS and tCSS steps do not look for end tags themselves, so script and
    // style content must be bounded with this function.
    if (i != std::string_view::npos) return {Context{}, i};
  }
  return {c, s.size()};
}

// A single call may cover only a prefix, so callers loop until the text is used up. In "<p title"
// the first step stops after "<p" and the second reads the name.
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
      return SpecialTagEnd(c, s);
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
    // Both states absorb the rest of the text unchanged, so an error is not overwritten by later
    // text.
    case State::Error:
    case State::Dead:
      return {c, s.size()};
  }
  return {c, s.size()};
}

// '>' is in the unquoted set because such a value may run right up to the end of its tag.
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
}  // namespace porch::htmltemplate
