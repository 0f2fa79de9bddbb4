#include "htmltemplate/html.h"

#include <array>
#include <cstdio>

#include "htmltemplate/content.h"
#include "htmltemplate/context.h"
#include "htmltemplate/rune.h"
#include "htmltemplate/transition.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace porch::htmltemplate {

namespace {

namespace text = porch::text;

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

void htmlReplace(std::string_view s, const ReplacementTable& table, bool badRunes,
                 std::string& out) {
  static constexpr Marks kMarks[2][4] = {{marksOf(kHTML, true), marksOf(kHTMLNorm, true),
                                          marksOf(kNospace, true), marksOf(kNospaceNorm, true)},
                                         {marksOf(kHTML, false), marksOf(kHTMLNorm, false),
                                          marksOf(kNospace, false), marksOf(kNospaceNorm, false)}};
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
    // Only the unquoted-attribute escapers look at runes: non-characters become references.
    text::DecodedUTF8 r = text::DecodeUTF8(s.substr(i));
    if ((r.cp >= 0xFDD0 && r.cp <= 0xFDEF) || (r.cp >= 0xFFF0 && r.cp <= 0xFFFF)) {
      out.append(s.data() + written, i - written);
      char buf[16];
      int len = std::snprintf(buf, sizeof buf, "&#x%x;", r.cp);
      out.append(buf, static_cast<std::size_t>(len));
      written = i + r.size;
    }
    i += r.size;
  }
  out.append(s.data() + written, n - written);
}

struct Entity {
  std::string_view name;
  std::uint32_t cp;
};

// The named references that matter to the escaper's view of attribute values, plus the common
// ones of prose; unknown names are left as written.
constexpr Entity kEntities[] = {
    {"amp", '&'},      {"lt", '<'},       {"gt", '>'},        {"quot", '"'},     {"apos", '\''},
    {"nbsp", 0xA0},    {"sol", '/'},      {"colon", ':'},     {"lpar", '('},     {"rpar", ')'},
    {"num", '#'},      {"quest", '?'},    {"equals", '='},    {"grave", '`'},    {"semi", ';'},
    {"comma", ','},    {"period", '.'},   {"excl", '!'},      {"percnt", '%'},   {"plus", '+'},
    {"lbrace", '{'},   {"rbrace", '}'},   {"lsqb", '['},      {"rsqb", ']'},     {"bsol", '\\'},
    {"Tab", '\t'},     {"NewLine", '\n'}, {"ast", '*'},       {"dollar", '$'},   {"commat", '@'},
    {"copy", 0xA9},    {"reg", 0xAE},     {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013},
    {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},  {"rdquo", 0x201D}, {"laquo", 0xAB},
    {"raquo", 0xBB},
};

}  // namespace

std::string StripTags(std::string_view html) {
  std::string b;
  Context c;
  std::size_t i = 0;
  bool allText = true;
  while (i != html.size()) {
    if (c.delim == Delim::None) {
      State st = c.state;
      if (c.element != Element::None && !IsInTag(st)) st = State::RCDATA;
      Context cs = c;
      cs.state = st;
      auto [d, nread] = Transition(cs, html.substr(i));
      std::size_t i1 = i + nread;
      if (c.state == State::Text || c.state == State::RCDATA) {
        std::size_t j = i1;
        if (d.state != c.state) {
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
  if (AttrType(lower) != ContentType::Plain) {
    out += kFailsafe;
    return;
  }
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

std::string UnescapeHTML(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      std::size_t start = j;
      std::uint32_t v = 0;
      while (j < s.size()) {
        int d = text::HexDigitValue(s[j]);
        if (d < 0 || (!hex && d > 9)) break;
        v = std::min<std::uint32_t>(v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
        ++j;
      }
      if (j == start) {
        out.push_back(s[i++]);
        continue;
      }
      if (j < s.size() && s[j] == ';') ++j;
      if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = text::kReplacementChar;
      AppendRune(out, v);
      i = j;
      continue;
    }
    std::size_t start = j;
    while (j < s.size() && text::IsASCIIAlnum(s[j])) ++j;
    std::string_view name = s.substr(start, j - start);
    bool found = false;
    for (const auto& e : kEntities) {
      if (e.name == name) {
        AppendRune(out, e.cp);
        found = true;
        break;
      }
    }
    if (!found) {
      out.push_back(s[i++]);
      continue;
    }
    if (j < s.size() && s[j] == ';') ++j;
    i = j;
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

void AttrEscaper(std::string_view s, bool trusted, std::string& out) {
  if (trusted) {
    htmlReplace(StripTags(s), kHTMLNorm, true, out);
  } else {
    htmlReplace(s, kHTML, true, out);
  }
}

void RcdataEscaper(std::string_view s, bool trusted, std::string& out) {
  htmlReplace(s, trusted ? kHTMLNorm : kHTML, true, out);
}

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
