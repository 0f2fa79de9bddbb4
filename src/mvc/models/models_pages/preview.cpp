#include "mvc/models/models_pages/preview.h"

#include <algorithm>

#include "mvc/models/models_pages/open_elements.h"
#include "text/ascii.h"
#include "text/html.h"

namespace models_pages {
namespace {

using porch::text::HTMLTag;
using porch::text::IsASCIIAlnum;
using porch::text::IsASCIIAlpha;
using porch::text::IsHTMLSpace;
using porch::text::ReadHTMLTag;
bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements whose content is not markup: a cut inside them would leave the rest of the page
// swallowed as their text. A plaintext element never ends.
bool isRawText(std::string_view name) {
  return oneOf(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed",
                      "noframes", "noscript", "plaintext"});
}

// The end tag "</name" (any letter case) at or after `from` that ends a raw text element.
std::size_t findEndTag(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t i = html.find("</", from); i != std::string_view::npos;
       i = html.find("</", i + 2)) {
    std::size_t after = i + 2 + name.size();
    if (after > html.size()) return std::string_view::npos;
    bool same = porch::text::EqualFoldASCII(html.substr(i + 2, name.size()), name);
    if (same && (after == html.size() || IsHTMLSpace(html[after]) || html[after] == '/' ||
                 html[after] == '>')) {
      return i;
    }
  }
  return std::string_view::npos;
}

struct Cut {
  std::size_t at = 0;
  OpenElements open;  // what is open at the cut
};

// The last point at or before `limit` where html can be cut, and what is open there. The scan
// stops before anything that does not end (a tag, a comment, a raw text element), so that
// nothing of it is kept.
Cut findCut(std::string_view html, std::size_t limit) {
  Cut cut;
  OpenElements open;
  bool openChanged = false;
  std::size_t i = 0;
  while (i <= limit) {
    // Here i lies between two characters of text, unless it splits a UTF-8 sequence.
    if (i == html.size() || !isContinuation(html[i])) {
      cut.at = i;
      if (openChanged) {
        cut.open = open;
        openChanged = false;
      }
    }
    if (i == limit) break;
    char c = html[i];
    if (c == '&') {
      // A character reference runs over letters, digits and '#' to its ';'.
      std::size_t j = i + 1;
      while (j < html.size() && (IsASCIIAlnum(html[j]) || html[j] == '#')) j++;
      if (j > i + 1 && j < html.size() && html[j] == ';') j++;
      openChanged |= open.Text();
      i = j;
      continue;
    }
    if (c != '<' || i + 1 >= html.size()) {
      openChanged |= open.Text();
      i++;
      continue;
    }
    char next = html[i + 1];
    std::size_t end;
    if (html.substr(i, 4) == "<!--") {
      end = html.find("-->", i + 2);
      if (end != std::string_view::npos) end += 3;
    } else if (IsASCIIAlpha(next) ||
               (next == '/' && i + 2 < html.size() && IsASCIIAlpha(html[i + 2]))) {
      HTMLTag t = ReadHTMLTag(html, i);
      end = t.end;
      if (end == std::string_view::npos) break;
      if (t.closing) {
        open.EndTag(t.name);
      } else if (isRawText(t.name) && !open.InForeignContent()) {
        // The element is skipped whole: a cut inside it stays before its start tag.
        std::size_t close =
            t.name == "plaintext" ? std::string_view::npos : findEndTag(html, end, t.name);
        if (close == std::string_view::npos) break;
        end = ReadHTMLTag(html, close).end;
        open.StartTag(t.name, t.selfClosing);
        open.PopCurrent();
      } else {
        open.StartTag(t.name, t.selfClosing);
      }
      openChanged = true;
    } else if (next == '!' || next == '?' || next == '/') {
      end = html.find('>', i + 1);  // a declaration or a malformed tag, up to its '>'
      if (end != std::string_view::npos) end += 1;
    } else {
      openChanged |= open.Text();
      i++;  // a '<' that starts no tag is text
      continue;
    }
    if (end == std::string_view::npos) break;
    i = end;
  }
  return cut;
}

}  // namespace

bool closesEverything(std::string_view html) {
  Cut cut = findCut(html, html.size());
  return cut.at == html.size() && cut.open.Empty();
}

std::size_t previewCut(std::string_view html) {
  return findCut(html, std::min(html.size(), kPreviewBytes)).at;
}

std::string cutPreview(std::string_view html) {
  const bool longer = html.size() > kPreviewBytes;
  Cut cut = findCut(html, longer ? kPreviewBytes : html.size());
  if (!longer && cut.at == html.size() && cut.open.Empty()) return std::string(html);
  std::string out(html.substr(0, cut.at));
  if (longer) out.append("...");
  out.append(cut.open.EndTags());
  return out;
}

}  // namespace models_pages
