/*
 * Turns values into text by the rules of Go's fmt and strconv. Plain printing goes through
 * formatV, while Sprintf parses a format string into a Verb and passes it with each operand to
 * printArg, which picks a formatter by kind. Both paths share formatComposite for lists, maps and
 * records, which calls back for each element. The formatters build an unpadded body and leave the
 * width to pad, except where zeros must follow a number prefix. Mistakes in a format are written
 * into the output as "%!" reports and are never raised as errors.
 */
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

// The imaginary part must show a sign. FormatFloat writes one itself for negative and infinite
// values, so "+" is added only for the others: 1 and 2 give "(1+2i)", 1 and negative zero give
// "(1-0i)".
void FormatComplex(double re, double im, std::string& out) {
  out.push_back('(');
  FormatFloat(re, out);
  if (!std::signbit(im) && !std::isnan(im) && !std::isinf(im)) out.push_back('+');
  if (std::isnan(im)) out.push_back('+');
  FormatFloat(im, out);
  out += "i)";
}

void FormatInt(std::int64_t i, std::string& out) {
  // The longest 64-bit value takes 20 characters with its sign. to_chars writes no terminator, so
  // the end comes from r.ptr.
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
  // The copy supplies the terminator atoi needs; atoi accepts the leading sign, so "+03" gives 3.
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Written before the zero test, so negative zero prints as "-0".
  if (neg) out.push_back('-');
  if (digits == "0") {
    out.push_back('0');
    return;
  }
  int nd = static_cast<int>(digits.size());
  // Fixed notation is kept for exponents from -4 to 5: 100000 prints in full, 1000000 becomes
  // "1e+06", and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      // With a std::string source the 1 is a start position, not a count: this appends everything
      // after the first digit.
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
  // For 0.00012 the digits are "12" and the exponent -4, so dp is -3 and three zeros go between
  // "0." and the digits.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    // Fills up to the units place: 100000 has the single digit "1" and dp 6, so five zeros follow.
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(dp));
  }
}

namespace {

// strconv's appendEscapedRune: `r` as it stands inside a literal quoted with `quote`.
void escapedRune(std::uint32_t r, char quote, bool ascii, std::string& out) {
  // Comes before the printable test, since the quote and the backslash are printable themselves
  // and would otherwise go out bare.
  if (r == static_cast<unsigned char>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  // In ASCII mode, printable characters from 0x80 up fall through to the numeric escapes.
  if (ascii ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // Only values below 0x80 reach the two-digit form here; for example 0x1b gives "\x1b".
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out.push_back(text::kLowerHexDigits[r >> 4]);
    out.push_back(text::kLowerHexDigits[r & 15]);
    return;
  }
  // Surrogates and values beyond Unicode cannot be written as such and are shown as the
  // replacement character.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = text::kReplacementChar;
  if (r < 0x10000) {
    out += "\\u";
    for (int sh = 12; sh >= 0; sh -= 4) out.push_back(text::kLowerHexDigits[(r >> sh) & 15]);
  } else {
    out += "\\U";
    for (int sh = 28; sh >= 0; sh -= 4) out.push_back(text::kLowerHexDigits[(r >> sh) & 15]);
  }
}

// strconv's quoteWith: bytes that are not UTF-8 as \x escapes.
void quoteWith(std::string_view s, char quote, bool ascii, std::string& out) {
  out.push_back(quote);
  while (!s.empty()) {
    text::DecodedUTF8 r = text::DecodeUTF8(s);
    // A one-byte result with the replacement character marks an undecodable byte. A real U+FFFD in
    // the text takes three bytes and goes through escapedRune instead.
    if (r.cp == text::kReplacementChar && r.size == 1) {
      auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(text::kLowerHexDigits[b >> 4]);
      out.push_back(text::kLowerHexDigits[b & 15]);
    } else {
      escapedRune(r.cp, quote, ascii, out);
    }
    s.remove_prefix(r.size);
  }
  out.push_back(quote);
}

// strconv.CanBackquote: a single line without control characters (but tabs), backquotes,
// invalid UTF-8 or byte order marks.
bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    text::DecodedUTF8 r = text::DecodeUTF8(s);
    s.remove_prefix(r.size);
    if (r.size > 1) {
      if (r.cp == 0xFEFF) return false;
      continue;
    }
    // Only one-byte results get this far, so this catches an undecodable byte and not a properly
    // encoded U+FFFD.
    if (r.cp == text::kReplacementChar) return false;
    if ((r.cp < ' ' && r.cp != '\t') || r.cp == '`' || r.cp == 0x7F) return false;
  }
  return true;
}

}  // namespace

