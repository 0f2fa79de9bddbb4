#include "markdown/inline_parser.h"

#include <algorithm>
#include <cstring>

#include "text/ascii.h"

namespace porch::markdown {

namespace {

using text::IsASCIIAlnum;
using text::IsASCIIAlpha;

constexpr std::size_t npos = std::string_view::npos;

int delimSlot(char c) { return c == '*' ? 0 : c == '_' ? 1 : 2; }

bool isAttrNameStart(char c) { return IsASCIIAlpha(c) || c == '_' || c == ':'; }
bool isAttrNameChar(char c) {
  return IsASCIIAlnum(c) || c == '_' || c == ':' || c == '.' || c == '-';
}

// The characters that end the address of an autolink: white space, controls and angle brackets.
bool endsAutolink(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '>'; }

bool isEmailLocal(char c) {
  return IsASCIIAlnum(c) || std::strchr(".!#$%&'*+/=?^_`{|}~-", c) != nullptr;
}

}  // namespace

InlineParser::InlineParser(const DocumentData& doc) : doc_(doc), ext_(doc.extensions) {
  for (unsigned char c : std::string_view("\n\\`*_[]!<&")) special_[c] = true;
  if (ext_.Has(Extension::Strikethrough)) special_[static_cast<unsigned char>('~')] = true;
  if (ext_.Has(Extension::MathJax)) special_[static_cast<unsigned char>('$')] = true;
  if (ext_.Has(Extension::Autolink)) special_[static_cast<unsigned char>(':')] = true;
}

void InlineParser::push(InlineKind kind, std::size_t from, std::size_t to) {
  items_.emplace_back();
  Inline& it = items_.back();
  it.kind = kind;
  it.off = static_cast<std::uint32_t>(from);
  it.len = static_cast<std::uint32_t>(to - from);
}

std::string_view InlineParser::Content(const Inline& it) const {
  std::string_view span = Text(it);
  switch (it.kind) {
    case InlineKind::Escaped:
      return span.substr(1);
    case InlineKind::Code:
      return span.substr(it.count, span.size() - 2 * it.count);
    case InlineKind::AutoLink:
    case InlineKind::AutoMail:
    case InlineKind::Math:
      return span.substr(1, span.size() - 2);
    default:
      return span;
  }
}

void InlineParser::pushDelim(std::int32_t idx) {
  Inline& d = items_[idx];
  d.inStack = true;
  d.dprev = st_.dtop;
  d.dnext = -1;
  if (st_.dtop >= 0) {
    items_[st_.dtop].dnext = idx;
  } else {
    st_.dhead = idx;
  }
  st_.dtop = idx;
  if (d.canOpen) ++st_.openers[delimSlot(d.delim)];
}

void InlineParser::removeDelim(std::int32_t idx) {
  Inline& d = items_[idx];
  if (!d.inStack) return;
  d.inStack = false;
  if (d.canOpen) --st_.openers[delimSlot(d.delim)];
  if (d.dprev >= 0) {
    items_[d.dprev].dnext = d.dnext;
  } else {
    st_.dhead = d.dnext;
  }
  if (d.dnext >= 0) {
    items_[d.dnext].dprev = d.dprev;
  } else {
    st_.dtop = d.dprev;
  }
}

void InlineParser::Parse(std::string_view s) {
  s_ = s;
  st_ = TextState{};
  items_.clear();
  tags_.clear();
  links_.clear();
  brackets_.clear();
  codeRuns_.clear();

  const std::size_t n = s.size();
  if (items_.capacity() < n / 2) items_.reserve(n / 2 + 16);  // untouched until used
  std::size_t i = 0;
  while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
  begin_ = i;
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  while (true) {
    i = SkipUnmarked(bytes, i, n, special_);
    if (i >= n) break;
    std::size_t next = kNoMatch;
    switch (s[i]) {
      case '\n':
        next = lineEnd(i);
        break;
      case '\\':
        next = backslash(i);
        break;
      case '`':
        next = codeSpan(i);
        break;
      case '*':
      case '_':
      case '~':
        next = delimiterRun(i);
        break;
      case '[':
        next = openBracket(i);
        break;
      case '!':
        next = openImage(i);
        break;
      case ']':
        next = closeBracket(i);
        st_.lastBracket = i + 1;
        break;
      case '<':
        next = angle(i);
        break;
      case '&':
        next = entity(i);
        break;
      case '$':
        next = math(i);
        break;
      case ':':
        next = bareLink(i);
        break;
      default:
        break;
    }
    i = next == kNoMatch ? i + 1 : next;
  }
  // Trailing white space of the last line is dropped.
  std::size_t last = plainStart();
  end_ = n;
  while (end_ > last && IsMarkdownSpace(s[end_ - 1])) --end_;
  processEmphasis(-1);
}

// A line end, with the spaces around it: a hard break after two spaces, else a soft one. The
// text's last line end is no break.
inline std::size_t InlineParser::lineEnd(std::size_t i) {
  const std::size_t n = s_.size();
  const std::size_t textStart = plainStart();
  std::size_t e = i;
  while (e > textStart && (s_[e - 1] == ' ' || s_[e - 1] == '\t')) --e;
  std::size_t spaces = 0;
  for (std::size_t k = e; k < i; ++k) spaces += s_[k] == ' ';
  std::size_t j = i + 1;
  while (j < n && (s_[j] == ' ' || s_[j] == '\t')) ++j;
  if (j >= n) return j;
  push(spaces >= 2 ? InlineKind::HardBreak : InlineKind::SoftBreak, e, j);
  return j;
}

// A backslash escape, or a backslash line break.
inline std::size_t InlineParser::backslash(std::size_t i) {
  const std::size_t n = s_.size();
  if (i + 1 < n && IsMarkdownPunct(s_[i + 1])) {
    push(InlineKind::Escaped, i, i + 2);
    return i + 2;
  }
  if (i + 1 < n && s_[i + 1] == '\n' && ext_.Has(Extension::BackslashLineBreak)) {
    std::size_t j = i + 2;
    while (j < n && (s_[j] == ' ' || s_[j] == '\t')) ++j;
    if (j >= n) return j;  // the text's last line: the backslash stays
    push(InlineKind::HardBreak, i, j);
    return j;
  }
  return kNoMatch;
}

std::size_t InlineParser::findCodeCloser(std::size_t from, std::size_t len) {
  const std::size_t n = s_.size();
  if (st_.codeIndexed) {
    auto it = std::lower_bound(codeRuns_.begin(), codeRuns_.end(), std::make_pair(len, from));
    if (it != codeRuns_.end() && it->first == len) return it->second;
    return npos;
  }
  std::size_t j = from;
  codeRuns_.clear();
  while (j < n) {
    const void* q = std::memchr(s_.data() + j, '`', n - j);
    if (q == nullptr) break;
    std::size_t p = static_cast<const char*>(q) - s_.data();
    std::size_t run = 0;
    while (p + run < n && s_[p + run] == '`') ++run;
    if (run == len) return p;
    codeRuns_.emplace_back(run, p);
    j = p + run;
  }
  // No closer: every later opener is answered from the runs seen on the way.
  st_.codeIndexed = true;
  std::sort(codeRuns_.begin(), codeRuns_.end());
  return npos;
}

// A code span; a run of backticks without a closing run is text, all of it.
inline std::size_t InlineParser::codeSpan(std::size_t i) {
  std::size_t len = 0;
  while (i + len < s_.size() && s_[i + len] == '`') ++len;
  std::size_t close = findCodeCloser(i + len, len);
  if (close == npos) return i + len;
  push(InlineKind::Code, i, close + len);
  items_.back().count = static_cast<std::uint32_t>(len);
  return close + len;
}

// A run of * _ or ~: onto the delimiter stack when it can open or close an emphasis.
inline std::size_t InlineParser::delimiterRun(std::size_t i) {
  const std::size_t n = s_.size();
  const char c = s_[i];
  std::size_t j = i;
  while (j < n && s_[j] == c) ++j;
  unsigned char before = i > 0 ? s_[i - 1] : '\n';
  unsigned char after = j < n ? s_[j] : '\n';
  push(InlineKind::Delim, i, j);
  Inline& d = items_.back();
  d.delim = c;
  d.count = static_cast<std::uint32_t>(j - i);
  d.canOpen = !IsMarkdownSpace(after);
  d.canClose = !IsMarkdownSpace(before);
  d.nextOk = !ext_.Has(Extension::NoIntraEmphasis) || j >= n || IsMarkdownSpace(after) ||
             IsMarkdownPunct(after);
  if (d.canOpen || d.canClose) pushDelim(static_cast<std::int32_t>(items_.size() - 1));
  return j;
}

inline std::size_t InlineParser::openBracket(std::size_t i) {
  st_.lastBracket = i + 1;
  if (brackets_.size() >= kMaxOpenBrackets) return kNoMatch;  // too deep to be a link: text
  push(InlineKind::Text, i, i + 1);
  brackets_.push_back({static_cast<std::int32_t>(items_.size() - 1), false, st_.dtop, i + 1});
  return i + 1;
}

std::size_t InlineParser::openImage(std::size_t i) {
  if (i + 1 >= s_.size() || s_[i + 1] != '[') return kNoMatch;
  st_.lastBracket = i + 2;
  if (brackets_.size() >= kMaxOpenBrackets) return kNoMatch;
  push(InlineKind::Text, i, i + 2);
  brackets_.push_back({static_cast<std::int32_t>(items_.size() - 1), true, st_.dtop, i + 2});
  return i + 2;
}

// <scheme:address>, <user@host> or an inline HTML tag.
std::size_t InlineParser::angle(std::size_t i) {
  const std::size_t n = s_.size();
  std::size_t j = i + 1;
  // <scheme:address>
  if (j < n && IsASCIIAlpha(s_[j])) {
    std::size_t k = j + 1;
    while (k < n && k - j <= kMaxSchemeLength &&
           (IsASCIIAlnum(s_[k]) || s_[k] == '+' || s_[k] == '.' || s_[k] == '-')) {
      ++k;
    }
    if (k < n && s_[k] == ':' && k - j >= kMinSchemeLength && k - j <= kMaxSchemeLength) {
      std::size_t e = k + 1;
      while (e < n && !endsAutolink(s_[e])) ++e;
      if (e < n && s_[e] == '>') {
        push(InlineKind::AutoLink, i, e + 1);
        return e + 1;
      }
    }
  }
  // <user@host>
  {
    std::size_t k = j;
    while (k < n && isEmailLocal(s_[k])) ++k;
    if (k > j && k < n && s_[k] == '@') {
      std::size_t e = k + 1;
      bool ok = true;
      std::size_t labelStart = e;
      while (e < n && s_[e] != '>') {
        char c = s_[e];
        if (c == '.') {
          if (e == labelStart || s_[e - 1] == '-') {
            ok = false;
            break;
          }
          labelStart = e + 1;
        } else if (!(IsASCIIAlnum(c) || (c == '-' && e != labelStart)) ||
                   e - labelStart >= kMaxDomainLabelLength) {
          ok = false;
          break;
        }
        ++e;
      }
      if (ok && e < n && e > labelStart && s_[e - 1] != '-') {
        push(InlineKind::AutoMail, i, e + 1);
        return e + 1;
      }
    }
  }
  std::size_t e = htmlTag(i);
  if (e == npos) return kNoMatch;
  push(InlineKind::Html, i, e);
  return e;
}

// An open tag, a closing tag or a comment at s_[i] == '<'. Declarations (<!DOCTYPE ...>),
// processing instructions (<?...?>) and CDATA sections are not tags: they stay text.
std::size_t InlineParser::htmlTag(std::size_t i) {
  const std::size_t n = s_.size();
  std::size_t j = i + 1;
  if (j >= n) return npos;
  char c = s_[j];
  if (c == '/') {
    std::size_t k = j + 1;
    if (k >= n || !IsASCIIAlpha(s_[k])) return npos;
    while (k < n && (IsASCIIAlnum(s_[k]) || s_[k] == '-')) ++k;
    while (k < n && IsMarkdownSpace(s_[k])) ++k;
    return k < n && s_[k] == '>' ? k + 1 : npos;
  }
  if (c == '!') {
    if (!has(j, "!--")) return npos;
    if (has(j + 3, ">")) return j + 4;
    if (has(j + 3, "->")) return j + 5;
    std::size_t e = st_.commentEnd.Find(s_, j + 3);
    return e == npos ? npos : e + 3;
  }
  if (!IsASCIIAlpha(c)) return npos;
  std::size_t k = j + 1;
  while (k < n && (IsASCIIAlnum(s_[k]) || s_[k] == '-')) ++k;
  while (true) {
    std::size_t ws = k;
    while (k < n && IsMarkdownSpace(s_[k])) ++k;
    if (k >= n) return npos;
    if (s_[k] == '>') return k + 1;
    if (s_[k] == '/') return k + 1 < n && s_[k + 1] == '>' ? k + 2 : npos;
    if (k == ws || !isAttrNameStart(s_[k])) return npos;
    while (k < n && isAttrNameChar(s_[k])) ++k;
    std::size_t a = k;
    while (a < n && IsMarkdownSpace(s_[a])) ++a;
    if (a < n && s_[a] == '=') {
      ++a;
      while (a < n && IsMarkdownSpace(s_[a])) ++a;
      if (a >= n) return npos;
      if (s_[a] == '"' || s_[a] == '\'') {
        std::size_t e = (s_[a] == '"' ? st_.attrDquote : st_.attrSquote).Find(s_, a + 1);
        if (e == npos) return npos;
        k = e + 1;
      } else {
        std::size_t e = a;
        while (e < n && !IsMarkdownSpace(s_[e]) && std::strchr("\"'=<>`", s_[e]) == nullptr) ++e;
        if (e == a) return npos;
        k = e;
      }
    }
  }
}

// A character reference: decoded (numeric and &amp;) or kept as written (named).
inline std::size_t InlineParser::entity(std::size_t i) {
  int kind = 0;
  std::size_t len = ScanEntity(s_.substr(i), kind, decoded_);
  if (len == 0) return kNoMatch;
  if (kind == 2) {
    push(InlineKind::Entity, i, i + len);
  } else {
    push(InlineKind::Char, i, i + len);
    Inline& it = items_.back();
    std::size_t nb = std::min<std::size_t>(decoded_.size(), sizeof it.bytes);
    it.delim = static_cast<char>(nb);
    std::memcpy(it.bytes, decoded_.data(), nb);
  }
  return i + len;
}

// Inline math, $...$: at least two characters after the opening $, not $$.
std::size_t InlineParser::math(std::size_t i) {
  const std::size_t n = s_.size();
  if (st_.noMoreDollar || i + 2 >= n || s_[i + 1] == '$') return kNoMatch;
  const void* q = std::memchr(s_.data() + i + 1, '$', n - i - 1);
  if (q == nullptr) {
    st_.noMoreDollar = true;
    return kNoMatch;
  }
  std::size_t close = static_cast<const char*>(q) - s_.data();
  push(InlineKind::Math, i, close + 1);
  return close + 1;
}

// Matches closing delimiter runs with opening ones, innermost first, as CommonMark does: two
// runs of one character pair when the closer can close and the opener open, unless either can
// do both and their lengths add up to a multiple of three (and are not both multiples of three);
// so `*foo**` is <em>foo</em>* while `*a **b** c*` nests. Strong takes two from each side, and
// two runs of three or more make the emphasis inside the strong: ***x*** is
// <strong><em>x</em></strong>.
void InlineParser::processEmphasis(std::int32_t bottom) {
  // The bottom delimiter stays on the stack while its bracket is open, so the first one
  // above it is its successor.
  std::int32_t closer = bottom < 0 ? st_.dhead : items_[bottom].dnext;
  if (bottom >= 0 && !items_[bottom].inStack) {  // not expected; the long way round then
    closer = -1;
    for (std::int32_t d = st_.dtop; d != bottom && d >= 0; d = items_[d].dprev) closer = d;
  }
  // Per character, whether the closer can open, and its length modulo three: below this no
  // opener will match such a closer.
  std::int32_t openersBottom[3][2][3];
  for (auto& byChar : openersBottom) {
    for (auto& byOpen : byChar) std::fill(std::begin(byOpen), std::end(byOpen), bottom);
  }
  while (closer >= 0) {
    Inline& cl = items_[closer];
    if (!cl.canClose) {
      closer = cl.dnext;
      continue;
    }
    std::int32_t& floor = openersBottom[delimSlot(cl.delim)][cl.canOpen ? 1 : 0][cl.len % 3];
    std::int32_t op = cl.dprev;
    bool found = false;
    while (op >= 0 && op != bottom && op != floor) {
      const Inline& o = items_[op];
      if (o.delim == cl.delim && o.canOpen) {
        bool oddMatch = (o.canClose || cl.canOpen) && (o.len + cl.len) % 3 == 0 &&
                        !(o.len % 3 == 0 && cl.len % 3 == 0);
        if (!oddMatch) {
          found = true;
          break;
        }
      }
      op = o.dprev;
    }
    if (!found) {
      floor = cl.dprev;
      std::int32_t nx = cl.dnext;
      if (!cl.canOpen) removeDelim(closer);
      closer = nx;
      continue;
    }
    Inline& o = items_[op];
    std::uint32_t use = (cl.count >= 2 && o.count >= 2) ? 2 : 1;
    if (cl.count >= 3 && o.count >= 3 && std::min(cl.count, o.count) % 2 == 1) use = 1;
    if (use == 1 && cl.count == 1 && !cl.nextOk) {
      // A single closing delimiter inside a word closes nothing; it may still open one.
      std::int32_t nx = cl.dnext;
      if (!cl.canOpen) removeDelim(closer);
      closer = nx;
      continue;
    }
    TagKind tag = use == 2 ? (cl.delim == '~' ? TagKind::Del : TagKind::Strong) : TagKind::Em;
    o.count -= use;
    cl.count -= use;
    std::int32_t t = static_cast<std::int32_t>(tags_.size());
    tags_.push_back({tag, o.openHead});
    o.openHead = t;
    std::int32_t u = static_cast<std::int32_t>(tags_.size());
    Inline& cl2 = items_[closer];
    tags_.push_back({tag, cl2.closeHead});
    cl2.closeHead = u;
    for (std::int32_t d = cl2.dprev; d != op && d >= 0;) {
      std::int32_t pd = items_[d].dprev;
      removeDelim(d);
      d = pd;
    }
    if (items_[op].count == 0) removeDelim(op);
    if (items_[closer].count == 0) {
      std::int32_t nx = items_[closer].dnext;
      removeDelim(closer);
      closer = nx;
    }
  }
  while (st_.dtop >= 0 && st_.dtop != bottom) removeDelim(st_.dtop);
}

bool InlineParser::lookupRef(std::string_view label, LinkInfo& link) {
  if (doc_.refs.empty() || label.size() > kMaxLabelLength) return false;
  NormalizeLabel(label, label_);
  auto it = doc_.refs.find(label_);
  if (it == doc_.refs.end()) return false;
  link = {it->second.dest, it->second.title, it->second.hasTitle};
  return true;
}

std::size_t InlineParser::titleEnd(TitleEnd& t, std::size_t from) {
  if (t.from != npos && from >= t.from && (t.result == npos || from <= t.result)) return t.result;
  const std::size_t n = s_.size();
  std::size_t p = from;
  std::size_t q = npos;
  while ((q = t.quotes.Find(s_, p)) != npos) {
    std::size_t k = q + 1;
    while (k < n && IsMarkdownSpace(s_[k])) ++k;
    if (k < n && s_[k] == ')') break;
    p = q + 1;
  }
  t.from = from;
  t.result = q;
  return q;
}

// A link title at s_[k]: "...", '...' or (...). A quoted title runs to the last quote of its
// kind before the ')' that ends the link, so it may hold that quote itself. Returns the position
// after the title or npos.
std::size_t InlineParser::linkTitle(std::size_t k, LinkInfo& link) {
  std::size_t close;
  if (s_[k] == '"' || s_[k] == '\'') {
    close = titleEnd(s_[k] == '"' ? st_.dquoteTitle : st_.squoteTitle, k + 1);
  } else if (s_[k] == '(') {
    close = st_.rparen.Find(s_, k + 1);
    if (st_.lparen.Find(s_, k + 1) < close) return npos;
  } else {
    return npos;
  }
  if (close == npos) return npos;
  link.title = s_.substr(k + 1, close - k - 1);
  link.hasTitle = true;
  return close + 1;
}

// The "(destination "title")" part of an inline link, s_[p] == '('. Returns the position after
// the closing parenthesis or npos.
std::size_t InlineParser::linkTail(std::size_t p, LinkInfo& link) {
  const std::size_t n = s_.size();
  link = {};
  std::size_t j = p + 1;
  while (j < n && IsMarkdownSpace(s_[j])) ++j;
  if (j < n && s_[j] == ')') return j + 1;
  std::size_t de = ScanLinkDest(s_, j, link.dest);
  if (de == npos) return npos;
  std::size_t k = de;
  while (k < n && IsMarkdownSpace(s_[k])) ++k;
  if (k < n && s_[k] == ')') return k + 1;
  if (k < n && k > de) {
    std::size_t te = linkTitle(k, link);
    if (te != npos) {
      while (te < n && IsMarkdownSpace(s_[te])) ++te;
      if (te < n && s_[te] == ')') return te + 1;
    }
    // Not a title: the destination may go on past its spaces.
    if (s_[j] != '<' && std::memchr(s_.data() + de, '\n', k - de) == nullptr) {
      link = {};
      return spacedLinkTail(j, link);
    }
  }
  return npos;
}

// A destination with spaces, from s_[j] to the ')' that closes the link on the same line, or
// to white space and a quoted title before that ')'. It holds no brackets and no line end, so
// that no two links read the same stretch.
std::size_t InlineParser::spacedLinkTail(std::size_t j, LinkInfo& link) {
  const std::size_t n = s_.size();
  int depth = 0;
  for (std::size_t x = j; x < n; ++x) {
    unsigned char c = s_[x];
    if (c == '\\' && x + 1 < n && IsMarkdownPunct(s_[x + 1])) {
      ++x;
    } else if (c == '(') {
      if (++depth > kMaxDestinationParens) return npos;
    } else if (c == ')') {
      if (depth-- == 0) {
        std::size_t e = x;
        while (e > j && IsMarkdownSpace(s_[e - 1])) --e;
        link.dest = s_.substr(j, e - j);
        return x + 1;
      }
    } else if ((c == ' ' || c == '\t') && x + 1 < n && (s_[x + 1] == '"' || s_[x + 1] == '\'')) {
      std::size_t te = linkTitle(x + 1, link);
      if (te == npos) return npos;
      while (te < n && IsMarkdownSpace(s_[te])) ++te;
      if (te >= n || s_[te] != ')') return npos;
      std::size_t e = x;
      while (e > j && IsMarkdownSpace(s_[e - 1])) --e;
      link.dest = s_.substr(j, e - j);
      return te + 1;
    } else if (c == '\n' || c == '[' || c == ']' || c < 0x20) {
      return npos;
    }
  }
  return npos;
}

// The reference forms after the ']' at s_[i]: [text][label], [text][], [text], and
// [text] [label] with one space or line end between the two when `label` is defined. Returns
// the position after the form or npos.
std::size_t InlineParser::referenceTail(std::size_t i, const Bracket& b, LinkInfo& link) {
  const std::size_t n = s_.size();
  const std::string_view text = s_.substr(b.textPos, i - b.textPos);
  // Text holding a bracket is no label: the shortcut and collapsed forms need no lookup.
  const bool plainText = st_.lastBracket <= b.textPos;
  // The second label that starts at s_[j] == '[': its end (at the ']'), or npos.
  auto labelEnd = [&](std::size_t j) {
    std::size_t k = j + 1;
    while (k < n && s_[k] != ']' && s_[k] != '[' && k - j <= kMaxLabelLength + 1) {
      if (s_[k] == '\\' && k + 1 < n) ++k;
      ++k;
    }
    return k < n && s_[k] == ']' ? k : npos;
  };
  std::size_t j = i + 1;
  if (j < n && s_[j] == '[') {
    std::size_t k = labelEnd(j);
    if (k != npos) {
      std::string_view label = s_.substr(j + 1, k - j - 1);
      if (label.empty() && plainText) label = text;
      return !label.empty() && lookupRef(label, link) ? k + 1 : npos;
    }
  } else if (j < n && (s_[j] == ' ' || s_[j] == '\n')) {
    std::size_t g = j + 1;
    if (s_[j] == '\n') {
      while (g < n && (s_[g] == ' ' || s_[g] == '\t')) ++g;
    }
    if (g < n && s_[g] == '[') {
      std::size_t k = labelEnd(g);
      if (k != npos && k > g + 1 && lookupRef(s_.substr(g + 1, k - g - 1), link)) return k + 1;
    }
  }
  return plainText && lookupRef(text, link) ? i + 1 : npos;
}

// A ']' that may close the innermost open bracket into a link or an image.
std::size_t InlineParser::closeBracket(std::size_t i) {
  if (brackets_.empty()) return kNoMatch;
  Bracket b = brackets_.back();
  std::size_t bi = brackets_.size() - 1;
  auto pop = [&] {
    brackets_.pop_back();
    st_.inactiveBelow = std::min(st_.inactiveBelow, brackets_.size());
  };
  if (!b.image && bi < st_.inactiveBelow) {
    pop();
    return kNoMatch;
  }
  const std::size_t n = s_.size();
  LinkInfo link;
  std::size_t end = npos;
  if (i + 1 < n && s_[i + 1] == '(') end = linkTail(i + 1, link);
  if (end == npos && !doc_.refs.empty()) end = referenceTail(i, b, link);
  if (end == npos) {
    pop();
    return kNoMatch;
  }
  Inline& open = items_[b.item];
  open.kind = b.image ? InlineKind::ImageOpen : InlineKind::LinkOpen;
  open.link = static_cast<std::int32_t>(links_.size());
  links_.push_back(link);
  push(b.image ? InlineKind::ImageClose : InlineKind::LinkClose, i, end);
  processEmphasis(b.delimBottom);
  if (!b.image && st_.bareLinks > 0) {
    // A link's text holds no other link: bare addresses inside it stay text.
    for (std::size_t k = static_cast<std::size_t>(b.item) + 1; k < items_.size(); ++k) {
      if (items_[k].kind == InlineKind::BareLink) items_[k].kind = InlineKind::Text;
    }
  }
  pop();
  if (!b.image) st_.inactiveBelow = brackets_.size();
  return end;
}

// Whether the final bracket `close` at end-1 has its opening bracket earlier on the same line
// (counted with nesting), in which case it is not part of the address. The counts are carried
// from one bare link to the next on the same line so that a long line is read only once.
bool InlineParser::closedBefore(std::size_t end, char open, char close, BalanceMemo& memo) {
  std::size_t t = end - 2;  // the character before the final bracket
  if (memo.lineStart == npos || t < memo.pos) {
    std::size_t ls = t;
    while (ls > 0 && s_[ls - 1] != '\n') --ls;
    memo = BalanceMemo{ls, ls, 0, 0};
  }
  while (memo.pos < t) {
    char c = s_[memo.pos++];
    if (c == '\n') {
      memo.lineStart = memo.pos;
      memo.depth = 0;
      memo.minDepth = 0;
      continue;
    }
    memo.depth += (c == open) - (c == close);
    memo.minDepth = std::min(memo.minDepth, memo.depth);
  }
  long atEnd = memo.depth + (s_[t] == open) - (s_[t] == close);
  return memo.minDepth < atEnd;
}

// A bare address whose scheme ends at the ':' at s_[i].
std::size_t InlineParser::bareLink(std::size_t i) {
  const std::size_t n = s_.size();
  std::size_t schemeStart = npos;
  std::size_t body = npos;
  if (has(i + 1, "//")) {
    for (std::string_view scheme :
         {std::string_view("https"), std::string_view("http"), std::string_view("ftp")}) {
      if (i >= scheme.size() && text::StartsWithFoldASCII(s_.substr(i - scheme.size()), scheme)) {
        schemeStart = i - scheme.size();
        break;
      }
    }
    body = i + 3;
  } else if (i >= 6 && text::StartsWithFoldASCII(s_.substr(i - 6), "mailto")) {
    schemeStart = i - 6;
    body = i + 1;
  }
  if (schemeStart == npos || schemeStart < plainStart()) return kNoMatch;
  if (schemeStart > 0 && IsASCIIAlpha(s_[schemeStart - 1])) return kNoMatch;
  if (body >= n || !IsASCIIAlnum(s_[body])) return kNoMatch;
  std::size_t end = body;
  while (end < n && !IsMarkdownSpace(s_[end]) && s_[end] != '<') ++end;
  if (!brackets_.empty()) {
    // Inside brackets that will become a link the address stops at the ']', so that the link
    // can form (its text then holds no bare link).
    std::size_t close = s_.substr(0, end).find(']', body);
    if (close != npos) {
      LinkInfo unused;
      char after = close + 1 < n ? s_[close + 1] : '\0';
      std::size_t from = brackets_.back().textPos;
      if (after == '(' || after == '[' || lookupRef(s_.substr(from, close - from), unused)) {
        end = close;
      }
    }
  }
  auto dropFinalStop = [&] {
    if ((s_[end - 1] == '.' || s_[end - 1] == ',') && s_[end - 2] != '\\') --end;
  };
  dropFinalStop();
  if (s_[end - 1] == ';' && s_[end - 2] != '\\') {
    // Keep the semicolon that ends a reference such as &amp;
    std::size_t k = end - 1;
    std::size_t letters = 0;
    while (k > body && s_[k - 1] >= 'a' && s_[k - 1] <= 'z' && letters <= kMaxBareLinkEntity) {
      --k;
      ++letters;
    }
    bool entity = letters >= kMinBareLinkEntity && letters <= kMaxBareLinkEntity && k > body &&
                  s_[k - 1] == '&';
    if (!entity) --end;
  }
  char last = s_[end - 1];
  if (last == ')' && closedBefore(end, '(', ')', st_.parenMemo)) {
    --end;
  } else if (last == ']' && closedBefore(end, '[', ']', st_.bracketMemo)) {
    --end;
  } else if (last == '}' && closedBefore(end, '{', '}', st_.braceMemo)) {
    --end;
  }
  // A final run of delimiters closes an emphasis opened before the address: *http://x.com/a*.
  last = s_[end - 1];
  if ((last == '*' || last == '_' || (last == '~' && special_[static_cast<unsigned char>('~')])) &&
      st_.openers[delimSlot(last)] > 0) {
    while (s_[end - 1] == last) --end;
    dropFinalStop();
  }
  push(InlineKind::BareLink, schemeStart, end);
  ++st_.bareLinks;
  return end;
}

}  // namespace porch::markdown
