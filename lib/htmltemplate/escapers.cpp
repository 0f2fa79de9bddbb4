/*
 * Turns one template value into text fit for one place in a page. Escape is the central entry: it
 * sends some functions the value itself, reduces the value to a string for the rest, and hands
 * that string to a table-driven replacer, a filter or an encoder. The helpers append to the
 * caller's output, so earlier text stays and a pipeline step can write straight after it. The
 * replacers share one scheme: they scan for bytes that need work and copy the untouched run before
 * each in one go. Filters do not repair a refused value but write a fixed marker instead. The
 * lookup tables are built at compile time and never change.
 */
#include "htmltemplate/escapers.h"

#include <array>
#include <charconv>
#include <cmath>

#include "htmltemplate/context.h"
#include "htmltemplate/format.h"
#include "htmltemplate/utf8.h"

namespace porch::htmltemplate {

namespace {

// Written in place of a value that a filter refuses. It is made of ASCII letters alone, so later
// escapers in the pipeline leave it as it is.
constexpr std::string_view kFailsafe = "ZgotmplZ";

using Table = std::array<std::string_view, 128>;

// An empty entry means the byte is copied unchanged. Without amp, '&' stays, so entities already
// present in HTML are not escaped twice: "&lt;" does not become "&amp;lt;".
constexpr Table makeHTMLTable(bool amp, bool nospace) {
  Table t{};
  t[0] = nospace ? "&#xfffd;" : "\xEF\xBF\xBD";
  t['"'] = "&#34;";
  if (amp) t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  if (nospace) {
    // These bytes would end an unquoted attribute value or may not stand in one, so they are
    // written as character references.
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

constexpr Table kHTML = makeHTMLTable(true, false);
constexpr Table kHTMLNorm = makeHTMLTable(false, false);
constexpr Table kNospace = makeHTMLTable(true, true);
constexpr Table kNospaceNorm = makeHTMLTable(false, true);

// Bytes a replacement table maps (all bytes >= 0x80 are marked too, for the callers that look at
// whole runes there).
using Marks = std::array<bool, 256>;

// With high false, a scan runs over multi-byte characters without decoding them; with high true,
// it stops at each so that the rune can be checked.
constexpr Marks marksOf(const Table& t, bool high) {
  Marks m{};
  for (std::size_t i = 0; i < 128; ++i) m[i] = !t[i].empty();
  for (std::size_t i = 128; i < 256; ++i) m[i] = high;
  return m;
}

// Appends s to out with the table's replacements. badRunes true leaves all non-ASCII text alone;
// false also replaces the rune ranges tested below.
void htmlReplace(std::string_view s, const Table& table, bool badRunes, std::string& out) {
  static constexpr Marks kMarks[2][4] = {{marksOf(kHTML, true), marksOf(kHTMLNorm, true),
                                          marksOf(kNospace, true), marksOf(kNospaceNorm, true)},
                                         {marksOf(kHTML, false), marksOf(kHTMLNorm, false),
                                          marksOf(kNospace, false), marksOf(kNospaceNorm, false)}};
  // The marks are chosen by the table's address, so table must be one of the four constants
  // themselves. A copy with equal contents would get the marks of kNospaceNorm.
  const Marks& marks = kMarks[badRunes ? 1 : 0][&table == &kHTML       ? 0
                                                : &table == &kHTMLNorm ? 1
                                                : &table == &kNospace  ? 2
                                                                       : 3];
  // Start of the text not yet copied. Each replacement first flushes from here up to i, then moves
  // this past the replaced bytes.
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
    Rune r = DecodeRune(s.substr(i));
    // U+FFFD lies in the second range, so it comes out as "&#xfffd;". Other runes are only stepped
    // over and stay in the pending run.
    if ((r.rune >= 0xFDD0 && r.rune <= 0xFDEF) || (r.rune >= 0xFFF0 && r.rune <= 0xFFFF)) {
      out.append(s.data() + written, i - written);
      char buf[16];
      int len = std::snprintf(buf, sizeof buf, "&#x%x;", r.rune);
      out.append(buf, static_cast<std::size_t>(len));
      written = i + r.size;
    }
    i += r.size;
  }
  // Flushes the rest; for input with nothing to replace this is the whole copy.
  out.append(s.data() + written, n - written);
}

// Removes tags from trusted HTML so that only its text (with its entities) lands in an
// attribute value.
std::string stripTags(std::string_view html) {
  std::string b;
  Context c;
  std::size_t i = 0;
  bool allText = true;
  while (i != html.size()) {
    // Outside an attribute value the template's own context machine reads the markup; inside one,
    // the code further down skips straight to its end.
    if (c.delim == Delim::None) {
      State st = c.state;
      // Content of a special element is scanned as RCDATA instead of being parsed in its own
      // language. The test below still looks at c.state, so content whose own state is neither
      // Text nor RCDATA is dropped.
      if (c.element != Element::None && !IsInTag(st)) st = State::RCDATA;
      Context cs = c;
      cs.state = st;
      auto [d, nread] = Transition(cs, html.substr(i));
      std::size_t i1 = i + nread;
      if (c.state == State::Text || c.state == State::RCDATA) {
        std::size_t j = i1;
        // A change of state means the piece may end with the start of a tag, so the copy stops
        // before its last '<': of "Hi <b" only "Hi " is kept.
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
    // A value with no closing delimiter ends the walk.
    if (rel == std::string_view::npos) break;
    std::size_t i1 = i + rel;
    // A closing quote is consumed. The end of an unquoted value is not, because it may be the '>'
    // that the tag state still has to see.
    if (c.delim != Delim::SpaceOrTagEnd) ++i1;
    // A fresh context drops the finished attribute's details and goes on inside the same element's
    // tag.
    Context d;
    d.state = State::Tag;
    d.element = c.element;
    c = std::move(d);
    i = i1;
  }
  // The flag falls once a piece is read from a state other than text, so input without markup,
  // such as "a &amp; b", comes back unchanged.
  if (allText) return std::string(html);
  if (c.state == State::Text || c.state == State::RCDATA) b.append(html.substr(i));
  return b;
}

// Accepts a URL with no scheme or with http, https or mailto in any letter case. A colon counts as
// the end of a scheme only if no '/' comes before it: "/a:b" passes as a path, "javascript:x" is
// refused.
bool isSafeURL(std::string_view s) {
  std::size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    std::string_view protocol = s.substr(0, colon);
    if (protocol.find('/') == std::string_view::npos) {
      // Folds only the first argument, so the second must be given in lower case.
      auto eqFold = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
          char x = a[i];
          if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
          if (x != b[i]) return false;
        }
        return true;
      };
      if (!eqFold(protocol, "http") && !eqFold(protocol, "https") && !eqFold(protocol, "mailto")) {
        return false;
      }
    }
  }
  return true;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes kept as they are in a URL: unreserved ones always, reserved ones when normalising.
struct URLKeep {
  std::array<bool, 256> plain{};
  std::array<bool, 256> norm{};
  constexpr URLKeep() {
    for (int c = 0; c < 256; ++c) {
      bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
      // '%' is in neither set, so it always reaches the check for existing escapes in processURL.
      // Quotes and parentheses are absent too and get encoded, as do all bytes from 0x80 up.
      bool reserved =
          std::string_view("!#$&*+,/:;=?@[]").find(static_cast<char>(c)) != std::string_view::npos;
      plain[c] = unreserved;
      norm[c] = unreserved || reserved;
    }
  }
};
constexpr URLKeep kURLKeep;

// Percent-encodes what a URL (or, when !norm, a URL component) must not hold.
void processURL(std::string_view s, bool norm, std::string& out) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  // With norm, "a b%20%" becomes "a%20b%20%25": the complete escape stays and the lone '%' is
  // encoded. Without it, the result is "a%20b%2520%25". Normalising a second time changes nothing.
  const auto& keep = norm ? kURLKeep.norm : kURLKeep.plain;
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (keep[b]) continue;
    // When normalising, existing escapes stay.
    if (b == '%' && norm && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) continue;
    out.append(s.data() + written, i - written);
    out.push_back('%');
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
    written = i + 1;
  }
  out.append(s.data() + written, s.size() - written);
}

bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isHTMLSpaceOrAlnum(char c) {
  return isHTMLSpace(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// Handles one srcset candidate, s[left, right), which holds no comma: optional spaces, a URL, then
// metadata such as "2x" or "100w". Either the whole candidate is written, with its spacing, or the
// failsafe replaces all of it.
void filterSrcsetElement(std::string_view s, std::size_t left, std::size_t right,
                         std::string& out) {
  std::size_t start = left;
  while (start < right && isHTMLSpace(s[start])) ++start;
  // The URL runs to the first space, or to the candidate's end if there is none. A blank candidate
  // has an empty URL, which passes, so only its spaces are written.
  std::size_t end = right;
  for (std::size_t i = start; i < right; ++i) {
    if (isHTMLSpace(s[i])) {
      end = i;
      break;
    }
  }
  std::string_view url = s.substr(start, end - start);
  if (isSafeURL(url)) {
    bool metadataOk = true;
    for (std::size_t i = end; i < right; ++i) {
      // Restricting the metadata to letters, digits and spaces keeps other syntax from following
      // an accepted URL.
      if (!isHTMLSpaceOrAlnum(s[i])) {
        metadataOk = false;
        break;
      }
    }
    if (metadataOk) {
      out.append(s.substr(left, start - left));
      processURL(url, true, out);
      out.append(s.substr(end, right - end));
      return;
    }
  }
  out.push_back('#');
  out += kFailsafe;
}

// Each comma splits, even one inside a URL, so "a,b" is checked as two candidates. Commas are
// written back as they were, and a refused candidate leaves its neighbours intact.
void srcsetEscape(std::string_view s, std::string& out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ',') {
      filterSrcsetElement(s, written, i, out);
      out.push_back(',');
      written = i + 1;
    }
  }
  // The last candidate has no comma after it. For empty input this call writes nothing.
  filterSrcsetElement(s, written, s.size(), out);
}

constexpr Table makeJSTable(int kind) {
  // kind 0: string, 1: template literal, 2: regexp
  Table t{};
  t[0] = "\\u0000";
  t['\t'] = "\\t";
  t['\n'] = "\\n";
  t['\v'] = "\\u000b";
  t['\f'] = "\\f";
  t['\r'] = "\\r";
  t['"'] = "\\u0022";
  t['&'] = "\\u0026";
  t['\''] = "\\u0027";
  t['+'] = "\\u002b";
  t['/'] = "\\/";
  t['<'] = "\\u003c";
  t['>'] = "\\u003e";
  t['\\'] = "\\\\";
  if (kind != 2) t['`'] = "\\u0060";
  if (kind == 1) {
    // In a template literal "${" opens an expression, so its characters are escaped as well.
    t['$'] = "\\u0024";
    t['{'] = "\\u007b";
    t['}'] = "\\u007d";
  }
  if (kind == 2) {
    t['$'] = "\\$";
    t['('] = "\\(";
    t[')'] = "\\)";
    t['*'] = "\\*";
    t['-'] = "\\-";
    t['.'] = "\\.";
    t['?'] = "\\?";
    t['['] = "\\[";
    t[']'] = "\\]";
    t['^'] = "\\^";
    t['{'] = "\\{";
    t['|'] = "\\|";
    t['}'] = "\\}";
  }
  return t;
}

constexpr Table kJSStr = makeJSTable(0);
constexpr Table kJSBq = makeJSTable(1);
constexpr Table kJSRegexp = makeJSTable(2);

void jsReplace(std::string_view s, const Table& table, std::string& out) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      std::string_view repl;
      // Backing store for repl, which only views it, so it has to live until the append below.
      char low[7] = {'\\', 'u', '0', '0', 0, 0, 0};
      if (b < 0x20 && table[b].empty()) {
        low[4] = kHexDigits[b >> 4];
        low[5] = kHexDigits[b & 15];
        repl = std::string_view(low, 6);
      } else {
        repl = table[b];
      }
      if (!repl.empty()) {
        out.append(s.data() + written, i - written);
        out += repl;
        written = i + 1;
      }
      ++i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    // JavaScript has treated these two separators as line ends, which may not appear raw in a
    // quoted string.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.data() + written, i - written);
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      written = i + r.size;
    }
    i += r.size;
  }
  out.append(s.data() + written, s.size() - written);
}