void QuoteString(std::string_view s, std::string& out, bool ascii) {
  quoteWith(s, '"', ascii, out);
}

namespace {

// Go's layout of a list ("[a b]"), a map ("map[k:a]") or a record ("{a b}", or "{k:a}" with
// `fieldNames`): `elem` prints an element, `key` a map key.
template <typename Elem, typename Key>
void formatComposite(const Value& v, bool fieldNames, std::string& out, Elem elem, Key key) {
  // Writes only brackets, separators and field names; elem and key must append to the same out
  // themselves. Other kinds produce nothing, so callers send only these three.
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
      if (v.IsPointer()) out.push_back('&');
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

// plus matters only for records, where it adds field names, and is passed down to nested ones.
// HTML values print as their plain text.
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
    case Value::Kind::Complex:
      FormatComplex(v.Real(), v.Imag(), out);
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

// The parsed form of one directive. Width and precision use -1 for "not given", which must stay
// distinct from 0, because a precision of 0 changes the output.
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
    // Advancing by at least one byte guarantees an end. An undecodable byte counts as one
    // character.
    s.remove_prefix(std::max<std::uint32_t>(1, text::DecodeUTF8(s).size));
    ++n;
  }
  return n;
}

// Width counts characters, not bytes, so a two-byte letter takes one column. Text already wide
// enough is never cut.
void pad(const Verb& sp, std::string_view body, std::string& out, bool numeric) {
  std::size_t n = runeCount(body);
  // The negative test must come first, because -1 converted to size_t would be an enormous width.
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
    // "-42" in width 6 becomes "-00042": the sign, three zeros, then the digits.
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// An operand as fmt's error reports show it: "<nil>", or "type=value".
void typedValue(const Value& v, std::string& out) {
  if (v.kind() == Value::Kind::Missing || v.kind() == Value::Kind::Nil) {
    out += "<nil>";
    return;
  }
  out += TypeName(v);
  out.push_back('=');
  formatV(v, out, false);
}

// Writes the report for a verb the operand does not accept, such as "%!d(string=hi)".
void badVerb(const Verb& sp, const Value& v, std::string& out) {
  out += "%!";
  out.push_back(sp.verb);
  out.push_back('(');
  typedValue(v, out);
  out.push_back(')');
}

// The character verbs finish in the first switch. The rest reduce to a base and a digit set, and
// the body is then assembled as sign, prefix and digits.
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
      auto r = static_cast<std::uint32_t>(v);
      // The range is tested on v, not on the shortened r: 4294967361 would otherwise be cut to 65
      // and pass as "A".
      if (v < 0 || v > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = text::kReplacementChar;
      body.push_back('\'');
      escapedRune(r, '\'', sp.plus, body);
      body.push_back('\'');
      pad(sp, body, out, false);
      return;
    }
    case 'U': {
      char buf[32];
      // Four digits are a minimum, so 65 gives "U+0041". A negative number is shown as its
      // unsigned 64-bit pattern, 16 digits, which still fits the buffer.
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
  // Subtracting as unsigned gives the right magnitude even for the lowest 64-bit value, whose
  // signed negation would overflow.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::string num;
  // Yields digits from the lowest up, hence the insertion at the front. Zero yields none and is
  // handled next.
  while (u) {
    num.insert(num.begin(), digits[u % static_cast<std::uint64_t>(base)]);
    u /= static_cast<std::uint64_t>(base);
  }
  // A precision of 0 prints the number zero with no digits at all.
  if (num.empty() && sp.prec != 0) num.push_back('0');
  // Precision is a minimum number of digits: 42 with precision 5 becomes "00042".
  if (sp.prec > 0 && num.size() < static_cast<std::size_t>(sp.prec)) {
    num.insert(0, static_cast<std::size_t>(sp.prec) - num.size(), '0');
  }
  std::string_view prefix;
  if (sp.verb == 'O') {
    prefix = "0o";
  } else if (sp.sharp) {
    if (base == 16) prefix = sp.verb == 'X' ? "0X" : "0x";
    if (base == 2) prefix = "0b";
    // A plain "0" or digits already padded with a leading zero need no further octal prefix.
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
  // An explicit precision already settles the number of zeros, so any remaining width is filled
  // with spaces.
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

// strconv's 'b' format: the mantissa in decimal, "p", the binary exponent ("4503599627370496p-52").
void binaryFloat(double v, std::string& out) {
  std::uint64_t bits = 0;
  // Copying the bytes reads the bit pattern without breaking the aliasing rules.
  std::memcpy(&bits, &v, sizeof bits);
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  if (exp == 0) {
    // Subnormals use the same scale as exponent field 1 but have no implied leading bit, so the
    // 53rd bit is added only in the other branch.
    exp = 1;  // subnormal
  } else {
    mant |= std::uint64_t{1} << 52;
  }
  // Takes off the bias and a further 52, because the mantissa is printed as a whole number. For
  // 1.0 the field is 1023 and the result is 4503599627370496p-52.
  exp -= 1023 + 52;
  if (bits >> 63) out.push_back('-');
  out += std::to_string(mant);
  out.push_back('p');
  if (exp >= 0) out.push_back('+');
  out += std::to_string(exp);
}

// strconv's 'x' format: "0x1.8p+00", the leading digit 1 (0 for zero), the exponent of at least
// two digits; `prec` hex digits after the point (rounded to even), or as many as needed when < 0.
void hexFloat(double v, int prec, bool upper, std::string& out) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  if (exp == 0) {
    exp = 1;
  } else {
    mant |= std::uint64_t{1} << 52;
  }
  exp -= 1023;
  // Zero has no leading bit to place, so its exponent is set directly and prints as "p+00".
  if (mant == 0) exp = 0;
  // Shift the leading 1 (if any) to bit 60.
  mant <<= 60 - 52;
  // Normal numbers already have their leading bit at 60; the loop runs only for subnormals,
  // lowering the exponent by one for each shift.
  while (mant != 0 && (mant & (std::uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // The 60 bits below the leading one make 15 hex digits, so a precision of 15 or more drops
  // nothing.
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    std::uint64_t extra = (mant << shift) & ((std::uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // extra holds the dropped bits, with one half at bit 59. Adding the lowest kept bit makes an
    // exact half round up only when that bit is odd.
    if ((extra | (mant & 1)) > (std::uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    // Rounding can carry into the next binary place. 1.5 with precision 0 goes from 1 to 2, which
    // is halved again with the exponent raised, giving "0x1p+01".
    if (mant & (std::uint64_t{1} << 61)) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* digits = upper ? text::kUpperHexDigits : text::kLowerHexDigits;
  if (bits >> 63) out.push_back('-');
  out.push_back('0');
  out.push_back(upper ? 'X' : 'x');
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  // Pushes the leading digit out of the top of the word, so the next hex digit sits in bits 60 to
  // 63.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    // Stops once no set bits remain, so no trailing zeros are printed: 1.5 gives "0x1.8p+00".
    for (; mant != 0; mant <<= 4) out.push_back(digits[(mant >> 60) & 15]);
  } else if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i, mant <<= 4) out.push_back(digits[(mant >> 60) & 15]);
  }
  out.push_back(upper ? 'P' : 'p');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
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
    // Zeros in front of a word would be misleading, so infinity in width 5 with the zero flag is "
    // +Inf".
    s2.zero = false;
    pad(s2, body, out, false);
    return;
  }
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  // These forms are built here: 'b' has no printf counterpart, hex follows strconv's layout, and
  // plain 'g' wants the shortest exact digits, where printf would use six.
  if (verb == 'b' || verb == 'x' || verb == 'X' ||
      ((verb == 'g' || verb == 'G') && sp.prec < 0 && !sp.sharp)) {
    // The formatters below write only a minus. Testing the sign bit rather than v < 0 keeps
    // negative zero from getting a plus as well.
    if (!std::signbit(v)) {
      if (sp.plus) {
        body.push_back('+');
      } else if (sp.space) {
        body.push_back(' ');
      }
    }
    if (verb == 'b') {
      binaryFloat(v, body);
    } else if (verb == 'x' || verb == 'X') {
      hexFloat(v, sp.prec, verb == 'X', body);
    } else {
      FormatFloat(v, body);
      if (verb == 'G') {
        // The value is finite here, so the exponent marker is the only letter to change.
        for (char& c : body) {
          if (c == 'e') c = 'E';
        }
      }
    }
  } else {
    if (verb == 'F') verb = 'f';
    // Builds a printf format from the flags and precision only. Width is left to pad, which works
    // on the finished text.
    std::string f = "%";
    if (sp.plus) f += '+';
    if (sp.space) f += ' ';
    if (sp.sharp) f += '#';
    f += '.';
    int prec = sp.prec >= 0 ? sp.prec : ((verb == 'g' || verb == 'G') ? -1 : 6);
    if (prec < 0) {
      // Drops the dot as well, because printf reads a dot without a number as precision 0, not as
      // its default.
      f.pop_back();
    } else {
      f += std::to_string(prec);
    }
    f += verb;
    // Sized first: a precision of up to a million digits is allowed, as in Go.
    int len = std::snprintf(nullptr, 0, f.c_str(), v);
    std::size_t at = body.size();
    body.resize(at + static_cast<std::size_t>(len));
    // The size includes the terminator, which lands on the string's own terminating position just
    // past the last character.
    std::snprintf(body.data() + at, static_cast<std::size_t>(len) + 1, f.c_str(), v);
  }
  pad(sp, body, out, true);
}

void fmtString(const Verb& sp, std::string_view s, std::string& out) {
  std::string body;
  // Precision counts characters for these verbs but bytes for hex. A precision of 2 on "héllo"
  // keeps three bytes, "hé".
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
      // A backquoted literal has no escapes, so text it cannot hold falls back to the
      // double-quoted form.
      if (sp.sharp && canBackquote(s)) {
        body = "`";
        body += s;
        body += "`";
      } else {
        QuoteString(s, body, sp.plus);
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
        // With the space flag each byte gets its own prefix, otherwise only the first: "hi"
        // becomes "0x68 0x69" or "0x6869".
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

// Chooses by the operand's kind first, then checks that the kind accepts the verb; if not, a
// report takes the operand's place. Composites apply the whole directive to each element, so width
// 3 with 'd' prints the list of 1 and 2 as "[  1   2]".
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
    case Value::Kind::Complex:
      switch (sp.verb) {
        case 'v':
        case 'b':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'x':
        case 'X':
          if (v.kind() == Value::Kind::Float) {
            fmtFloatSpec(sp, v.AsFloat(), out);
          } else {
            // Both parts in the verb, the imaginary one always signed.
            out.push_back('(');
            fmtFloatSpec(sp, v.Real(), out);
            // A copy, so the forced sign affects the imaginary part alone: 1 and 2 with "%.1f"
            // give "(1.0+2.0i)". Width is applied to each part separately.
            Verb im = sp;
            im.plus = true;
            fmtFloatSpec(im, v.Imag(), out);
            out += "i)";
          }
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

// These names appear in error messages, in "%!" reports and for the 'T' verb, so changing one
// changes visible output.
std::string_view TypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Missing:
    case Value::Kind::Nil:
      return "<nil>";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      switch (v.intType()) {
        case Value::IntType::Int64:
          return "int64";
        case Value::IntType::Int:
          return "int";
        case Value::IntType::Uint8:
          return "uint8";
      }
      return "int";
    case Value::Kind::Float:
      return "float64";
    case Value::Kind::Complex:
      return "complex128";
    case Value::Kind::String:
      return "string";
    case Value::Kind::HTML:
      return "template.HTML";
    case Value::Kind::List:
      return "[]interface {}";
    case Value::Kind::Map:
      return "map[string]interface {}";
    case Value::Kind::Record:
      return v.IsPointer() ? "*struct" : "struct";
  }
  return "?";
}

void Sprint(const Value* args, std::size_t n, std::string& out) {
  for (std::size_t i = 0; i < n; ++i) {
    // A space goes between two operands only when neither is a string: 1, 2 and "a" print as "1
    // 2a". Sprintln separates every pair.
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

namespace {

bool tooLarge(int x) { return x > 1000000 || x < -1000000; }

// fmt's parsenum: a decimal number at format[i, end); `isNum` false when there is none or it is
// unreasonably long.
int parseNum(std::string_view format, std::size_t& i, std::size_t end, bool& isNum) {
  int num = 0;
  isNum = false;
  for (; i < end && text::IsASCIIDigit(format[i]); ++i) {
    // Tested before each multiplication, so num never goes beyond 1000000 * 10 + 9 and cannot
    // overflow. On failure i jumps to the end, which gives up on the rest of that stretch.
    if (tooLarge(num)) {
      i = end;
      isNum = false;
      return 0;
    }
    num = num * 10 + (format[i] - '0');
    isNum = true;
  }
  return num;
}

// fmt's intFromArg: the argument used by a '*' width or precision.
int intFromArg(const Value* args, std::size_t n, std::size_t& argNum, bool& isInt) {
  int num = 0;
  isInt = false;
  if (argNum < n) {
    if (args[argNum].kind() == Value::Kind::Int) {
      std::int64_t v = args[argNum].AsInt();
      if (v >= -1000000 && v <= 1000000) {
        num = static_cast<int>(v);
        isInt = true;
      }
    }
    // An argument of the wrong kind or out of range is still used up, so later verbs keep their
    // places.
    ++argNum;
  }
  return num;
}

}  // namespace

// A port of fmt's doPrintf: flags, an optional [n] argument index, width and precision (numbers
// or '*'), the verb; then the reports of missing, bad and extra arguments.
void Sprintf(std::string_view format, const Value* args, std::size_t n, std::string& out) {
  const std::size_t end = format.size();
  std::size_t argNum = 0;
  bool afterIndex = false;  // the previous item was an index like [3]
  // Stays set for the rest of the format: one explicit index anywhere turns off the report of
  // extra arguments.
  bool reordered = false;
  bool goodArgNum = true;
  // fmt's argNumber: an explicit [n] index at format[i], if any.
  auto argNumber = [&](std::size_t& i) {
    // Without a bracket nothing moves and the state is kept. Otherwise the index, counted from 1
    // in the format, selects the next argument: with 10 and 20, "%[2]d %[1]d" prints "20 10".
    if (i >= end || format[i] != '[') return false;
    reordered = true;
    // fmt's parseArgNumber: the closing bracket, and a number before it.
    std::size_t width = 1;
    bool ok = false;
    int index = 0;
    if (end - i >= 3) {
      for (std::size_t k = i + 1; k < end; ++k) {
        if (format[k] == ']') {
          std::size_t j = i + 1;
          bool isNum = false;
          int num = parseNum(format, j, k, isNum);
          width = k - i + 1;
          // The number must fill the whole bracket, so "[2x]" is rejected, yet it is still skipped
          // up to the "]". Without a closing bracket only the "[" is skipped.
          if (isNum && j == k) {
            ok = true;
            index = num - 1;
          }
          break;
        }
      }
    }
    i += width;
    if (ok && index >= 0 && static_cast<std::size_t>(index) < n) {
      argNum = static_cast<std::size_t>(index);
      return true;
    }
    // The directive is still parsed to its end, so the report can name the verb.
    goodArgNum = false;
    return ok;
  };
  for (std::size_t i = 0; i < end;) {
    goodArgNum = true;
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    i = pct + 1;
    Verb sp;
    // Flags may come in any order and repeat. A minus cancels zero whichever comes first.
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        sp.sharp = true;
      } else if (c == '0') {
        sp.zero = !sp.minus;  // only pad with zeros on the left
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '-') {
        sp.minus = true;
        sp.zero = false;
      } else if (c == ' ') {
        sp.space = true;
      } else {
        break;
      }
    }
    afterIndex = argNumber(i);
    if (i < end && format[i] == '*') {
      ++i;
      bool isInt = false;
      sp.width = intFromArg(args, n, argNum, isInt);
      if (!isInt) {
        out += "%!(BADWIDTH)";
        sp.width = -1;
      }
      // A negative width argument means left-justified: -5 acts as width 5 with the minus flag.
      if (isInt && sp.width < 0) {
        sp.width = -sp.width;
        sp.minus = true;
        sp.zero = false;
      }
      // The index belonged to the "*", so the operand may have one of its own: "%[2]*[1]d" with 7
      // and 4 prints 7 in width 4.
      afterIndex = false;
    } else {
      bool isNum = false;
      int w = parseNum(format, i, end, isNum);
      if (isNum) sp.width = w;
      if (afterIndex && isNum) goodArgNum = false;  // "%[3]2d"
    }
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (afterIndex) goodArgNum = false;  // "%[3].2d"
      afterIndex = argNumber(i);
      if (i < end && format[i] == '*') {
        ++i;
        bool isInt = false;
        sp.prec = intFromArg(args, n, argNum, isInt);
        // Unlike a width, a negative precision has no meaning and is reported as bad.
        if (sp.prec < 0) {
          sp.prec = -1;
          isInt = false;
        }
        if (!isInt) out += "%!(BADPREC)";
        afterIndex = false;
      } else {
        bool isNum = false;
        int p = parseNum(format, i, end, isNum);
        // A dot without digits means precision 0, not an absent one.
        sp.prec = isNum ? p : 0;
      }
    }
    // An index may also stand directly before the verb, unless one was just read there.
    if (!afterIndex) afterIndex = argNumber(i);
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    text::DecodedUTF8 r = text::DecodeUTF8(format.substr(i));
    i += r.size;
    if (r.cp == '%') {  // absorbs no operand, ignores width and precision
      out.push_back('%');
      continue;
    }
    auto badVerbText = [&](std::string_view what) {
      out += "%!";
      AppendRune(out, r.cp);
      out += what;
    };
    // Tested before the count, since after a bad index argNum does not point at the argument that
    // was asked for.
    if (!goodArgNum) {
      badVerbText("(BADINDEX)");
      continue;
    }
    if (argNum >= n) {
      badVerbText("(MISSING)");
      continue;
    }
    // Counting goes on from the argument just used, so a plain verb after "%[2]d" takes the third.
    const Value& arg = args[argNum++];
    if (r.cp >= 0x80) {
      // No operand has a verb outside ASCII.
      badVerbText("(");
      typedValue(arg, out);
      out.push_back(')');
      continue;
    }
    sp.verb = static_cast<char>(r.cp);
    // Handled before printArg because it accepts operands of every kind, nil included.
    if (sp.verb == 'T') {
      std::string_view name = TypeName(arg);
      pad(sp, sp.prec >= 0 ? name.substr(0, static_cast<std::size_t>(sp.prec)) : name, out, false);
      continue;
    }
    if (sp.verb == 'v') {
      sp.sharp = false;  // Go-syntax output (%#v) is not supported: printed as %v
      sp.plusV = sp.plus;
      sp.plus = false;
    }
    printArg(sp, arg, out);
  }
  // Extra arguments are reported unless the format chose arguments by index.
  if (!reordered && argNum < n) {
    // "%d" with 1 and 2 gives "1%!(EXTRA int=2)".
    out += "%!(EXTRA ";
    for (std::size_t k = argNum; k < n; ++k) {
      if (k > argNum) out += ", ";
      typedValue(args[k], out);
    }
    out.push_back(')');
  }
}

}  // namespace porch::htmltemplate
