#pragma once
// Writing one run of text: the text between two other inline elements, raw (not yet escaped).
// A run may hold verbatim pieces (character references kept as written) between two NUL bytes;
// the parser turns NUL bytes of the input into U+FFFD, so the marker is unambiguous.
//
// Smart punctuation reads the run as it would read its escaped form: every character that
// escaping changes (& < > ") is punctuation either way, so the two readings agree.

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

// Appends `run` escaped, with curly quotes, apostrophes, (c) (r) (tm), dashes, ellipses and
// fractions.
void Smartypants(std::string_view run, std::string& out, QuoteState& quotes,
                 const SmartypantsOptions& options);

// Appends `run` escaped, nothing else changed.
void EscapeRun(std::string_view run, std::string& out);

}  // namespace porch::markdown
