#pragma once
// Smart punctuation over one run of already escaped text: curly quotes, apostrophes, (c) (r)
// (tm), dashes, ellipses and fractions.

#include <string>
#include <string_view>

namespace porch::markdown {

struct SmartypantsOptions {
  bool dashes = false;       // dashes at all
  bool latexDashes = false;  // -- en dash, --- em dash (else both em dashes)
  bool fractions = false;    // any n/d as <sup>n</sup>&frasl;<sub>d</sub> (else only 1/2 1/4 3/4)
};

// The open/closed state of double and single quotations, kept across the runs of a document.
struct QuoteState {
  bool doubleOpen = false;
  bool singleOpen = false;
};

// Appends `run` to `out` with the substitutions made.
void Smartypants(std::string_view run, std::string& out, QuoteState& quotes,
                 const SmartypantsOptions& options);

}  // namespace porch::markdown
