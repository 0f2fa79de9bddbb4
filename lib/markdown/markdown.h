#pragma once
// porch's Markdown-to-HTML converter.
//
// Two phases, as in cmark: the Parser finds the block structure of a document (paragraphs,
// headings, lists, quotes, code, tables, ...) and keeps slices of the text; the HTMLRenderer
// reads the inline content of each block (emphasis, links, code spans, ...) with a delimiter
// stack while it writes the HTML. Both phases run in time linear in the input: constructs that
// nest are capped in depth and every forward search is remembered, so no input makes the
// converter rescan text it has already rejected.
//
// A Parser and an HTMLRenderer serve one document each: the renderer remembers the heading ids
// it has given out and whether a quotation is open.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace porch::markdown {

// Syntax extensions the parser accepts.
enum class Extension : std::uint32_t {
  NoIntraEmphasis = 1u << 0,         // a single `*`/`_`/`~` closes only before space/punct/end
  Tables = 1u << 1,                  // pipe tables with footers, spans and captions
  FencedCode = 1u << 2,              // ``` and ~~~ blocks (only when closed)
  Autolink = 1u << 3,                // bare http(s)://, ftp:// and mailto: addresses
  Strikethrough = 1u << 4,           // ~~text~~
  SpaceHeadings = 1u << 5,           // `#` needs a space after it to make a heading
  NoEmptyLineBeforeBlock = 1u << 6,  // lists and indented code interrupt a paragraph
  HeadingIDs = 1u << 7,              // `# Title {#id}`
  BackslashLineBreak = 1u << 8,      // a backslash at the end of a line is a hard break
  DefinitionLists = 1u << 9,         // `term` + `: definition`
  MathJax = 1u << 10,                // $inline$ and $$display$$ math
};

// Options of the HTML renderer.
enum class RenderOption : std::uint32_t {
  HrefTargetBlank = 1u << 0,         // target="_blank" on every non-relative link
  Smartypants = 1u << 1,             // curly quotes, (c), ellipses
  SmartypantsFractions = 1u << 2,    // 22/7 as <sup>22</sup>&frasl;<sub>7</sub>
  SmartypantsDashes = 1u << 3,       // dashes
  SmartypantsLatexDashes = 1u << 4,  // -- is an en dash, --- an em dash
};

// A set of flags of one of the two kinds above.
template <typename Flag>
class FlagSet {
 public:
  constexpr FlagSet() = default;
  constexpr FlagSet(Flag f) : bits_(static_cast<std::uint32_t>(f)) {}  // NOLINT: implicit
  constexpr FlagSet operator|(FlagSet o) const { return FlagSet(bits_ | o.bits_); }
  constexpr FlagSet& operator|=(FlagSet o) {
    bits_ |= o.bits_;
    return *this;
  }
  constexpr FlagSet Without(FlagSet o) const { return FlagSet(bits_ & ~o.bits_); }
  constexpr bool Has(Flag f) const { return (bits_ & static_cast<std::uint32_t>(f)) != 0; }
  constexpr std::uint32_t Bits() const { return bits_; }
  constexpr bool operator==(const FlagSet&) const = default;

 private:
  constexpr explicit FlagSet(std::uint32_t bits) : bits_(bits) {}
  std::uint32_t bits_ = 0;
};

using Extensions = FlagSet<Extension>;
using RenderOptions = FlagSet<RenderOption>;

constexpr Extensions operator|(Extension a, Extension b) { return Extensions(a) | b; }
constexpr RenderOptions operator|(RenderOption a, RenderOption b) { return RenderOptions(a) | b; }

struct DocumentData;  // the block tree and the link definitions; see document.h

// The parsed form of one Markdown text. It owns a copy of the text (line ends normalised), so it
// does not depend on the caller's buffer.
class Document {
 public:
  Document();
  explicit Document(std::unique_ptr<DocumentData> data);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  const DocumentData& Data() const { return *data_; }

 private:
  std::unique_ptr<DocumentData> data_;
};

// Reads the block structure of one document.
class Parser {
 public:
  explicit Parser(Extensions extensions) : extensions_(extensions) {}
  // The document keeps its own copy of the text.
  Document Parse(std::string_view markdown);
  // The same, but the document may refer to `markdown` instead of copying it (when its line
  // ends need no normalising), so `markdown` must outlive the document.
  Document ParseBorrowed(std::string_view markdown);

 private:
  Extensions extensions_;
};

// Writes the HTML fragment of one document.
class HTMLRenderer {
 public:
  explicit HTMLRenderer(RenderOptions options);
  ~HTMLRenderer();
  HTMLRenderer(const HTMLRenderer&) = delete;
  HTMLRenderer& operator=(const HTMLRenderer&) = delete;

  std::string Render(const Document& document);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace porch::markdown
