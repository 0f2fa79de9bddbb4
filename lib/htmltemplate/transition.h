#pragma once
// The transition functions: how literal template text moves the escaper's context, one function
// per state (text, tags and attributes, comments, RCDATA, URLs, JS and its strings, template
// literals and regular expressions, CSS and its strings and URLs).

#include <cstddef>
#include <string_view>
#include <utility>

#include "htmltemplate/context.h"

namespace porch::htmltemplate {

// Consumes a prefix of `s` (at least one byte unless a special end tag comes first), returning
// the context after it and the number of bytes consumed. Inside an attribute value the text up
// to its delimiter is decoded (character references) before the value's own state reads it.
std::pair<Context, std::size_t> ContextAfterText(Context c, std::string_view s);

// One step of the state's transition function over `s` (no attribute delimiters considered).
std::pair<Context, std::size_t> Transition(const Context& c, std::string_view s);

// The bytes that end an attribute value with this delimiter.
std::string_view DelimEnds(Delim d);

}  // namespace porch::htmltemplate