void jsonString(std::string_view s, std::string& out) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // '<', '>' and '&' are legal in JSON but are escaped through the default case below, so that
      // a string inside a script element cannot form "</script>".
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHexDigits[b >> 4]);
          out.push_back(kHexDigits[b & 15]);
      }
      ++i;
      start = i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    // Size 1 marks a byte that is not valid UTF-8. A real U+FFFD in the text is three bytes long
    // and is kept.
    if (r.rune == kRuneError && r.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += 1;
      start = i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

// Declared ahead because marshalObject and marshalJSON call each other for nested values.
bool marshalJSON(const Value& v, std::string& out, std::string& err);

// A JSON object of named values (a map's entries in key order, a record's fields in theirs).
template <typename Entries>
bool marshalObject(const Entries& entries, std::string& out, std::string& err) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, e] : entries) {
    if (!first) out.push_back(',');
    first = false;
    jsonString(k, out);
    out.push_back(':');
    // On failure out keeps the part already written, so the caller must discard it, as jsValEscape
    // does with its local buffer.
    if (!marshalJSON(e, out, err)) return false;
  }
  out.push_back('}');
  return true;
}

// encoding/json's rendering of a value; false (with `err`) for values JSON cannot hold.
bool marshalJSON(const Value& v, std::string& out, std::string& err) {
  switch (v.kind()) {
    case Value::Kind::Missing:
    case Value::Kind::Nil:
      out += "null";
      return true;
    case Value::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return true;
    case Value::Kind::Int:
      FormatInt(v.AsInt(), out);
      return true;
    case Value::Kind::Float: {
      double f = v.AsFloat();
      // JSON has no form for NaN or infinity. One such number fails the whole value, however
      // deeply it is nested.
      if (std::isnan(f) || std::isinf(f)) {
        std::string t;
        FormatFloat(f, t);
        err = "json: unsupported value: " + t;
        return false;
      }
      double a = std::fabs(f);
      char buf[400];
      std::to_chars_result r;
      // Plain decimals are used from 1e-6 up to, but not including, 1e21, and exponents outside
      // that range. Zero is kept out of the exponent branch.
      if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
        std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
        std::size_t n = t.size();
        // to_chars writes at least two exponent digits. The leading zero of a negative one is
        // dropped, so "1e-07" becomes "1e-7".
        if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
          out.append(t.substr(0, n - 2));
          out.push_back(t[n - 1]);
        } else {
          out += t;
        }
      } else {
        r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
        out.append(buf, r.ptr);
      }
      return true;
    }
    case Value::Kind::String:
    // HTML is quoted like any other string, since its markup has no special standing inside a
    // script.
    case Value::Kind::HTML:
      jsonString(v.AsText(), out);
      return true;
    case Value::Kind::List: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : *v.AsList()) {
        if (!first) out.push_back(',');
        first = false;
        if (!marshalJSON(e, out, err)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Value::Kind::Map:
      return marshalObject(*v.AsMap(), out, err);
    case Value::Kind::Record:
      return marshalObject(*v.AsRecord(), out, err);
  }
  return true;
}

