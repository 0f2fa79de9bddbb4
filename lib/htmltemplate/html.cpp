/*
 * Makes strings fit to stand in one particular HTML position, and also drops the tags of trusted
 * markup and decodes character references. Four escapers share one replacement loop, htmlReplace;
 * they differ in the constant table they hand it and in whether trusted input is copied as it is,
 * stripped first or escaped whole. StripTags drives the state machine behind Transition over the
 * markup and keeps the spans seen as text. The escapers append to the caller's string, and nothing
 * is remembered between calls.
 */
#include "htmltemplate/html.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "htmltemplate/content.h"
#include "htmltemplate/context.h"
#include "htmltemplate/rune.h"
#include "htmltemplate/transition.h"
#include "text/ascii.h"
#include "text/html_entity.h"
#include "text/utf8.h"

namespace porch::htmltemplate {

namespace {

namespace text = porch::text;

// An empty entry means the byte is copied as it stands. Without amp, '&' has no entry, so
// references already in the input survive: &lt; stays &lt; instead of becoming &amp;lt;. With
// nospace, white space, '=' and '`' get entries too, and NUL becomes an ASCII reference rather
// than the raw bytes of U+FFFD.
constexpr ReplacementTable makeHTMLTable(bool amp, bool nospace) {
  ReplacementTable t{};
  t[0] = nospace ? "&#xfffd;" : "\xEF\xBF\xBD";
  t['"'] = "&#34;";
  if (amp) t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  if (nospace) {
    t['\t'] = "&#9;";
    t['\n'] = "&#10;";
    t['\v'] = "&#11;";
    t['\f'] = "&#12;";
    t['\r'] = "&#13;";
    t[' '] = "&#32;";
    t['='] = "&#61;";
    t['`'] = "&#96;";
  }
  return t;
}

constexpr ReplacementTable kHTML = makeHTMLTable(true, false);
constexpr ReplacementTable kHTMLNorm = makeHTMLTable(false, false);
constexpr ReplacementTable kNospace = makeHTMLTable(true, true);
constexpr ReplacementTable kNospaceNorm = makeHTMLTable(false, true);

// Bytes a replacement table maps (all bytes >= 0x80 are marked too, for the callers that look at
// whole runes there).
using Marks = std::array<bool, 256>;

constexpr Marks marksOf(const ReplacementTable& t, bool high) {
  Marks m{};
  for (std::size_t i = 0; i < 128; ++i) m[i] = !t[i].empty();
  for (std::size_t i = 128; i < 256; ++i) m[i] = high;
  return m;
}

// Only the unquoted-attribute escapers look at runes: a non-character at s[i] becomes a
// reference (the text before it since `written` is flushed first). Returns where the next rune
// starts. Kept out of the escaping loop, which seldom needs it.
[[gnu::noinline]] std::size_t nonCharacter(std::string_view s, std::size_t i, std::size_t& written,
                                           std::string& out) {
  text::DecodedUTF8 r = text::DecodeUTF8(s.substr(i));
  // U+FFFD itself lies in the second range, so it is written as &#xfffd;. The longest result has 8
  // characters and fits buf with its NUL.
  if ((r.cp >= 0xFDD0 && r.cp <= 0xFDEF) || (r.cp >= 0xFFF0 && r.cp <= 0xFFFF)) {
    out.append(s.data() + written, i - written);
    char buf[16];
    int len = std::snprintf(buf, sizeof buf, "&#x%x;", r.cp);
    out.append(buf, static_cast<std::size_t>(len));
    written = i + r.size;
  }
  return i + r.size;
}

// The bytes from written up to i have been read but not yet output; each replacement flushes them
// in one append. With badRunes true, non-ASCII bytes are copied unexamined; with false, each rune
// there goes through nonCharacter.
void htmlReplace(std::string_view s, const ReplacementTable& table, bool badRunes,
                 std::string& out) {
  static constexpr Marks kMarks[2][4] = {{marksOf(kHTML, true), marksOf(kHTMLNorm, true),
                                          marksOf(kNospace, true), marksOf(kNospaceNorm, true)},
                                         {marksOf(kHTML, false), marksOf(kHTMLNorm, false),
                                          marksOf(kNospace, false), marksOf(kNospaceNorm, false)}};
  // The table is recognised by its address, so callers must pass one of the four constants above:
  // a copy or a fifth table would get the marks of kNospaceNorm.
  const Marks& marks = kMarks[badRunes ? 1 : 0][&table == &kHTML       ? 0
                                                : &table == &kHTMLNorm ? 1
                                                : &table == &kNospace  ? 2
                                                                       : 3];
  std::size_t written = 0;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!marks[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(s.data() + written, i - written);
      out += table[b];
      written = ++i;
      continue;
    }
    i = nonCharacter(s, i, written, out);
  }
  out.append(s.data() + written, n - written);
}

// What the numeric references &#x80; to &#x9F; stand for: the characters of Windows-1252 there.
constexpr std::uint32_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Decodes the reference at the start of `s` (s[0] == '&') into `out`, as Go's unescapeEntity
// does outside attributes; returns the bytes read. A text that is no reference is copied.
std::size_t unescapeEntity(std::string_view s, std::string& out) {
  std::size_t i = 1;
  if (s.size() <= 1) {
    out.push_back(s[0]);
    return 1;
  }
  if (s[i] == '#') {
    if (s.size() <= 3) {  // at least "&#." is needed
      out.push_back(s[0]);
      return 1;
    }
    ++i;
    bool hex = s[i] == 'x' || s[i] == 'X';
    if (hex) ++i;
    // Go accumulates in a 32-bit rune and lets it wrap; so does this.
    std::uint32_t x = 0;
    while (i < s.size()) {
      char c = s[i++];
      int d = text::HexDigitValue(c);
      if (d >= 0 && (hex || d < 10)) {
        x = x * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        continue;
      }
      if (c != ';') --i;
      break;
    }
    // In "&#x;" the ';' has been read and i is 4, so this test lets it through; x is still 0 and
    // becomes U+FFFD below.
    if (i <= 3) {  // no digits
      out.push_back(s[0]);
      return 1;
    }
    auto r = static_cast<std::int32_t>(x);
    // For &#150; the index is 150 - 128 = 22, which gives U+2013. Values above 0x7FFFFFFF turn
    // negative in r and end as U+FFFD, as zero does.
    if (r >= 0x80 && r <= 0x9F) {
      x = kWindows1252[r - 0x80];
    } else if (r <= 0 || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
      x = text::kReplacementChar;
    }
    AppendRune(out, x);
    return i;
  }
  // The longest run of letters and digits, with its ';' if one follows.
  while (i < s.size()) {
    char c = s[i++];
    if (text::IsASCIIAlnum(c)) continue;
    if (c != ';') --i;
    break;
  }
  std::string_view name = s.substr(1, i - 1);
  if (!name.empty()) {
    if (const text::Entity* e = text::LookupEntity(name)) {
      AppendRune(out, e->cp);
      if (e->cp2) AppendRune(out, e->cp2);
      return i;
    }
    // A legacy reference written without its ';' may run into the letters that follow.
    std::size_t maxLen = std::min(name.size() - 1, text::kLongestEntityWithoutSemicolon);
    // The longest prefix wins: for "&ampx;" the name is "ampx;", "ampx" is unknown, "amp" matches
    // and 4 bytes count as read, which leaves "x;" to be copied as text.
    for (std::size_t j = maxLen; j > 1; --j) {
      if (const text::Entity* e = text::LookupEntity(name.substr(0, j))) {
        AppendRune(out, e->cp);
        if (e->cp2) AppendRune(out, e->cp2);
        return j + 1;
      }
    }
  }
  out.append(s.substr(0, i));
  return i;
}

}  // namespace

