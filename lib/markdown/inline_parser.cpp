#include "markdown/inline_parser.h"

#include <algorithm>
#include <cstring>

namespace porch::markdown {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Brackets open at once; a deeper '[' is text. No post nests links anywhere near this deep.
constexpr std::size_t kMaxOpenBrackets = 1000;

int delimSlot(char c) { return c == '*' ? 0 : c == '_' ? 1 : 2; }

bool isAttrNameStart(unsigned char c) { return IsAsciiAlpha(c) || c == '_' || c == ':'; }
bool isAttrNameChar(unsigned char c) {
  return IsAsciiAlnum(c) || c == '_' || c == ':' || c == '.' || c == '-';
}

bool isEmailLocal(unsigned char c) {
  return IsAsciiAlnum(c) || std::strchr(".!#$%&'*+/=?^_`{|}~-", c) != nullptr;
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
  d.dprev = dtop_;
  d.dnext = -1;
  if (dtop_ >= 0) {
    items_[dtop_].dnext = idx;
  } else {
    dhead_ = idx;
  }
  dtop_ = idx;
}

void InlineParser::removeDelim(std::int32_t idx) {
  Inline& d = items_[idx];
  if (!d.inStack) return;
  d.inStack = false;
  if (d.dprev >= 0) {
    items_[d.dprev].dnext = d.dnext;
  } else {
    dhead_ = d.dnext;
  }
  if (d.dnext >= 0) {
    items_[d.dnext].dprev = d.dprev;
  } else {
    dtop_ = d.dprev;
  }
}

void InlineParser::Parse(std::string_view s) {
  s_ = s;
  items_.clear();
  tags_.clear();
  links_.clear();
  brackets_.clear();
  inactiveBelow_ = 0;
  lastBracket_ = 0;
  dtop_ = -1;
  dhead_ = -1;
  bareLinks_ = 0;
  noMoreDollar_ = false;
  codeIndexed_ = false;
  codeRuns_.clear();
  dquote_ = UnescapedFinder('"');
  squote_ = UnescapedFinder('\'');
  lparen_ = UnescapedFinder('(');
  rparen_ = UnescapedFinder(')');
  commentEnd_ = SubstringFinder("-->");
  piEnd_ = SubstringFinder("?>");
  cdataEnd_ = SubstringFinder("]]>");
  declEnd_ = SubstringFinder(">");
  attrDquote_ = SubstringFinder("\"");
  attrSquote_ = SubstringFinder("'");
  parenMemo_ = bracketMemo_ = braceMemo_ = BalanceMemo{};

  const std::size_t n = s.size();
  if (items_.capacity() < n / 2) items_.reserve(n / 2 + 16);  // untouched until used
  std::size_t i = 0;
  while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
  std::size_t textStart = i;
  begin_ = i;
  const bool noIntra = ext_.Has(Extension::NoIntraEmphasis);
  while (i < n) {
    i = SkipUnmarked(reinterpret_cast<const unsigned char*>(s.data()), i, n, special_);
    if (i >= n) break;
    unsigned char c = s[i];
    switch (c) {
      case '\n': {
        std::size_t e = i;
        while (e > textStart && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
        std::size_t spaces = 0;
        for (std::size_t k = e; k < i; ++k) spaces += s[k] == ' ';
        ++i;
        while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= n) {
          textStart = i;
          break;
        }
        push(spaces >= 2 ? InlineKind::HardBreak : InlineKind::SoftBreak, e, i);
        textStart = i;
        break;
      }
      case '\\':
        if (i + 1 < n && IsAsciiPunct(s[i + 1])) {
          push(InlineKind::Escaped, i, i + 2);
          i += 2;
          textStart = i;
        } else if (i + 1 < n && s[i + 1] == '\n' && ext_.Has(Extension::BackslashLineBreak)) {
          std::size_t j = i + 2;
          while (j < n && (s[j] == ' ' || s[j] == '\t')) ++j;
          if (j >= n) {  // the text's last line: the backslash stays
            i = j;
            break;
          }
          push(InlineKind::HardBreak, i, j);
          i = j;
          textStart = i;
        } else {
          ++i;
        }
        break;
      case '`': {
        textStart = i;
        std::size_t r = codeSpan(i);
        if (r == npos) {
          while (i < n && s[i] == '`') ++i;
        } else {
          i = r;
          textStart = i;
        }
        break;
      }
      case '*':
      case '_':
      case '~': {
        std::size_t j = i;
        while (j < n && s[j] == static_cast<char>(c)) ++j;
        unsigned char before = i > 0 ? s[i - 1] : '\n';
        unsigned char after = j < n ? s[j] : '\n';
        push(InlineKind::Delim, i, j);
        Inline& d = items_.back();
        d.delim = static_cast<char>(c);
        d.count = static_cast<std::uint32_t>(j - i);
        d.canOpen = !IsSpace(after);
        d.canClose = !IsSpace(before);
        d.nextOk = !noIntra || j >= n || IsSpace(after) || IsAsciiPunct(after);
        if (d.canOpen || d.canClose) pushDelim(static_cast<std::int32_t>(items_.size() - 1));
        i = j;
        textStart = i;
        break;
      }
      case '[':
        lastBracket_ = i + 1;
        if (brackets_.size() >= kMaxOpenBrackets) {
          ++i;  // nested too deep to be a link: text
          break;
        }
        push(InlineKind::Text, i, i + 1);
        brackets_.push_back({static_cast<std::int32_t>(items_.size() - 1), false, dtop_, i + 1});
        ++i;
        textStart = i;
        break;
      case '!':
        if (i + 1 < n && s[i + 1] == '[') lastBracket_ = i + 2;
        if (i + 1 < n && s[i + 1] == '[' && brackets_.size() < kMaxOpenBrackets) {
          push(InlineKind::Text, i, i + 2);
          brackets_.push_back({static_cast<std::int32_t>(items_.size() - 1), true, dtop_, i + 2});
          i += 2;
          textStart = i;
        } else {
          ++i;
        }
        break;
      case ']': {
        std::size_t r = closeBracket(i);
        lastBracket_ = i + 1;
        if (r == npos) {
          ++i;
        } else {
          i = r;
          textStart = i;
        }
        break;
      }
      case '<': {
        std::size_t r = autolinkOrHtml(i);
        if (r == npos) {
          ++i;
        } else {
          i = r;
          textStart = i;
        }
        break;
      }
      case '&': {
        int kind = 0;
        std::size_t len = ScanEntity(s.substr(i), kind, decoded_);
        if (len == 0) {
          ++i;
          break;
        }
        if (kind == 2) {
          push(InlineKind::Entity, i, i + len);
        } else {
          push(InlineKind::Char, i, i + len);
          Inline& it = items_.back();
          std::size_t nb = std::min<std::size_t>(decoded_.size(), 4);
          it.delim = static_cast<char>(nb);
          std::memcpy(it.bytes, decoded_.data(), nb);
        }
        i += len;
        textStart = i;
        break;
      }
      case '$': {
        if (noMoreDollar_ || i + 2 >= n || s[i + 1] == '$') {
          ++i;
          break;
        }
        const void* q = std::memchr(s.data() + i + 1, '$', n - i - 1);
        if (q == nullptr) {
          noMoreDollar_ = true;
          ++i;
          break;
        }
        std::size_t close = static_cast<const char*>(q) - s.data();
        push(InlineKind::Math, i, close + 1);
        i = close + 1;
        textStart = i;
        break;
      }
      case ':': {
        std::size_t r = bareLink(i, textStart);
        if (r == npos) {
          ++i;
        } else {
          i = r;
          textStart = i;
        }
        break;
      }
      default:
        ++i;
        break;
    }
  }
  // Trailing white space of the last line is dropped.
  std::size_t last = items_.empty() ? begin_ : items_.back().off + items_.back().len;
  end_ = n;
  while (end_ > last && IsSpace(s[end_ - 1])) --end_;
  processEmphasis(-1);
}

std::size_t InlineParser::findCodeCloser(std::size_t from, std::size_t len) {
  const std::size_t n = s_.size();
  if (codeIndexed_) {
    auto it = std::lower_bound(codeRuns_.begin(), codeRuns_.end(), std::make_pair(len, from));
    if (it != codeRuns_.end() && it->first == len) return it->second;
    return npos;
  }
  std::size_t j = from;
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  while (j < n) {
    const void* q = std::memchr(s_.data() + j, '`', n - j);
    if (q == nullptr) break;
    std::size_t p = static_cast<const char*>(q) - s_.data();
    std::size_t run = 0;
    while (p + run < n && s_[p + run] == '`') ++run;
    if (run == len) return p;
    seen.emplace_back(run, p);
    j = p + run;
  }
  // No closer: every later opener is answered from the runs seen on the way.
  codeIndexed_ = true;
  codeRuns_ = std::move(seen);
  std::sort(codeRuns_.begin(), codeRuns_.end());
  return npos;
}

std::size_t InlineParser::codeSpan(std::size_t i) {
  std::size_t len = 0;
  while (i + len < s_.size() && s_[i + len] == '`') ++len;
  std::size_t close = findCodeCloser(i + len, len);
  if (close == npos) return npos;
  push(InlineKind::Code, i, close + len);
  items_.back().count = static_cast<std::uint32_t>(len);
  return close + len;
}

// Matches closing delimiter runs with opening ones, innermost first. A single delimiter pairs
// only with a single one and a double with a double (so `*a **b** c*` nests and `**a*b*c**`
// holds an emphasis inside strong text); a run of three or more serves as either.
void InlineParser::processEmphasis(std::int32_t bottom) {
  // The bottom delimiter stays on the stack while its bracket is open, so the first one
  // above it is its successor.
  std::int32_t closer = bottom < 0 ? dhead_ : items_[bottom].dnext;
  if (bottom >= 0 && !items_[bottom].inStack) {  // not expected; the long way round then
    closer = -1;
    for (std::int32_t d = dtop_; d != bottom && d >= 0; d = items_[d].dprev) closer = d;
  }
  // Per character and closer kind (single, double): below this no opener will match.
  std::int32_t openersBottom[3][2] = {{bottom, bottom}, {bottom, bottom}, {bottom, bottom}};
  while (closer >= 0) {
    Inline& cl = items_[closer];
    if (!cl.canClose) {
      closer = cl.dnext;
      continue;
    }
    int slot = delimSlot(cl.delim);
    int kind = cl.count >= 2 ? 1 : 0;  // what the closer can pair with
    std::int32_t op = cl.dprev;
    bool found = false;
    while (op >= 0 && op != bottom && op != openersBottom[slot][kind]) {
      const Inline& o = items_[op];
      if (o.delim == cl.delim && o.canOpen &&
          (cl.count >= 3 || (kind == 1 ? o.count >= 2 : o.count != 2))) {
        found = true;
        break;
      }
      op = o.dprev;
    }
    if (!found) {
      openersBottom[slot][kind] = cl.dprev;
      std::int32_t nx = cl.dnext;
      if (!cl.canOpen) removeDelim(closer);
      closer = nx;
      continue;
    }
    Inline& o = items_[op];
    std::uint32_t use = (cl.count >= 2 && o.count >= 2) ? 2 : 1;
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
  while (dtop_ >= 0 && dtop_ != bottom) removeDelim(dtop_);
}

bool InlineParser::lookupRef(std::string_view label, std::string_view& dest,
                             std::string_view& title, bool& hasTitle) {
  if (doc_.refs.empty() || label.size() > 999) return false;
  NormalizeLabel(label, label_);
  auto it = doc_.refs.find(label_);
  if (it == doc_.refs.end()) return false;
  dest = it->second.dest;
  title = it->second.title;
  hasTitle = it->second.hasTitle;
  return true;
}

// The "(destination "title")" part of an inline link, s_[p] == '('. Returns the position after
// the closing parenthesis or npos.
std::size_t InlineParser::linkTail(std::size_t p, std::string_view& dest, std::string_view& title,
                                   bool& hasTitle) {
  const std::size_t n = s_.size();
  std::size_t j = p + 1;
  while (j < n && IsSpace(s_[j])) ++j;
  if (j < n && s_[j] == ')') {
    dest = {};
    hasTitle = false;
    return j + 1;
  }
  std::size_t de = ScanLinkDest(s_, j, dest);
  if (de == npos) return npos;
  std::size_t k = de;
  while (k < n && IsSpace(s_[k])) ++k;
  hasTitle = false;
  if (k < n && k > de && (s_[k] == '"' || s_[k] == '\'' || s_[k] == '(')) {
    std::size_t close;
    if (s_[k] == '"') {
      close = dquote_.Find(s_, k + 1);
    } else if (s_[k] == '\'') {
      close = squote_.Find(s_, k + 1);
    } else {
      close = rparen_.Find(s_, k + 1);
      std::size_t open = lparen_.Find(s_, k + 1);
      if (open < close) return npos;
    }
    if (close == npos) return npos;
    title = s_.substr(k + 1, close - k - 1);
    hasTitle = true;
    k = close + 1;
    while (k < n && IsSpace(s_[k])) ++k;
  }
  if (k >= n || s_[k] != ')') return npos;
  return k + 1;
}

std::size_t InlineParser::closeBracket(std::size_t i) {
  if (brackets_.empty()) return npos;
  Bracket b = brackets_.back();
  std::size_t bi = brackets_.size() - 1;
  auto pop = [&] {
    brackets_.pop_back();
    inactiveBelow_ = std::min(inactiveBelow_, brackets_.size());
  };
  if (!b.image && bi < inactiveBelow_) {
    pop();
    return npos;
  }
  const std::size_t n = s_.size();
  std::string_view dest, title;
  bool hasTitle = false;
  std::size_t end = npos;
  if (i + 1 < n && s_[i + 1] == '(') end = linkTail(i + 1, dest, title, hasTitle);
  if (end == npos && !doc_.refs.empty()) {
    std::string_view text = s_.substr(b.textPos, i - b.textPos);
    // Text holding a bracket is no label: the shortcut and collapsed forms need no lookup.
    bool plainText = lastBracket_ <= b.textPos;
    if (i + 1 < n && s_[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < n && s_[j] != ']' && s_[j] != '[' && j - i < 1001) {
        if (s_[j] == '\\' && j + 1 < n) ++j;
        ++j;
      }
      if (j < n && s_[j] == ']') {
        std::string_view label = s_.substr(i + 2, j - i - 2);
        if (label.empty() && plainText) label = text;
        if (!label.empty() && lookupRef(label, dest, title, hasTitle)) end = j + 1;
      } else if (plainText && lookupRef(text, dest, title, hasTitle)) {
        end = i + 1;
      }
    } else if (plainText && lookupRef(text, dest, title, hasTitle)) {
      end = i + 1;
    }
  }
  if (end == npos) {
    pop();
    return npos;
  }
  Inline& open = items_[b.item];
  open.kind = b.image ? InlineKind::ImageOpen : InlineKind::LinkOpen;
  open.link = static_cast<std::int32_t>(links_.size());
  links_.push_back({dest, title, hasTitle});
  push(b.image ? InlineKind::ImageClose : InlineKind::LinkClose, i, end);
  processEmphasis(b.delimBottom);
  if (!b.image && bareLinks_ > 0) {
    // A link's text holds no other link: bare addresses inside it stay text.
    for (std::size_t k = static_cast<std::size_t>(b.item) + 1; k < items_.size(); ++k) {
      if (items_[k].kind == InlineKind::BareLink) items_[k].kind = InlineKind::Text;
    }
  }
  pop();
  if (!b.image) inactiveBelow_ = brackets_.size();
  return end;
}

std::size_t InlineParser::autolinkOrHtml(std::size_t i) {
  const std::size_t n = s_.size();
  std::size_t j = i + 1;
  // <scheme:address>
  if (j < n && IsAsciiAlpha(s_[j])) {
    std::size_t k = j + 1;
    while (k < n && k - j < 33 &&
           (IsAsciiAlnum(s_[k]) || s_[k] == '+' || s_[k] == '.' || s_[k] == '-')) {
      ++k;
    }
    if (k < n && s_[k] == ':' && k - j >= 2 && k - j <= 32) {
      std::size_t e = k + 1;
      while (e<n&& static_cast<unsigned char>(s_[e])> 0x20 && s_[e] != '<' && s_[e] != '>') {
        ++e;
      }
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
        unsigned char c = s_[e];
        if (c == '.') {
          if (e == labelStart || s_[e - 1] == '-') {
            ok = false;
            break;
          }
          labelStart = e + 1;
        } else if (!(IsAsciiAlnum(c) || (c == '-' && e != labelStart)) || e - labelStart > 62) {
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
  if (e == npos) return npos;
  push(InlineKind::Html, i, e);
  return e;
}

std::size_t InlineParser::htmlTag(std::size_t i) {
  const std::size_t n = s_.size();
  std::size_t j = i + 1;
  if (j >= n) return npos;
  char c = s_[j];
  if (c == '/') {
    std::size_t k = j + 1;
    if (k >= n || !IsAsciiAlpha(s_[k])) return npos;
    while (k < n && (IsAsciiAlnum(s_[k]) || s_[k] == '-')) ++k;
    while (k < n && IsSpace(s_[k])) ++k;
    return k < n && s_[k] == '>' ? k + 1 : npos;
  }
  if (c == '!') {
    if (has(j, "!--")) {
      if (has(j + 3, ">")) return j + 4;
      if (has(j + 3, "->")) return j + 5;
      std::size_t e = commentEnd_.Find(s_, j + 3);
      return e == npos ? npos : e + 3;
    }
    if (has(j, "![CDATA[")) {
      std::size_t e = cdataEnd_.Find(s_, j + 8);
      return e == npos ? npos : e + 3;
    }
    if (j + 1 < n && IsAsciiAlpha(s_[j + 1])) {
      std::size_t e = declEnd_.Find(s_, j + 1);
      return e == npos ? npos : e + 1;
    }
    return npos;
  }
  if (c == '?') {
    std::size_t e = piEnd_.Find(s_, j + 1);
    return e == npos ? npos : e + 2;
  }
  if (!IsAsciiAlpha(c)) return npos;
  std::size_t k = j + 1;
  while (k < n && (IsAsciiAlnum(s_[k]) || s_[k] == '-')) ++k;
  while (true) {
    std::size_t ws = k;
    while (k < n && IsSpace(s_[k])) ++k;
    if (k >= n) return npos;
    if (s_[k] == '>') return k + 1;
    if (s_[k] == '/') return k + 1 < n && s_[k + 1] == '>' ? k + 2 : npos;
    if (k == ws || !isAttrNameStart(s_[k])) return npos;
    while (k < n && isAttrNameChar(s_[k])) ++k;
    std::size_t a = k;
    while (a < n && IsSpace(s_[a])) ++a;
    if (a < n && s_[a] == '=') {
      ++a;
      while (a < n && IsSpace(s_[a])) ++a;
      if (a >= n) return npos;
      if (s_[a] == '"' || s_[a] == '\'') {
        std::size_t e = (s_[a] == '"' ? attrDquote_ : attrSquote_).Find(s_, a + 1);
        if (e == npos) return npos;
        k = e + 1;
      } else {
        std::size_t e = a;
        while (e < n && !IsSpace(s_[e]) && std::strchr("\"'=<>`", s_[e]) == nullptr) ++e;
        if (e == a) return npos;
        k = e;
      }
    }
  }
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

std::size_t InlineParser::bareLink(std::size_t i, std::size_t textStart) {
  const std::size_t n = s_.size();
  std::size_t schemeStart = npos;
  std::size_t body = npos;
  if (has(i + 1, "//")) {
    for (std::string_view scheme :
         {std::string_view("https"), std::string_view("http"), std::string_view("ftp")}) {
      if (i >= scheme.size() && StartsWithNoCase(s_.substr(i - scheme.size()), scheme)) {
        schemeStart = i - scheme.size();
        break;
      }
    }
    body = i + 3;
  } else if (i >= 6 && StartsWithNoCase(s_.substr(i - 6), "mailto")) {
    schemeStart = i - 6;
    body = i + 1;
  }
  if (schemeStart == npos || schemeStart < textStart) return npos;
  if (schemeStart > 0 && IsAsciiAlpha(s_[schemeStart - 1])) return npos;
  if (body >= n || !IsAsciiAlnum(s_[body])) return npos;
  std::size_t end = body;
  while (end < n && !IsSpace(s_[end]) && s_[end] != '<') ++end;
  if (!brackets_.empty()) {
    // Inside brackets that will become a link the address stops at the ']', so that the link
    // can form (its text then holds no bare link).
    std::size_t close = s_.substr(0, end).find(']', body);
    if (close != npos) {
      std::string_view d, t;
      bool ht = false;
      char after = close + 1 < n ? s_[close + 1] : '\0';
      std::size_t from = brackets_.back().textPos;
      if (after == '(' || after == '[' || lookupRef(s_.substr(from, close - from), d, t, ht)) {
        end = close;
      }
    }
  }
  if ((s_[end - 1] == '.' || s_[end - 1] == ',') && s_[end - 2] != '\\') --end;
  if (s_[end - 1] == ';' && s_[end - 2] != '\\') {
    // Keep the semicolon that ends a reference such as &amp;
    std::size_t k = end - 1;
    std::size_t letters = 0;
    while (k > body && s_[k - 1] >= 'a' && s_[k - 1] <= 'z' && letters <= 5) {
      --k;
      ++letters;
    }
    bool entity = letters >= 2 && letters <= 5 && k > body && s_[k - 1] == '&';
    if (!entity) --end;
  }
  char last = s_[end - 1];
  if (last == ')' && closedBefore(end, '(', ')', parenMemo_)) {
    --end;
  } else if (last == ']' && closedBefore(end, '[', ']', bracketMemo_)) {
    --end;
  } else if (last == '}' && closedBefore(end, '{', '}', braceMemo_)) {
    --end;
  }
  push(InlineKind::BareLink, schemeStart, end);
  ++bareLinks_;
  return end;
}

}  // namespace porch::markdown
