#include "tools/parse.h"

#include "markdown/markdown.h"

namespace tools {

std::string MdToHTML(std::string_view md) {
  using porch::markdown::Extension;
  using porch::markdown::RenderOption;

  // A fresh parser and renderer for every post: heading ids and open quotes start anew.
  porch::markdown::Parser parser(
      Extension::NoIntraEmphasis | Extension::Tables | Extension::FencedCode | Extension::Autolink |
      Extension::Strikethrough | Extension::SpaceHeadings | Extension::HeadingIDs |
      Extension::BackslashLineBreak | Extension::DefinitionLists | Extension::MathJax |
      Extension::NoEmptyLineBeforeBlock);
  porch::markdown::Document doc = parser.ParseBorrowed(md);  // md outlives doc

  porch::markdown::HTMLRenderer renderer(RenderOption::HrefTargetBlank | RenderOption::Smartypants |
                                         RenderOption::SmartypantsFractions |
                                         RenderOption::SmartypantsDashes |
                                         RenderOption::SmartypantsLatexDashes);
  return renderer.Render(doc);
}

}  // namespace tools
