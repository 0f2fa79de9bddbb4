#pragma once
// Markdown posts to HTML, in the dialect of porch's posts.

#include <string>
#include <string_view>

namespace tools {

// Converts the whole text of one post to its HTML fragment. Never fails; empty in, empty out.
std::string MdToHTML(std::string_view md);

// The text of a post file as it is converted: without a UTF-8 byte-order mark at its start,
// which editors on some systems write and which would otherwise stand before the first line
// (a heading would become a paragraph).
constexpr std::string_view PostText(std::string_view file) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (file.starts_with(kByteOrderMark)) file.remove_prefix(kByteOrderMark.size());
  return file;
}

}  // namespace tools
