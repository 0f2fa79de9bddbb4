#include "htmltemplate/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "htmltemplate/rune.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace porch::htmltemplate {

namespace text = porch::text;

void FormatInt(std::int64_t i, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void FormatFloat(double f, std::string& out) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (neg) out.push_back('-');
  if (digits == "0") {
    out.push_back('0');
    return;
  }
  int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return;
  }
  int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(dp));
  }
}

void QuoteString(std::string_view s, std::string& out) {
  out.push_back('"');
  while (!s.empty()) {
    text::DecodedUTF8 r = text::DecodeUTF8(s);
    if (r.cp == text::kReplacementChar && r.size == 1) {
      out += "\\x";
      auto b = static_cast<unsigned char>(s[0]);
      out.push_back(text::kLowerHexDigits[b >> 4]);
      out.push_back(text::kLowerHexDigits[b & 15]);
      s.remove_prefix(1);
      continue;
    }
    std::uint32_t c = r.cp;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrint(c)) {
      out.append(s.substr(0, r.size));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < ' ' || c == 0x7f) {
            out += "\\x";
            out.push_back(text::kLowerHexDigits[c >> 4]);
            out.push_back(text::kLowerHexDigits[c & 15]);
          } else if (c < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4)
              out.push_back(text::kLowerHexDigits[(c >> sh) & 15]);
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4)
              out.push_back(text::kLowerHexDigits[(c >> sh) & 15]);
          }
      }
    }
    s.remove_prefix(r.size);
  }
  out.push_back('"');
}

namespace {

// Go's layout of a list ("[a b]"), a map ("map[k:a]") or a record ("{a b}", or "{k:a}" with
// `fieldNames`): `elem` prints an element, `key` a map key.
template <typename Elem, typename Key>
void formatComposite(const Value& v, bool fieldNames, std::string& out, Elem elem, Key key) {
  switch (v.kind()) {
    case Value::Kind::List: {
      out.push_back('[');
      const auto& l = *v.AsList();
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i) out.push_back(' ');
        elem(l[i]);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : *v.AsMap()) {
        if (!first) out.push_back(' ');
        first = false;
        key(k);
        out.push_back(':');
        elem(e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Record: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : *v.AsRecord()) {
        if (!first) out.push_back(' ');
        first = false;
        if (fieldNames) {
          out += k;
          out.push_back(':');
        }
        elem(e);
      }
      out.push_back('}');
      return;
    }
    default:
      return;
  }
}

void formatV(const Value& v, std::string& out, bool plus) {
  switch (v.kind()) {
    case Value::Kind::Missing:
    case Value::Kind::Nil:
      out += "<nil>";
      return;
    case Value::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      FormatInt(v.AsInt(), out);
      return;
    case Value::Kind::Float:
      FormatFloat(v.AsFloat(), out);
      return;
    case Value::Kind::String:
    case Value::Kind::HTML:
      out += v.AsText();
      return;
    case Value::Kind::List:
    case Value::Kind::Map:
    case Value::Kind::Record:
      formatComposite(
          v, plus, out, [&](const Value& e) { formatV(e, out, plus); },
          [&](const std::string& k) { out += k; });
      return;
  }
}

struct Verb {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plusV = false;  // %+v: field names in records, no sign on numbers
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(std::max<std::uint32_t>(1, text::DecodeUTF8(s).size));
    ++n;
  }
  return n;
}

