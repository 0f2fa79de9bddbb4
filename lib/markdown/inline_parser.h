#pragma once
// The inline phase: turns the text of one paragraph, heading or table cell into a flat list of
// inline items. Emphasis is resolved with a delimiter stack and links with a bracket stack, as
// in cmark, so the work is linear in the text; matched emphasis becomes tags attached to the
// delimiter items, which keeps the list flat (no tree, no recursion when rendering).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "markdown/document.h"
#include "markdown/scan.h"

namespace porch::markdown {

// Every item covers a stretch of the text (InlineParser::Text); the stretches between items are
// plain text. What an item shows is InlineParser::Content unless said otherwise.
enum class InlineKind : std::uint8_t {
  Text,       // a bracket that opened no link, a bare address inside a link: its stretch
  Escaped,    // a backslash escape: the character after the backslash
  Char,       // a decoded character reference (&amp; or numeric): `bytes`
  Entity,     // a named character reference, written as it is
  SoftBreak,  // a line end inside the text (with the spaces around it)
  HardBreak,  // <br>
  Code,       // a code span; `count` backticks on each side
  Delim,      // a run of * _ ~, with the emphasis tags matched on it
  LinkOpen,   // `link`: destination and title
  LinkClose,  // the "](...)" or "][ref]" part
  ImageOpen,  // `link`: source and title
  ImageClose,
  AutoLink,  // <scheme:...>
  AutoMail,  // <user@host>
  BareLink,  // http://... found in the text
  Html,      // raw inline HTML
  Math,      // $...$
};

enum class TagKind : std::uint8_t { Em, Strong, Del };

struct TagNode {
  TagKind kind;
  std::int32_t next;
};

// One inline item, 32 bytes: a paragraph full of delimiters makes one item per run.
struct Inline {
  InlineKind kind = InlineKind::Text;
  char delim = 0;  // Delim: the character; Char: the number of bytes
  bool canOpen : 1 = false;
  bool canClose : 1 = false;
  bool nextOk : 1 = false;  // the run is followed by the end, white space or punctuation
  bool inStack : 1 = false;
  union {
    std::uint32_t count = 0;  // Delim: characters not used by a tag
    char bytes[4];            // Char: the UTF-8 bytes
  };
  std::uint32_t off = 0;  // the item's text: InlineParser::Text
  std::uint32_t len = 0;
  std::int32_t dprev = -1;  // delimiter stack links
  std::int32_t dnext = -1;
  union {
    std::int32_t openHead = -1;  // Delim: tags opened after the run, outermost first
    std::int32_t link;           // LinkOpen, ImageOpen: index into InlineParser::Links()
  };
  std::int32_t closeHead = -1;  // Delim: tags closed before the run, outermost first
};
static_assert(sizeof(Inline) == 32);

struct LinkInfo {
  std::string_view dest;
  std::string_view title;
  bool hasTitle = false;
};

class InlineParser {
 public:
  explicit InlineParser(const DocumentData& doc);

  void Parse(std::string_view text);
  const std::vector<Inline>& Items() const { return items_; }
  const std::vector<TagNode>& Tags() const { return tags_; }
  const std::vector<LinkInfo>& Links() const { return links_; }
  // The stretch of text an item covers, and what it shows (a code span without its
  // backticks, an autolink without its angle brackets, ...).
  std::string_view Text(const Inline& it) const { return s_.substr(it.off, it.len); }
  std::string_view Content(const Inline& it) const;
  // The plain text is [Begin(), End()) less the items' stretches.
  std::string_view Source() const { return s_; }
  std::size_t Begin() const { return begin_; }
  std::size_t End() const { return end_; }

