/*
 * Walks a pipe-table line once from left to right, stepping over backslash pairs and closed code
 * spans, so that only the remaining pipes cut cells. The cell texts are views into the caller's
 * line, whose storage must outlive them. The returned count includes a leading and a trailing
 * pipe: "| a | b |" gives two cells and 3.
 */
#include "markdown/table_row.h"

#include <algorithm>

namespace porch::markdown {

namespace {

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::size_t SplitTableRow(std::string_view line, std::vector<TableCell>& cells) {
  cells.clear();
  line = trim(line);
  std::size_t n = line.size();
  std::size_t i = 0;
  std::size_t pipes = 0;
  if (i < n && line[i] == '|') {
    ++i;
    ++pipes;
  }
  std::size_t cellStart = i;
  // Lengths of backtick runs known to have no closing run further on in this line.
  std::vector<std::size_t> unclosed;
  while (i < n) {
    char c = line[i];
    if (c == '\\' && i + 1 < n) {
      i += 2;
      continue;
    }
    if (c == '`') {
      std::size_t len = 0;
      while (i + len < n && line[i + len] == '`') ++len;
      std::size_t j = i + len;
      bool closed = false;
      // A length that found no closing run once cannot find one further on, so the search is
      // skipped instead of rescanning the tail.
      if (std::find(unclosed.begin(), unclosed.end(), len) == unclosed.end()) {
        while (j < n) {
          if (line[j] != '`') {
            ++j;
            continue;
          }
          std::size_t run = 0;
          while (j + run < n && line[j + run] == '`') ++run;
          j += run;
          if (run == len) {
            closed = true;
            break;
          }
        }
        if (!closed) unclosed.push_back(len);
      }
      i = closed ? j : i + len;
      continue;
    }
    if (c == '|') {
      TableCell cell{trim(line.substr(cellStart, i - cellStart)), 1};
      ++i;
      ++pipes;
      while (i < n && line[i] == '|') {
        // In "a || b" the cell "a" gets span 2, while "b" ends without a pipe and gets 1.
        ++cell.span;
        ++i;
        ++pipes;
      }
      cells.push_back(cell);
      cellStart = i;
      continue;
    }
    ++i;
  }
  if (cellStart < n) cells.push_back({trim(line.substr(cellStart)), 1});
  return pipes;
}

}  // namespace porch::markdown
