#pragma once
// The functions a template can call, as one table of name -> function: the language's builtins
// (and, or, not, len, index, slice, print, printf, println, eq, ne, lt, le, gt, ge, html, js,
// urlquery, call) and the escaping functions that the contextual escaper appends to pipelines.
// The parser resolves each function name in the table once; the executor calls through it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "error/error.h"
#include "htmltemplate/value.h"

namespace porch::htmltemplate {

// The functions the engine itself must tell apart; any function added to a table is Other.
enum class Func : std::uint8_t {
  Other,
  And,
  Or,
  Not,
  Len,
  Index,
  Slice,
  Print,
  Printf,
  Println,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Html,
  Js,
  Urlquery,
  Call,
  // Inserted by the escaper only.
  EvalArgs,
  AttrEscaper,
  CommentEscaper,
  CssEscaper,
  CssValueFilter,
  HtmlNameFilter,
  HtmlEscaper,
  JsRegexpEscaper,
  JsStrEscaper,
  JsTmplLitEscaper,
  JsValEscaper,
  NospaceEscaper,
  RcdataEscaper,
  SrcsetEscaper,
  UrlEscaper,
  UrlNormalizer,
  UrlFilter,
};

struct FuncDef {
  Func id = Func::Other;
  // Gets the evaluated arguments and returns a value or an error, which the executor reports as
  // "error calling NAME: ...". Not set for and/or, which the executor evaluates itself, argument
  // by argument, nor for a function added to the set, which is `added`.
  porch::Result<Value> (*call)(std::span<const Value> args) = nullptr;
  std::size_t minArgs = 0;
  bool variadic = true;             // else exactly minArgs arguments
  bool firstIsText = false;         // the first argument must be a string (printf's format)
  const Function* added = nullptr;  // owned by the set whose table holds this

  porch::Result<Value> Call(std::span<const Value> args) const {
    return added ? (*added)(args) : call(args);
  }
};

using FuncTable = std::map<std::string, FuncDef, std::less<>>;

// The builtins by name: the table the parser resolves names in. Escaping functions are not in it
// (templates cannot name them).
const FuncTable& Builtins();

// The escaping function `id` and its name ("_html_template_htmlescaper", ...).
const FuncDef& EscaperDef(Func id);
std::string_view EscaperName(Func id);

// Functions that take a single value and write text: the escapers and html/js/urlquery.
bool IsEscaperFunc(Func f);

// Go's truth of a value: false for missing, nil, false, zero and empty values.
bool Truth(const Value& v);

// text/template's evalArgs: the text of the arguments of html, js and urlquery, fmt.Sprint's
// with a nil operand written "<no value>" and a pointer followed to its record.
void EvalArgs(std::span<const Value> args, std::string& out);

// The escaper-name dispatch, beside the escapers' names: applies the escaping function `fn` to
// the single value `v` (the pipeline's value so far), appending to `out`: trusted HTML passes
// where markup may stand, every other value is escaped as text. Also serves html, js and
// urlquery given one argument. `scratch` is working space.
void Escape(Func fn, const Value& v, std::string& out, std::string& scratch);

}  // namespace porch::htmltemplate
