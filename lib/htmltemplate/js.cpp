/*
 * Turns template values and strings into text that can be placed inside JavaScript, and judges
 * what a '/' means after a piece of code. JSValEscaper renders a value as JSON through
 * marshalJSON, which recurses through lists, maps and records, then decides on padding or a null
 * fallback. The string, template literal and regular expression escapers share one loop,
 * jsReplace, and differ in the lookup table they pass to it. NextJSCtx and IsJSType work apart
 * from these: they classify text and write nothing. The escapers append to `out` and leave what it
 * already holds in place.
 */
#include "htmltemplate/js.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "htmltemplate/content.h"
#include "htmltemplate/format.h"
#include "htmltemplate/rune.h"
#include "text/ascii.h"
#include "text/html.h"
#include "text/utf8.h"

namespace porch::htmltemplate {

namespace {

namespace text = porch::text;

// Takes one white space character off the end by lowering `end`, so it changes its argument as
// well as answering. Callers loop until it returns false.
bool isJSWhite(std::string_view s, std::size_t& end) {
  // Trailing JS white space, including U+2028 and U+2029.
  if (end == 0) return false;
  char c = s[end - 1];
  if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
    --end;
    return true;
  }
  // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9, so all three bytes must match and
  // go together.
  if (end >= 3 && static_cast<unsigned char>(s[end - 3]) == 0xE2 &&
      static_cast<unsigned char>(s[end - 2]) == 0x80 &&
      (static_cast<unsigned char>(s[end - 1]) == 0xA8 ||
       static_cast<unsigned char>(s[end - 1]) == 0xA9)) {
    end -= 3;
    return true;
  }
  return false;
}

constexpr ReplacementTable makeJSTable(int kind) {
  // kind 0: string, 1: template literal, 2: regexp
  ReplacementTable t{};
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
  // Inside a template literal "${" opens a substitution, so the dollar sign and the braces are
  // escaped to keep data from starting or closing one.
  if (kind == 1) {
    t['$'] = "\\u0024";
    t['{'] = "\\u007b";
    t['}'] = "\\u007d";
  }
  // These characters are regular expression syntax. A backslash makes each one match itself, so
  // "a.b" becomes "a\.b" and no longer matches "axb".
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

constexpr ReplacementTable kJSStr = makeJSTable(0);
constexpr ReplacementTable kJSBq = makeJSTable(1);
constexpr ReplacementTable kJSRegexp = makeJSTable(2);

// Copies `s` to `out` in runs: `written` is the first byte not yet copied, and a run is flushed
// only when a replacement is due. Bytes needing no change, including those that do not decode as
// UTF-8, pass through untouched.
void jsReplace(std::string_view s, const ReplacementTable& table, std::string& out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      std::string_view repl;
      char low[7] = {'\\', 'u', '0', '0', 0, 0, 0};
      if (b < 0x20 && table[b].empty()) {
        low[4] = text::kLowerHexDigits[b >> 4];
        low[5] = text::kLowerHexDigits[b & 15];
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
    text::DecodedUTF8 r = text::DecodeUTF8(s.substr(i));
    // Older JavaScript treats these two as line terminators, which would end a quoted string
    // early, so they are escaped although they are not ASCII.
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      out.append(s.data() + written, i - written);
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      written = i + r.size;
    }
    i += r.size;
  }
  out.append(s.data() + written, s.size() - written);
}

// Writes `s` as a quoted JSON string. Here `start` marks the beginning of the run not yet copied,
// and each escape flushes the run and restarts it after the escaped character.
void jsonString(std::string_view s, std::string& out) {
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // JSON itself does not require escaping '<', '>' and '&'. They are escaped so that a string
      // cannot form "</script>" or "<!--" in the surrounding HTML.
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
          out.push_back(text::kLowerHexDigits[b >> 4]);
          out.push_back(text::kLowerHexDigits[b & 15]);
      }
      ++i;
      start = i;
      continue;
    }
    text::DecodedUTF8 r = text::DecodeUTF8(s.substr(i));
    // A size of 1 tells an undecodable byte from a real U+FFFD, which takes three bytes in UTF-8
    // and is copied unchanged.
    if (r.cp == text::kReplacementChar && r.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += 1;
      start = i;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

// Declared early because marshalObject and marshalJSON call each other for nested values.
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
    case Value::Kind::Complex:
      err = "json: unsupported type: complex128";
      return false;
    case Value::Kind::Float: {
      double f = v.AsFloat();
      // JSON has no spelling for NaN or the infinities, so they are reported with their formatted
      // text in the message.
      if (std::isnan(f) || std::isinf(f)) {
        std::string t;
        FormatFloat(f, t);
        err = "json: unsupported value: " + t;
        return false;
      }
      double a = std::fabs(f);
      char buf[400];
      std::to_chars_result r;
      // Very small and very large magnitudes use an exponent and the rest plain digits. Zero is
      // excluded from the first group so that it is not taken for a tiny number.
      if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
        std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
        std::size_t n = t.size();
        // to_chars writes at least two exponent digits, and the leading zero of a negative one is
        // dropped: "1e-07" becomes "1e-7", while "1e-10" stays.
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

}  // namespace

// Works backwards from the last character that is not white space. After an operator or an opening
// bracket an operand must follow, so a '/' there starts a regular expression; after an operand it
// divides.
JsCtx NextJSCtx(std::string_view s, JsCtx preceding) {
  std::size_t n = s.size();
  while (isJSWhite(s, n)) {
  }
  if (n == 0) return preceding;
  char c = s[n - 1];
  switch (c) {
    case '+':
    case '-': {
      // Counts the run of equal signs. An even run is read as "++" or "--" after an operand, so
      // "x++" gives DivOp; an odd run ends in a plain operator, so "x+" gives Regexp.
      std::size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      if (((n - start) & 1) == 1) return JsCtx::Regexp;
      return JsCtx::DivOp;
    }
    case '.':
      // A dot after a digit ends a number such as "1.", which is an operand.
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsCtx::DivOp;
      return JsCtx::Regexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}':
      return JsCtx::Regexp;
    default: {
      // Takes the whole trailing word, so "return" is a keyword but "myreturn" is not. After ')'
      // or ']' the word is empty, matches no keyword and falls through to DivOp.
      std::size_t j = n;
      while (j > 0 && IsJSIdentPart(static_cast<unsigned char>(s[j - 1]))) --j;
      static constexpr std::string_view kw[] = {
          "break", "case",       "continue", "delete", "do",  "else",   "finally",
          "in",    "instanceof", "return",   "throw",  "try", "typeof", "void"};
      std::string_view word = s.substr(j, n - j);
      for (auto k : kw) {
        if (k == word) return JsCtx::Regexp;
      }
    }
  }
  return JsCtx::DivOp;
}