// Writes v as a JavaScript expression. If it cannot be marshalled, the output is null with the
// error in a comment before it, so the surrounding script still parses.
void jsValEscape(const Value& v, std::string& out) {
  std::string b, err;
  if (!marshalJSON(v, b, err)) {
    std::string e;
    for (std::size_t i = 0; i < err.size(); ++i) {
      if (err.compare(i, 2, "*/") == 0) {
        e += "* /";
        ++i;
      } else {
        e.push_back(err[i]);
      }
    }
    out += " /* ";
    out += e;
    out += " */null ";
    return;
  }
  if (b.empty()) {
    out += " null ";
    return;
  }
  Rune first = DecodeRune(b);
  Rune last = DecodeLastRune(b);
  // The padding keeps the value from fusing with a word beside it: "return{{.}}" with nil gives
  // "return null ". One end that could belong to an identifier is enough to pad both, while a
  // quoted string needs none.
  bool pad = IsJSIdentPart(first.rune) || IsJSIdentPart(last.rune);
  if (pad) out.push_back(' ');
  out += b;
  if (pad) out.push_back(' ');
}

// The hex escapes have no fixed length and no terminator here; cssEscape adds a space where one is
// needed.
constexpr Table makeCSSTable() {
  Table t{};
  t[0] = "\\0";
  t['\t'] = "\\9";
  t['\n'] = "\\a";
  t['\f'] = "\\c";
  t['\r'] = "\\d";
  t['"'] = "\\22";
  t['&'] = "\\26";
  t['\''] = "\\27";
  t['('] = "\\28";
  t[')'] = "\\29";
  t['+'] = "\\2b";
  t['/'] = "\\2f";
  t[':'] = "\\3a";
  t[';'] = "\\3b";
  t['<'] = "\\3c";
  t['>'] = "\\3e";
  t['\\'] = "\\\\";
  t['{'] = "\\7b";
  t['}'] = "\\7d";
  return t;
}