void pad(const Verb& sp, std::string_view body, std::string& out, bool numeric) {
  std::size_t n = runeCount(body);
  if (sp.width < 0 || n >= static_cast<std::size_t>(sp.width)) {
    out += body;
    return;
  }
  std::size_t fill = static_cast<std::size_t>(sp.width) - n;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after any sign.
    std::size_t signLen =
        (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

void badVerb(const Verb& sp, const Value& v, std::string& out) {
  out += "%!";
  out.push_back(sp.verb);
  out.push_back('(');
  if (v.kind() == Value::Kind::Missing || v.kind() == Value::Kind::Nil) {
    out += "<nil>";
  } else {
    out += TypeName(v);
    out.push_back('=');
    formatV(v, out, false);
  }
  out.push_back(')');
}

void fmtInteger(const Verb& sp, std::int64_t v, std::string& out) {
  std::string body;
  switch (sp.verb) {
    case 'c': {
      AppendRune(body,
                 v < 0 || v > 0x10FFFF ? text::kReplacementChar : static_cast<std::uint32_t>(v));
      pad(sp, body, out, false);
      return;
    }
    case 'q': {
      std::string ch;
      AppendRune(ch,
                 v < 0 || v > 0x10FFFF ? text::kReplacementChar : static_cast<std::uint32_t>(v));
      std::string q;
      if (ch == "'") {
        q = "\"\\'\"";
      } else if (ch == "\"") {
        q = "\"\"\"";
      } else {
        QuoteString(ch, q);
      }
      body.push_back('\'');
      body.append(q, 1, q.size() - 2);
      body.push_back('\'');
      pad(sp, body, out, false);
      return;
    }
    case 'U': {
      char buf[32];
      std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(v));
      body = buf;
      if (sp.sharp && v >= 0 && v <= 0x10FFFF) {
        body += " '";
        AppendRune(body, static_cast<std::uint32_t>(v));
        body += "'";
      }
      pad(sp, body, out, false);
      return;
    }
    default:
      break;
  }
  int base = 10;
  const char* digits = text::kLowerHexDigits;
  switch (sp.verb) {
    case 'b':
      base = 2;
      break;
    case 'o':
    case 'O':
      base = 8;
      break;
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      digits = text::kUpperHexDigits;
      break;
    default:
      break;
  }
  bool neg = v < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::string num;
  while (u) {
    num.insert(num.begin(), digits[u % static_cast<std::uint64_t>(base)]);
    u /= static_cast<std::uint64_t>(base);
  }
  if (num.empty() && !(sp.prec == 0)) num = "0";
  if (sp.prec > 0 && num.size() < static_cast<std::size_t>(sp.prec)) {
    num.insert(0, static_cast<std::size_t>(sp.prec) - num.size(), '0');
  }
  std::string prefix;
  if (sp.verb == 'O') {
    prefix = "0o";
  } else if (sp.sharp) {
    if (base == 16) prefix = sp.verb == 'X' ? "0X" : "0x";
    if (base == 2) prefix = "0b";
    if (base == 8 && (num.empty() || num[0] != '0')) prefix = "0";
  }
  if (neg) {
    body.push_back('-');
  } else if (sp.plus) {
    body.push_back('+');
  } else if (sp.space) {
    body.push_back(' ');
  }
  body += prefix;
  body += num;
  Verb s2 = sp;
  if (sp.prec >= 0) s2.zero = false;
  if (s2.zero && !prefix.empty() && sp.width > 0 && !sp.minus) {
    // Zero padding goes between the prefix and the digits.
    std::string head = body.substr(0, body.size() - num.size());
    std::size_t n = body.size();
    std::size_t fill = n < static_cast<std::size_t>(sp.width) ? sp.width - n : 0;
    out += head;
    out.append(fill, '0');
    out += num;
    return;
  }
  pad(s2, body, out, true);
}

void fmtFloatSpec(const Verb& sp, double v, std::string& out) {
  std::string body;
  if (std::isnan(v) || std::isinf(v)) {
    if (std::isnan(v)) {
      body = sp.plus ? "+NaN" : sp.space ? " NaN" : "NaN";
    } else if (v > 0) {
      body = sp.plus ? "+Inf" : sp.space ? " Inf" : "+Inf";
      if (!sp.plus && !sp.space) body = "+Inf";
    } else {
      body = "-Inf";
    }
    Verb s2 = sp;
    s2.zero = false;
    pad(s2, body, out, false);
    return;
  }
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  if ((verb == 'g' || verb == 'G') && sp.prec < 0 && !sp.sharp) {
    FormatFloat(v, body);
    if (verb == 'G') {
      for (char& c : body) {
        if (c == 'e') c = 'E';
      }
    }
    if (!std::signbit(v)) {
      if (sp.plus) {
        body.insert(0, "+");
      } else if (sp.space) {
        body.insert(0, " ");
      }
    }
  } else {
    if (verb == 'F') verb = 'f';
    if (verb == 'x' || verb == 'X') verb = verb == 'x' ? 'a' : 'A';
    std::string f = "%";
    if (sp.plus) f += '+';
    if (sp.space) f += ' ';
    if (sp.sharp) f += '#';
    f += '.';
    int prec = sp.prec >= 0 ? sp.prec
                            : ((verb == 'g' || verb == 'G' || verb == 'a' || verb == 'A') ? -1 : 6);
    if (prec < 0) {
      f.pop_back();
    } else {
      f += std::to_string(prec);
    }
    f += verb;
    char buf[512];
    std::snprintf(buf, sizeof buf, f.c_str(), v);
    body = buf;
  }
  pad(sp, body, out, true);
}

void fmtString(const Verb& sp, std::string_view s, std::string& out) {
  std::string body;
  if (sp.prec >= 0 && (sp.verb == 's' || sp.verb == 'v' || sp.verb == 'q')) {
    std::string_view t = s;
    std::size_t i = 0;
    for (int n = 0; n < sp.prec && i < t.size(); ++n)
      i += std::max<std::uint32_t>(1, text::DecodeUTF8(t.substr(i)).size);
    s = s.substr(0, i);
  }
  switch (sp.verb) {
    case 'v':
    case 's':
      pad(sp, s, out, false);
      return;
    case 'q':
      if (sp.sharp && s.find('`') == std::string_view::npos) {
        body = "`";
        body += s;
        body += "`";
      } else {
        QuoteString(s, body);
      }
      pad(sp, body, out, false);
      return;
    case 'x':
    case 'X': {
      const char* d = sp.verb == 'x' ? text::kLowerHexDigits : text::kUpperHexDigits;
      std::size_t n = s.size();
      if (sp.prec >= 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(sp.prec));
      for (std::size_t i = 0; i < n; ++i) {
        if (sp.space && i > 0) body.push_back(' ');
        if (sp.sharp && (sp.space || i == 0)) body += sp.verb == 'x' ? "0x" : "0X";
        auto b = static_cast<unsigned char>(s[i]);
        body.push_back(d[b >> 4]);
        body.push_back(d[b & 15]);
      }
      pad(sp, body, out, false);
      return;
    }
    default:
      break;
  }
}

void printArg(const Verb& sp, const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Missing:
    case Value::Kind::Nil:
      if (sp.verb == 'v') {
        pad(sp, "<nil>", out, false);
      } else {
        badVerb(sp, v, out);
      }
      return;
    case Value::Kind::Bool:
      if (sp.verb == 'v' || sp.verb == 't') {
        pad(sp, v.AsBool() ? "true" : "false", out, false);
      } else {
        badVerb(sp, v, out);
      }
      return;
    case Value::Kind::Int:
      switch (sp.verb) {
        case 'v':
        case 'd':
        case 'b':
        case 'o':
        case 'O':
        case 'x':
        case 'X':
        case 'c':
        case 'q':
        case 'U': {
          Verb s2 = sp;
          if (s2.verb == 'v') s2.verb = 'd';
          fmtInteger(s2, v.AsInt(), out);
          return;
        }
        default:
          badVerb(sp, v, out);
          return;
      }
    case Value::Kind::Float:
      switch (sp.verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'x':
        case 'X':
          fmtFloatSpec(sp, v.AsFloat(), out);
          return;
        default:
          badVerb(sp, v, out);
          return;
      }
    case Value::Kind::String:
    case Value::Kind::HTML:
      switch (sp.verb) {
        case 'v':
        case 's':
        case 'q':
        case 'x':
        case 'X':
          fmtString(sp, v.AsText(), out);
          return;
        default:
          badVerb(sp, v, out);
          return;
      }
    case Value::Kind::List:
    case Value::Kind::Map:
    case Value::Kind::Record:
      // The verb applies to every element, and to a map's keys.
      formatComposite(
          v, sp.plusV, out, [&](const Value& e) { printArg(sp, e, out); },
          [&](const std::string& k) { printArg(sp, Value::StringRef(k), out); });
      return;
  }
}

}  // namespace

