/*
 * Gives the escaper's parse context its printable form, its name suffix and a few state rules.
 * String and Mangle turn the enum fields into text through the name tables, while Nudge uses
 * AttrStartState to pick the state in which an attribute value begins. ErrorContext packs a
 * failure into an ordinary Context, so it can be returned wherever a context is expected.
 */
#include "htmltemplate/context.h"

#include <fmt/format.h>

#include <array>

namespace porch::htmltemplate {

namespace {

// Indexed by the enum's numeric value with no bounds check, so the order must follow the
// declaration of State; the tables below depend on their enums in the same way.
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

}  // namespace

Context ErrorContext(ErrorCode code, std::string description) {
  Context c;
  c.state = State::Error;
  c.err = std::make_shared<EscapeError>();
  c.err->code = code;
  c.err->description = std::move(description);
  return c;
}

std::string Context::String() const {
  // The doubled braces print literal ones, giving for example "{stateJS delimDoubleQuote
  // urlPartNone jsCtxRegexp attrScript elementNone <nil>}".
  return fmt::format("{{{} {} {} {} {} {} {}}}", kStateNames[ix(state)], kDelimNames[ix(delim)],
                     kUrlPartNames[ix(urlPart)], kJsCtxNames[ix(jsCtx)], kAttrNames[ix(attr)],
                     kElementNames[ix(element)], err ? err->description : "<nil>");
}

// Builds a separate template name for each context, leaving out fields at their default. "page" in
// a double-quoted URL attribute before the query becomes
// "page$htmltemplate_stateURL_delimDoubleQuote_urlPartPreQuery_attrURL". In State::Text the name
// is returned unchanged, whatever the other fields hold.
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
  // Depths are added in order, so 0 and 2 give "_jsBrace0_jsBrace2".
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

// Covers plain attribute values only: those AttrStartState sends to URL, Srcset, JS or CSS give
// false.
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

// Makes the moves that need no input text, working on its own copy of the context.
Context Nudge(Context c) {
  switch (c.state) {
    case State::Tag:
      c.state = State::AttrName;
      break;
    case State::BeforeValue:
      // A value starting here has no opening quote, so a space or the tag's end closes it: after
      // "<a href=" the state becomes URL with SpaceOrTagEnd.
      c.state = AttrStartState(c.attr);
      c.delim = Delim::SpaceOrTagEnd;
      break;
    case State::AfterName:
      c.state = State::AttrName;
      // The previous attribute ended without a value, so its kind must not carry over to the next
      // name.
      c.attr = Attr::None;
      break;
    default:
      break;
  }
  return c;
}
}  // namespace porch::htmltemplate
