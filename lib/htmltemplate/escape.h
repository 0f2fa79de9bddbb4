#pragma once
// The contextual escaper: walks a template (and every template it calls) from the start of an
// HTML document, tracking the context through the literal text, and gives each action the
// escaping functions its context needs. Templates called from other contexts are escaped as
// separate instances. Results are committed to the namespace only when the analysis succeeds.

#include <cstddef>
#include <string_view>
#include <utility>

#include "error/error.h"
#include "htmltemplate/context.h"
#include "htmltemplate/template.h"

namespace porch::htmltemplate {

// How many nodes one analysis may visit, the templates it calls included. Templates that call
// each other from ever new contexts can make the analysis exponential in its nesting limit;
// past this it fails instead. Real pages take a few hundred.
inline constexpr long kMaxEscapeSteps = 1'000'000;

// Consumes a prefix of the literal text `s` (at least one byte unless a special end tag comes
// first), returning the context after it and the number of bytes consumed. Inside an attribute
// value the text up to its delimiter is decoded (character references) before the value's own
// state reads it.
std::pair<Context, std::size_t> ContextAfterText(Context c, std::string_view s);

// Escapes `t` as a page template; returns the instance to execute or the escaping error.
porch::Result<const Instance*> EscapeTemplate(Namespace& ns, const Template& t,
                                              long maxSteps = kMaxEscapeSteps);

}  // namespace porch::htmltemplate
