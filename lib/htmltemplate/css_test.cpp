/*
 * Runs the CSS filter, escaper and decoder over tables of input and expected output. The second
 * test also decodes each escaped text and expects the input back, so the escaper and the decoder
 * have to agree on where a hex escape ends.
 */
#include "htmltemplate/css.h"

#include <gtest/gtest.h>

#include <string>

namespace porch::htmltemplate {
namespace {

TEST(CSSEscapers, ValueFilter) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"red", "red"},
      {"10px", "10px"},
      {"#fff", "#fff"},
      {"-webkit-box", "-webkit-box"},
      {"Arial, sans-serif", "Arial, sans-serif"},
      {"\\72 ed", "red"},  // decoded
      // Only the name characters count, lower-cased: every spelling of the two names fails.
      {"-moz-binding", "ZgotmplZ"},
      {"-moz- binding", "ZgotmplZ"},
      {"-MOZ-Binding", "ZgotmplZ"},
      {"expression", "ZgotmplZ"},
      {"EXPRESSION(", "ZgotmplZ"},
      {"ex\\70ression", "ZgotmplZ"},
      {"e x p r e s s i o n", "ZgotmplZ"},
      // Brackets, quotes, comments and the like fail on their own.
      {"a(b", "ZgotmplZ"},
      {"a;b", "ZgotmplZ"},
      {"a--b", "ZgotmplZ"},
      {"</style>", "ZgotmplZ"},
      {"url(x)", "ZgotmplZ"},
      {"@import", "ZgotmplZ"},
  };
  for (const auto& c : cases) {
    std::string out;
    CSSValueFilter(c.in, out);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// In "1+1a" the escape needs a space, as '1' is a hex digit; in "{};:" the next character is a
// backslash until the end, so just the last one gets it.
TEST(CSSEscapers, EscaperAndDecoder) {
  struct Case {
    const char* in;
    const char* escaped;
  } cases[] = {
      {"a\"b</style>", "a\\22 b\\3c\\2fstyle\\3e "},
      {"a\\b", "a\\\\b"},
      {"(x)", "\\28x\\29 "},
      {"(a)", "\\28 a\\29 "},
      {"{};:", "\\7b\\7d\\3b\\3a "},
      {"1+1a", "1\\2b 1a"},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::string out;
    CSSEscaper(c.in, out);
    EXPECT_EQ(out, c.escaped) << c.in;
    EXPECT_EQ(DecodeCSS(out), c.in) << c.in;
  }
  // \0000e9 has all six digits and needs no space after it; \E9 is ended by a space, which is
  // eaten.
  EXPECT_EQ(DecodeCSS("\\0000e9x \\E9 \\\"q"), "\xC3\xA9x \xC3\xA9\"q");
  EXPECT_TRUE(EndsWithCSSKeyword("background:URL", "url"));
  EXPECT_FALSE(EndsWithCSSKeyword("myurl", "url"));
}

}  // namespace
}  // namespace porch::htmltemplate