constexpr Table kCSS = makeCSSTable();

bool isCSSSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

void cssEscape(std::string_view s, std::string& out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80 || kCSS[b].empty()) continue;
    out.append(s.data() + written, i - written);
    out += kCSS[b];
    written = i + 1;
    // A CSS hex escape takes in following hex digits and one following space. So "<a" becomes "\3c
    // a", while "<x" becomes "\3cx". At the end of the value a space is added too, as the text
    // that follows is not known here. An escaped backslash is not a hex escape and needs none.
    if (kCSS[b] != "\\\\" && (written == s.size() || isHex(s[written]) || isCSSSpace(s[written]))) {
      out.push_back(' ');
    }
  }
  out.append(s.data() + written, s.size() - written);
}

void cssValueFilter(std::string_view s, std::string& out) {
  // CSS escapes are decoded before the checks, so a bracket written as "\28" is judged as '('. The
  // decoded text is also what gets written for an accepted value.
  std::string b = DecodeCSS(s);
  std::string id;
  for (std::size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    switch (c) {
      case 0:
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
      case '<':
      case '>':
        out += kFailsafe;
        return;
      case '-':
        // A single hyphen is fine, as in "-1px"; two in a row are refused, which also rules out
        // "<!--" and "-->".
        if (i != 0 && b[i - 1] == '-') {
          out += kFailsafe;
          return;
        }
        id.push_back(c);
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x80 && IsCSSNmchar(static_cast<unsigned char>(c))) {
          id.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        }
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    out += kFailsafe;
    return;
  }
  out += b;
}

