// The Markdown converter with the syntax extensions and rendering options of porch's posts.
// Properties: no crash and no hang (libFuzzer's timeout); the same text always gives the same
// HTML; CR LF and lone CR line ends give the same HTML as LF; empty in, empty out; valid UTF-8
// in, valid UTF-8 out; the post's preview is a prefix of the HTML cut at most 500 bytes in,
// then "..." and end tags, and it stays valid UTF-8 and well nested when the HTML is.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"
#include "markdown/markdown.h"
#include "mvc/models/models_pages/preview.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace porch::fuzz {
namespace {

namespace md = porch::markdown;

// The settings of the posts' converter, named as its library names them.
constexpr md::Extensions kExtensions =
    md::Extension::NoIntraEmphasis | md::Extension::Tables | md::Extension::FencedCode |
    md::Extension::Autolink | md::Extension::Strikethrough | md::Extension::SpaceHeadings |
    md::Extension::HeadingIDs | md::Extension::BackslashLineBreak | md::Extension::DefinitionLists |
    md::Extension::MathJax | md::Extension::NoEmptyLineBeforeBlock;
constexpr md::RenderOptions kRenderOptions =
    md::RenderOption::HrefTargetBlank | md::RenderOption::Smartypants |
    md::RenderOption::SmartypantsFractions | md::RenderOption::SmartypantsDashes |
    md::RenderOption::SmartypantsLatexDashes;

std::string convert(std::string_view text) {
  md::Parser parser(kExtensions);
  md::Document doc = parser.Parse(text);
  md::HTMLRenderer renderer(kRenderOptions);
  return renderer.Render(doc);
}

// Every line end as LF, and the same text with every line end as CR LF.
std::string lfOnly(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\r') {
      out += in[i];
      continue;
    }
    out += '\n';
    if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
  }
  return out;
}

std::string crlf(std::string_view lf) {
  std::string out;
  out.reserve(lf.size() + lf.size() / 8);
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool isVoid(const std::string& name) {
  for (const char* v : {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
                        "param", "source", "track", "wbr"}) {
    if (name == v) return true;
  }
  return false;
}

// The elements html leaves open, outermost first, when every tag and comment of it is complete
// and every end tag closes the element opened last; nothing otherwise. The content of script,
// style, textarea and title elements is not markup. Knows nothing of the end tags HTML implies.
std::optional<std::vector<std::string>> openByNesting(std::string_view html) {
  std::vector<std::string> open;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      // "<!-->" and "<!--->" are whole (empty) comments, as browsers read them.
      if (html.substr(i, 5) == "<!-->" || html.substr(i, 6) == "<!--->") {
        i = html.find('>', i + 4) + 1;
        continue;
      }
      std::size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 3;
      continue;
    }
    // "<!" and "<?" that start no comment, and "</" before anything but a letter, open a bogus
    // comment that runs to the next ">", as browsers read them.
    const bool bogus = (html.substr(i, 2) == "<!" || html.substr(i, 2) == "<?" ||
                        (html.substr(i, 2) == "</" && i + 2 < html.size() && html[i + 2] != '>' &&
                         !porch::text::IsASCIIAlpha(html[i + 2])));
    if (bogus) {
      std::size_t end = html.find('>', i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 1;
      continue;
    }
    std::size_t j = i + 1;
    bool closing = j < html.size() && html[j] == '/';
    if (closing) j++;
    if (j >= html.size() || !porch::text::IsASCIIAlpha(html[j])) {
      i++;
      continue;
    }
    std::string name;
    while (j < html.size() && html[j] != '/' && html[j] != '>' && html[j] != ' ' &&
           html[j] != '\t' && html[j] != '\n' && html[j] != '\f' && html[j] != '\r') {
      name += porch::text::ToASCIILower(html[j++]);
    }
    char quote = 0;
    for (; j < html.size(); j++) {
      if (quote) {
        if (html[j] == quote) quote = 0;
      } else if (html[j] == '"' || html[j] == '\'') {
        if (html[j - 1] == '=') quote = html[j];
      } else if (html[j] == '>') {
        break;
      }
    }
    if (j >= html.size()) return std::nullopt;
    // A trailing "/" closes an element only in SVG and MathML; an HTML element stays open.
    const bool foreign = name == "svg" || name == "math" ||
                         std::any_of(open.begin(), open.end(), [](const std::string& n) {
                           return n == "svg" || n == "math";
                         });
    bool selfClosing = foreign && html[j - 1] == '/';
    i = j + 1;
    if (closing) {
      if (open.empty() || open.back() != name) return std::nullopt;
      open.pop_back();
    } else if (name == "script" || name == "style" || name == "textarea" || name == "title") {
      std::size_t end = html.find("</" + name, i);
      if (end == std::string_view::npos) return std::nullopt;
      i = end;
    } else if (!isVoid(name) && !selfClosing) {
      open.push_back(name);
    }
  }
  return open;
}

