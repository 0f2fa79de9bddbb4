#include "tools/heading_text.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(HeadingText, FirstHeadingsText) {
  const Case cases[] = {
      {"<h1 id=\"hi\">Hello, porch</h1><h2>Later</h2>", "Hello, porch"},
      {"<p>intro</p>\n<h3>Third <em>level</em></h3>", "Third level"},
      {"<H2 class=x>Upper</H2>", "Upper"},
      {"<h1>\n  Tea &amp; <code>&lt;tables&gt;</code>\n</h1>", "Tea & <tables>"},
      {"<h1>It&rsquo;s &frac12;&#8212;&#x2014;&nbsp;done</h1>",
       "It\xE2\x80\x99s \xC2\xBD\xE2\x80\x94\xE2\x80\x94\xC2\xA0"
       "done"},
      {"<h2><a href=\"/x\" title=\"a > b\">linked</a><!-- <h1>no</h1> --> text</h2>",
       "linked text"},
      {"<!-- <h1>commented</h1> --><h4>real</h4>", "real"},
      {"<h1>unclosed <b>bold", "unclosed bold"},
      {"<h1>one</h2>two</h1>", "onetwo"},  // only the closing tag of its own level ends it
      {"<h1></h1><h2>second</h2>", ""},
      {"<h10>no</h10><hr><header>no</header>", ""},
      {"<p>no heading &amp; no title</p>", ""},
      {"", ""},
      {"<h1>a < b</h1>", "a < b"},
      // A quote that opens no attribute value hides nothing: the tag ends at its '>'.
      {"<h1 data-x=it's>Quoted</h1>", "Quoted"},
      {"<h2 a\"b>Named</h2>", "Named"},
      {"<h1 title='a > b'>Kept</h1>", "Kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(HeadingText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tools
