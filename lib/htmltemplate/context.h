#pragma once
// The escaper's view of where in an HTML document a point of the output lies, and the
// transition functions that move that view across literal template text.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace porch::htmltemplate {

enum class State : std::uint8_t {
  Text,
  Tag,
  AttrName,
  AfterName,
  BeforeValue,
  HTMLCmt,
  RCDATA,
  Attr,
  URL,
  Srcset,
  JS,
  JSDqStr,
  JSSqStr,
  JSBqStr,
  JSRegexp,
  JSBlockCmt,
  JSLineCmt,
  JSHTMLOpenCmt,
  JSHTMLCloseCmt,
  CSS,
  CSSDqStr,
  CSSSqStr,
  CSSDqURL,
  CSSSqURL,
  CSSURL,
  CSSBlockCmt,
  CSSLineCmt,
  Error,
  Dead,  // after {{break}} or {{continue}}
};

enum class Delim : std::uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class UrlPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };
enum class Attr : std::uint8_t { None, Script, ScriptType, Style, URL, Srcset };
enum class Element : std::uint8_t { None, Script, Style, Textarea, Title };

// An escaping error: where it arose and what it is.
struct EscapeError {
  std::string description;
  // The node's template source, when the error belongs to a node.
  std::string_view parseName;
  std::string_view source;
  std::uint32_t pos = 0;
  bool hasNode = false;
  int line = 0;
};

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart urlPart = UrlPart::None;
  JsCtx jsCtx = JsCtx::Regexp;
  // Brace depth inside each ${...} of nested JS template literals.
  std::vector<int> jsBraceDepth;
  Attr attr = Attr::None;
  Element element = Element::None;
  std::shared_ptr<EscapeError> err;

  bool Eq(const Context& o) const {
    return state == o.state && delim == o.delim && urlPart == o.urlPart && jsCtx == o.jsCtx &&
           attr == o.attr && element == o.element && err == o.err && jsBraceDepth == o.jsBraceDepth;
  }
  std::string String() const;
  // The name under which a template escaped from this context is kept.
  std::string Mangle(std::string_view name) const;
};

Context ErrorContext(std::string description);

// Consumes a prefix of `s` (at least one byte unless a special end tag comes first), returning
// the context after it and the number of bytes consumed.
std::pair<Context, std::size_t> ContextAfterText(Context c, std::string_view s);

// The state that an action nudges the context into (e.g. an action right after `<a ` names an
// attribute).
Context Nudge(Context c);

bool IsComment(State s);
bool IsInTag(State s);

// The attribute start state for each attribute kind.
State AttrStartState(Attr a);

// Kind of content an attribute holds, by name (used by the name filter too).
enum class ContentType : std::uint8_t {
  Plain,
  CSS,
  HTML,
  HTMLAttr,
  JS,
  JSStr,
  URL,
  Srcset,
  Unsafe
};
ContentType AttrType(std::string_view lowerName);

// For stripping tags out of trusted HTML inserted into attributes.
std::pair<Context, std::size_t> Transition(const Context& c, std::string_view s);
std::string_view DelimEnds(Delim d);

// CSS helpers shared with the escaping functions.
std::string DecodeCSS(std::string_view s);
bool IsCSSNmchar(std::uint32_t r);
bool IsJSIdentPart(std::uint32_t r);

}  // namespace porch::htmltemplate