// Admits a dynamic attribute name only if it is made of ASCII letters and digits, and writes it in
// lower case. An empty name would leave a gap in the tag, so it is refused.
void htmlNameFilter(std::string_view s, std::string& out) {
  if (s.empty()) {
    out += kFailsafe;
    return;
  }
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Names whose values need their own kind of escaping, such as URLs, scripts or styles, are
  // refused, because a name known only at run time cannot change how its value is escaped.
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

// text/template's HTMLEscapeString.
void htmlEscapeString(std::string_view s, std::string& out) {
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
        // Skips the flush below, so the byte stays in the pending run.
        continue;
    }
    out.append(s.data() + written, i - written);
    out += repl;
    written = i + 1;
  }
  out.append(s.data() + written, s.size() - written);
}

// text/template's JSEscapeString.
void jsEscapeString(std::string_view s, std::string& out) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\'':
          out += "\\'";
          break;
        case '"':
          out += "\\\"";
          break;
        case '<':
          out += "\\u003C";
          break;
        case '>':
          out += "\\u003E";
          break;
        case '&':
          out += "\\u0026";
          break;
        case '=':
          out += "\\u003D";
          break;
        default:
          if (c < ' ') {
            out += "\\u00";
            out.push_back(kHexUpper[c >> 4]);
            out.push_back(kHexUpper[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    // Printable non-ASCII text is copied as its original bytes; other runes are written as
    // escapes.
    if (IsPrint(r.rune)) {
      out.append(s.substr(i, r.size));
    } else {
      char buf[16];
      int n = std::snprintf(buf, sizeof buf, "\\u%04X", r.rune);
      out.append(buf, static_cast<std::size_t>(n));
    }
    i += r.size;
  }
}

// url.QueryEscape.
void queryEscape(std::string_view s, std::string& out) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHexUpper[b >> 4]);
      out.push_back(kHexUpper[b & 15]);
    }
  }
}

}  // namespace

// A single plain string is appended directly. Anything else, a single HTML value included, goes
// through Sprint.
void EvalArgs(const Value* args, std::size_t n, std::string& out) {
  if (n == 1 && args[0].kind() == Value::Kind::String) {
    out += args[0].AsText();
    return;
  }
  Sprint(args, n, out);
}

// The arguments are joined before escaping, so the text that Sprint produces is escaped as a
// whole.
void HTMLEscapeArgs(const Value* args, std::size_t n, std::string& out) {
  std::string s;
  EvalArgs(args, n, s);
  htmlEscapeString(s, out);
}

