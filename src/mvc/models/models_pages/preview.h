#pragma once
// The preview of a post on the index page: the beginning of its HTML, cut where the page around
// it cannot be broken. No dependency beyond the standard library, so the fuzz targets build it.

#include <cstddef>
#include <string>
#include <string_view>

namespace models_pages {

// Previews hold at most this many bytes of the post's HTML before "..." and the end tags.
inline constexpr std::size_t kPreviewBytes = 500;

// HTML of at most kPreviewBytes bytes is its own preview. Longer HTML is cut at the last point
// at or before byte kPreviewBytes that lies outside every tag (quoted attribute values
// included), comment, character reference and UTF-8 sequence; a point inside a script, style,
// textarea or title element moves back before its start tag. The kept bytes are followed by
// "..." and the end tags of the elements still open there, innermost first. So a preview is
// valid UTF-8 and well nested whenever the post's HTML is.
std::string cutPreview(std::string_view html);

// Where cutPreview cuts html: the number of bytes kept before "...".
std::size_t previewCut(std::string_view html);

}  // namespace models_pages
