#include "tools/heading_text.h"

#include "text/ascii.h"
#include "text/html.h"

namespace tools {
namespace {

using porch::text::IsHTMLSpace;

// A tag at s[i] == '<': an opening or closing tag name ("h1", "/h1") or a comment. Returns the
// position after it, or i when s[i] opens no tag (a "<" of the text). `name` is the tag's name in
// lower case ("/" first for a closing tag), empty for a comment or a declaration.
std::size_t skipTag(std::string_view s, std::size_t i, std::string& name) {
  name.clear();
  if (s.substr(i).starts_with("<!--")) {
    std::size_t end = s.find("-->", i + 4);
    return end == std::string_view::npos ? s.size() : end + 3;
  }
  std::size_t j = i + 1;
  if (j < s.size() && (s[j] == '!' || s[j] == '?')) {
    std::size_t end = s.find('>', j);
    return end == std::string_view::npos ? s.size() : end + 1;
  }
  if (j < s.size() && s[j] == '/') ++j;
  if (j >= s.size() || !porch::text::IsASCIIAlpha(s[j])) return i;
  porch::text::HTMLTag tag = porch::text::ReadHTMLTag(s, i);
  if (tag.closing) name += '/';
  name += tag.name;
  return tag.end == std::string_view::npos ? s.size() : tag.end;
}

bool isHeading(std::string_view name) {
  return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
}

// Makes every run of white space one blank, none at either end.
std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  for (char c : s) {
    if (IsHTMLSpace(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string HeadingText(std::string_view html) {
  std::string name;
  std::size_t i = 0;
  // The first heading's opening tag.
  std::string closing;
  while (i < html.size()) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) return "";
    std::size_t after = skipTag(html, lt, name);
    i = after == lt ? lt + 1 : after;
    if (isHeading(name)) {
      closing = "/" + name;
      break;
    }
  }
  if (closing.empty()) return "";
  // Its text up to the closing tag of the same level, or to the end of the fragment.
  std::string text;
  while (i < html.size()) {
    char c = html[i];
    if (c == '<') {
      std::size_t after = skipTag(html, i, name);
      if (after != i) {
        if (name == closing) break;
        i = after;
        continue;
      }
    } else if (c == '&') {
      if (std::size_t n = porch::text::DecodeCharRef(html.substr(i), text)) {
        i += n;
        continue;
      }
    }
    text += c;
    ++i;
  }
  return collapseSpace(text);
}

}  // namespace tools
