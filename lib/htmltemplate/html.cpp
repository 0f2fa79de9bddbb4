/*
 * Appends a value to out in a form that fits one HTML position, mostly by running it through a
 * replacement table built at compile time. The tables differ in whether '&' is replaced and
 * whether the value stands unquoted, and the trusted flag picks between them. For attributes,
 * trusted markup first goes through StripTags, which walks it with the Transition state machine.
 * HTMLNameFilter uses no table: it accepts or refuses the whole name.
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
#include "text/html.h"
#include "text/utf8.h"

namespace porch::htmltemplate {

namespace {

namespace text = porch::text;

// Only the unquoted-attribute escapers look at whole characters: a non-character becomes a
// reference, any other character stays as it is.
std::size_t nonCharacter(std::string_view s, std::size_t i, std::string& out) {
  // Returns the index just past the decoded character. The bytes EF B7 90 decode to U+FDD0 and
  // give "&#xfdd0;"; the longest reference has eight characters, so buf has room.
  text::DecodedUTF8 r = text::DecodeUTF8(s.substr(i));
  if ((r.cp >= 0xFDD0 && r.cp <= 0xFDEF) || (r.cp >= 0xFFF0 && r.cp <= 0xFFFF)) {
    char buf[16];
    int len = std::snprintf(buf, sizeof buf, "&#x%x;", r.cp);
    out.append(buf, static_cast<std::size_t>(len));
  } else {
    out.append(s.substr(i, r.size));
  }
  return i + r.size;
}

// The spellings of html/template's HTML escapers: `amp` false keeps '&' (the text is HTML
// already, its references stay), `nospace` for unquoted attribute values.
constexpr text::EscapeTable makeHTMLTable(bool amp, bool nospace) {
  text::EscapeTable t;
  t.Replace('\0', nospace ? "&#xfffd;" : "\xEF\xBF\xBD");
  t.Replace('"', "&#34;");
  if (amp) t.Replace('&', "&amp;");
  t.Replace('\'', "&#39;").Replace('+', "&#43;").Replace('<', "&lt;").Replace('>', "&gt;");
  if (nospace) {
    t.Replace('\t', "&#9;").Replace('\n', "&#10;").Replace('\v', "&#11;");
    t.Replace('\f', "&#12;").Replace('\r', "&#13;").Replace(' ', "&#32;");
    t.Replace('=', "&#61;").Replace('`', "&#96;");
    t.Inspect(0x80, 0xFF, nonCharacter);
  }
  return t;
}

constexpr text::EscapeTable kHTML = makeHTMLTable(true, false);
constexpr text::EscapeTable kHTMLNorm = makeHTMLTable(false, false);
constexpr text::EscapeTable kNospace = makeHTMLTable(true, true);
constexpr text::EscapeTable kNospaceNorm = makeHTMLTable(false, true);

}  // namespace

std::string StripTags(std::string_view html) {
  std::string b;
  Context c;
  std::size_t i = 0;
  bool allText = true;
  while (i != html.size()) {
    if (c.delim == Delim::None) {
      State st = c.state;
      // Element content is scanned as RCDATA, but only in the copy cs: c.state keeps the real
      // state, so the test below still leaves out a script's body.
      if (c.element != Element::None && !IsInTag(st)) st = State::RCDATA;
      Context cs = c;
      cs.state = st;
      auto [d, nread] = Transition(cs, html.substr(i));
      std::size_t i1 = i + nread;
      if (c.state == State::Text || c.state == State::RCDATA) {
        std::size_t j = i1;
        // A state change means the chunk ran into markup, so it is cut back to its last '<';
        // without one the whole chunk is kept.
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
    // A closing quote is consumed with the value, but the space or '>' that ends an unquoted value
    // belongs to the tag and is left for Transition.
    if (c.delim != Delim::SpaceOrTagEnd) ++i1;
    // The fresh context drops the attribute's state; the element is carried over because the
    // content after the tag depends on it.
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
  // Looked up in lower case, so "HREF" is refused just as "href" is.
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
  text::AppendEscaped(out, s, text::kGoTemplateHTMLEscapes);
}

void HTMLEscaper(std::string_view s, bool trusted, std::string& out) {
  if (trusted) {
    out += s;
  } else {
    text::AppendEscaped(out, s, kHTML);
  }
}

void AttrEscaper(std::string_view s, bool trusted, std::string& out) {
  if (trusted) {
    // Tags must go before escaping, which would turn each '<' into "&lt;" and leave no tag to
    // find.
    text::AppendEscaped(out, StripTags(s), kHTMLNorm);
  } else {
    text::AppendEscaped(out, s, kHTML);
  }
}

void RcdataEscaper(std::string_view s, bool trusted, std::string& out) {
  text::AppendEscaped(out, s, trusted ? kHTMLNorm : kHTML);
}

void NospaceEscaper(std::string_view s, bool trusted, std::string& out) {
  // With nothing after the '=', an HTML parser would take the next attribute's text as this value.
  if (s.empty()) {
    out += kFailsafe;
  } else if (trusted) {
    text::AppendEscaped(out, StripTags(s), kNospaceNorm);
  } else {
    text::AppendEscaped(out, s, kNospace);
  }
}

}  // namespace porch::htmltemplate