void JSEscapeArgs(const Value* args, std::size_t n, std::string& out) {
  std::string s;
  EvalArgs(args, n, s);
  jsEscapeString(s, out);
}

void URLQueryEscapeArgs(const Value* args, std::size_t n, std::string& out) {
  std::string s;
  EvalArgs(args, n, s);
  queryEscape(s, out);
}

// Appends to out, which must be neither scratch nor the storage of v's text, because s may view
// either while out grows. scratch is overwritten when a value has to be formatted, and reusing it
// between calls saves allocations.
void Escape(Func fn, const Value& v, std::string& out, std::string& scratch) {
  // The value's text and whether it is trusted HTML, as the escapers see it: a missing or nil
  // value contributes nothing.
  std::string_view s;
  bool isHTML = false;
  // These functions take the value, not its text. For the JSON escaper the kind matters: the
  // number 5 gives a bare 5, the string "5" a quoted one.
  switch (fn) {
    case Func::EvalArgs:
      EvalArgs(&v, 1, out);
      return;
    case Func::Html:
      HTMLEscapeArgs(&v, 1, out);
      return;
    case Func::Js:
      JSEscapeArgs(&v, 1, out);
      return;
    case Func::Urlquery:
      URLQueryEscapeArgs(&v, 1, out);
      return;
    case Func::JsValEscaper:
      jsValEscape(v, out);
      return;
    // A value placed inside a comment writes nothing.
    case Func::CommentEscaper:
      return;
    default:
      break;
  }
  switch (v.kind()) {
    case Value::Kind::Missing:
    case Value::Kind::Nil:
      break;
    case Value::Kind::String:
      s = v.AsText();
      break;
    case Value::Kind::HTML:
      s = v.AsText();
      isHTML = true;
      break;
    default:
      scratch.clear();
      FormatValue(v, scratch);
      s = scratch;
      break;
  }
  switch (fn) {
    case Func::HtmlEscaper:
      // HTML goes into element content as it is, tags included.
      if (isHTML) {
        out += s;
      } else {
        htmlReplace(s, kHTML, true, out);
      }
      return;
    case Func::AttrEscaper:
      // An attribute value cannot hold markup, so tags are removed while entities stay: "<b>a
      // &amp; b</b>" gives "a &amp; b".
      if (isHTML) {
        htmlReplace(stripTags(s), kHTMLNorm, true, out);
      } else {
        htmlReplace(s, kHTML, true, out);
      }
      return;
    case Func::RcdataEscaper:
      // Here the tags of HTML are escaped rather than removed, so they show as text, and its
      // entities are kept.
      htmlReplace(s, isHTML ? kHTMLNorm : kHTML, true, out);
      return;
    case Func::NospaceEscaper:
      // Nothing after "x=" would make the parser take the next attribute as the value of x, so an
      // empty value gets the failsafe.
      if (s.empty()) {
        out += kFailsafe;
      } else if (isHTML) {
        htmlReplace(stripTags(s), kNospaceNorm, false, out);
      } else {
        htmlReplace(s, kNospace, false, out);
      }
      return;
    case Func::HtmlNameFilter:
      htmlNameFilter(s, out);
      return;
    case Func::UrlFilter:
      // This step only judges the scheme and passes accepted text on unencoded; the functions
      // after it in the pipeline do the encoding.
      if (!isSafeURL(s)) {
        out.push_back('#');
        out += kFailsafe;
      } else {
        out += s;
      }
      return;
    case Func::UrlEscaper:
      processURL(s, false, out);
      return;
    case Func::UrlNormalizer:
      processURL(s, true, out);
      return;
    case Func::SrcsetEscaper:
      srcsetEscape(s, out);
      return;
    case Func::JsStrEscaper:
      jsReplace(s, kJSStr, out);
      return;
    case Func::JsTmplLitEscaper:
      jsReplace(s, kJSBq, out);
      return;
    case Func::JsRegexpEscaper: {
      std::size_t before = out.size();
      jsReplace(s, kJSRegexp, out);
      // An empty pattern would leave "//", which starts a comment, so an empty group stands in.
      // The length is compared because out may already hold earlier text.
      if (out.size() == before) out += "(?:)";
      return;
    }
    case Func::CssEscaper:
      cssEscape(s, out);
      return;
    case Func::CssValueFilter:
      cssValueFilter(s, out);
      return;
    default:
      return;
  }
}

}  // namespace porch::htmltemplate
