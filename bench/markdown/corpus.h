#pragma once
// Deterministic Markdown inputs for the converter's benchmarks: a realistic corpus of posts and
// the classic pathological inputs, each of a requested size.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace porch::markdown::bench {

// Posts with headings, paragraphs full of inline markup and smart punctuation, lists, quotes,
// code, tables, definition lists and math, concatenated to at least `bytes` bytes.
std::string RealisticCorpus(std::size_t bytes);

// The names of the pathological inputs, and one of them of about `bytes` bytes.
const std::vector<std::string_view>& PathologicalNames();
std::string Pathological(std::string_view name, std::size_t bytes);

}  // namespace porch::markdown::bench
