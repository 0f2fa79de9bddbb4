#pragma once
// Markdown posts to HTML, in the dialect of porch's posts.

#include <string>
#include <string_view>

namespace tools {

// Converts the whole text of one post to its HTML fragment. Never fails; empty in, empty out.
std::string MdToHTML(std::string_view md);

}  // namespace tools