std::string StripTags(std::string_view html) {
  std::string b;
  Context c;
  std::size_t i = 0;
  bool allText = true;
  while (i != html.size()) {
    if (c.delim == Delim::None) {
      State st = c.state;
      // The body of a special element is scanned as RCDATA, so Transition does not read it as
      // script or style. c keeps the real state, which decides below whether the span is kept; a
      // script's body is dropped.
      if (c.element != Element::None && !IsInTag(st)) st = State::RCDATA;
      Context cs = c;
      cs.state = st;
      auto [d, nread] = Transition(cs, html.substr(i));
      std::size_t i1 = i + nread;
      if (c.state == State::Text || c.state == State::RCDATA) {
        std::size_t j = i1;
        if (d.state != c.state) {
          // A change of state means that the span ran into markup. Cutting at the last '<' keeps
          // the text before it: "bold</b>" gives "bold".
          for (std::size_t j1 = j; j1-- > i;) {
            if (html[j1] == '<') {
              j = j1;
              break;
            }
          }
        }
        b.append(html.substr(i, j - i));
      } else {
        allText = false;
      }
      c = std::move(d);
      i = i1;
      continue;
    }
    // An attribute value is skipped up to its delimiter, so a '>' inside quotes does not end the
    // tag. A closing quote is consumed here, but the space or '>' after an unquoted value is left
    // for the tag state to read.
    std::size_t rel = html.substr(i).find_first_of(DelimEnds(c.delim));
    if (rel == std::string_view::npos) break;
    std::size_t i1 = i + rel;
    if (c.delim != Delim::SpaceOrTagEnd) ++i1;
    Context d;
    d.state = State::Tag;
    d.element = c.element;
    c = std::move(d);
    i = i1;
  }
  if (allText) return std::string(html);
  if (c.state == State::Text || c.state == State::RCDATA) b.append(html.substr(i));
  return b;
}

