/*
 * Pins down the exact HTML that MdToHTML returns, comparing whole strings, so even a changed line
 * feed or entity fails. A table gives one small input for each rule. Two more tests cover what no
 * single row can show: line endings do not alter the result, and one call leaves nothing behind
 * for the next.
 */
#include "tools/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace tools {
namespace {

// The texts are C strings, so an input holding a NUL byte would be cut short there.
struct Case {
  const char* name;
  const char* md;
  const char* html;
};

// The behaviour every post relies on, one case per rule of the post dialect.
TEST(MdToHTML, PostDialect) {
  // Some rows fix surprising results. Two dollar signs in "$5 or $6" pair up as math, leaving the
  // 6 as text; "page.html" opens in a new tab like an outside link, while "./x" does not.
  const Case cases[] = {
      {"empty", "", ""},
      {"snake case", "snake_case_name", "<p>snake_case_name</p>\n"},
      {"bold before a word", "**bold**word", "<p><strong>bold</strong>word</p>\n"},
      {"strikethrough", "~~gone~~", "<p><del>gone</del></p>\n"},
      {"single tilde", "~soft~", "<p><em>soft</em></p>\n"},
      {"hash without space", "#Title", "<p>#Title</p>\n"},
      {"closing hashes", "# Title #", "<h1>Title</h1>\n"},
      {"heading id", "## Intro {#start}", "<h2 id=\"start\">Intro</h2>\n"},
      {"second heading id", "## A {#start}\n## B {#start}",
       "<h2 id=\"start\">A</h2>\n<h2 id=\"start-1\">B</h2>\n"},
      {"relative links", "[home](/) [top](#top) [up](../) [here](./x)",
       "<p><a href=\"/\">home</a> <a href=\"#top\">top</a> <a href=\"../\">up</a> "
       "<a href=\"./x\">here</a></p>\n"},
      {"outside links", "[a](https://x.org) [b](//x.org) [c](page.html)",
       "<p><a href=\"https://x.org\" target=\"_blank\">a</a> "
       "<a href=\"//x.org\" target=\"_blank\">b</a> "
       "<a href=\"page.html\" target=\"_blank\">c</a></p>\n"},
      {"list without blank line", "para\n- item", "<p>para</p>\n<ul>\n<li>item</li>\n</ul>\n"},
      {"backslash break", "line one\\\nline two", "<p>line one<br>\nline two</p>\n"},
      {"plain line feed", "line one\nline two", "<p>line one\nline two</p>\n"},
      {"inline math", "costs $5 or $6",
       "<p>costs <span class=\"math inline\">\\(5 or \\)</span>6</p>\n"},
      {"smart punctuation", "\"quoted\" it's a -- b a --- b wait... (C) -",
       "<p>&ldquo;quoted&rdquo; it&rsquo;s a &ndash; b a &mdash; b wait&hellip; &copy; -</p>\n"},
      {"fractions", "1/2 1/23/2005", "<p><sup>1</sup>&frasl;<sub>2</sub> 1/23/2005</p>\n"},
      {"code keeps punctuation", "`\"a\" -- ...`\n\n```\n\"b\" -- ...\n```",
       "<p><code>&quot;a&quot; -- ...</code></p>\n<pre><code>&quot;b&quot; -- "
       "...\n</code></pre>\n"},
      {"fence info", "```sh -x\nls\n```", "<pre><code class=\"language-sh\">ls\n</code></pre>\n"},
      {"unclosed fence", "```\nls", "<p>&rdquo;`\nls</p>\n"},
      {"div block", "<div>\n*stars*\n</div>\n", "<div>\n*stars*\n</div>\n"},
      {"definition list", "Term\n: definition",
       "<dl>\n<dt>Term</dt>\n<dd>definition</dd>\n</dl>\n"},
      {"image", "![alt](/a.png \"t\")", "<p><img src=\"/a.png\" alt=\"alt\" title=\"t\" /></p>\n"},
      {"thematic break", "***", "<hr>\n"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(MdToHTML(c.md), c.html) << c.name;
}

TEST(MdToHTML, CRLFEqualsLF) {
  // Line ends sit where they carry meaning: after two spaces, after a backslash, and between table
  // rows.
  std::string lf = "# T {#t}\n\na  \nb\\\nc\n\n| x |\n|---|\n| 1 |\n\n> q\n";
  std::string crlf;
  // Both branches build a std::string because the conditional needs one common type.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(MdToHTML(crlf), MdToHTML(lf));
}

TEST(MdToHTML, EachCallStartsAfresh) {
  // Heading ids and the open-quote state belong to one post only.
  EXPECT_EQ(MdToHTML("# A {#x}\n\n\"open"), "<h1 id=\"x\">A</h1>\n<p>&ldquo;open</p>\n");
  // Leftover state would show here as id "x-1" or a closing &rdquo; quote.
  EXPECT_EQ(MdToHTML("# A {#x}\n\n\"open"), "<h1 id=\"x\">A</h1>\n<p>&ldquo;open</p>\n");
}

}  // namespace
}  // namespace tools
