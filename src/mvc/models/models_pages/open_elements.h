#pragma once
// The elements a browser holds open while it parses a fragment of HTML: its stack of open
// elements and its list of active formatting elements, kept by name as HTML's tree builder keeps
// them (end tags the markup implies, scopes, misnested formatting elements, tables, SVG and
// MathML). A preview uses it to know which end tags close what it leaves open. No dependency
// beyond the standard library, so the fuzz targets build it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace models_pages {

class OpenElements {
 public:
  // A start tag, its name in lower case; selfClosing when written with "/>" (which counts for
  // SVG and MathML elements only).
  void StartTag(std::string_view name, bool selfClosing);
  // An end tag, its name in lower case.
  void EndTag(std::string_view name);
  // A character of text: formatting elements closed by a misnested end tag open again. Returns
  // whether any did.
  bool Text();
  // Leaves the element just opened by StartTag (one whose content is raw text, read past).
  void PopCurrent();

  // The end tags that close every element still open, innermost first; those of formatting
  // elements that the next text would open again come first. Empty when nothing is open.
  std::string EndTags() const;
  bool Empty() const { return stack_.empty() && formatting_.empty(); }
  // Inside SVG or MathML, where tags are read as XML's: no raw text, and "/>" closes.
  bool InForeignContent() const {
    return !stack_.empty() && stack_.back().foreign && !isIntegrationPoint(stack_.back().name);
  }

 private:
  struct Element {
    std::string name;
    bool foreign = false;  // SVG or MathML
    std::uint32_t id = 0;
  };
  // An entry of the list of active formatting elements; id 0 is a marker (cells, captions,
  // objects), past which formatting elements are not looked for.
  struct Formatting {
    std::string name;
    std::uint32_t id = 0;
  };

  void push(std::string_view name, bool foreign);
  void pushFormatting(std::string_view name);
  void insertMarker() { formatting_.push_back({"", 0}); }
  void clearFormattingToMarker();
  bool onStack(std::uint32_t id) const;
  std::size_t stackIndex(std::uint32_t id) const;  // npos when not on the stack
  // Whether an HTML element `name` is in scope: met before a boundary, walking down from the
  // current element. `extra` lists boundaries beside the default ones.
  bool inScope(std::string_view name, std::initializer_list<std::string_view> extra = {}) const;
  bool inTableScope(std::string_view name) const;
  bool inButtonScope(std::string_view name) const { return inScope(name, {"button"}); }
  void popThrough(std::string_view name);  // pops up to and including the HTML element `name`
  void generateImpliedEndTags(std::string_view except = {});
  void closeP();
  void closeCell();
  void reconstructFormatting();
  void adoptionAgency(std::string_view name);
  void anyOtherEndTag(std::string_view name);
  static bool isIntegrationPoint(std::string_view name);

  std::vector<Element> stack_;  // outermost first
  std::vector<Formatting> formatting_;
  std::uint32_t nextId_ = 1;
};

}  // namespace models_pages
