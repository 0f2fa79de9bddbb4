// The Markdown converter with the syntax extensions and rendering options of porch's posts.
// Properties: no crash and no hang (libFuzzer's timeout); the same text always gives the same
// HTML; CR LF and lone CR line ends give the same HTML as LF; empty in, empty out; valid UTF-8
// in, valid UTF-8 out.

#include <string>
#include <string_view>

#include "fuzz.h"
#include "markdown/markdown.h"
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

}  // namespace

int Markdown(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string html = convert(input);
  PORCH_FUZZ_CHECK(convert(input) == html, input);
  if (input.empty()) PORCH_FUZZ_CHECK(html.empty(), html);
  if (porch::text::IsValidUTF8(input)) PORCH_FUZZ_CHECK(porch::text::IsValidUTF8(html), input);

  const std::string lf = lfOnly(input);
  if (lf != input) PORCH_FUZZ_CHECK(convert(lf) == html, input);
  if (lf.find('\n') != std::string::npos) PORCH_FUZZ_CHECK(convert(crlf(lf)) == html, input);
  return 0;
}

}  // namespace porch::fuzz

PORCH_FUZZ_ENTRY(Markdown)
