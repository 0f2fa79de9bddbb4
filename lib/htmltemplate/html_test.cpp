/*
 * Checks the escapers by tables of input and exact expected output. Those sharing the value,
 * trusted flag and output signature go through run, while HTMLNameFilter, HTMLEscapeString and
 * StripTags are called directly.
 */
#include "htmltemplate/html.h"

#include <gtest/gtest.h>

#include <string>

namespace porch::htmltemplate {
namespace {

using namespace std::string_view_literals;

using Escaper = void (*)(std::string_view, bool, std::string&);

// The escapers append, so each call starts from an empty string.
std::string run(Escaper f, std::string_view s, bool trusted) {
  std::string out;
  f(s, trusted, out);
  return out;
}

// The first input needs its sv suffix: built from a plain literal, the view would end before the
// NUL and the U+FFFD bytes would not appear.
TEST(HTMLEscapers, ByContext) {
  struct Case {
    Escaper f;
    std::string_view in;
    bool trusted;
    const char* want;
  } cases[] = {
      {HTMLEscaper, "<a href=\"x\">'&+\0"sv, false,
       "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#43;\xEF\xBF\xBD"},
      {HTMLEscaper, "<b>&amp;</b>", true, "<b>&amp;</b>"},
      {AttrEscaper, "a\"b c", false, "a&#34;b c"},
      {AttrEscaper, "<b title=\"t\">x &amp; y</b>", true, "x &amp; y"},
      {RcdataEscaper, "</textarea>&amp;", false, "&lt;/textarea&gt;&amp;amp;"},
      {RcdataEscaper, "<b>&amp;</b>", true, "&lt;b&gt;&amp;&lt;/b&gt;"},
      {NospaceEscaper, "a b=c`d\te", false, "a&#32;b&#61;c&#96;d&#9;e"},
      {NospaceEscaper, "", false, "ZgotmplZ"},
      {NospaceEscaper, "\xEF\xB7\x90", false, "&#xfdd0;"},
      {NospaceEscaper, "<i>a b</i>", true, "a&#32;b"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.f, c.in, c.trusted), c.want) << c.in;
}

// "onclick" and "href" are refused for their attribute type, "a b" at its space and the empty name
// at once.
TEST(HTMLEscapers, NameFilterAndTextTemplatesHTML) {
  struct Case {
    const char* in;
    const char* want;
  } names[] = {{"Title", "title"},  {"onclick", "ZgotmplZ"}, {"href", "ZgotmplZ"},
               {"a b", "ZgotmplZ"}, {"", "ZgotmplZ"},        {"data-x", "ZgotmplZ"}};
  for (const auto& c : names) {
    std::string out;
    HTMLNameFilter(c.in, out);
    EXPECT_EQ(out, c.want) << c.in;
  }
  std::string out;
  HTMLEscapeString("<'\"&>", out);
  EXPECT_EQ(out, "&lt;&#39;&#34;&amp;&gt;");
}

// The '>' inside the quoted title must not end the tag, and a script's body goes together with its
// tags.
TEST(HTMLEscapers, StripTags) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain &amp; text", "plain &amp; text"},
      {"<b>bold</b> and <i title=\">\">it</i>", "bold and it"},
      {"a<script>x</script>b", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripTags(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace porch::htmltemplate
