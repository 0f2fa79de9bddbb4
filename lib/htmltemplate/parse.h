#pragma once
// The parser of Go's template language: turns a template's tokens into parse trees, one for the
// text itself and one per {{define}} or {{block}} inside it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "htmltemplate/funcs.h"
#include "htmltemplate/node.h"

namespace porch::htmltemplate {

struct ParsedTree {
  std::string name;
  List root;
};

// Parses `text` as the template `name`, resolving function names in `funcs`. Positions in the
// trees are offsets into `text`. Errors read "template: NAME:LINE: message".
porch::Result<std::vector<ParsedTree>> ParseText(std::string_view name, std::string_view text,
                                                 const FuncTable& funcs = Builtins());

// Decodes a Go string literal (interpreted "..." or raw `...`); false on a malformed literal.
bool UnquoteString(std::string_view literal, std::string& out, std::string& err);

}  // namespace porch::htmltemplate
