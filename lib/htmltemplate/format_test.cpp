/*
 * Checks the text produced by the value formatting functions against exact expected strings in the
 * style of Go's fmt. The printf cases are table rows of a format, its arguments and the wanted
 * text; a helper formats each row into a fresh string, so rows share no state and can be reordered
 * freely. Bad formats are covered as well: a wrong verb, index or width must show up as a report
 * inside the output.
 */
#include "htmltemplate/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace porch::htmltemplate {
namespace {

// An int as a template constant gives it (the page data's integers are int64).
Value I(std::int64_t v) { return Value::Int(v, Value::IntType::Int); }

// Timestamp takes the default integer type, which %T names int64, unlike the int that I() gives.
// The pointer is what puts the "&" before the braces, also inside a list.
Value post() {
  return Value::PointerTo({{"Link", Value::StringRef("/a.md")},
                           {"Preview", Value::HTMLRef("<p>x</p>")},
                           {"Data", Value::HTMLRef("<p>x</p>")},
                           {"Timestamp", Value::Int(1700000000)}});
}

// The vector is taken by value, so the arguments stay alive for the whole call. Its size need not
// match the format, which lets rows test missing and extra arguments.
std::string sprintf(std::string_view format, std::vector<Value> args) {
  std::string out;
  Sprintf(format, args.data(), args.size(), out);
  return out;
}

struct Case {
  const char* format;
  std::vector<Value> args;
  const char* want;
};

// EXPECT_EQ does not stop the test, so later rows still run after a mismatch; the format is
// streamed to tell which row failed.
void runTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(sprintf(c.format, c.args), c.want) << c.format;
}

TEST(Printf, PointersAndIntegerKinds) {
  runTable({
      {"%v", {post()}, "&{/a.md <p>x</p> <p>x</p> 1700000000}"},
      {"%+v", {post()}, "&{Link:/a.md Preview:<p>x</p> Data:<p>x</p> Timestamp:1700000000}"},
      {"%v", {Value::Record({{"A", I(1)}})}, "{1}"},
      {"%v", {Value::List({post()})}, "[&{/a.md <p>x</p> <p>x</p> 1700000000}]"},
      {"%T %T %T %T %T",
       {Value::Int(1), I(1), Value::Int(1, Value::IntType::Uint8), post(), Value::Complex(0, 1)},
       "int64 int uint8 *struct complex128"},
      {"%s", {Value::Int(1700000000)}, "%!s(int64=1700000000)"},
      {"%s|%x", {I(5), Value::Int(98, Value::IntType::Uint8)}, "%!s(int=5)|62"},
      {"x", {Value::Int(1), I(2)}, "x%!(EXTRA int64=1, int=2)"},
  });
}

// Hex digits follow a binary point: 1.5 is 1 + 8/16, hence 0x1.8p+00. 1.96875 is 0x1.f8, a tie at
// one digit; it rounds up and carries into the exponent, giving 0x1.0p+01. %b prints an integer
// times a power of two: 4503599627370496 is 2^52, so p-52 makes it 1.
TEST(Printf, Floats) {
  runTable({
      {"%x|%X|%x|%x|%x",
       {Value::Float(1.5), Value::Float(1.5), Value::Float(0), Value::Float(1), Value::Float(-2.5)},
       "0x1.8p+00|0X1.8P+00|0x0p+00|0x1p+00|-0x1.4p+01"},
      {"%x|%.1x|%.3x|%+x",
       {Value::Float(std::ldexp(1.0, 100)), Value::Float(1.96875), Value::Float(1.5),
        Value::Float(3)},
       "0x1p+100|0x1.0p+01|0x1.800p+00|+0x1.8p+01"},
      {"%b|%b|%b",
       {Value::Float(1), Value::Float(0), Value::Float(-2)},
       "4503599627370496p-52|0p-1074|-4503599627370496p-51"},
      {"%v|%.2f|%e|%g|%8.3f|%-8.2f|",
       {Value::Float(2.5), Value::Float(3.14159), Value::Float(1234.5), Value::Float(1e-5),
        Value::Float(3.14159), Value::Float(1.5)},
       "2.5|3.14|1.234500e+03|1e-05|   3.142|1.50    |"},
      {"%v %v %v %+g % v",
       {Value::Float(NAN), Value::Float(INFINITY), Value::Float(-INFINITY), Value::Float(NAN),
        Value::Float(INFINITY)},
       "NaN +Inf -Inf +NaN  Inf"},
      {"%d|%s", {Value::Float(1.5), Value::Float(1.5)}, "%!d(float64=1.5)|%!s(float64=1.5)"},
  });
  // Long precisions are written whole.
  EXPECT_EQ(sprintf("%.600f", {Value::Float(1)}), "1." + std::string(600, '0'));
  EXPECT_EQ(sprintf("%.600e", {Value::Float(1)}), "1." + std::string(600, '0') + "e+00");
  runTable({});
}