 private:
  struct Bracket {
    std::int32_t item;
    bool image;
    std::int32_t delimBottom;
    std::size_t textPos;  // just after the bracket
  };
  struct BalanceMemo {
    std::size_t lineStart = std::string_view::npos;
    std::size_t pos = 0;
    long depth = 0;
    long minDepth = 0;
  };
  // The end of a quoted link title: the first `quote` at or after a position that only white
  // space separates from a ')'. Remembered like the finders of scan.h.
  struct TitleEnd {
    explicit TitleEnd(char quote) : quotes(quote) {}
    UnescapedFinder quotes;
    std::size_t from = std::string_view::npos;
    std::size_t result = 0;
  };
  // What one Parse learns about its text: reset whole when the next text begins. The buffers
  // (items, tags, links, brackets, code runs) are members of their own, kept for reuse.
  struct TextState {
    std::size_t inactiveBelow = 0;  // brackets below this index are inside a link: no links
    std::size_t lastBracket = 0;    // 1 + position of the last '[' or ']' read (0: none yet)
    std::int32_t dtop = -1;         // the delimiter stack: its top
    std::int32_t dhead = -1;        // and its lowest delimiter
    std::uint32_t openers[3] = {};  // delimiters on the stack that can open, by character
    int bareLinks = 0;
    bool noMoreDollar = false;
    bool codeIndexed = false;  // codeRuns_ holds the runs after an opener without a closer
    TitleEnd dquoteTitle{'"'};
    TitleEnd squoteTitle{'\''};
    UnescapedFinder lparen{'('};
    UnescapedFinder rparen{')'};
    SubstringFinder commentEnd{"-->"};
    SubstringFinder attrDquote{"\""};
    SubstringFinder attrSquote{"'"};
    BalanceMemo parenMemo, bracketMemo, braceMemo;
  };

  static constexpr std::size_t kNoMatch = std::string_view::npos;

  // The handlers, one per kind of special character. Each reads the construct at s_[i] and
  // returns the position after it, or kNoMatch when there is none (the character is text).
  std::size_t lineEnd(std::size_t i);
  std::size_t backslash(std::size_t i);
  std::size_t codeSpan(std::size_t i);
  std::size_t delimiterRun(std::size_t i);
  std::size_t openBracket(std::size_t i);
  std::size_t openImage(std::size_t i);
  std::size_t closeBracket(std::size_t i);
  std::size_t angle(std::size_t i);
  std::size_t entity(std::size_t i);
  std::size_t math(std::size_t i);
  std::size_t bareLink(std::size_t i);

  bool has(std::size_t pos, std::string_view lit) const {
    return pos <= s_.size() && s_.substr(pos).starts_with(lit);
  }
  // Where the plain text before s_[i] began: after the last item.
  std::size_t plainStart() const {
    return items_.empty() ? begin_ : items_.back().off + std::size_t{items_.back().len};
  }
  void push(InlineKind kind, std::size_t from, std::size_t to);
  void pushDelim(std::int32_t idx);
  void removeDelim(std::int32_t idx);
  void processEmphasis(std::int32_t bottom);
  std::size_t findCodeCloser(std::size_t from, std::size_t len);
  std::size_t referenceTail(std::size_t i, const Bracket& b, LinkInfo& link);
  std::size_t linkTail(std::size_t p, LinkInfo& link);
  std::size_t spacedLinkTail(std::size_t j, LinkInfo& link);
  std::size_t linkTitle(std::size_t k, LinkInfo& link);
  std::size_t titleEnd(TitleEnd& t, std::size_t from);
  bool lookupRef(std::string_view label, LinkInfo& link);
  std::size_t htmlTag(std::size_t i);
  bool closedBefore(std::size_t end, char open, char close, BalanceMemo& memo);

  const DocumentData& doc_;
  Extensions ext_;
  bool special_[256] = {};
  std::string_view s_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  TextState st_;
  std::vector<Inline> items_;
  std::vector<TagNode> tags_;
  std::vector<LinkInfo> links_;
  std::vector<Bracket> brackets_;
  std::vector<std::pair<std::size_t, std::size_t>> codeRuns_;  // (length, position)
  std::string label_;
  std::string decoded_;
};

}  // namespace porch::markdown
