#include "markdown/block_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "markdown/scan.h"
#include "markdown/table_row.h"
#include "text/ascii.h"

namespace porch::markdown {

namespace {

constexpr std::size_t npos = std::string_view::npos;

struct Line {
  std::size_t start = 0;
  std::size_t end = 0;   // before the line feed
  std::size_t next = 0;  // start of the following line
  std::size_t contentStart = 0;
  int indent = 0;  // columns of leading white space (tab stops of 4)
  bool blank = true;
};

Line lineAt(std::string_view buf, std::size_t pos) {
  Line l;
  l.start = pos;
  const void* nl = std::memchr(buf.data() + pos, '\n', buf.size() - pos);
  l.end = nl ? static_cast<const char*>(nl) - buf.data() : buf.size();
  l.next = nl ? l.end + 1 : buf.size();
  int col = 0;
  std::size_t i = pos;
  while (i < l.end && (buf[i] == ' ' || buf[i] == '\t')) {
    col = buf[i] == '\t' ? (col + 4) & ~3 : col + 1;
    ++i;
  }
  l.contentStart = i;
  l.indent = col;
  l.blank = i == l.end;
  return l;
}

// Appends the line [start, end) without its first `cols` columns, and a line feed. A tab that
// straddles the cut leaves the spaces of its remaining columns.
void appendStripped(TextArena& out, std::string_view buf, std::size_t start, std::size_t end,
                    int cols) {
  int col = 0;
  std::size_t i = start;
  while (i < end && col < cols) {
    if (buf[i] == '\t') {
      int nc = (col + 4) & ~3;
      ++i;
      if (nc > cols) {
        out.append(static_cast<std::size_t>(nc - cols), ' ');
        col = cols;
        break;
      }
      col = nc;
    } else {
      ++col;
      ++i;
    }
  }
  out.append(buf.data() + i, end - i);
  out += '\n';
}

std::string_view trimRight(std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(0, e);
}

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
  return trimRight(s.substr(b));
}

bool restBlank(std::string_view buf, std::size_t from, std::size_t end) {
  for (std::size_t i = from; i < end; ++i) {
    if (buf[i] != ' ' && buf[i] != '\t') return false;
  }
  return true;
}

// Whether the line after the line feed at text[i] is blank (or there is none).
bool blankLineAfter(std::string_view text, std::size_t i) {
  std::size_t j = i + 1;
  while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
  return j >= text.size() || text[j] == '\n';
}

// Element names that open an HTML block.
constexpr std::array<std::string_view, 42> kBlockTags = {
    "address", "article",  "aside",  "blockquote", "canvas",   "dd",         "details",
    "dialog",  "div",      "dl",     "dt",         "fieldset", "figcaption", "figure",
    "footer",  "form",     "h1",     "h2",         "h3",       "h4",         "h5",
    "h6",      "header",   "hgroup", "iframe",     "li",       "main",       "math",
    "nav",     "noscript", "ol",     "output",     "p",        "pre",        "progress",
    "script",  "section",  "style",  "svg",        "table",    "ul",         "video"};
constexpr std::size_t kBlockTagCount = kBlockTags.size();

int blockTagIndex(std::string_view name) {
  for (std::size_t i = 0; i < kBlockTagCount; ++i) {
    if (kBlockTags[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Whether buf[from, end), which starts `col` columns in, could close a fence: up to three
// columns of white space, three or more backticks or tildes, nothing but white space after them.
// Sets the character and the count.
bool closingFence(std::string_view buf, std::size_t from, std::size_t end, int col, char& c,
                  std::size_t& n) {
  std::size_t i = from;
  while (i < end && (buf[i] == ' ' || buf[i] == '\t')) {
    col = buf[i] == '\t' ? (col + 4) & ~3 : col + 1;
    ++i;
  }
  if (i == end || col >= 4) return false;
  c = buf[i];
  if (c != '`' && c != '~') return false;
  std::size_t j = i;
  while (j < end && buf[j] == c) ++j;
  n = j - i;
  return n >= 3 && restBlank(buf, j, end);
}

bool isQuoted(std::string_view buf, const Line& x) {
  return !x.blank && x.indent < 4 && buf[x.contentStart] == '>';
}

// The content of a quoted line: after the '>' and the optional space. A tab after the '>' counts
// one column as that space; the rest of its columns become `pad` spaces before the content.
struct QuotedContent {
  std::size_t start;
  int pad;
};

QuotedContent quotedContent(std::string_view buf, const Line& x) {
  std::size_t i = x.contentStart + 1;
  if (i < x.end && buf[i] == ' ') return {i + 1, 0};
  if (i < x.end && buf[i] == '\t') {
    int col = x.indent + 1;
    return {i + 1, ((col + 4) & ~3) - col - 1};
  }
  return {i, 0};
}

// Appends a quoted line's content and a line feed. Returns where the content starts in `buf`.
std::size_t appendQuotedLine(TextArena& inner, std::string_view buf, const Line& x) {
  QuotedContent q = quotedContent(buf, x);
  inner.append(static_cast<std::size_t>(q.pad), ' ');
  inner.append(buf.data() + q.start, x.end - q.start);
  inner += '\n';
  return q.start;
}

struct ListMarker {
  bool ordered = false;
  char delim = 0;  // '*', '+', '-' or '.', ')'
  int contentOffset = 0;
  bool empty = false;  // only white space after the marker
};

// A remembered forward search whose answer holds for every start in [from, result].
struct SearchMemo {
  std::size_t from = npos;
  std::size_t result = 0;
  bool valid(std::size_t at) const {
    return from != npos && at >= from && (result == npos || at <= result);
  }
};

// The lines of one buffer that could close a fence, indexed by fence (character and count) as
// far as they have been read, so that each line is read once however many fences look for a
// closer.
struct FenceIndex {
  bool started = false;
  std::size_t scanStart = 0;  // lines in [scanStart, scanned) are indexed
  std::size_t scanned = 0;
  struct FenceList {
    std::vector<std::size_t> starts;
    std::size_t cursor = 0;
  };
  std::unordered_map<std::uint32_t, FenceList> fences;  // by char << 24 | count
};

// What a container tells the parse of its text.
struct BufferContext {
  bool inListItem = false;  // list markers inside an item always start a (nested) list
  // A list item's code, fenced or indented: columns that its lines lose beyond the item's
  // content column, up to four past the item's start (a line indented less keeps what it has
  // past that column).
  int codeIndent = 0;
  // Starts of lazy lines that look like a heading underline: text, not an underline.
  const std::vector<std::size_t>* lazyUnderlines = nullptr;
};

// What the parser remembers about one buffer, so that searches for closing fences, tags and
// math delimiters never rescan the same text.
struct BufferState {
  BufferState(std::string_view b, const BufferContext& c) : buf(b), ctx(c) {}
  std::string_view buf;
  BufferContext ctx;

  bool lazyUnderline(std::size_t lineStart) const {
    return ctx.lazyUnderlines != nullptr &&
           std::binary_search(ctx.lazyUnderlines->begin(), ctx.lazyUnderlines->end(), lineStart);
  }

  FenceIndex fences;        // closing fence lines as they stand
  FenceIndex quotedFences;  // closing fence lines, as they stand or after a '>'
  std::array<SearchMemo, kBlockTagCount> tagClosers{};
  SearchMemo commentEnd;
  SubstringFinder mathEnd{"$$"};
};

class BlockParser {
 public:
  explicit BlockParser(DocumentData& doc) : doc_(doc), ext_(doc.extensions) {}

  bool parse(std::string_view buf, int depth, int parent, const BufferContext& ctx = {});

 private:
  int addBlock(BlockKind kind, int parent) {
    int idx = static_cast<int>(doc_.blocks.size());
    doc_.blocks.emplace_back();
    doc_.blocks.back().kind = kind;
    Block& p = doc_.blocks[parent];
    if (p.lastChild < 0) {
      p.firstChild = idx;
    } else {
      doc_.blocks[p.lastChild].next = idx;
    }
    p.lastChild = idx;
    return idx;
  }
  // A container's text is never longer than what is left of its parent's (save a few
  // spaces from split tabs), so that is the room to ask for: no regrowing while it is built.
  TextArena& newBuffer(std::string_view buf, std::size_t from) {
    doc_.arena.Begin(buf.size() - from + 64);
    return doc_.arena;
  }

  std::size_t blockStart(BufferState& st, const Line& l, int depth, int parent);
  std::size_t paragraph(BufferState& st, const Line& l, int depth, int parent);
  void emitParagraph(std::string_view text, int parent);
  std::size_t indentedCode(BufferState& st, const Line& l, int parent);
  std::size_t atxHeading(BufferState& st, const Line& l, int parent);
  std::size_t fencedCode(BufferState& st, const Line& l, int parent);
  std::size_t mathBlock(BufferState& st, const Line& l, int parent);
  std::size_t htmlBlock(BufferState& st, const Line& l, int parent);
  std::size_t blockQuote(BufferState& st, const Line& l, int depth, int parent);
  std::size_t list(BufferState& st, const Line& l, int depth, int parent);
  std::size_t table(BufferState& st, const Line& l, int parent, bool checkOnly);
  std::size_t defList(BufferState& st, std::string_view term, std::size_t defPos, bool loose,
                      int depth, int parent);

  bool isAtx(std::string_view buf, const Line& l) const;
  bool isThematicBreak(std::string_view buf, const Line& l) const;
  int setextLevel(std::string_view buf, const Line& l) const;
  bool listMarker(std::string_view buf, const Line& l, ListMarker& m,
                  bool allowEmpty = false) const;
  bool itemMarker(std::string_view buf, const Line& l, ListMarker& m) const;
  bool isDefLine(std::string_view buf, const Line& l) const;
  std::size_t fenceCloser(BufferState& st, FenceIndex& index, bool quoted, char ch,
                          std::size_t count, std::size_t from);
  bool fenceOpener(BufferState& st, const Line& l, std::string_view* info, std::size_t* closer);
  std::size_t quotedFence(BufferState& st, const Line& x, TextArena& inner);
  bool interrupts(BufferState& st, const Line& l, int depth);
  // A line that continues a container's paragraph without the container's marker. A line that
  // looks like a heading underline is such text too: the caller notes it as a lazy underline.
  bool isLazy(BufferState& st, const Line& l, int depth) {
    return !l.blank && !interrupts(st, l, depth) && !isDefLine(st.buf, l);
  }
  bool delimiterRow(std::string_view line, std::vector<Align>* aligns, bool needPipe);

  std::size_t refDef(std::string_view text, std::size_t pos);
  std::size_t refDefAt(BufferState& st, const Line& l);

  DocumentData& doc_;
  Extensions ext_;
  std::vector<TableCell> cells_;
};

bool BlockParser::parse(std::string_view buf, int depth, int parent, const BufferContext& ctx) {
  BufferState st(buf, ctx);
  std::size_t pos = 0;
  bool sawBlank = false;
  bool anyBlock = false;
  bool blankBetween = false;
  while (pos < buf.size()) {
    Line l = lineAt(buf, pos);
    if (l.blank) {
      sawBlank = true;
      pos = l.next;
      continue;
    }
    if (anyBlock && sawBlank) blankBetween = true;
    sawBlank = false;
    std::size_t next = blockStart(st, l, depth, parent);
    if (next == npos) next = paragraph(st, l, depth, parent);
    anyBlock = true;
    pos = next;
  }
  return blankBetween;
}

std::size_t BlockParser::blockStart(BufferState& st, const Line& l, int depth, int parent) {
  std::string_view buf = st.buf;
  if (l.indent >= 4) return indentedCode(st, l, parent);
  char c = buf[l.contentStart];
  std::size_t r = npos;
  switch (c) {
    case '>':
      if (depth < kMaxBlockDepth) return blockQuote(st, l, depth, parent);
      break;
    case '#':
      r = atxHeading(st, l, parent);
      break;
    case '`':
    case '~':
      r = fencedCode(st, l, parent);
      break;
    case '$':
      r = mathBlock(st, l, parent);
      break;
    case '<':
      if (l.indent == 0) r = htmlBlock(st, l, parent);  // only at the very start of a line
      break;
    case '[':
      r = refDefAt(st, l);
      break;
    case '*':
    case '-':
    case '_':
      if (isThematicBreak(buf, l)) {
        addBlock(BlockKind::ThematicBreak, parent);
        return l.next;
      }
      break;
    default:
      break;
  }
  if (r != npos) return r;
  if (depth < kMaxBlockDepth) {
    ListMarker m;
    if (itemMarker(buf, l, m)) return list(st, l, depth, parent);
  }
  if (ext_.Has(Extension::Tables)) {
    r = table(st, l, parent, false);
    if (r != npos) return r;
  }
  return npos;
}

std::size_t BlockParser::indentedCode(BufferState& st, const Line& l, int parent) {
  std::string_view buf = st.buf;
  std::size_t end = l.next;
  std::size_t p = l.next;
  while (p < buf.size()) {
    Line x = lineAt(buf, p);
    if (!x.blank && x.indent < 4) break;
    p = x.next;
    if (!x.blank) end = p;
  }
  int b = addBlock(BlockKind::CodeBlock, parent);
  std::string_view code = buf.substr(l.start, end - l.start);
  if (const int extra = st.ctx.codeIndent; extra > 0) {
    // In a list item the code starts four columns past four columns from the item's start,
    // whatever the marker's width: each line also loses up to `extra` columns beyond the four
    // the renderer takes.
    doc_.arena.Begin(code.size() + 16);
    for (std::size_t q = l.start; q < end;) {
      Line x = lineAt(buf, q);
      appendStripped(doc_.arena, buf, x.start, x.end, std::clamp(x.indent - 4, 0, extra));
      q = x.next;
    }
    code = doc_.arena.Finish();
  }
  doc_.blocks[b].text = code;
  return end;
}

bool BlockParser::isAtx(std::string_view buf, const Line& l) const {
  if (l.indent >= 4) return false;
  std::size_t i = l.contentStart;
  int level = 0;
  while (i < l.end && buf[i] == '#' && level < 7) {
    ++level;
    ++i;
  }
  if (level == 0 || level > 6) return false;
  if (!ext_.Has(Extension::SpaceHeadings)) return true;
  return i < l.end && buf[i] == ' ';
}

std::size_t BlockParser::atxHeading(BufferState& st, const Line& l, int parent) {
  std::string_view buf = st.buf;
  if (!isAtx(buf, l)) return npos;
  std::size_t i = l.contentStart;
  int level = 0;
  while (i < l.end && buf[i] == '#') {
    ++level;
    ++i;
  }
  std::string_view text = trim(buf.substr(i, l.end - i));
  std::string_view id;
  if (ext_.Has(Extension::HeadingIDs) && !text.empty() && text.back() == '}') {
    std::size_t open = text.rfind("{#");
    if (open != npos && open + 3 < text.size()) {
      id = text.substr(open + 2, text.size() - open - 3);
      text = trimRight(text.substr(0, open));
    }
  }
  while (!text.empty() && text.back() == '#') {
    if (text.size() >= 2 && text[text.size() - 2] == '\\') break;
    text.remove_suffix(1);
  }
  text = trimRight(text);
  int b = addBlock(BlockKind::Heading, parent);
  doc_.blocks[b].level = static_cast<std::uint8_t>(level);
  doc_.blocks[b].text = text;
  doc_.blocks[b].info = id;
  return l.next;
}

// The first line at or after `from` that closes a fence of `count` characters `ch`: as it stands,
// or also after a '>' when `quoted`.
std::size_t BlockParser::fenceCloser(BufferState& st, FenceIndex& index, bool quoted, char ch,
                                     std::size_t count, std::size_t from) {
  std::string_view buf = st.buf;
  auto keyOf = [](char c, std::size_t n) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 24) |
           static_cast<std::uint32_t>(std::min<std::size_t>(n, 0xFFFFFF));
  };
  // The key of the fence that `x` closes, or 0.
  auto closes = [&](const Line& x) -> std::uint32_t {
    std::size_t n = 0;
    char c = 0;
    QuotedContent at =
        quoted && isQuoted(buf, x) ? quotedContent(buf, x) : QuotedContent{x.start, 0};
    return closingFence(buf, at.start, x.end, at.pad, c, n) ? keyOf(c, n) : 0;
  };
  const std::uint32_t key = keyOf(ch, count);
  if (!index.started) {
    index.started = true;
    index.scanStart = index.scanned = from;
  }
  if (from < index.scanStart) {
    // Before the indexed stretch (the parser asks in order, so this does not happen).
    for (std::size_t p = from; p < buf.size();) {
      Line x = lineAt(buf, p);
      if (closes(x) == key) return x.start;
      p = x.next;
    }
    return npos;
  }
  FenceIndex::FenceList& fl = index.fences[key];
  while (fl.cursor < fl.starts.size() && fl.starts[fl.cursor] < from) ++fl.cursor;
  if (fl.cursor < fl.starts.size()) return fl.starts[fl.cursor];
  // Index further lines, each once, until one closes this fence.
  while (index.scanned < buf.size()) {
    Line x = lineAt(buf, index.scanned);
    index.scanned = x.next;
    std::uint32_t k = closes(x);
    if (k == 0) continue;
    index.fences[k].starts.push_back(x.start);
    if (k == key && x.start >= from) return x.start;
  }
  return npos;
}

// An opening fence at `l` that has a closing fence further on. The info string is the rest of
// the line as written, or the text in braces.
bool BlockParser::fenceOpener(BufferState& st, const Line& l, std::string_view* info,
                              std::size_t* closer) {
  if (!ext_.Has(Extension::FencedCode) || l.blank || l.indent >= 4) return false;
  std::string_view buf = st.buf;
  char ch = buf[l.contentStart];
  if (ch != '`' && ch != '~') return false;
  std::size_t i = l.contentStart;
  while (i < l.end && buf[i] == ch) ++i;
  std::size_t count = i - l.contentStart;
  if (count < 3) return false;
  std::size_t c = fenceCloser(st, st.fences, false, ch, count, l.next);
  if (c == npos) return false;
  if (info != nullptr) {
    std::string_view rest = trim(buf.substr(i, l.end - i));
    if (!rest.empty() && rest.front() == '{') {
      std::size_t close = rest.find('}');
      if (close != npos) rest = trim(rest.substr(1, close - 1));
    }
    *info = rest;
  }
  if (closer != nullptr) *closer = c;
  return true;
}

std::size_t BlockParser::fencedCode(BufferState& st, const Line& l, int parent) {
  std::string_view info;
  std::size_t closer = 0;
  if (!fenceOpener(st, l, &info, &closer)) return npos;
  std::string_view buf = st.buf;
  int b = addBlock(BlockKind::CodeBlock, parent);
  doc_.blocks[b].fenced = true;
  doc_.blocks[b].info = info;
  std::string_view code = buf.substr(l.next, closer - l.next);
  if (const int cut = st.ctx.codeIndent; cut > 0) {
    // In a list item: a line indented four past the item's start loses all of that indent.
    doc_.arena.Begin(code.size() + 16);
    for (std::size_t p = l.next; p < closer;) {
      Line x = lineAt(buf, p);
      appendStripped(doc_.arena, buf, x.start, x.end, x.indent >= cut ? cut : 0);
      p = x.next;
    }
    code = doc_.arena.Finish();
  }
  doc_.blocks[b].text = code;
  return lineAt(buf, closer).next;
}

// A fence opened on the quoted line `x` runs to its closing fence, whether or not the lines
// between carry the '>': they go into the quote's text as they stand, the quoted ones without
// their marker, up to the closing fence's line. Returns the position after that line, or npos
// when there is no such fence (the lines are then read as usual).
std::size_t BlockParser::quotedFence(BufferState& st, const Line& x, TextArena& inner) {
  if (!ext_.Has(Extension::FencedCode)) return npos;
  std::string_view buf = st.buf;
  const QuotedContent content = quotedContent(buf, x);
  const std::size_t end = x.end;
  std::size_t i = content.start;
  int col = content.pad;
  while (i < end && (buf[i] == ' ' || buf[i] == '\t')) {
    col = buf[i] == '\t' ? (col + 4) & ~3 : col + 1;
    ++i;
  }
  if (i == end || col >= 4 || (buf[i] != '`' && buf[i] != '~')) return npos;
  const char ch = buf[i];
  std::size_t j = i;
  while (j < end && buf[j] == ch) ++j;
  if (j - i < 3) return npos;
  std::size_t closer = fenceCloser(st, st.quotedFences, true, ch, j - i, x.next);
  if (closer == npos) return npos;
  std::size_t p = x.next;
  while (true) {
    Line y = lineAt(buf, p);
    if (isQuoted(buf, y)) {
      appendQuotedLine(inner, buf, y);
    } else {
      inner.append(buf.data() + y.start, y.end - y.start);
      inner += '\n';
    }
    p = y.next;
    if (y.start == closer) return p;
  }
}

std::size_t BlockParser::mathBlock(BufferState& st, const Line& l, int parent) {
  if (!ext_.Has(Extension::MathJax)) return npos;
  std::string_view buf = st.buf;
  std::size_t s = l.contentStart;
  if (s + 1 >= l.end || buf[s + 1] != '$' || (s + 2 < l.end && buf[s + 2] == '$')) return npos;
  std::size_t close = st.mathEnd.Find(buf, s + 2);
  if (close == npos) return npos;
  int b = addBlock(BlockKind::MathBlock, parent);
  doc_.blocks[b].text = buf.substr(s + 2, close - s - 2);
  std::size_t after = close + 2;
  Line rest = lineAt(buf, after);
  return rest.blank ? rest.next : after;
}

std::size_t BlockParser::htmlBlock(BufferState& st, const Line& l, int parent) {
  std::string_view buf = st.buf;
  std::size_t s = l.contentStart;
  std::size_t endOfBlock = npos;  // end of the block's last line
  if (buf.compare(s, 4, "<!--") == 0) {
    if (!st.commentEnd.valid(s + 4)) {
      st.commentEnd.from = s + 4;
      st.commentEnd.result = buf.find("-->", s + 4);
    }
    std::size_t close = st.commentEnd.result;
    if (close == npos) return npos;
    Line last = lineAt(buf, close);
    if (!restBlank(buf, close + 3, last.end)) return npos;
    endOfBlock = last.end;
  } else if (s + 3 < l.end && text::EqualFoldASCII(buf.substr(s + 1, 2), "hr") &&
             (buf[s + 3] == ' ' || buf[s + 3] == '\t' || buf[s + 3] == '/' || buf[s + 3] == '>')) {
    std::size_t gt = buf.find('>', s + 3);
    if (gt == npos || gt >= l.end || !restBlank(buf, gt + 1, l.end)) return npos;
    endOfBlock = l.end;
  } else {
    std::size_t i = s + 1;
    while (i < l.end && (text::IsASCIIAlnum(buf[i]))) ++i;
    int tag = blockTagIndex(buf.substr(s + 1, i - s - 1));
    if (tag < 0) return npos;
    if (i < l.end && buf[i] != ' ' && buf[i] != '\t' && buf[i] != '>' && buf[i] != '/') {
      return npos;
    }
    SearchMemo& memo = st.tagClosers[tag];
    if (!memo.valid(s)) {
      // The closing tag must end its line, and a blank line or the end must follow.
      std::string needle = "</" + std::string(kBlockTags[tag]) + ">";
      std::size_t from = s;
      std::size_t found = npos;
      while (true) {
        std::size_t q = buf.find(needle, from);
        if (q == npos) break;
        std::size_t after = q + needle.size();
        Line rest = lineAt(buf, after);
        if (restBlank(buf, after, rest.end)) {
          if (rest.next >= buf.size() || lineAt(buf, rest.next).blank) {
            found = q;
            break;
          }
        }
        from = q + 1;
      }
      memo.from = s;
      memo.result = found;
    }
    if (memo.result == npos) return npos;
    endOfBlock = lineAt(buf, memo.result).end;
  }
  int b = addBlock(BlockKind::HtmlBlock, parent);
  doc_.blocks[b].text = buf.substr(l.start, endOfBlock - l.start);
  return endOfBlock < buf.size() ? endOfBlock + 1 : buf.size();
}

bool BlockParser::isThematicBreak(std::string_view buf, const Line& l) const {
  if (l.blank || l.indent >= 4) return false;
  char ch = buf[l.contentStart];
  if (ch != '*' && ch != '-' && ch != '_') return false;
  int count = 0;
  for (std::size_t i = l.contentStart; i < l.end; ++i) {
    if (buf[i] == ch) {
      ++count;
    } else if (buf[i] != ' ' && buf[i] != '\t') {
      return false;
    }
  }
  return count >= 3;
}

int BlockParser::setextLevel(std::string_view buf, const Line& l) const {
  if (l.blank || l.indent >= 4) return 0;
  char ch = buf[l.contentStart];
  if (ch != '=' && ch != '-') return 0;
  std::size_t i = l.contentStart;
  while (i < l.end && buf[i] == ch) ++i;
  if (!restBlank(buf, i, l.end)) return 0;
  return ch == '=' ? 1 : 2;
}

// A list marker at `l`: `*`, `+` or `-`, or any number of digits and `.` or `)`, then white space
// and some text; with `allowEmpty` also white space alone. A marker with nothing after it is text.
bool BlockParser::listMarker(std::string_view buf, const Line& l, ListMarker& m,
                             bool allowEmpty) const {
  if (l.blank || l.indent >= 4) return false;
  std::size_t i = l.contentStart;
  char c = buf[i];
  if (c == '*' || c == '+' || c == '-') {
    m.ordered = false;
    m.delim = c;
    ++i;
  } else if (text::IsASCIIDigit(c)) {
    while (i < l.end && text::IsASCIIDigit(buf[i])) ++i;
    if (i >= l.end || (buf[i] != '.' && buf[i] != ')')) return false;
    m.ordered = true;
    m.delim = buf[i];
    ++i;
  } else {
    return false;
  }
  if (i == l.end || (buf[i] != ' ' && buf[i] != '\t')) return false;
  int markerEndCol = l.indent + static_cast<int>(i - l.contentStart);
  int col = markerEndCol;
  std::size_t j = i;
  while (j < l.end && (buf[j] == ' ' || buf[j] == '\t')) {
    col = buf[j] == '\t' ? (col + 4) & ~3 : col + 1;
    ++j;
  }
  m.empty = j == l.end;
  if (m.empty) {
    if (!allowEmpty) return false;
    m.contentOffset = markerEndCol + 1;
    return true;
  }
  // Content starts after the white space, or one column after the marker when more than four
  // columns of white space follow it (the rest is then the item's indented code).
  m.contentOffset = col - markerEndCol > 4 ? markerEndCol + 1 : col;
  return true;
}

// A marker that starts or continues a list. One followed by white space alone does so only when
// the next line is its content (indented past the marker) or another marker with text: the item
// is then that content, or empty. Otherwise, like a marker with nothing after it, it is text.
bool BlockParser::itemMarker(std::string_view buf, const Line& l, ListMarker& m) const {
  if (!listMarker(buf, l, m, true)) return false;
  if (!m.empty) return true;
  if (l.next >= buf.size()) return false;
  Line n = lineAt(buf, l.next);
  if (n.blank) return false;
  ListMarker nm;
  return n.indent >= m.contentOffset || listMarker(buf, n, nm);
}

bool BlockParser::isDefLine(std::string_view buf, const Line& l) const {
  if (!ext_.Has(Extension::DefinitionLists) || l.blank || l.indent >= 4) return false;
  std::size_t i = l.contentStart;
  return buf[i] == ':' && i + 1 < l.end && (buf[i + 1] == ' ' || buf[i + 1] == '\t');
}

bool BlockParser::interrupts(BufferState& st, const Line& l, int depth) {
  std::string_view buf = st.buf;
  if (l.blank) return true;
  if (l.indent >= 4) return ext_.Has(Extension::NoEmptyLineBeforeBlock);
  char c = buf[l.contentStart];
  switch (c) {
    case '>':
      return depth < kMaxBlockDepth;
    case '#':
      if (isAtx(buf, l)) return true;
      break;
    case '`':
    case '~':
      if (fenceOpener(st, l, nullptr, nullptr)) return true;
      break;
    case '*':
    case '_':
    case '-':
      if (isThematicBreak(buf, l)) return true;
      break;
    default:
      break;
  }
  if ((ext_.Has(Extension::NoEmptyLineBeforeBlock) || st.ctx.inListItem) &&
      depth < kMaxBlockDepth) {
    ListMarker m;
    if (listMarker(buf, l, m)) return true;
  }
  if (ext_.Has(Extension::Tables) && table(st, l, -1, true) != npos) return true;
  return false;
}

std::size_t BlockParser::blockQuote(BufferState& st, const Line& first, int depth, int parent) {
  std::string_view buf = st.buf;
  TextArena& inner = newBuffer(buf, first.start);
  std::vector<std::size_t> lazyUnderlines;
  std::size_t p = first.start;
  std::size_t end = first.next;
  bool prevBlank = false;
  while (p < buf.size()) {
    Line x = lineAt(buf, p);
    if (isQuoted(buf, x)) {
      std::size_t i = appendQuotedLine(inner, buf, x);
      prevBlank = restBlank(buf, i, x.end);
      p = x.next;
      end = p;
      std::size_t after = quotedFence(st, x, inner);
      if (after != npos) {
        p = end = after;
        prevBlank = false;
      }
      continue;
    }
    if (x.blank || prevBlank || !isLazy(st, x, depth)) break;
    if (setextLevel(buf, x) > 0) lazyUnderlines.push_back(inner.Size());
    inner.append(buf.data() + x.contentStart, x.end - x.contentStart);
    inner += '\n';
    p = x.next;
    end = p;
  }
  int b = addBlock(BlockKind::BlockQuote, parent);
  BufferContext ctx;
  ctx.lazyUnderlines = &lazyUnderlines;
  parse(inner.Finish(), depth + 1, b, ctx);
  return end;
}

// A list: items while the lines carry markers of the same kind (bullets of any character, or
// numbers with either delimiter). An item holds the lines indented to its content column, or
// four columns past its start when its content column lies further; and lazy paragraph lines.
// In a list that is not inside another one, a marker indented past the item's start is a
// sub-list even short of the content column. Inside a list item, the items of a (sub-)list
// count from where its first item starts, however much further one of them is indented, and a
// marker short of an item's content column is the next item: so sub-lists indented a column or
// two at a time nest one level for each marker width.
std::size_t BlockParser::list(BufferState& st, const Line& first, int depth, int parent) {
  std::string_view buf = st.buf;
  ListMarker m0;
  itemMarker(buf, first, m0);
  int listIdx = addBlock(BlockKind::List, parent);
  doc_.blocks[listIdx].ordered = m0.ordered;
  bool loose = false;
  std::size_t pos = first.start;
  std::size_t end = first.next;
  std::vector<std::size_t> lazyUnderlines;
  const bool nested = st.ctx.inListItem;
  int listStart = first.indent;
  while (true) {
    Line l = lineAt(buf, pos);
    ListMarker m;
    itemMarker(buf, l, m);
    if (nested) listStart = std::min(listStart, l.indent);
    const int start = nested ? listStart : l.indent;
    const int content = start + m.contentOffset - l.indent;
    const int belongs = std::min(content, start + 4);  // the least indent of an item line
    TextArena& inner = newBuffer(buf, l.start);
    appendStripped(inner, buf, l.start, l.end, m.contentOffset);
    lazyUnderlines.clear();
    std::size_t p = l.next;
    end = p;
    int blanks = 0;
    while (p < buf.size()) {
      Line x = lineAt(buf, p);
      if (x.blank) {
        ++blanks;
        p = x.next;
        continue;
      }
      int cut = 0;  // columns the line loses
      ListMarker sub;
      if (x.indent >= belongs) {
        cut = std::min(x.indent, content);
      } else if (isThematicBreak(buf, x)) {
        break;
      } else if (itemMarker(buf, x, sub)) {
        if (nested || x.indent <= start) break;  // the next item, or another list
        cut = x.indent;                          // a sub-list
      } else if (blanks == 0 && isLazy(st, x, depth)) {
        if (setextLevel(buf, x) > 0) lazyUnderlines.push_back(inner.Size());
        inner.append(buf.data() + x.contentStart, x.end - x.contentStart);
        inner += '\n';
        p = x.next;
        end = p;
        continue;
      } else {
        break;
      }
      inner.append(static_cast<std::size_t>(blanks), '\n');
      blanks = 0;
      appendStripped(inner, buf, x.start, x.end, cut);
      p = x.next;
      end = p;
    }
    int item = addBlock(BlockKind::ListItem, listIdx);
    BufferContext ctx;
    ctx.inListItem = true;
    ctx.codeIndent = std::max(0, start + 4 - content);
    ctx.lazyUnderlines = &lazyUnderlines;
    if (parse(inner.Finish(), depth + 1, item, ctx)) loose = true;
    if (p >= buf.size()) break;
    Line x = lineAt(buf, p);
    ListMarker mx;
    if (isThematicBreak(buf, x) || !itemMarker(buf, x, mx) || mx.ordered != m0.ordered) break;
    if (blanks > 0) loose = true;
    pos = p;
  }
  doc_.blocks[listIdx].tight = !loose;
  return end;
}

bool BlockParser::delimiterRow(std::string_view line, std::vector<Align>* aligns, bool needPipe) {
  std::size_t pipes = SplitTableRow(line, cells_);
  if (needPipe && pipes == 0) return false;
  if (cells_.empty()) return false;
  if (aligns != nullptr) aligns->clear();
  for (const TableCell& c : cells_) {
    std::string_view t = c.text;
    if (t.empty()) return false;
    bool left = t.front() == ':';
    bool right = t.size() > 1 && t.back() == ':';
    std::size_t b = left ? 1 : 0;
    std::size_t e = right ? t.size() - 1 : t.size();
    for (std::size_t i = b; i < e; ++i) {
      if (t[i] != '-') return false;
    }
    Align a = left && right ? Align::Center
              : left        ? Align::Left
              : right       ? Align::Right
                            : Align::None;
    if (aligns != nullptr) aligns->insert(aligns->end(), static_cast<std::size_t>(c.span), a);
  }
  return true;
}

// A table starts at `l` when `l` is a header row followed by a delimiter row of as many
// columns, or when `l` itself is a delimiter row. With `checkOnly` nothing is added and only a
// header row counts (that is what ends a running paragraph).
std::size_t BlockParser::table(BufferState& st, const Line& l, int parent, bool checkOnly) {
  std::string_view buf = st.buf;
  if (l.blank || l.indent >= 4) return npos;
  std::string_view line = buf.substr(l.start, l.end - l.start);
  if (line.find('|') == npos) return npos;
  std::vector<Align> aligns;
  bool hasHeader = false;
  std::size_t rowsStart = 0;
  if (!checkOnly && delimiterRow(line, &aligns, true)) {
    rowsStart = l.next;
  } else {
    std::size_t pipes = SplitTableRow(line, cells_);
    if (pipes == 0 || l.next >= buf.size()) return npos;
    std::size_t cols = 0;
    for (const TableCell& c : cells_) cols += static_cast<std::size_t>(c.span);
    Line d = lineAt(buf, l.next);
    if (d.blank || d.indent >= 4) return npos;
    if (!delimiterRow(buf.substr(d.start, d.end - d.start), &aligns, false)) return npos;
    if (aligns.size() != cols) return npos;
    if (checkOnly) return l.next;
    hasHeader = true;
    rowsStart = d.next;
  }
  int b = addBlock(BlockKind::Table, parent);
  doc_.blocks[b].table = static_cast<int>(doc_.tables.size());
  doc_.tables.emplace_back();
  TableData& t = doc_.tables.back();
  t.aligns = std::move(aligns);
  if (hasHeader) t.header.push_back(line);
  std::size_t p = rowsStart;
  bool inFooter = false;
  while (p < buf.size()) {
    Line x = lineAt(buf, p);
    if (x.blank) break;
    std::string_view row = buf.substr(x.start, x.end - x.start);
    if (buf.compare(x.contentStart, 7, "Table: ") == 0 && x.indent < 4) break;
    if (row.find('|') == npos) break;
    p = x.next;
    if (x.indent < 4) {
      bool footerLine = true;
      bool hasEq = false;
      std::string_view r = trimRight(buf.substr(x.contentStart, x.end - x.contentStart));
      for (char c : r) {
        if (c == '=') {
          hasEq = true;
        } else if (c != '|') {
          footerLine = false;
          break;
        }
      }
      if (footerLine && hasEq) {
        inFooter = true;
        continue;
      }
    }
    (inFooter ? t.footer : t.body).push_back(row);
  }
  if (p < buf.size()) {
    Line x = lineAt(buf, p);
    if (!x.blank && x.indent < 4 && buf.compare(x.contentStart, 7, "Table: ") == 0) {
      std::size_t capStart = x.contentStart + 7;
      std::size_t capEnd = x.end;
      p = x.next;
      while (p < buf.size()) {
        Line y = lineAt(buf, p);
        if (y.blank) break;
        capEnd = y.end;
        p = y.next;
      }
      std::string_view cap = trim(buf.substr(capStart, capEnd - capStart));
      if (!cap.empty() && cap.back() == '}') {
        std::size_t open = cap.rfind("{#");
        if (open != npos && open + 3 < cap.size()) {
          t.captionId = cap.substr(open + 2, cap.size() - open - 3);
          cap = trimRight(cap.substr(0, open));
        }
      }
      t.caption = cap;
      t.hasCaption = true;
    }
  }
  return p;
}

std::size_t BlockParser::paragraph(BufferState& st, const Line& first, int depth, int parent) {
  std::string_view buf = st.buf;
  std::size_t start = first.contentStart;
  std::size_t end = first.end;
  std::size_t lastLineContent = first.contentStart;
  std::size_t lastLineStart = first.start;
  std::size_t p = first.next;
  while (p < buf.size()) {
    Line x = lineAt(buf, p);
    if (x.blank) break;
    int level = st.lazyUnderline(x.start) ? 0 : setextLevel(buf, x);
    if (level > 0) {
      int b = addBlock(BlockKind::Heading, parent);
      doc_.blocks[b].level = static_cast<std::uint8_t>(level);
      doc_.blocks[b].text = trim(buf.substr(start, end - start));
      return x.next;
    }
    if (depth < kMaxBlockDepth && isDefLine(buf, x)) {
      if (lastLineStart > first.start)
        emitParagraph(buf.substr(start, lastLineStart - start), parent);
      std::string_view term = trim(buf.substr(lastLineContent, end - lastLineContent));
      return defList(st, term, p, false, depth, parent);
    }
    if (x.indent < 4 && buf[x.contentStart] == '[') {
      // A link reference definition ends the paragraph.
      std::size_t r = refDef(buf, x.contentStart);
      if (r != npos) {
        emitParagraph(buf.substr(start, end - start), parent);
        return r;
      }
    }
    if (interrupts(st, x, depth)) break;
    end = x.end;
    lastLineContent = x.contentStart;
    lastLineStart = x.start;
    p = x.next;
  }
  if (depth < kMaxBlockDepth && ext_.Has(Extension::DefinitionLists) && p < buf.size()) {
    // A blank line may stand between a term and its definition.
    std::size_t q = p;
    Line y = lineAt(buf, q);
    while (y.blank && y.next < buf.size()) {
      q = y.next;
      y = lineAt(buf, q);
    }
    if (q != p && isDefLine(buf, y)) {
      if (lastLineStart > first.start)
        emitParagraph(buf.substr(start, lastLineStart - start), parent);
      std::string_view term = trim(buf.substr(lastLineContent, end - lastLineContent));
      return defList(st, term, q, true, depth, parent);
    }
  }
  emitParagraph(buf.substr(start, end - start), parent);
  return p;
}

void BlockParser::emitParagraph(std::string_view text, int parent) {
  if (trim(text).empty()) return;
  int b = addBlock(BlockKind::Paragraph, parent);
  doc_.blocks[b].text = text;
}

std::size_t BlockParser::refDefAt(BufferState& st, const Line& l) {
  return l.indent < 4 ? refDef(st.buf, l.contentStart) : npos;
}

// A link reference definition at text[pos]: [label]: destination "optional title", where the
// destination and the title may each stand on the next line, indented or not; neither the label
// nor the title holds a blank line. Records it (a later definition of a label replaces an
// earlier one) and returns the position after its last line, or npos.
std::size_t BlockParser::refDef(std::string_view text, std::size_t pos) {
  std::size_t n = text.size();
  if (pos >= n || text[pos] != '[') return npos;
  std::size_t i = pos + 1;
  bool nonBlank = false;
  while (i < n && text[i] != ']') {
    if (text[i] == '[') return npos;
    if (text[i] == '\\' && i + 1 < n) {
      ++i;
    } else if (text[i] == '\n' && blankLineAfter(text, i)) {
      return npos;
    }
    if (!IsMarkdownSpace(text[i])) nonBlank = true;
    ++i;
    if (i - pos > kMaxLabelLength + 1) return npos;
  }
  if (i >= n || !nonBlank || i + 1 >= n || text[i + 1] != ':') return npos;
  std::string_view label = text.substr(pos + 1, i - pos - 1);
  i += 2;
  auto skipWs = [&](std::size_t j, bool& newline) {
    newline = false;
    while (j < n && (text[j] == ' ' || text[j] == '\t' || (text[j] == '\n' && !newline))) {
      if (text[j] == '\n') newline = true;
      ++j;
    }
    return j;
  };
  bool nl = false;
  i = skipWs(i, nl);
  std::string_view dest;
  bool pointy = i < n && text[i] == '<';
  std::size_t de = ScanLinkDest(text, i, dest);
  if (de == npos || (dest.empty() && !pointy)) return npos;
  // End of the destination's line, if only white space follows it there.
  std::size_t lineEnd = npos;
  {
    std::size_t j = de;
    while (j < n && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j >= n || text[j] == '\n')
      lineEnd = j < n ? j + 1 : n;
    else if (j == de)
      return npos;  // something glued to the destination
  }
  std::string_view title;
  bool hasTitle = false;
  std::size_t result = lineEnd;
  std::size_t t = skipWs(de, nl);
  if (t < n && t > de && (text[t] == '"' || text[t] == '\'' || text[t] == '(')) {
    char close = text[t] == '(' ? ')' : text[t];
    std::size_t j = t + 1;
    const char open = close == ')' ? '(' : close;  // a '(' ends a (title) unclosed
    while (j < n && text[j] != close) {
      if (text[j] == '\\' && j + 1 < n) {
        ++j;
      } else if (text[j] == '\n' ? blankLineAfter(text, j) : text[j] == open) {
        break;
      }
      ++j;
    }
    std::size_t k = j + 1;
    while (k < n && (text[k] == ' ' || text[k] == '\t')) ++k;
    if (j < n && text[j] == close && k < n && text[k] != '\n' && close != ')') {
      // Text after the closing quote: a quoted title runs to the last quote of its line, so
      // that it may hold quotes of its own.
      std::size_t eol = text.find('\n', k);
      if (eol == npos) eol = n;
      std::size_t last = eol;
      while (last > k && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
      if (text[last - 1] == close) {
        j = last - 1;
        k = eol;
      }
    }
    if (j < n && text[j] == close && (k >= n || text[k] == '\n')) {
      title = text.substr(t + 1, j - t - 1);
      hasTitle = true;
      result = k < n ? k + 1 : n;
    }
  }
  if (result == npos) return npos;
  std::string key;
  NormalizeLabel(label, key);
  if (!key.empty()) {
    // The later definition wins. (A lookup first: small maps find without hashing.)
    LinkRef ref{dest, title, hasTitle};
    auto it = doc_.refs.find(key);
    if (it != doc_.refs.end()) {
      it->second = ref;
    } else {
      doc_.refs.emplace(std::move(key), ref);
    }
  }
  return result;
}

std::size_t BlockParser::defList(BufferState& st, std::string_view term, std::size_t defPos,
                                 bool loose, int depth, int parent) {
  std::string_view buf = st.buf;
  int dl = addBlock(BlockKind::DefList, parent);
  std::size_t p = defPos;
  std::size_t end = defPos;
  while (true) {
    int t = addBlock(BlockKind::DefTerm, dl);
    doc_.blocks[t].text = term;
    int blanks = 0;
    while (true) {
      Line x = lineAt(buf, p);
      TextArena& inner = newBuffer(buf, x.start);
      std::size_t c = x.contentStart + 1;
      while (c < x.end && (buf[c] == ' ' || buf[c] == '\t')) ++c;
      inner.append(buf.data() + c, x.end - c);
      inner += '\n';
      p = x.next;
      end = p;
      blanks = 0;
      while (p < buf.size()) {
        Line y = lineAt(buf, p);
        if (y.blank) {
          ++blanks;
          p = y.next;
          continue;
        }
        if (isDefLine(buf, y)) break;
        if (blanks == 0) {
          // A text line directly followed by a definition is the next term.
          Line z = lineAt(buf, y.next);
          if (y.next < buf.size() && isDefLine(buf, z)) break;
          if (y.indent < 2 && interrupts(st, y, depth)) break;
        } else if (y.indent < 2) {
          break;
        } else {
          inner.append(static_cast<std::size_t>(blanks), '\n');
          blanks = 0;
        }
        appendStripped(inner, buf, y.start, y.end, std::min(y.indent, 4));
        p = y.next;
        end = p;
      }
      int dd = addBlock(BlockKind::DefDesc, dl);
      bool innerBlank = parse(inner.Finish(), depth + 1, dd);
      doc_.blocks[dd].tight = !loose && !innerBlank;
      if (p < buf.size() && isDefLine(buf, lineAt(buf, p))) {
        loose = blanks > 0;
        continue;
      }
      break;
    }
    if (p >= buf.size()) break;
    Line y = lineAt(buf, p);
    if (y.blank || isDefLine(buf, y) || interrupts(st, y, depth)) break;
    std::size_t q = y.next;
    int b2 = 0;
    while (q < buf.size() && lineAt(buf, q).blank) {
      q = lineAt(buf, q).next;
      ++b2;
    }
    if (q >= buf.size() || !isDefLine(buf, lineAt(buf, q))) break;
    term = trim(buf.substr(y.contentStart, y.end - y.contentStart));
    loose = b2 > 0;
    p = q;
  }
  return end;
}

}  // namespace

void ParseBlocks(std::string_view text, DocumentData& doc) {
  BlockParser parser(doc);
  parser.parse(text, 0, 0);
}

}  // namespace porch::markdown
