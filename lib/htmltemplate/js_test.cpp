/*
 * Runs tables of inputs through the JS escapers and the slash rule and compares the exact text or
 * context they give. The escapers append to their output, so each case gets a fresh string.
 */
#include "htmltemplate/js.h"

#include <gtest/gtest.h>

#include <string>

namespace porch::htmltemplate {
namespace {

using namespace std::string_view_literals;

TEST(JSEscapers, Strings) {
  using Escaper = void (*)(std::string_view, std::string&);
  struct Case {
    Escaper f;
    // A view, so that the first case, written with the sv suffix, keeps the NUL byte in its
    // middle; a plain C string would end there.
    std::string_view in;
    const char* want;
  } cases[] = {
      {JSStrEscaper, "</script>\"'\\&+\n\0\xE2\x80\xA8\xC3\xA9"sv,
       "\\u003c\\/script\\u003e\\u0022\\u0027\\\\\\u0026\\u002b\\n\\u0000\\u2028\xC3\xA9"},
      {JSStrEscaper, "`${x}`", "\\u0060${x}\\u0060"},
      {JSTmplLitEscaper, "`${x}`", "\\u0060\\u0024\\u007bx\\u007d\\u0060"},
      {JSRegexpEscaper, "a.b*(c)[d]{e}|^$?-/", "a\\.b\\*\\(c\\)\\[d\\]\\{e\\}\\|\\^\\$\\?\\-\\/"},
      {JSRegexpEscaper, "", "(?:)"},
      {JSEscapeString, "a'b\"c<d>&=\x01\xC2\x85",
       "a\\'b\\\"c\\u003Cd\\u003E\\u0026\\u003D\\u0001\\u0085"},
  };
  for (const auto& c : cases) {
    std::string out;
    c.f(c.in, out);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Covers padding and its absence: words and numbers get blanks, while quoted strings, lists and
// objects start and end with punctuation and get none. 1e21 sits on the boundary where exponents
// begin.
TEST(JSEscapers, Values) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value::Int(42), " 42 "},
      {Value::Float(0.5), " 0.5 "},
      {Value::Float(1e21), " 1e+21 "},
      {Value::Bool(true), " true "},
      {Value(), " null "},
      {Value::String("</script>"), "\"\\u003c/script\\u003e\""},
      {Value::List({Value::Int(1), Value::String("a")}), "[1,\"a\"]"},
      {Value::Map({{"k", Value::Nil()}}), "{\"k\":null}"},
      {Value::PointerTo({{"A", Value::Int(1)}}), "{\"A\":1}"},
      {Value::Complex(0, 1), " /* json: unsupported type: complex128 */null "},
  };
  for (const auto& c : cases) {
    std::string out;
    JSValEscaper(c.v, out);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(JSEscapers, RegexpOrDivisionAfter) {
  struct Case {
    const char* code;
    JsCtx want;
  } cases[] = {
      {"", JsCtx::Unknown},  // nothing: the preceding context stands
      {"  \t", JsCtx::Unknown},   {"x =", JsCtx::Regexp},   {"return", JsCtx::Regexp},
      {"typeof ", JsCtx::Regexp}, {"a +", JsCtx::Regexp},   {"a ++", JsCtx::DivOp},
      {"a ---", JsCtx::Regexp},   {"a - -", JsCtx::Regexp}, {"}", JsCtx::Regexp},
      {")", JsCtx::DivOp},        {"]", JsCtx::DivOp},      {"x", JsCtx::DivOp},
      {"42", JsCtx::DivOp},       {"42.", JsCtx::DivOp},    {".", JsCtx::Regexp},
      {"myreturn", JsCtx::DivOp},
  };
  // Unknown is passed as the preceding context, so getting it back shows that blank code leaves
  // the context alone; the other branches return Regexp or DivOp.
  for (const auto& c : cases) EXPECT_EQ(NextJSCtx(c.code, JsCtx::Unknown), c.want) << c.code;
}

}  // namespace
}  // namespace porch::htmltemplate
