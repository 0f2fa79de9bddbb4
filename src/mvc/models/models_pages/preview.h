#pragma once
// The preview of a post on the index page: the beginning of its HTML, cut where the page around
// it cannot be broken. No dependency beyond the standard library, so the fuzz targets build it.

#include <cstddef>
#include <string>
#include <string_view>

namespace models_pages {

// Previews hold at most this many bytes of the post's HTML before "..." and the end tags.
inline constexpr std::size_t kPreviewBytes = 500;

// The preview leaves nothing open that would swallow what follows it on the index page. HTML of
// at most kPreviewBytes bytes is kept whole, followed by the end tags of the elements it leaves
// open (none for well-formed HTML, which is then its own preview). Longer HTML is cut at the
// last point at or before byte kPreviewBytes that lies outside every tag (quoted attribute values
// included), comment, character reference and UTF-8 sequence, and the kept bytes are followed
// by "..." and those end tags. Either way a raw text element (script, style, textarea, title,
// ...) that does not end in time, or a tag or comment that does not end, is left out with all
// that follows it. The open elements are those a browser's parser holds there, end tags the
// markup implies included (a div closes an open p), innermost first. So a preview is valid
// UTF-8 and well nested whenever the post's HTML is.
std::string cutPreview(std::string_view html);

// Whether html, read whole as a browser reads it, leaves no element open and ends outside every
// tag, comment and raw text element: what cutPreview makes of any post.
bool closesEverything(std::string_view html);

// Where cutPreview cuts html: the number of bytes of html kept.
std::size_t previewCut(std::string_view html);

}  // namespace models_pages
