#include "text/html.h"

#include <gtest/gtest.h>

#include <string>

namespace porch::text {
namespace {

TEST(HTMLSpace, OnlyHTMLsFive) {
  std::string space;
  for (int c = 0; c < 256; ++c) {
    if (IsHTMLSpace(static_cast<char>(c))) space += static_cast<char>(c);
  }
  EXPECT_EQ(space, "\t\n\f\r ");  // no vertical tab, no NUL, nothing from 0x80 on
}

// Each spelling over the same texts: what it replaces, what it keeps, and the runs of plain text
// around and between the replaced bytes (the loop skips eight bytes at a time).
TEST(AppendEscaped, EachSpelling) {
  struct Case {
    std::string in;
    std::string html, goHTML, goTemplate, xml;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"plain text, longer than eight bytes", "plain text, longer than eight bytes",
       "plain text, longer than eight bytes", "plain text, longer than eight bytes",
       "plain text, longer than eight bytes"},
      {"<a href=\"x\">Tom & Jerry's</a>", "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry's&lt;/a&gt;",
       "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;",
       "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;",
       "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry's&lt;/a&gt;"},
      {"&&&&&&&&&&", "&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;",
       "&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;",
       "&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;",
       "&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;&amp;"},
      {"]]>", "]]&gt;", "]]&gt;", "]]&gt;", "]]&gt;"},
      {std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // XML keeps tab, line feed and carriage return and replaces the other controls.
      {"\t\n\r\x01\x1F\x7F+=`", "\t\n\r\x01\x1F\x7F+=`", "\t\n\r\x01\x1F\x7F+=`",
       "\t\n\r\x01\x1F\x7F+=`", "\t\n\r\xEF\xBF\xBD\xEF\xBF\xBD\x7F+=`"},
      // UTF-8 passes; XML replaces a byte that is not UTF-8 and the two non-characters it bars.
      {"caf\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBE\xEF\xBF\xBF \xFF\xC3",
       "caf\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBE\xEF\xBF\xBF \xFF\xC3",
       "caf\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBE\xEF\xBF\xBF \xFF\xC3",
       "caf\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBE\xEF\xBF\xBF \xFF\xC3",
       "caf\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const std::pair<const EscapeTable*, const std::string*> spellings[] = {
        {&kHTMLEscapes, &c.html},
        {&kGoHTMLEscapes, &c.goHTML},
        {&kGoTemplateHTMLEscapes, &c.goTemplate},
        {&kXMLEscapes, &c.xml}};
    for (std::size_t k = 0; k < std::size(spellings); ++k) {
      std::string out = "kept:";
      AppendEscaped(out, c.in, *spellings[k].first);
      EXPECT_EQ(out, "kept:" + *spellings[k].second) << "spelling " << k << ": " << c.in;
    }
  }
  std::string xml;
  AppendXMLEscaped(xml, "<\x02>");
  EXPECT_EQ(xml, "&lt;\xEF\xBF\xBD&gt;");
}

// The reference decoder under both rules, with text that only looks like a reference.
TEST(DecodeCharRef, BrowserAndGoRules) {
  struct Case {
    const char* in;
    const char* browser;
    const char* go;
  };
  const Case cases[] = {
      {"no refs", "no refs", "no refs"},
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'", "&<>\"'"},
      {"&QUOT;&colon;&lpar;&rpar;&quest;&num;&sol;", "\":()?#/", "\":()?#/"},
      {"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8", "\xE2\x89\x82\xCC\xB8"},
      {"&NotNestedGreaterGreater;", "\xE2\xAA\xA2\xCC\xB8", "\xE2\xAA\xA2\xCC\xB8"},
      {"&CounterClockwiseContourIntegral;", "\xE2\x88\xB3", "\xE2\x88\xB3"},
      {"&Aacute;&zwnj;&hearts;", "\xC3\x81\xE2\x80\x8C\xE2\x99\xA5",
       "\xC3\x81\xE2\x80\x8C\xE2\x99\xA5"},
      // Legacy names need no ';' and may run into what follows, the longest that fits first.
      {"&amp &lt", "& <", "& <"},
      {"&ampx; &copyright", "&x; \xC2\xA9right", "&x; \xC2\xA9right"},
      {"&copy &copy; &notit; &notin;", "\xC2\xA9 \xC2\xA9 \xC2\xACit; \xE2\x88\x89",
       "\xC2\xA9 \xC2\xA9 \xC2\xACit; \xE2\x88\x89"},
      {"&colon &unknown; &; & &#;", "&colon &unknown; &; & &#;", "&colon &unknown; &; & &#;"},
      {"&nosuch; &; &# &#x; & x", "&nosuch; &; &# &#x; & x",
       "&nosuch; &; &# \xEF\xBF\xBD & x"},  // Go reads the ';' as a digit position: U+FFFD
      {"&#x;", "&#x;", "\xEF\xBF\xBD"},
      {"&#X;a", "&#X;a",
       "\xEF\xBF\xBD"
       "a"},
      {"&#34;&#x27;&#X3C;&#60", "\"'<<", "\"'<<"},
      {"&#65;&#x42;&#X43;&#68", "ABCD", "ABCD"},
      {"&#9", "\t", "&#9"},  // Go wants at least three bytes after the '&'
      {"&#0;&#xD800;&#x110000;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&#99999999999;", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"&#4294967361;", "\xEF\xBF\xBD", "A"},  // 2^32 + 65: Go's 32 bits wrap to 65
      {"&#x80;&#150;&#x81;", "\xE2\x82\xAC\xE2\x80\x93\xC2\x81",
       "\xE2\x82\xAC\xE2\x80\x93\xC2\x81"},  // Windows-1252 in the C1 range, 0x81 as it is
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a&", "a&", "a&"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnescapeHTML(c.in), c.browser) << c.in;
    EXPECT_EQ(UnescapeHTML(c.in, CharRefRules::GoUnescapeString), c.go) << c.in;
  }
  // One reference at a time: the bytes read, and nothing appended where there is none.
  std::string out = "x";
  EXPECT_EQ(DecodeCharRef("&eacute;tude", out), 8u);
  EXPECT_EQ(DecodeCharRef("&zz;", out), 0u);
  EXPECT_EQ(DecodeCharRef("&#xE9", out), 5u);
  EXPECT_EQ(DecodeCharRef("a&amp;", out), 0u);
  EXPECT_EQ(out, "x\xC3\xA9\xC3\xA9");
}

TEST(ReadHTMLTag, NameKindAndEnd) {
  struct Case {
    std::string html;
    std::size_t end;  // npos: not closed
    const char* name;
    bool closing;
    bool selfClosing;
  };
  constexpr std::size_t npos = std::string_view::npos;
  const Case cases[] = {
      {"<p>", 3, "p", false, false},
      {"<H2 class=x>text", 12, "h2", false, false},
      {"</DIV >", 7, "div", true, false},
      {"<br/>", 5, "br", false, true},
      {"<svg viewBox=\"0 0 1 1\" />", 25, "svg", false, true},
      {"<a href=/x/>", 12, "a", false, false},  // the unquoted value "/x/" keeps its slash
      {"<a title=\"a > b\" x='>'>", 23, "a", false, false},
      {"<a title = \"spaced\">", 20, "a", false, false},
      {"<a b\"c>", 7, "a", false, false},  // a quote inside a name starts no value
      {"<a =x>", 6, "a", false, false},    // a name may begin with '='
      {"<img\tsrc=a\nalt=b>", 17, "img", false, false},
      {"<a title=\"open", npos, "a", false, false},
      {"<a title=", npos, "a", false, false},
      {"<p", npos, "p", false, false},
  };
  for (const auto& c : cases) {
    HTMLTag t = ReadHTMLTag(c.html, 0);
    EXPECT_EQ(t.end, c.end) << c.html;
    EXPECT_EQ(t.name, c.name) << c.html;
    EXPECT_EQ(t.closing, c.closing) << c.html;
    EXPECT_EQ(t.selfClosing, c.selfClosing) << c.html;
  }
  EXPECT_EQ(ReadHTMLTag("text <em>x", 5).end, 9u);
}

}  // namespace
}  // namespace porch::text
