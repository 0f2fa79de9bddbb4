#pragma once
// The escaping functions, one small family per target language: HTML text, attribute values
// (quoted and unquoted), attribute names, URLs and srcset lists, JS values, strings, template
// literals and regular expressions, CSS values and strings. Each appends its output to `out`.

#include <cstddef>
#include <string>
#include <string_view>

#include "htmltemplate/htmltemplate.h"
#include "htmltemplate/node.h"

namespace porch::htmltemplate {

// Applies the escaping function `fn` to the single value `v` (the pipeline's value so far).
// Also serves html, js and urlquery given one argument. `scratch` is working space.
void Escape(Func fn, const Value& v, std::string& out, std::string& scratch);

// text/template's html, js and urlquery over any number of arguments.
void HTMLEscapeArgs(const Value* args, std::size_t n, std::string& out);
void JSEscapeArgs(const Value* args, std::size_t n, std::string& out);
void URLQueryEscapeArgs(const Value* args, std::size_t n, std::string& out);
// The text of several arguments as the escaping functions see it (fmt.Sprint; one string
// argument as it is).
void EvalArgs(const Value* args, std::size_t n, std::string& out);

}  // namespace porch::htmltemplate
