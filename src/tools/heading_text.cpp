#include "tools/heading_text.h"

#include "text/ascii.h"
#include "tools/char_ref.h"

namespace tools {
namespace {

bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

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
  if (j < s.size() && s[j] == '/') name += s[j++];
  if (j >= s.size() || !porch::text::IsASCIIAlpha(s[j])) return i;
  while (j < s.size() && !isHTMLSpace(s[j]) && s[j] != '/' && s[j] != '>') {
    name += porch::text::ToASCIILower(s[j++]);
  }
  // Attributes: a ">" inside a quoted value does not end the tag.
  char quote = 0;
  for (; j < s.size(); ++j) {
    if (quote) {
      if (s[j] == quote) quote = 0;
    } else if (s[j] == '"' || s[j] == '\'') {
      quote = s[j];
    } else if (s[j] == '>') {
      return j + 1;
    }
  }
  return s.size();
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
    if (isHTMLSpace(c)) {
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
      if (std::size_t n = DecodeCharRef(html.substr(i), text)) {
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
