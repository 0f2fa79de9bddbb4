#pragma once
// The block phase: splits a normalised text into the block tree of `doc` and collects the link
// reference definitions.

#include <string_view>

#include "markdown/document.h"

namespace porch::markdown {

// `text` is the normalised input (no CR, no NUL), kept alive by `doc` or its owner; `doc.blocks`
// must hold the root block.
void ParseBlocks(std::string_view text, DocumentData& doc);

}  // namespace porch::markdown
