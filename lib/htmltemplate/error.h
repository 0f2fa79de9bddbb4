#pragma once
// The errors of the contextual escaper, each with its code (as Go's html/template ErrorCode), the
// template source it belongs to and where in it.

#include <cstdint>
#include <string>
#include <string_view>

namespace porch::htmltemplate {

enum class ErrorCode : std::uint8_t {
  OK,
  AmbigContext,       // an action whose context is ambiguous (a URL part after a branch)
  BadHTML,            // malformed HTML: a quote or '<' in an attribute name or unquoted value
  BranchEnd,          // the branches of an if, range or with end in different contexts
  EndContext,         // a template ends in a context other than text
  NoSuchTemplate,     // a call of a template the set lacks
  OutputContext,      // a template's output context cannot be computed
  PartialCharset,     // an unfinished character set in a JS regular expression
  PartialEscape,      // an unfinished escape sequence in a JS or CSS string
  RangeLoopReentry,   // a range body that ends in a context other than where it starts
  SlashAmbig,         // a '/' that could start a division or a regular expression
  PredefinedEscaper,  // html or urlquery used where the escaper cannot keep them
  JSTemplate,         // reserved: Go's code for actions inside JS template literals
  Internal,           // the escaper made no progress: a fault of its own
};

// An escaping error: what it is and where it arose.
struct EscapeError {
  ErrorCode code = ErrorCode::OK;
  std::string description;
  // The node's template source, when the error belongs to a node.
  std::string_view parseName;
  std::string_view source;
  std::uint32_t pos = 0;
  bool hasNode = false;
  int line = 0;
};

// The error's text: "html/template:NAME:LINE:COL: description" for an error at a node,
// "html/template:NAME:LINE: ..." when only the line is known, "html/template:NAME: ..." else.
// `topName` names the template being escaped, for errors that carry no template of their own.
std::string FormatEscapeError(const EscapeError& e, std::string_view topName);

}  // namespace porch::htmltemplate