void HTMLNameFilter(std::string_view s, std::string& out) {
  if (s.empty()) {
    out += kFailsafe;
    return;
  }
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Names whose values have a special type, such as href or onclick, are refused. The lookup uses
  // the lower-cased name, so the spelling of the input makes no difference.
  if (AttrType(lower) != ContentType::Plain) {
    out += kFailsafe;
    return;
  }
  // Nothing is written until the whole name has passed, so out never receives part of one.
  for (char c : lower) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) {
      out += kFailsafe;
      return;
    }
  }
  out += lower;
}

void HTMLEscapeString(std::string_view s, std::string& out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view repl;
    switch (s[i]) {
      case '"':
        repl = "&#34;";
        break;
      case '\'':
        repl = "&#39;";
        break;
      case '&':
        repl = "&amp;";
        break;
      case '<':
        repl = "&lt;";
        break;
      case '>':
        repl = "&gt;";
        break;
      case '\0':
        repl = "\xEF\xBF\xBD";
        break;
      default:
        continue;
    }
    out.append(s.data() + written, i - written);
    out += repl;
    written = i + 1;
  }
  out.append(s.data() + written, s.size() - written);
}

// Works in one pass and does not read its own output again: "&amp;lt;" becomes "&lt;", not "<".
// unescapeEntity reads at least the '&', so the loop always advances.
std::string UnescapeHTML(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t amp = s.find('&');
    if (amp == std::string_view::npos) {
      out.append(s);
      break;
    }
    out.append(s.substr(0, amp));
    s.remove_prefix(amp);
    s.remove_prefix(unescapeEntity(s, out));
  }
  return out;
}

void HTMLEscaper(std::string_view s, bool trusted, std::string& out) {
  if (trusted) {
    out += s;
  } else {
    htmlReplace(s, kHTML, true, out);
  }
}

// Quotes in the text outlive StripTags and could still close the attribute; kHTMLNorm replaces
// them without doubling the '&' of existing references.
void AttrEscaper(std::string_view s, bool trusted, std::string& out) {
  if (trusted) {
    htmlReplace(StripTags(s), kHTMLNorm, true, out);
  } else {
    htmlReplace(s, kHTML, true, out);
  }
}

// Trusted markup is not stripped, because tags have no meaning in this content: <b> becomes
// &lt;b&gt; and is shown literally.
void RcdataEscaper(std::string_view s, bool trusted, std::string& out) {
  htmlReplace(s, trusted ? kHTMLNorm : kHTML, true, out);
}

// With nothing after the '=', a browser would take the next attribute as the value, hence the
// placeholder for empty input.
void NospaceEscaper(std::string_view s, bool trusted, std::string& out) {
  if (s.empty()) {
    out += kFailsafe;
  } else if (trusted) {
    htmlReplace(StripTags(s), kNospaceNorm, false, out);
  } else {
    htmlReplace(s, kNospace, false, out);
  }
}

}  // namespace porch::htmltemplate
