#pragma once
// The transition functions: how literal template text moves the escaper's context, one function
// per state (text, tags and attributes, comments, RCDATA, URLs, JS and its strings, template
// literals and regular expressions, CSS and its strings and URLs).

#include <cstddef>
#include <string_view>
#include <utility>

#include "htmltemplate/context.h"

namespace porch::htmltemplate {

// One step of the state's transition function over `s` (no attribute delimiters considered).
// The escaper's ContextAfterText runs it over the literal text of a template.
std::pair<Context, std::size_t> Transition(const Context& c, std::string_view s);

// RCDATA and the content of script, style, textarea and title: the context after `s`, and the
// bytes up to the element's end tag (all of `s` when it holds none).
std::pair<Context, std::size_t> SpecialTagEnd(Context c, std::string_view s);

// The bytes that end an attribute value with this delimiter.
std::string_view DelimEnds(Delim d);

}  // namespace porch::htmltemplate
