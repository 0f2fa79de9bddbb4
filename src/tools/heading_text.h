#pragma once
// The title of a post: the text of its first heading.

#include <string>
#include <string_view>

namespace tools {

// The text of the first h1-h6 element of an HTML fragment: tags and comments removed, character
// references decoded, runs of white space made one blank and trimmed at both ends. "" when the
// fragment has no heading.
std::string HeadingText(std::string_view html);

}  // namespace tools
