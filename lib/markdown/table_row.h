#pragma once
// Splitting one line of a pipe table into cells.

#include <cstddef>
#include <string_view>
#include <vector>

namespace porch::markdown {

struct TableCell {
  std::string_view text;  // trimmed inline text
  int span = 1;           // columns taken: the number of pipes that end the cell
};

// Splits `line` at the pipes that are neither backslash-escaped nor inside a code span. A pipe
// at the start or end of the line makes no extra cell. Returns the number of separating pipes.
std::size_t SplitTableRow(std::string_view line, std::vector<TableCell>& cells);

}  // namespace porch::markdown