// Verb and precision apply to both parts, and the imaginary part carries a sign even for NaN. A
// verb that does not fit reports the complex value as a whole.
TEST(Printf, Complex) {
  runTable({
      {"%v|%v|%v|%v",
       {Value::Complex(0, 1), Value::Complex(1.5, -2), Value::Complex(0, 2.5),
        Value::Complex(0, NAN)},
       "(0+1i)|(1.5-2i)|(0+2.5i)|(0+NaNi)"},
      {"%.2f|%e|%d",
       {Value::Complex(1.5, 2), Value::Complex(0, 1), Value::Complex(0, 1)},
       "(1.50+2.00i)|(0.000000e+00+1.000000e+00i)|%!d(complex128=(0+1i))"},
  });
}

// %q keeps printable non-ASCII text while %+q escapes it; the byte 0xff is not valid UTF-8 and
// becomes \xff. %#q uses backquotes unless the text holds a newline or a backquote. An integer is
// quoted as a rune, with -1 replaced by U+FFFD.
TEST(Printf, Quoting) {
  runTable({
      {"%q|%+q|%+q",
       {Value::String("\xC3\xA9"), Value::String("\xC3\xA9"), Value::String("\xF0\x9F\x98\x80")},
       "\"\xC3\xA9\"|\"\\u00e9\"|\"\\U0001f600\""},
      {"%q|%+q",
       {Value::String("a\"\\\n\x01\xff"), Value::String("a\x7f")},
       "\"a\\\"\\\\\\n\\x01\\xff\"|\"a\\x7f\""},
      {"%#q|%#q|%#q",
       {Value::String("a\tb"), Value::String("a\nb"), Value::String("a`b")},
       "`a\tb`|\"a\\nb\"|\"a`b\""},
      {"%q|%+q|%q|%q|%q",
       {I('x'), I(0xE9), I('\''), I(0x2028), I(-1)},
       "'x'|'\\u00e9'|'\\''|'\\u2028'|'\xEF\xBF\xBD'"},
  });
}

// In "%[2]*[1]d" the width comes from argument 2 (5) and the value from argument 1 (12), so three
// blanks precede 12. After "%[1]d" a plain %d goes on with argument 2. A bad width uses up its
// argument, is reported, and the value still prints. In %05d the sign counts towards the width:
// -0042.
TEST(Printf, ArgumentsWidthsAndReports) {
  runTable({
      {"%[3]d", {I(1)}, "%!d(BADINDEX)"},
      {"%[0]d|%[x]d|%[1]d", {I(1)}, "%!d(BADINDEX)|%!d(BADINDEX)|1"},
      {"%[2]d %[1]d", {I(1), I(2)}, "2 1"},
      {"%[1]d %d", {I(1), I(2)}, "1 2"},
      {"%[2]*[1]d|", {I(12), I(5)}, "   12|"},
      {"%d %d", {I(1)}, "1 %!d(MISSING)"},
      {"%d", {I(1), Value::String("a")}, "1%!(EXTRA string=a)"},
      {"%*d|%-*d|%.*f", {I(4), I(1), I(3), I(2), I(1), Value::Float(2.25)}, "   1|2  |2.2"},
      {"%*d", {Value::String("x"), I(1)}, "%!(BADWIDTH)1"},
      {"%.*d", {Value::String("x"), I(1)}, "%!(BADPREC)1"},
      {"%\xC3\xA9|%\xC3\xA9", {I(1)}, "%!\xC3\xA9(int=1)|%!\xC3\xA9(MISSING)"},
      {"abc%", {}, "abc%!(NOVERB)"},
      {"%!|%z", {I(1), Value::Bool(true)}, "%!!(int=1)|%!z(bool=true)"},
      {"%d|%v|%s", {Value::Nil(), Value(), Value::Nil()}, "%!d(<nil>)|<nil>|%!s(<nil>)"},
      {"%5t|%-6v|%05d|%+d|%x|%#o|%U|%#U",
       {Value::Bool(true), Value::Bool(false), I(-42), I(3), I(-255), I(8), I(0x1F600), I('x')},
       " true|false |-0042|+3|-ff|010|U+1F600|U+0078 'x'"},
      {"%6.2s|%-4s|%x|% X",
       {Value::String("abc"), Value::String("ab"), Value::String("hi"), Value::String("hi")},
       "    ab|ab  |6869|68 69"},
  });
}

// Blanks appear between 1 and 2 and between 3 and the missing value, but not next to "a" or "b",
// since a string on either side suppresses them. Sprintln puts one between its operands
// regardless.
TEST(Print, SpacesBetweenOperands) {
  std::vector<Value> args = {I(1), I(2), Value::String("a"), Value::String("b"), I(3), Value()};
  std::string out;
  Sprint(args.data(), args.size(), out);
  EXPECT_EQ(out, "1 2ab3 <nil>");
  out.clear();
  Sprintln(args.data(), 2, out);
  EXPECT_EQ(out, "1 2\n");
}

}  // namespace
}  // namespace porch::htmltemplate
