#include "mvc/models/models_pages/preview.h"

#include <algorithm>
#include <array>
#include <vector>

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

// Elements that have no end tag.
bool isVoid(std::string_view name) {
  return oneOf(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "keygen", "link",
                      "meta", "param", "source", "track", "wbr"});
}

// Elements whose content is not markup: a cut inside them would leave the rest of the page
// swallowed as their text.
bool isRawText(std::string_view name) {
  return oneOf(name, {"script", "style", "textarea", "title"});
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

bool inForeign(const std::vector<std::string>& open) {
  return std::any_of(open.begin(), open.end(),
                     [](const std::string& n) { return n == "svg" || n == "math"; });
}

// The start or end tag changes the open elements as a browser would for well-formed markup: an
// end tag closes its element and any left open inside it; an end tag of no open element is
// ignored.
void apply(std::vector<std::string>& open, const HTMLTag& t) {
  if (t.closing) {
    auto it = std::find(open.rbegin(), open.rend(), t.name);
    if (it != open.rend()) open.erase(std::next(it).base(), open.end());
    return;
  }
  if (isVoid(t.name)) return;
  // Self-closing syntax counts only for SVG and MathML elements; HTML ignores it.
  if (t.selfClosing && (t.name == "svg" || t.name == "math" || inForeign(open))) return;
  open.push_back(t.name);
}

struct Cut {
  std::size_t at = 0;
  std::vector<std::string> open;  // the elements open at the cut, outermost first
};

Cut findCut(std::string_view html) {
  const std::size_t limit = kPreviewBytes;  // html is longer than this
  Cut cut;
  std::vector<std::string> open;
  bool openChanged = false;
  std::size_t i = 0;
  while (i <= limit) {
    // Here i lies between two characters of text, unless it splits a UTF-8 sequence.
    if (!isContinuation(html[i])) {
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
      i = j;
      continue;
    }
    if (c != '<' || i + 1 >= html.size()) {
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
      if (!t.closing && isRawText(t.name)) {
        // The element is skipped whole: a cut inside it stays before its start tag.
        std::size_t close = findEndTag(html, end, t.name);
        if (close == std::string_view::npos) break;
        end = ReadHTMLTag(html, close).end;
      } else {
        apply(open, t);
        openChanged = true;
      }
    } else if (next == '!' || next == '?' || next == '/') {
      end = html.find('>', i + 1);  // a declaration or a malformed tag, up to its '>'
      if (end != std::string_view::npos) end += 1;
    } else {
      i++;  // a '<' that starts no tag is text
      continue;
    }
    if (end == std::string_view::npos) break;
    i = end;
  }
  return cut;
}

}  // namespace

std::size_t previewCut(std::string_view html) {
  if (html.size() <= kPreviewBytes) return html.size();
  return findCut(html).at;
}

std::string cutPreview(std::string_view html) {
  if (html.size() <= kPreviewBytes) return std::string(html);
  Cut cut = findCut(html);
  std::string out;
  out.reserve(cut.at + 3 + cut.open.size() * 8);
  out.append(html.substr(0, cut.at)).append("...");
  for (auto it = cut.open.rbegin(); it != cut.open.rend(); ++it) {
    out.append("</").append(*it).append(">");
  }
  return out;
}

}  // namespace models_pages