// Everything from 0x80 up counts as part of an identifier, so this works for decoded code points
// as well as for the single bytes of a UTF-8 sequence.
bool IsJSIdentPart(std::uint32_t r) {
  return r == '$' || r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') ||
         (r >= '0' && r <= '9') || r >= 0x80;
}

// Marshals into a scratch string first, so a failure halfway leaves no partial JSON in `out`.
void JSValEscaper(const Value& v, std::string& out) {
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
  text::DecodedUTF8 first = text::DecodeUTF8(b);
  text::DecodedUTF8 last = text::DecodeLastUTF8(b);
  // Looks at both ends of the JSON. Without blanks, "return" followed by true would merge into one
  // word, and "x-" followed by -5 would read as "x--5". A quoted string or a bracketed list needs
  // none.
  bool pad = IsJSIdentPart(first.cp) || IsJSIdentPart(last.cp);
  if (pad) out.push_back(' ');
  out += b;
  if (pad) out.push_back(' ');
}

void JSEscapeString(std::string_view s, std::string& out) {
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
            out.push_back(text::kUpperHexDigits[c >> 4]);
            out.push_back(text::kUpperHexDigits[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    text::DecodedUTF8 r = text::DecodeUTF8(s.substr(i));
    if (IsPrint(r.cp)) {
      out.append(s.substr(i, r.size));
    } else {
      char buf[16];
      int n = std::snprintf(buf, sizeof buf, "\\u%04X", r.cp);
      out.append(buf, static_cast<std::size_t>(n));
    }
    i += r.size;
  }
}

void JSStrEscaper(std::string_view s, std::string& out) { jsReplace(s, kJSStr, out); }

void JSTmplLitEscaper(std::string_view s, std::string& out) { jsReplace(s, kJSBq, out); }

void JSRegexpEscaper(std::string_view s, std::string& out) {
  // `out` may already hold text, so an empty result is detected by its size not growing. An empty
  // pattern would leave "//", which starts a comment, hence the empty group.
  std::size_t before = out.size();
  jsReplace(s, kJSRegexp, out);
  if (out.size() == before) out += "(?:)";
}

// Reduces the type to its bare lower-case name before an exact comparison: " Text/JavaScript ;
// charset=utf-8" becomes "text/javascript". An empty type gives false.
bool IsJSType(std::string_view mime) {
  std::string m = text::ToASCIILower(mime);
  std::size_t semi = m.find(';');
  // Parameters are cut before trimming, so that blanks in front of the ';' become trailing ones
  // and are removed too.
  if (semi != std::string::npos) m.resize(semi);
  while (!m.empty() && text::IsHTMLSpace(m.back())) m.pop_back();
  std::size_t b = 0;
  while (b < m.size() && text::IsHTMLSpace(m[b])) ++b;
  m = m.substr(b);
  static constexpr std::string_view kTypes[] = {"application/ecmascript",
                                                "application/javascript",
                                                "application/json",
                                                "application/ld+json",
                                                "application/x-ecmascript",
                                                "application/x-javascript",
                                                "module",
                                                "text/ecmascript",
                                                "text/javascript",
                                                "text/javascript1.0",
                                                "text/javascript1.1",
                                                "text/javascript1.2",
                                                "text/javascript1.3",
                                                "text/javascript1.4",
                                                "text/javascript1.5",
                                                "text/jscript",
                                                "text/livescript",
                                                "text/x-ecmascript",
                                                "text/x-javascript"};
  for (auto t : kTypes) {
    if (t == m) return true;
  }
  return false;
}

}  // namespace porch::htmltemplate
