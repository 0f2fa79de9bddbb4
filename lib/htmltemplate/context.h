#pragma once
// The escaper's view of where in an HTML document a point of the output lies: the state, the
// attribute delimiter, the part of a URL, whether a slash in JS starts a regular expression, the
// kind of attribute and the element whose content is being read.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "htmltemplate/error.h"

namespace porch::htmltemplate {

enum class State : std::uint8_t {
  Text,            // text between tags
  Tag,             // inside a tag, before an attribute name
  AttrName,        // inside an attribute name
  AfterName,       // after an attribute name, before any '='
  BeforeValue,     // after '=', before the attribute value
  HTMLCmt,         // inside an HTML comment <!-- ... -->
  RCDATA,          // text of a <textarea> or <title>: no tags, only character references
  Attr,            // an ordinary attribute value
  URL,             // an attribute value holding a URL
  Srcset,          // a srcset attribute: URLs with their descriptors
  JS,              // JS code (a script element or an event handler attribute)
  JSDqStr,         // a JS string in double quotes
  JSSqStr,         // a JS string in single quotes
  JSBqStr,         // a JS template literal in backquotes
  JSRegexp,        // a JS regular expression literal
  JSBlockCmt,      // a JS block comment /* ... */
  JSLineCmt,       // a JS line comment // ... (or a leading #!)
  JSHTMLOpenCmt,   // a JS line after an HTML-like comment opener <!--
  JSHTMLCloseCmt,  // a JS line after an HTML-like comment closer -->
  CSS,             // CSS code (a style element or a style attribute)
  CSSDqStr,        // a CSS string in double quotes
  CSSSqStr,        // a CSS string in single quotes
  CSSDqURL,        // a CSS url("...")
  CSSSqURL,        // a CSS url('...')
  CSSURL,          // a CSS url(...) without quotes
  CSSBlockCmt,     // a CSS block comment /* ... */
  CSSLineCmt,      // a CSS line comment // ... (not standard, but browsers accept it)
  Error,           // an unsafe or unparsable point: the context carries the error
  Dead,            // after {{break}} or {{continue}}: nothing that follows runs
};

enum class Delim : std::uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class UrlPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };
enum class Attr : std::uint8_t { None, Script, ScriptType, Style, URL, Srcset };
enum class Element : std::uint8_t { None, Script, Style, Textarea, Title };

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

// A context in the error state, carrying the error.
Context ErrorContext(ErrorCode code, std::string description);

// The state that an action nudges the context into (e.g. an action right after `<a ` names an
// attribute).
Context Nudge(Context c);

bool IsComment(State s);
bool IsInTag(State s);

// The attribute start state for each attribute kind.
State AttrStartState(Attr a);

}  // namespace porch::htmltemplate
