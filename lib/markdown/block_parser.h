#pragma once
// The block phase: splits a normalised text into the block tree of `doc` and collects the link
// reference definitions.

#include <string_view>

#include "markdown/document.h"

namespace porch::markdown {

// `doc.buffers` must already hold `text` (the normalised input, ending in a line feed unless
// empty); `doc.blocks` must hold the root block.
void ParseBlocks(std::string_view text, DocumentData& doc);

}  // namespace porch::markdown
