#pragma once
// The block tree the parser builds and the renderer walks. Blocks keep slices of text buffers
// that the document owns: the normalised input, and one buffer per block quote, list item or
// definition whose lines had container markers or indentation stripped.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "markdown/markdown.h"

namespace porch::markdown {

// Limits. Each caps a construct that nests or runs on, so that no input makes the converter
// recurse deeply, keep unbounded state or rescan text it has read; a construct past its limit is
// read as ordinary text. No post comes near any of them.
//
// Containers (quotes, list items, definitions) nested in one another; deeper markers are text.
inline constexpr int kMaxBlockDepth = 16;
// Link brackets open at once; a deeper '[' is text.
inline constexpr std::size_t kMaxOpenBrackets = 1000;
// Characters of a link label between its brackets; a longer one defines and finds nothing.
inline constexpr std::size_t kMaxLabelLength = 999;
// Parentheses nested in a link destination.
inline constexpr int kMaxDestinationParens = 32;
// Letters and digits of a named character reference (the longest HTML name has 31).
inline constexpr std::size_t kMaxEntityNameLength = 32;
// Letters of a named reference whose ';' a bare link keeps at its end, as in `&amp;`.
inline constexpr std::size_t kMinBareLinkEntity = 2;
inline constexpr std::size_t kMaxBareLinkEntity = 5;
// Characters of the scheme of an autolink, `<scheme:...>`.
inline constexpr std::size_t kMinSchemeLength = 2;
inline constexpr std::size_t kMaxSchemeLength = 32;
// Characters of one dot-separated label of the host of a mail autolink, `<user@host>`.
inline constexpr std::size_t kMaxDomainLabelLength = 63;
// Bytes of the inline text of one block: inline items keep 32-bit offsets. A longer text is
// written as plain text.
inline constexpr std::size_t kMaxInlineText = 0xFFFFFFFFu;

enum class BlockKind : std::uint8_t {
  Root,
  Paragraph,
  Heading,
  ThematicBreak,
  CodeBlock,
  HtmlBlock,
  MathBlock,
  BlockQuote,
  List,
  ListItem,
  Table,
  DefList,
  DefTerm,
  DefDesc,
};

enum class Align : std::uint8_t { None, Left, Right, Center };

struct Block {
  BlockKind kind = BlockKind::Root;
  std::uint8_t level = 0;  // heading level
  bool ordered = false;    // List
  bool tight = false;      // List, DefDesc: paragraphs without <p>
  bool fenced = false;     // CodeBlock: text is verbatim; else indented lines
  std::int32_t firstChild = -1;
  std::int32_t lastChild = -1;
  std::int32_t next = -1;
  std::int32_t table = -1;  // index into DocumentData::tables
  std::string_view text;    // inline text, code, html, math
  std::string_view info;    // code info string; heading id
};

struct TableData {
  std::vector<Align> aligns;             // one per column
  std::vector<std::string_view> header;  // zero or one line
  std::vector<std::string_view> body;
  std::vector<std::string_view> footer;
  std::string_view caption;    // inline text, empty when none
  std::string_view captionId;  // id of the figure
  bool hasCaption = false;
};

struct LinkRef {
  std::string_view dest;
  std::string_view title;
  bool hasTitle = false;
};

// Storage for the texts of containers: chunks that never move, filled one text at a time
// (a text is finished before the next one begins), so building many small texts costs no
// allocation each and freeing them is a handful of deletes.
class TextArena {
 public:
  // Starts a text expected to take at most `hint` bytes (it may still take more).
  void Begin(std::size_t hint) {
    base_ = cur_;
    if (static_cast<std::size_t>(end_ - cur_) < hint) grow(hint);
  }
  void append(const char* p, std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
    if (n > 0) std::memcpy(cur_, p, n);
    cur_ += n;
  }
  void append(std::size_t n, char c) {
    if (static_cast<std::size_t>(end_ - cur_) < n) grow(n);
    if (n > 0) std::memset(cur_, c, n);
    cur_ += n;
  }
  TextArena& operator+=(char c) {
    if (cur_ == end_) grow(1);
    *cur_++ = c;
    return *this;
  }
  // Bytes of the open text so far.
  std::size_t Size() const { return static_cast<std::size_t>(cur_ - base_); }
  std::string_view Finish() {
    std::string_view t(base_, static_cast<std::size_t>(cur_ - base_));
    base_ = cur_;
    return t;
  }

 private:
  void grow(std::size_t need);
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* base_ = nullptr;  // start of the open text
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

struct DocumentData {
  Extensions extensions;
  std::string owned;          // the normalised input, when the input needed normalising
  std::string_view text;      // the input the blocks refer to (owned, or the caller's)
  TextArena arena;            // texts of quotes, list items and definitions
  std::vector<Block> blocks;  // blocks[0] is the root
  std::vector<TableData> tables;
  std::unordered_map<std::string, LinkRef> refs;  // by normalised label
};

// Normalises a link label for lookup: case folded (Unicode simple folding), inner white space
// collapsed to one space, outer white space dropped. In label.cpp.
void NormalizeLabel(std::string_view label, std::string& out);

}  // namespace porch::markdown