void FormatValue(const Value& v, std::string& out) { formatV(v, out, false); }

std::string_view TypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Missing:
    case Value::Kind::Nil:
      return "<nil>";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::Float:
      return "float64";
    case Value::Kind::String:
      return "string";
    case Value::Kind::HTML:
      return "template.HTML";
    case Value::Kind::List:
      return "[]interface {}";
    case Value::Kind::Map:
      return "map[string]interface {}";
    case Value::Kind::Record:
      return "struct";
  }
  return "?";
}

void Sprint(const Value* args, std::size_t n, std::string& out) {
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && !IsStringKind(args[i]) && !IsStringKind(args[i - 1])) out.push_back(' ');
    formatV(args[i], out, false);
  }
}

void Sprintln(const Value* args, std::size_t n, std::string& out) {
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(' ');
    formatV(args[i], out, false);
  }
  out.push_back('\n');
}

void Sprintf(std::string_view format, const Value* args, std::size_t n, std::string& out) {
  std::size_t argi = 0;
  bool usedIndex = false;  // with explicit indexes, unused arguments are not reported
  std::size_t i = 0;
  while (i < format.size()) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    i = pct + 1;
    Verb sp;
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '+') {
        sp.plus = true;
      } else if (c == '-') {
        sp.minus = true;
        sp.zero = false;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;
      } else {
        break;
      }
    }
    auto readNum = [&](int& dst) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (argi < n && args[argi].kind() == Value::Kind::Int) {
          std::int64_t w = args[argi].AsInt();
          ++argi;
          if (w < 0) {
            sp.minus = true;
            sp.zero = false;
            w = -w;
          }
          dst = static_cast<int>(std::min<std::int64_t>(w, 1000000));
        } else {
          if (argi < n) ++argi;
          out += "%!(BADWIDTH)";
        }
        return;
      }
      std::size_t start = i;
      int v = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        v = std::min(v * 10 + (format[i] - '0'), 1000000);
        ++i;
      }
      if (i > start) dst = v;
    };
    // An explicit argument index, %[n]verb, picks the n-th argument (1-based).
    bool badIndex = false;
    auto readIndex = [&] {
      if (i >= format.size() || format[i] != '[') return;
      std::size_t close = format.find(']', i);
      std::size_t v = 0;
      bool ok = close != std::string_view::npos && close > i + 1;
      for (std::size_t k = i + 1; ok && k < close; ++k) {
        if (format[k] < '0' || format[k] > '9') ok = false;
        v = std::min<std::size_t>(v * 10 + static_cast<std::size_t>(format[k] - '0'), 1000000);
      }
      if (!ok || v < 1 || v > n) {
        badIndex = true;
        i = close == std::string_view::npos ? format.size() : close + 1;
        return;
      }
      argi = v - 1;
      usedIndex = true;
      i = close + 1;
    };
    readIndex();
    readNum(sp.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      sp.prec = 0;
      readIndex();
      readNum(sp.prec);
    }
    readIndex();
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    text::DecodedUTF8 r = text::DecodeUTF8(format.substr(i));
    i += std::max<std::uint32_t>(1, r.size);
    if (r.cp == '%') {
      out.push_back('%');
      continue;
    }
    if (r.cp >= 0x80) {
      out += "%!";
      AppendRune(out, r.cp);
      out += argi < n ? "(BADVERB)" : "(MISSING)";
      continue;
    }
    sp.verb = static_cast<char>(r.cp);
    if (badIndex) {
      out += "%!";
      out.push_back(sp.verb);
      out += "(BADINDEX)";
      continue;
    }
    if (sp.verb == 'T' && argi < n) {
      pad(sp, TypeName(args[argi++]), out, false);
      continue;
    }
    if (argi >= n) {
      out += "%!";
      out.push_back(sp.verb);
      out += "(MISSING)";
      continue;
    }
    if (sp.verb == 'v' && sp.sharp) sp.sharp = false;  // Go syntax form is not supported
    if (sp.verb == 'v' && sp.plus) {
      sp.plus = false;
      sp.plusV = true;
    }
    printArg(sp, args[argi++], out);
  }
  if (argi < n && !usedIndex) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      if (args[k].kind() == Value::Kind::Missing || args[k].kind() == Value::Kind::Nil) {
        out += "<nil>";
      } else {
        out += TypeName(args[k]);
        out.push_back('=');
        formatV(args[k], out, false);
      }
    }
    out.push_back(')');
  }
}

}  // namespace porch::htmltemplate