// Whether every element of html is closed by its own end tag, in order.
bool wellNested(std::string_view html) {
  auto open = openByNesting(html);
  return open && open->empty();
}

void checkPreview(std::string_view html) {
  namespace mp = models_pages;
  const std::string preview = mp::cutPreview(html);
  const std::size_t cut = mp::previewCut(html);
  PORCH_FUZZ_CHECK(cut <= mp::kPreviewBytes && cut <= html.size(), html);
  PORCH_FUZZ_CHECK(preview.compare(0, cut, html, 0, cut) == 0, html);
  // A short post is not cut short: no "...", only its missing end tags.
  const bool longer = html.size() > mp::kPreviewBytes;
  if (longer) PORCH_FUZZ_CHECK(preview.compare(cut, 3, "...") == 0, html);
  std::string_view closers = std::string_view(preview).substr(cut + (longer ? 3 : 0));
  PORCH_FUZZ_CHECK(closers.empty() || closers.starts_with("</"), preview);
  if (porch::text::IsValidUTF8(html)) PORCH_FUZZ_CHECK(porch::text::IsValidUTF8(preview), preview);
  if (wellNested(html)) {
    // The end tags appended close elements open at the cut, read naively: a browser may have
    // closed some of them already (a div closes an open p), but it opened none of its own.
    auto open = openByNesting(html.substr(0, cut));
    PORCH_FUZZ_CHECK(open.has_value(), html);
    std::string_view rest = closers;
    while (!rest.empty()) {
      std::size_t end = rest.find('>');
      PORCH_FUZZ_CHECK(rest.starts_with("</") && end != std::string_view::npos, preview);
      auto it = std::find(open->begin(), open->end(), rest.substr(2, end - 2));
      PORCH_FUZZ_CHECK(it != open->end(), preview);
      open->erase(it);
      rest.remove_prefix(end + 1);
    }
  }
  // Whatever the post, nothing is left open after its preview, and a short post that leaves
  // nothing open is its own preview.
  PORCH_FUZZ_CHECK(mp::closesEverything(preview), preview);
  if (!longer && mp::closesEverything(html)) PORCH_FUZZ_CHECK(preview == html, html);
}

}  // namespace

int Markdown(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string html = convert(input);
  PORCH_FUZZ_CHECK(convert(input) == html, input);
  if (input.empty()) PORCH_FUZZ_CHECK(html.empty(), html);
  if (porch::text::IsValidUTF8(input)) PORCH_FUZZ_CHECK(porch::text::IsValidUTF8(html), input);
  checkPreview(html);

  const std::string lf = lfOnly(input);
  if (lf != input) PORCH_FUZZ_CHECK(convert(lf) == html, input);
  if (lf.find('\n') != std::string::npos) PORCH_FUZZ_CHECK(convert(crlf(lf)) == html, input);
  return 0;
}

}  // namespace porch::fuzz

PORCH_FUZZ_ENTRY(Markdown)
