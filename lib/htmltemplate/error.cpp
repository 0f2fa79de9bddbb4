/*
 * Renders an escaping error as its message, working out line and column from the source offset
 * when the error belongs to a node.
 */
#include "htmltemplate/error.h"

#include <fmt/format.h>

#include "htmltemplate/lex.h"

namespace porch::htmltemplate {

std::string FormatEscapeError(const EscapeError& e, std::string_view topName) {
  if (e.hasNode) {
    int line = 0, col = 0;
    LineAndColumn(e.source, e.pos, line, col);
    return fmt::format("html/template:{}:{}:{}: {}", e.parseName, line, col, e.description);
  }
  std::string_view name = e.parseName.empty() ? topName : e.parseName;
  if (e.line != 0) return fmt::format("html/template:{}:{}: {}", name, e.line, e.description);
  return fmt::format("html/template:{}: {}", name, e.description);
}

}  // namespace porch::htmltemplate
