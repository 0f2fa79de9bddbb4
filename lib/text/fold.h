#pragma once
// Unicode's simple case folding, code point by code point: two texts match without regard to
// letter case when their foldings are equal, so "k", "K" and the Kelvin sign U+212A all fold to
// "k". The table in fold.cpp is written by gen_fold.pl.

#include <cstdint>
#include <string>
#include <string_view>

namespace porch::text {

// The simple case folding of one code point (CaseFolding.txt, statuses C and S); a code point
// with none folds to itself.
std::uint32_t SimpleFold(std::uint32_t cp);

// `utf8` with every code point folded; a byte that is not UTF-8 is kept as it is.
std::string FoldCase(std::string_view utf8);

}  // namespace porch::text
