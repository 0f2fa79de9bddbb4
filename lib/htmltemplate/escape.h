#pragma once
// The contextual escaper: walks a template (and every template it calls) from the start of an
// HTML document, tracking the context through the literal text, and gives each action the
// escaping functions its context needs. Templates called from other contexts are escaped as
// separate instances. Results are committed to the namespace only when the analysis succeeds.

#include "error/error.h"
#include "htmltemplate/template.h"

namespace porch::htmltemplate {

// Escapes `t` as a page template; returns the instance to execute or the escaping error.
porch::Result<const Instance*> EscapeTemplate(Namespace& ns, const Template& t);

}  // namespace porch::htmltemplate
