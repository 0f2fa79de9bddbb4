/*
 * Checks the converter from Markdown text to exact HTML, so a change of one byte in the output, a
 * line feed included, fails a case. The tests feed tables of small inputs through a helper that
 * parses and renders with new objects, by default with the complete set of extensions and options;
 * many then switch a single flag off to show what it contributes. Later tests fix finer rules for
 * lists, quotes, links and emphasis. The last ones cap container nesting and feed very large
 * inputs whose cost would explode if the text were rescanned.
 */
#include "markdown/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace porch::markdown {
namespace {

// Joins all eleven extension flags. The first `|` takes two enumerators and yields a FlagSet; the
// following ones use the FlagSet operator through the implicit constructor. A flag added to the
// enum has to be added here too, or the default conversions will not exercise it.
constexpr Extensions kAll = Extension::NoIntraEmphasis | Extension::Tables | Extension::FencedCode |
                            Extension::Autolink | Extension::Strikethrough |
                            Extension::SpaceHeadings | Extension::NoEmptyLineBeforeBlock |
                            Extension::HeadingIDs | Extension::BackslashLineBreak |
                            Extension::DefinitionLists | Extension::MathJax;
// All five renderer flags. With these defaults a plain `"` in a test input comes out as a curly
// quote and a link to another site gains a target attribute, so expected strings have to allow for
// both.
constexpr RenderOptions kAllOptions =
    RenderOption::HrefTargetBlank | RenderOption::Smartypants | RenderOption::SmartypantsFractions |
    RenderOption::SmartypantsDashes | RenderOption::SmartypantsLatexDashes;

// Runs one text through both phases. Parser and renderer are created per call because the renderer
// carries heading ids and quotation state from one block to the next; a shared one would let an
// earlier case change a later result.
std::string convert(std::string_view md, Extensions ext = kAll, RenderOptions opts = kAllOptions,
                    bool borrowed = false) {
  Parser parser(ext);
  // A borrowed document may point into `md`, so the caller's text has to live until Render
  // returns. It does here, since `doc` dies inside this function and the result is a string of its
  // own.
  Document doc = borrowed ? parser.ParseBorrowed(md) : parser.Parse(md);
  HTMLRenderer renderer(opts);
  return renderer.Render(doc);
}

// One row of a test table. The texts are C strings, so a row cannot hold a NUL byte: the
// conversion to string_view would stop there. The NUL check further down therefore calls convert
// with an explicit length.
struct Case {
  const char* name;
  const char* md;
  const char* html;
};

// Converts each row twice, once from a copied and once from a borrowed text, and expects the same
// HTML. The flags apply to the whole table, so a row needing others has to be checked by a
// separate convert call.
void runCases(const std::vector<Case>& cases, Extensions ext = kAll,
              RenderOptions opts = kAllOptions) {
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row. The
    // streamed name and input identify the row, as the source line is the same for all of them.
    EXPECT_EQ(convert(c.md, ext, opts), c.html) << c.name << "\ninput: " << c.md;
    // A borrowed text (no final line feed added) reads the same.
    EXPECT_EQ(convert(c.md, ext, opts, true), c.html) << c.name << " (borrowed)";
  }
}

// The second input has a line of two spaces between empty ones. It counts as blank too, so no
// paragraph opens and nothing is written, not even a line feed.
TEST(Markdown, EmptyInputGivesEmptyFragment) {
  EXPECT_EQ(convert(""), "");
  EXPECT_EQ(convert("\n\n  \n"), "");
}

TEST(Markdown, LineEndsAreNormalised) {
  // The sample gathers constructs that depend on where a line ends: a break by two spaces, a break
  // by backslash, fences, a table's delimiter row, a definition and a math block. A carriage
  // return left in the text would stand between the marker and the line end and change the result.
  const std::string lf =
      "# Head {#h}\n\npara one  \nline two\\\nthree\n\n- a\n- b\n\n```\ncode\n```\n\n| a | b |\n"
      "|---|---|\n| 1 | 2 |\n\nTerm\n: def\n\n$$\nx\n$$\n";
  std::string crlf;
  std::string cr;
  // Builds two variants of the sample: with CR LF, where the pair must count as one line end, and
  // with a lone CR, which must count as a line end by itself. Counting the pair twice would add
  // blank lines and, for example, make the tight list loose.
  for (char c : lf) {
    if (c == '\n') {
      crlf += "\r\n";
      cr += '\r';
    } else {
      crlf += c;
      cr += c;
    }
  }
  std::string expected = convert(lf);
  EXPECT_EQ(convert(crlf), expected);
  EXPECT_EQ(convert(cr), expected);
  // Equal outputs prove little if the sample had lost its hard breaks in all three forms, so this
  // makes sure that the expected HTML really contains one.
  EXPECT_NE(expected.find("<br>"), std::string::npos);
}

// The extension restricts closing, not opening: a single delimiter closes only before a space,
// punctuation or the end, but may open after a letter. Hence `word_text_` gives word<em>text</em>,
// while `snake_case_name` has no underscore that can close. Doubled delimiters are exempt, so
// `**bold**word` is strong.
TEST(Markdown, NoIntraEmphasis) {
  // A closer takes the nearest opener. In `_foo_bar_baz_` the two middle underscores are followed
  // by letters and cannot close, yet they still open; the last one pairs with the one before
  // `baz`, and the first two remain text.
  runCases({
      {"intra-word underscores stay", "snake_case_name", "<p>snake_case_name</p>\n"},
      {"closing side only", "word_text_", "<p>word<em>text</em></p>\n"},
      {"close before punctuation", "_a_.", "<p><em>a</em>.</p>\n"},
      {"close before space", "*a* b", "<p><em>a</em> b</p>\n"},
      {"single star inside a word", "*foo*bar", "<p>*foo*bar</p>\n"},
      {"arithmetic stays", "2*3*4", "<p>2*3*4</p>\n"},
      {"double delimiters unaffected", "**bold**word", "<p><strong>bold</strong>word</p>\n"},
      {"double underscores unaffected", "__a__b", "<p><strong>a</strong>b</p>\n"},
      {"opener followed by space", "* a*", "<ul>\n<li>a*</li>\n</ul>\n"},
      {"closer after space", "*a *", "<p>*a *</p>\n"},
      {"nested", "*a **b** c*", "<p><em>a <strong>b</strong> c</em></p>\n"},
      {"triple: strong outside", "***x***", "<p><strong><em>x</em></strong></p>\n"},
      {"unclosed", "*never closed", "<p>*never closed</p>\n"},
      {"single pairs with single", "*foo**bar**baz*",
       "<p><em>foo<strong>bar</strong>baz</em></p>\n"},
      {"double pairs with double", "**foo *bar* baz**",
       "<p><strong>foo <em>bar</em> baz</strong></p>\n"},
      {"intra-word single inside strong", "**foo*bar*baz**",
       "<p><strong>foo*bar*baz</strong></p>\n"},
      {"nearest opener wins", "_foo_bar_baz_", "<p>_foo_bar<em>baz</em></p>\n"},
      {"closing side in context", "snake_case_name and word_text_.",
       "<p>snake_case_name and word<em>text</em>.</p>\n"},
      {"snake case beside emphasis", "a snake_case _word_ here",
       "<p>a snake_case <em>word</em> here</p>\n"},
  });
  // Without the extension a single delimiter closes inside a word too.
  EXPECT_EQ(convert("*foo*bar", kAll.Without(Extension::NoIntraEmphasis)),
            "<p><em>foo</em>bar</p>\n");
}

// Two tildes make deleted text and one makes emphasis, under the same flanking rule as stars: a
// pair before a space cannot open and a pair after a space cannot close.
TEST(Markdown, Strikethrough) {
  runCases({
      {"pair", "~~gone~~", "<p><del>gone</del></p>\n"},
      {"single tilde is emphasis", "~soft~", "<p><em>soft</em></p>\n"},
      {"opening pair before space", "~~ no~~", "<p>~~ no~~</p>\n"},
      {"closing pair after space", "~~no ~~", "<p>~~no ~~</p>\n"},
      {"inside text", "a ~~b c~~ d", "<p>a <del>b c</del> d</p>\n"},
  });
  // With the extension off a pair of tildes is plain text; it does not fall back to emphasis.
  EXPECT_EQ(convert("~~gone~~", kAll.Without(Extension::Strikethrough)), "<p>~~gone~~</p>\n");
}

// A heading takes one to six hashes, a space and the text; closing hashes and the spaces around
// them are dropped. A backslash protects the last hash, so `# C\#` keeps it and shows C#. A line
// that fails the rule, such as `#Head`, does not interrupt a paragraph either and stays part of
// it.
TEST(Markdown, SpaceHeadings) {
  runCases({
      {"needs a space", "#Title", "<p>#Title</p>\n"},
      {"level one with closing hashes", "# Title #", "<h1>Title</h1>\n"},
      {"level six", "###### Six", "<h6>Six</h6>\n"},
      {"seven hashes are text", "####### Seven", "<p>####### Seven</p>\n"},
      {"trailing spaces and hashes", "## T ##   ", "<h2>T</h2>\n"},
      {"escaped closing hash", "# C\\#", "<h1>C#</h1>\n"},
      {"ends a paragraph", "text\n# Head", "<p>text</p>\n<h1>Head</h1>\n"},
      {"no space: no interruption", "text\n#Head", "<p>text\n#Head</p>\n"},
      {"up to three spaces", "   # H", "<h1>H</h1>\n"},
      {"emphasis inside", "# *a*", "<h1><em>a</em></h1>\n"},
  });
  EXPECT_EQ(convert("#Title", kAll.Without(Extension::SpaceHeadings)), "<h1>Title</h1>\n");
}

// An id that is already taken gets a suffix, so three headings with x become x, x-1 and x-2. If
// the suffixed id is taken as well, the suffix is added to that one: after x-1 and x, another x
// tries x-1 and ends as x-1-1, not x-2. Underlined headings keep the braces as text.
TEST(Markdown, HeadingIDs) {
  runCases({
      {"id", "## Intro {#start}", "<h2 id=\"start\">Intro</h2>\n"},
      {"repeated ids", "# a {#x}\n# b {#x}\n# c {#x}",
       "<h1 id=\"x\">a</h1>\n<h1 id=\"x-1\">b</h1>\n<h1 id=\"x-2\">c</h1>\n"},
      {"no id without the syntax", "# Plain", "<h1>Plain</h1>\n"},
      {"setext takes no id", "Title {#t}\n===", "<h1>Title {#t}</h1>\n"},
      {"id taken as written", "# T {#a&b}", "<h1 id=\"a&amp;b\">T</h1>\n"},
      {"explicit suffix already taken", "# a {#x-1}\n# b {#x}\n# c {#x}",
       "<h1 id=\"x-1\">a</h1>\n<h1 id=\"x\">b</h1>\n<h1 id=\"x-1-1\">c</h1>\n"},
  });
  // A new renderer starts with no ids given out.
  EXPECT_EQ(convert("# a {#x}"), "<h1 id=\"x\">a</h1>\n");
  // The same input again must give the plain id. Had the ids outlived the renderer of the previous
  // call, this one would come out as x-1.
  EXPECT_EQ(convert("# a {#x}"), "<h1 id=\"x\">a</h1>\n");
}

// A fence is a code block only if a closer of the same kind and sufficient length follows: three
// backticks inside a block opened with four are content. An opener without a closer is paragraph
// text, where smart punctuation turns its first two backticks into a quote and leaves the third.
// The language class is the first word of the info string, without surrounding braces.
TEST(Markdown, FencedCode) {
  runCases({
      {"info string first word", "```sh -x\necho \"hi\" -- ...\n```",
       "<pre><code class=\"language-sh\">echo &quot;hi&quot; -- ...\n</code></pre>\n"},
      {"tildes", "~~~\na<b\n~~~", "<pre><code>a&lt;b\n</code></pre>\n"},
      {"braces info", "``` { go }\nx\n```", "<pre><code class=\"language-go\">x\n</code></pre>\n"},
      {"closer needs the same count", "````\na\n```\nb\n````",
       "<pre><code>a\n```\nb\n</code></pre>\n"},
      {"closer with trailing spaces", "```\na\n```  ", "<pre><code>a\n</code></pre>\n"},
      {"unclosed fence is text", "```\n*a*", "<p>&rdquo;`\n<em>a</em></p>\n"},
      {"ends a paragraph", "para\n```\ncode\n```", "<p>para</p>\n<pre><code>code\n</code></pre>\n"},
      {"verbatim lines", "```\n  # not a heading\n\n- no list\n```",
       "<pre><code>  # not a heading\n\n- no list\n</code></pre>\n"},
      {"empty block", "```\n```", "<pre><code></code></pre>\n"},
  });
}

// A table needs a delimiter row with as many columns as the line before it, or it stays a
// paragraph; a pipe inside a code span does not count as a separator. Without a header line the
// delimiter row may come first, and then no thead is written. A row of equals signs starts the
// footer.
TEST(Markdown, Tables) {
  // Body rows are fitted to the column count: `1 | 2 | 3` under two columns loses its third cell,
  // and `|1|` gains an empty one. Two adjacent pipes widen the cell before them instead, so
  // `|wide||x|` has a cell spanning two columns and then x. A line without a pipe ends the table,
  // unless it starts a caption, which may run over further lines.
  runCases({
      {"header, alignments, body", "| a | b | c | d |\n|:--|--:|:-:|---|\n| 1 | 2 | 3 | 4 |",
       "<table>\n<thead>\n<tr>\n<th align=\"left\">a</th>\n<th align=\"right\">b</th>\n"
       "<th align=\"center\">c</th>\n<th>d</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td align=\"left\">1</td>\n<td align=\"right\">2</td>\n<td align=\"center\">3</td>\n"
       "<td>4</td>\n</tr>\n</tbody>\n</table>\n"},
      {"outer pipes optional; surplus dropped, missing added", "a | b\n--|--\n1 | 2 | 3\n4",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td>1</td>\n<td>2</td>\n</tr>\n</tbody>\n</table>\n<p>4</p>\n"},
      {"missing cells", "|a|b|\n|-|-|\n|1|",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td>1</td>\n<td></td>\n</tr>\n</tbody>\n</table>\n"},
      {"escaped pipe and pipe in code", "|a|b|\n|-|-|\n|x \\| y|`c|d`|",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td>x | y</td>\n<td><code>c|d</code></td>\n</tr>\n</tbody>\n</table>\n"},
      {"footer", "|a|\n|-|\n|1|\n|=|\n|f|",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>1</td>\n"
       "</tr>\n</tbody>\n<tfoot>\n<tr>\n<td>f</td>\n</tr>\n</tfoot>\n</table>\n"},
      {"colspan behind alignment", "|a|b|c|\n|:-:|-|-|\n|wide||x|",
       "<table>\n<thead>\n<tr>\n<th align=\"center\">a</th>\n<th>b</th>\n<th>c</th>\n</tr>\n"
       "</thead>\n<tbody>\n<tr>\n<td align=\"center\" colspan=\"2\">wide</td>\n<td>x</td>\n"
       "</tr>\n</tbody>\n</table>\n"},
      {"no header", "|--|--|\n|1|2|",
       "<table>\n<tbody>\n<tr>\n<td>1</td>\n<td>2</td>\n</tr>\n</tbody>\n</table>\n"},
      {"caption with id", "|a|\n|-|\n|1|\nTable: The *cap*\nmore {#tab}",
       "<figure id=\"tab\">\n<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n<tbody>\n"
       "<tr>\n<td>1</td>\n</tr>\n</tbody>\n</table>\n<figcaption>The <em>cap</em>\nmore"
       "</figcaption>\n</figure>\n"},
      {"caption without id", "|a|\n|-|\nTable: c",
       "<figure>\n<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n</table>\n"
       "<figcaption>c</figcaption>\n</figure>\n"},
      {"header ends a paragraph", "para\n|a|\n|-|",
       "<p>para</p>\n<table>\n<thead>\n<tr>\n<th>a</th>\n</tr>\n</thead>\n</table>\n"},
      {"bad delimiter row is text", "|a|b|\n|x|-|", "<p>|a|b|\n|x|-|</p>\n"},
      {"column count must match", "|a|b|\n|-|", "<p>|a|b|\n|-|</p>\n"},
      {"pipe only in code is no header", "`a|b`\n|-|-|", "<p><code>a|b</code>\n|-|-|</p>\n"},
      {"inline markdown and smart punctuation in cells", "|\"q\"|\n|-|\n|**b**|",
       "<table>\n<thead>\n<tr>\n<th>&ldquo;q&rdquo;</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
       "<td><strong>b</strong></td>\n</tr>\n</tbody>\n</table>\n"},
  });
}

// The end of a bare address is trimmed. A final period, comma or semicolon is left outside, but an
// escaped period stays, and so does the semicolon that ends a character reference such as `&amp;`.
// A scheme directly after a letter, or one not followed by a letter or digit, makes no link.
TEST(Markdown, BareLinks) {
  runCases({
      {"http", "see http://example.com now",
       "<p>see <a href=\"http://example.com\" target=\"_blank\">http://example.com</a> now</p>\n"},
      {"any case scheme", "HTTPS://X.org",
       "<p><a href=\"HTTPS://X.org\" target=\"_blank\">HTTPS://X.org</a></p>\n"},
      {"ftp and mailto", "ftp://f.net mailto:me@x.org",
       "<p><a href=\"ftp://f.net\" target=\"_blank\">ftp://f.net</a> "
       "<a href=\"mailto:me@x.org\" target=\"_blank\">mailto:me@x.org</a></p>\n"},
      {"file is not linked", "file://etc/passwd", "<p>file://etc/passwd</p>\n"},
      {"scheme after a letter", "xhttp://a.b", "<p>xhttp://a.b</p>\n"},
      {"needs letter or digit after scheme", "http://-a", "<p>http://-a</p>\n"},
      {"ends at <", "http://a.b<i>x</i>",
       "<p><a href=\"http://a.b\" target=\"_blank\">http://a.b</a><i>x</i></p>\n"},
      {"final period left out", "go to http://a.b/c.",
       "<p>go to <a href=\"http://a.b/c\" target=\"_blank\">http://a.b/c</a>.</p>\n"},
      {"final comma left out", "http://a.b/c, then",
       "<p><a href=\"http://a.b/c\" target=\"_blank\">http://a.b/c</a>, then</p>\n"},
      {"escaped final period stays", "http://a.b/c\\.",
       "<p><a href=\"http://a.b/c.\" target=\"_blank\">http://a.b/c.</a></p>\n"},
      {"final semicolon left out", "http://a.b/c;",
       "<p><a href=\"http://a.b/c\" target=\"_blank\">http://a.b/c</a>;</p>\n"},
      {"reference semicolon stays", "http://a.b/?x=1&amp;",
       "<p><a href=\"http://a.b/?x=1&amp;\" target=\"_blank\">http://a.b/?x=1&amp;</a></p>\n"},
      {"closing paren with opener earlier on the line", "(see http://a.b/c)",
       "<p>(see <a href=\"http://a.b/c\" target=\"_blank\">http://a.b/c</a>)</p>\n"},
      {"closing paren without opener stays", "http://a.b/c)",
       "<p><a href=\"http://a.b/c)\" target=\"_blank\">http://a.b/c)</a></p>\n"},
      {"opener on an earlier line does not count", "(x\nhttp://a.b/c)",
       "<p>(x\n<a href=\"http://a.b/c)\" target=\"_blank\">http://a.b/c)</a></p>\n"},
      {"nested brackets counted", "[[x] http://a.b/c]",
       "<p>[[x] <a href=\"http://a.b/c\" target=\"_blank\">http://a.b/c</a>]</p>\n"},
      {"closing brackets outnumber openers", "[[x] http://a.b/c]]",
       "<p>[[x] <a href=\"http://a.b/c]]\" target=\"_blank\">http://a.b/c]]</a></p>\n"},
      {"final quote stays", "http://a.b/\"",
       "<p><a href=\"http://a.b/&quot;\" target=\"_blank\">http://a.b/&rdquo;</a></p>\n"},
      {"not inside a link", "[http://a.b](/x)", "<p><a href=\"/x\">http://a.b</a></p>\n"},
      {"smart punctuation in the text only", "http://a.b/x--y",
       "<p><a href=\"http://a.b/x--y\" target=\"_blank\">http://a.b/x&ndash;y</a></p>\n"},
      {"not in code", "`http://a.b`", "<p><code>http://a.b</code></p>\n"},
  });
  // With the extension off the address is ordinary text, though the rest of the line is still read
  // as usual.
  EXPECT_EQ(convert("http://a.b", kAll.Without(Extension::Autolink)), "<p>http://a.b</p>\n");
}

// Lists and indented code may follow a paragraph line directly, and an ordered list may do so with
// any number, as `7)` shows. The marker still needs its space: `-item` remains in the paragraph.
TEST(Markdown, NoEmptyLineBeforeBlock) {
  runCases({
      {"list after paragraph", "para\n- item", "<p>para</p>\n<ul>\n<li>item</li>\n</ul>\n"},
      {"plus and star", "para\n+ a\n\npara\n* b",
       "<p>para</p>\n<ul>\n<li>a</li>\n</ul>\n<p>para</p>\n<ul>\n<li>b</li>\n</ul>\n"},
      {"ordered any number", "para\n7) item", "<p>para</p>\n<ol>\n<li>item</li>\n</ol>\n"},
      {"indented code after paragraph", "para\n    code",
       "<p>para</p>\n<pre><code>code\n</code></pre>\n"},
      {"tab-indented code", "para\n\tcode", "<p>para</p>\n<pre><code>code\n</code></pre>\n"},
      {"marker without space stays", "para\n-item", "<p>para\n-item</p>\n"},
      {"quote ends a paragraph", "para\n> q",
       "<p>para</p>\n<blockquote>\n<p>q</p>\n</blockquote>\n"},
  });
  // With the extension off a list marker right after a text line opens nothing, so the hyphen is
  // printed and both lines form one paragraph.
  EXPECT_EQ(convert("para\n- item", kAll.Without(Extension::NoEmptyLineBeforeBlock)),
            "<p>para\n- item</p>\n");
}

// A break needs a following line in the same paragraph. At the very end a backslash is printed and
// trailing spaces vanish, with no br in either case. One trailing space is also dropped before a
// line feed, but it takes two to make a break.
TEST(Markdown, LineBreaks) {
  runCases({
      {"backslash", "line one\\\nline two", "<p>line one<br>\nline two</p>\n"},
      {"plain line feed", "line one\nline two", "<p>line one\nline two</p>\n"},
      {"two spaces", "a  \nb", "<p>a<br>\nb</p>\n"},
      {"one space", "a \nb", "<p>a\nb</p>\n"},
      {"backslash at the end stays", "a\\", "<p>a\\</p>\n"},
      {"spaces at the end go", "a   ", "<p>a</p>\n"},
      {"backslash space is no break", "a\\ b", "<p>a\\ b</p>\n"},
  });
  // With the extension off the backslash before the line feed is printed, as it escapes nothing
  // there.
  EXPECT_EQ(convert("a\\\nb", kAll.Without(Extension::BackslashLineBreak)), "<p>a\\\nb</p>\n");
}

// Just the last line before the colon becomes the term; lines above it are closed as a paragraph
// of their own, as with `intro line`. A blank line between term and definition wraps the
// definition in a paragraph, whereas a blank line between two groups neither splits the list nor
// loosens it.
TEST(Markdown, DefinitionLists) {
  runCases({
      {"term and definition", "Term\n: definition",
       "<dl>\n<dt>Term</dt>\n<dd>definition</dd>\n</dl>\n"},
      {"several", "A\n: one\n: two\nB\n: three",
       "<dl>\n<dt>A</dt>\n<dd>one</dd>\n<dd>two</dd>\n<dt>B</dt>\n<dd>three</dd>\n</dl>\n"},
      {"blank line between term and definition", "Term\n\n: def",
       "<dl>\n<dt>Term</dt>\n<dd>\n<p>def</p>\n</dd>\n</dl>\n"},
      {"blank line between groups", "A\n: one\n\nB\n: two",
       "<dl>\n<dt>A</dt>\n<dd>one</dd>\n<dt>B</dt>\n<dd>two</dd>\n</dl>\n"},
      {"paragraph before the term", "intro line\nTerm\n: d",
       "<p>intro line</p>\n<dl>\n<dt>Term</dt>\n<dd>d</dd>\n</dl>\n"},
      {"colon without space is text", "Term\n:nope", "<p>Term\n:nope</p>\n"},
      {"inline markup", "*T*\n: **d**",
       "<dl>\n<dt><em>T</em></dt>\n<dd><strong>d</strong></dd>\n</dl>\n"},
  });
  // With the extension off the colon line is simply the second line of the paragraph.
  EXPECT_EQ(convert("Term\n: d", kAll.Without(Extension::DefinitionLists)), "<p>Term\n: d</p>\n");
}

// Dollars pair from left to right whatever their meaning: in `costs $5 or $6` the two amounts
// enclose `5 or `, and the 6 falls outside. An escaped dollar takes no part, which leaves the
// other one unpaired and both as text. The content is escaped for HTML but gets no emphasis or
// smart punctuation.
TEST(Markdown, Math) {
  // A display block runs to its closing pair even across a blank line; without that pair the text
  // is a paragraph. Three dollars do not open a block: the outer two on each side are printed and
  // the innermost ones enclose inline math.
  runCases({
      {"inline", "costs $5 or $6",
       "<p>costs <span class=\"math inline\">\\(5 or \\)</span>6</p>\n"},
      {"content is not markdown", "$a*b*c$",
       "<p><span class=\"math inline\">\\(a*b*c\\)</span></p>\n"},
      {"escaped", "$a<b$", "<p><span class=\"math inline\">\\(a&lt;b\\)</span></p>\n"},
      {"across lines", "$a\nb$", "<p><span class=\"math inline\">\\(a\nb\\)</span></p>\n"},
      {"unclosed dollar is text", "only $5", "<p>only $5</p>\n"},
      {"needs two characters", "a $", "<p>a $</p>\n"},
      {"no smart punctuation", "$a--b...$",
       "<p><span class=\"math inline\">\\(a--b...\\)</span></p>\n"},
      {"block", "$$\nx^2 < y\n$$",
       "<p><span class=\"math display\">\\[\nx^2 &lt; y\n\\]</span></p>\n"},
      {"block on one line", "$$x$$", "<p><span class=\"math display\">\\[x\\]</span></p>\n"},
      {"block across a blank line", "$$\na\n\nb\n$$",
       "<p><span class=\"math display\">\\[\na\n\nb\n\\]</span></p>\n"},
      {"unclosed block is a paragraph", "$$ x", "<p>$$ x</p>\n"},
      {"three dollars is no block", "$$$x$$$",
       "<p>$$<span class=\"math inline\">\\(x\\)</span>$$</p>\n"},
      {"escaped dollar", "\\$5 and $6", "<p>$5 and $6</p>\n"},
  });
}

// A destination counts as relative when it is empty or starts with `#`, `./`, `../` or a single
// slash. Two slashes name another host and do get a target, and so does a bare name like
// page.html. Attributes come in the order href, target, title, which the exact comparison relies
// on; images never get a target.
TEST(Markdown, TargetBlank) {
  runCases({
      {"root", "[home](/)", "<p><a href=\"/\">home</a></p>\n"},
      {"fragment", "[top](#top)", "<p><a href=\"#top\">top</a></p>\n"},
      {"parent", "[up](../)", "<p><a href=\"../\">up</a></p>\n"},
      {"current", "[here](./x)", "<p><a href=\"./x\">here</a></p>\n"},
      {"absolute path", "[p](/posts/1)", "<p><a href=\"/posts/1\">p</a></p>\n"},
      {"empty", "[e]()", "<p><a href=\"\">e</a></p>\n"},
      {"scheme", "[s](https://x.org)",
       "<p><a href=\"https://x.org\" target=\"_blank\">s</a></p>\n"},
      {"protocol relative", "[s](//x.org)", "<p><a href=\"//x.org\" target=\"_blank\">s</a></p>\n"},
      {"bare file name", "[s](page.html)",
       "<p><a href=\"page.html\" target=\"_blank\">s</a></p>\n"},
      {"title after target", "[s](http://a \"T\")",
       "<p><a href=\"http://a\" target=\"_blank\" title=\"T\">s</a></p>\n"},
      {"relative with title", "[s](/a 'T')", "<p><a href=\"/a\" title=\"T\">s</a></p>\n"},
      {"image never gets target", "![i](http://a/i.png)",
       "<p><img src=\"http://a/i.png\" alt=\"i\" /></p>\n"},
      {"image title", "![i](a.png \"T\")", "<p><img src=\"a.png\" alt=\"i\" title=\"T\" /></p>\n"},
      {"autolink", "<http://a.b>",
       "<p><a href=\"http://a.b\" target=\"_blank\">http://a.b</a></p>\n"},
      {"mail autolink", "<me@x.org>",
       "<p><a href=\"mailto:me@x.org\" target=\"_blank\">me@x.org</a></p>\n"},
      {"destination unchanged apart from escaping", "[j](javascript:alert(1)&x)",
       "<p><a href=\"javascript:alert(1)&amp;x\" target=\"_blank\">j</a></p>\n"},
  });
  // Without the option the same external link is written with its href alone.
  EXPECT_EQ(convert("[s](https://x.org)", kAll, kAllOptions.Without(RenderOption::HrefTargetBlank)),
            "<p><a href=\"https://x.org\">s</a></p>\n");
}

// Digits around a slash become a fraction only if nothing speaks against it: a second slash
// (1/23/2005), a zero numerator, or a letter or slash just before leaves them as typed. Code
// spans, link destinations and raw tags are not touched, although the text of a link is.
TEST(Markdown, SmartPunctuation) {
  // A quote's direction comes from its neighbours where possible. A quote alone between tags has
  // none, so the open or closed state decides, and that state lasts across runs: in `**"**a**"**`
  // the first opens and the second closes. The fraction slash literal is split before the 4, since
  // a hex escape would otherwise take that digit as its own.
  runCases({
      {"double quotes", "\"quoted\"", "<p>&ldquo;quoted&rdquo;</p>\n"},
      {"apostrophe", "it's", "<p>it&rsquo;s</p>\n"},
      {"contractions", "we're they'll I've 'tis",
       "<p>we&rsquo;re they&rsquo;ll I&rsquo;ve &lsquo;tis</p>\n"},
      {"single quotes", "'a'", "<p>&lsquo;a&rsquo;</p>\n"},
      {"backtick pair and two single quotes", "``a'' and ''b''",
       "<p>&ldquo;a&rdquo; and &ldquo;b&rdquo;</p>\n"},
      {"en dash", "a -- b", "<p>a &ndash; b</p>\n"},
      {"em dash", "a --- b", "<p>a &mdash; b</p>\n"},
      {"single hyphen", "a - b", "<p>a - b</p>\n"},
      {"ellipsis", "wait... and . . .", "<p>wait&hellip; and &hellip;</p>\n"},
      {"symbols any case", "(C) (c) (R) (tm) (TM)", "<p>&copy; &copy; &reg; &trade; &trade;</p>\n"},
      {"fraction", "1/2", "<p><sup>1</sup>&frasl;<sub>2</sub></p>\n"},
      {"fraction several digits", "22/7", "<p><sup>22</sup>&frasl;<sub>7</sub></p>\n"},
      {"fraction slash character",
       "3\xE2\x81\x84"
       "4",
       "<p><sup>3</sup>&frasl;<sub>4</sub></p>\n"},
      {"date stays", "1/23/2005", "<p>1/23/2005</p>\n"},
      {"zero numerator stays", "0/5", "<p>0/5</p>\n"},
      {"after a letter stays", "a1/2", "<p>a1/2</p>\n"},
      {"after a slash stays", "x/1/2", "<p>x/1/2</p>\n"},
      {"fraction before punctuation", "(1/2)", "<p>(<sup>1</sup>&frasl;<sub>2</sub>)</p>\n"},
      {"code span untouched", "`\"a\" -- ... 1/2`",
       "<p><code>&quot;a&quot; -- ... 1/2</code></p>\n"},
      {"destination untouched", "[a--b](/x--y)", "<p><a href=\"/x--y\">a&ndash;b</a></p>\n"},
      {"raw html untouched", "<span title=\"a--b\">x</span>",
       "<p><span title=\"a--b\">x</span></p>\n"},
      {"heading", "# \"H\"", "<h1>&ldquo;H&rdquo;</h1>\n"},
      {"quote alone in a run toggles", "**\"**a**\"**",
       "<p><strong>&ldquo;</strong>a<strong>&rdquo;</strong></p>\n"},
      {"quotes between tags toggle", "*\"*a*\"*", "<p><em>&ldquo;<em>a</em>&rdquo;</em></p>\n"},
      {"quote at a run start before punctuation closes", "*a*\"!", "<p><em>a</em>&rdquo;!</p>\n"},
      {"state kept across runs", "\"a *b* c\"", "<p>&ldquo;a <em>b</em> c&rdquo;</p>\n"},
      {"quote after a letter closes", "a\"b", "<p>a&rdquo;b</p>\n"},
  });
  // The sub-options each switch one substitution.
  EXPECT_EQ(convert("1/2 3/4 22/7", kAll, kAllOptions.Without(RenderOption::SmartypantsFractions)),
            "<p>&frac12; &frac34; 22/7</p>\n");
  // With the dash option still on but the LaTeX style off, two hyphens give an em dash instead of
  // an en dash.
  EXPECT_EQ(convert("a -- b", kAll, kAllOptions.Without(RenderOption::SmartypantsLatexDashes)),
            "<p>a &mdash; b</p>\n");
  // Without removes both flags in one call because it takes a set. With neither flag the hyphens
  // pass unchanged, while the rest of the smart punctuation stays enabled.
  EXPECT_EQ(convert("a -- b", kAll,
                    kAllOptions.Without(RenderOption::SmartypantsLatexDashes |
                                        RenderOption::SmartypantsDashes)),
            "<p>a -- b</p>\n");
  // Without the option text is only escaped; the single quote never is.
  EXPECT_EQ(convert("\"a\" it's -- 1/2", kAll, RenderOption::HrefTargetBlank),
            "<p>&quot;a&quot; it's -- 1/2</p>\n");
}

// An HTML block is copied untouched, blank lines included, up to its closing tag. It needs a
// lower-case block tag and a closer followed by a blank line or the end of the text. Otherwise the
// lines form a paragraph: the tags still pass through as inline HTML, but the text between them is
// read as Markdown, so `*a*` becomes emphasis.
TEST(Markdown, HtmlBlocksAndInlineHtml) {
  runCases({
      {"div block verbatim", "<div>\n*stars*\n</div>\n\nafter",
       "<div>\n*stars*\n</div>\n<p>after</p>\n"},
      {"closing tag at the end", "<div class=\"a\">\n\n*x*\n\n</div>",
       "<div class=\"a\">\n\n*x*\n\n</div>\n"},
      {"closer must be followed by a blank line", "<div>\n*a*\n</div>\ntext",
       "<p><div>\n<em>a</em>\n</div>\ntext</p>\n"},
      {"no closing tag", "<section>\n*a*", "<p><section>\n<em>a</em></p>\n"},
      {"upper case tag is no block", "<DIV>\n*a*\n</DIV>", "<p><DIV>\n<em>a</em>\n</DIV></p>\n"},
      {"pre block", "<pre>\n*x*  -- \"y\"\n</pre>", "<pre>\n*x*  -- \"y\"\n</pre>\n"},
      {"script block", "<script>\nvar a = 1 < 2 && b;\n</script>\n\n",
       "<script>\nvar a = 1 < 2 && b;\n</script>\n"},
      {"tag name must end", "<divx>\n*a*\n</divx>", "<p><divx>\n<em>a</em>\n</divx></p>\n"},
      {"ins is inline", "<ins>\n*a*\n</ins>", "<p><ins>\n<em>a</em>\n</ins></p>\n"},
      {"cannot interrupt a paragraph", "text\n<div>\nx\n</div>", "<p>text\n<div>\nx\n</div></p>\n"},
      {"comment block", "<!-- a\n\n*b* -->\n\nc", "<!-- a\n\n*b* -->\n<p>c</p>\n"},
      {"hr", "<hr>\n\n<hr />", "<hr>\n<hr />\n"},
      {"inline tags", "a <b>*c*</b> <!-- d --> e", "<p>a <b><em>c</em></b> <!-- d --> e</p>\n"},
      {"not a tag", "a < b > c", "<p>a &lt; b &gt; c</p>\n"},
  });
}

// Numeric references are decoded and then treated as text, so `&#60;` is escaped again and cannot
// start a tag. Zero, a surrogate, 1114112 (one past the last code point, 0x10FFFF) and a number
// too big for 32 bits all become U+FFFD, whose UTF-8 bytes are EF BF BD. Named references are
// passed on as written.
TEST(Markdown, CharacterReferences) {
  runCases({
      {"numeric", "&#65;&#x42;&#X43;", "<p>ABC</p>\n"},
      {"numeric special char is escaped", "&#60;", "<p>&lt;</p>\n"},
      {"amp", "&amp;", "<p>&amp;</p>\n"},
      {"named kept", "&copy; &nbsp;", "<p>&copy; &nbsp;</p>\n"},
      {"not a reference", "& &x &#; AT&T", "<p>&amp; &amp;x &amp;#; AT&amp;T</p>\n"},
      {"invalid code points", "&#0; &#xD800; &#1114112; &#99999999999;",
       "<p>\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD</p>\n"},
      {"leading zeros", "&#0000065;&#x0000042;", "<p>AB</p>\n"},
      {"escapes", "\\*a\\* \\\\ \\q", "<p>*a* \\ \\q</p>\n"},
  });
}

// Blank lines decide how items are written: a tight item holds its text directly, while a blank
// line between items puts the text of both in paragraphs. A blank line also ends a block quote, so
// the next marker opens a second one. The number of an ordered item is not carried into the
// output.
TEST(Markdown, OrdinaryBlocks) {
  // In `- a`, ` - b`, `  - c` the second marker is one column in and opens a sub-list. The third
  // is only one column past that and joins it as a sibling, giving two levels, not three.
  runCases({
      {"setext", "Title\n=====\n\nSub\n---", "<h1>Title</h1>\n<h2>Sub</h2>\n"},
      {"thematic breaks", "***\n- - -\n___", "<hr>\n<hr>\n<hr>\n"},
      {"block quote lazy", "> a\nb\n\n> c",
       "<blockquote>\n<p>a\nb</p>\n</blockquote>\n"
       "<blockquote>\n<p>c</p>\n</blockquote>\n"},
      {"nested quote", "> > deep",
       "<blockquote>\n<blockquote>\n<p>deep</p>\n</blockquote>\n"
       "</blockquote>\n"},
      {"tight list", "- a\n- b", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n"},
      {"loose list", "- a\n\n- b", "<ul>\n<li>\n<p>a</p>\n</li>\n<li>\n<p>b</p>\n</li>\n</ul>\n"},
      {"nested list", "- a\n  - b\n- c",
       "<ul>\n<li>a\n<ul>\n<li>b</li>\n</ul>\n</li>\n<li>c</li>\n</ul>\n"},
      {"continuation paragraph", "1. a\n\n   b\n2. c",
       "<ol>\n<li>\n<p>a</p>\n<p>b</p>\n</li>\n<li>\n<p>c</p>\n</li>\n</ol>\n"},
      {"ordered starts at one", "3. a\n4. b", "<ol>\n<li>a</li>\n<li>b</li>\n</ol>\n"},
      {"new bullet continues the list", "- a\n+ b", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n"},
      {"ordered delimiter change continues the list", "1) a\n2. b",
       "<ol>\n<li>a</li>\n<li>b</li>\n</ol>\n"},
      {"indented marker nests", "- a\n - b\n  - c",
       "<ul>\n<li>a\n<ul>\n<li>b</li>\n<li>c</li>\n</ul>\n</li>\n</ul>\n"},
      {"lazy item line", "- a\nb", "<ul>\n<li>a\nb</li>\n</ul>\n"},
      {"code in item", "- a\n\n      code",
       "<ul>\n<li>\n<p>a</p>\n<pre><code>code\n</code></pre>\n</li>\n</ul>\n"},
      {"indented code", "    a\n\n    b\n\nc", "<pre><code>a\n\nb\n</code></pre>\n<p>c</p>\n"},
      {"quote with list", "> - a\n> - b",
       "<blockquote>\n<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n"
       "</blockquote>\n"},
  });
}

// Labels match without regard to case, definitions may follow their use, and a later definition
// replaces an earlier one. When links nest, the inner one wins and the outer brackets are printed.
// A delimiter inside link text cannot pair with one outside, so in `*[a*](/b)` both stars stay.
TEST(Markdown, OrdinaryInlines) {
  runCases({
      {"reference links", "[a], [b][B] and [c][]\n\n[a]: /x\n[b]: http://y \"T\"\n[C]: <z>",
       "<p><a href=\"/x\">a</a>, <a href=\"http://y\" target=\"_blank\" title=\"T\">b</a> "
       "and <a href=\"z\" target=\"_blank\">c</a></p>\n"},
      {"reference image", "![pic][p]\n\n[p]: /p.png",
       "<p><img src=\"/p.png\" alt=\"pic\" /></p>\n"},
      {"last definition wins", "[x]\n\n[x]: /1\n[x]: /2", "<p><a href=\"/2\">x</a></p>\n"},
      {"undefined reference is text", "[nope]", "<p>[nope]</p>\n"},
      {"code span backticks inside", "`` a ` b ``", "<p><code>a ` b</code></p>\n"},
      {"unmatched backticks", "``a`", "<p>&ldquo;a`</p>\n"},
      {"code span escapes nothing", "`a\\*b`", "<p><code>a\\*b</code></p>\n"},
      {"link with emphasis", "[*a*](/x)", "<p><a href=\"/x\"><em>a</em></a></p>\n"},
      {"no link in link", "[a [b](/c) d](/e)", "<p>[a <a href=\"/c\">b</a> d](/e)</p>\n"},
      {"image alt text flattened", "![a *b* `c`](/i)", "<p><img src=\"/i\" alt=\"a b c\" /></p>\n"},
      {"destination in angle brackets", "[a](<b c>)",
       "<p><a href=\"b c\" target=\"_blank\">a</a></p>\n"},
      {"balanced parens in destination", "[a](/b(c))", "<p><a href=\"/b(c)\">a</a></p>\n"},
      {"escapes in destination", "[a](/b\\_c)", "<p><a href=\"/b_c\">a</a></p>\n"},
      {"emphasis does not cross link", "*[a*](/b)", "<p>*<a href=\"/b\">a*</a></p>\n"},
  });
}

// The list, code and link rules of the dialect, each with the cases around it.

TEST(MarkdownLists, CodeInAnItemLosesTheItemsIndent) {
  // Fenced lines inside an item lose four columns if they have them, whatever the marker's width:
  // eight spaces before `y` leave four. A line with fewer than four loses only the item's content
  // column, so three spaces under a two-column marker leave one. In nested items the count starts
  // at the inner item, and outside lists nothing is removed.
  runCases({
      {"ordered item, fence four in",
       "1. Create one:\n\n    ```sh\n    python3 -m venv .venv\n    ```",
       "<ol>\n<li>\n<p>Create one:</p>\n<pre><code class=\"language-sh\">python3 -m venv .venv\n"
       "</code></pre>\n</li>\n</ol>\n"},
      {"bullet item, fence four in", "- item\n\n    ```\n    1. not a list\n    ```",
       "<ul>\n<li>\n<p>item</p>\n<pre><code>1. not a list\n</code></pre>\n</li>\n</ul>\n"},
      {"deeper lines keep what lies past four", "- a\n\n    ```\n    if x:\n        y\n    ```",
       "<ul>\n<li>\n<p>a</p>\n<pre><code>if x:\n    y\n</code></pre>\n</li>\n</ul>\n"},
      {"fence at the content column, lines four in", "- a\n\n  ```\n    code\n  ```",
       "<ul>\n<li>\n<p>a</p>\n<pre><code>code\n</code></pre>\n</li>\n</ul>\n"},
      {"a line short of four keeps its space", "- a\n\n  ```\n   x\n  ```",
       "<ul>\n<li>\n<p>a</p>\n<pre><code> x\n</code></pre>\n</li>\n</ul>\n"},
      {"wide marker: the content column is four", "10. a\n\n    ```\n    code\n    ```",
       "<ol>\n<li>\n<p>a</p>\n<pre><code>code\n</code></pre>\n</li>\n</ol>\n"},
      {"nested item four in, code eight in",
       "1. a\n    - b\n\n        ```\n        code\n        ```",
       "<ol>\n<li>a\n<ul>\n<li>\n<p>b</p>\n<pre><code>code\n</code></pre>\n</li>\n</ul>\n</li>\n"
       "</ol>\n"},
      {"nested item two in, code six in", "- a\n  - b\n\n      ```\n      code\n      ```",
       "<ul>\n<li>a\n<ul>\n<li>\n<p>b</p>\n<pre><code>code\n</code></pre>\n</li>\n</ul>\n</li>\n"
       "</ul>\n"},
      {"the item still decides: six in is indented code", "- a\n\n      code",
       "<ul>\n<li>\n<p>a</p>\n<pre><code>code\n</code></pre>\n</li>\n</ul>\n"},
      {"top-level fences keep their lines", "  ```\n  code\n  ```",
       "<pre><code>  code\n</code></pre>\n"},
  });
}

// Under `* a` a line ten columns in keeps two spaces. For an item that itself starts at column
// two, the code has to begin at column ten. Outside a list only the four columns of the code block
// are removed, so eight spaces leave four.
TEST(MarkdownLists, IndentedCodeInAnItemStartsEightColumnsIn) {
  // An item's own indentation counts four columns whatever its marker's width, and indented
  // code four more.
  runCases({
      {"two-column marker", "* List\n\n        code block",
       "<ul>\n<li>\n<p>List</p>\n<pre><code>code block\n</code></pre>\n</li>\n</ul>\n"},
      {"three-column marker", "1. List\n\n        code block",
       "<ol>\n<li>\n<p>List</p>\n<pre><code>code block\n</code></pre>\n</li>\n</ol>\n"},
      {"four-column marker", "10. a\n\n        code",
       "<ol>\n<li>\n<p>a</p>\n<pre><code>code\n</code></pre>\n</li>\n</ol>\n"},
      {"deeper lines keep what lies past eight", "* a\n\n        x\n\n          y",
       "<ul>\n<li>\n<p>a</p>\n<pre><code>x\n\n  y\n</code></pre>\n</li>\n</ul>\n"},
      {"a nested item counts from its own start", "- a\n  - b\n\n          code",
       "<ul>\n<li>a\n<ul>\n<li>\n<p>b</p>\n<pre><code>code\n</code></pre>\n</li>\n</ul>\n</li>\n"
       "</ul>\n"},
      {"in a quote", "> * a\n>\n>         code",
       "<blockquote>\n<ul>\n<li>\n<p>a</p>\n<pre><code>code\n</code></pre>\n</li>\n</ul>\n"
       "</blockquote>\n"},
      {"top-level code keeps its lines", "        code", "<pre><code>    code\n</code></pre>\n"},
  });
}

// A marker nests when it lies further right than its parent item, even if it falls short of the
// parent's content column: under `1.  List` the content begins at column four, yet a marker at
// column three opens a sub-list. A marker that moves left, as in the row of siblings, opens
// nothing new.
TEST(MarkdownLists, ShallowSubListNests) {
  // In the longest case the markers stand at columns 0 to 6. Column 1 opens the second level and
  // columns 2 and 3 stay in it; column 4 opens the third level, where column 5 stays, and column 6
  // opens the fourth.
  runCases({
      {"less than the content column", "1.  List\n   1. shallow indent",
       "<ol>\n<li>List\n<ol>\n<li>shallow indent</li>\n</ol>\n</li>\n</ol>\n"},
      {"one space", "- a\n - b", "<ul>\n<li>a\n<ul>\n<li>b</li>\n</ul>\n</li>\n</ul>\n"},
      {"then a sibling of the parent", "10. a\n  - b\n11. c",
       "<ol>\n<li>a\n<ul>\n<li>b</li>\n</ul>\n</li>\n<li>c</li>\n</ol>\n"},
      {"after a blank line", "1.  a\n\n   - b",
       "<ol>\n<li>\n<p>a</p>\n<ul>\n<li>b</li>\n</ul>\n</li>\n</ol>\n"},
      {"not indented past the item: siblings", "  - a\n - b\n- c",
       "<ul>\n<li>a</li>\n<li>b</li>\n<li>c</li>\n</ul>\n"},
      // Inside an item, a sub-list's items count from its first one: a column or two further
      // is a sibling, a marker width further the next level.
      {"shallow steps nest one level per marker width",
       "* List\n * shallow indent\n  * part of second list\n   * still second\n"
       "    * third level\n     * also third level\n      * fourth level",
       "<ul>\n<li>List\n<ul>\n<li>shallow indent</li>\n<li>part of second list</li>\n"
       "<li>still second\n<ul>\n<li>third level</li>\n<li>also third level\n<ul>\n"
       "<li>fourth level</li>\n</ul>\n</li>\n</ul>\n</li>\n</ul>\n</li>\n</ul>\n"},
      {"one column further: a sibling", "- a\n  - b\n   - c",
       "<ul>\n<li>a\n<ul>\n<li>b</li>\n<li>c</li>\n</ul>\n</li>\n</ul>\n"},
      {"ordered, three columns a level", "1. a\n   1. b\n    1. c\n      1. d",
       "<ol>\n<li>a\n<ol>\n<li>b</li>\n<li>c\n<ol>\n<li>d</li>\n</ol>\n</li>\n</ol>\n</li>\n"
       "</ol>\n"},
      {"a tab-indented sub-list", "- a\n\t- t\n     - j",
       "<ul>\n<li>a\n<ul>\n<li>t</li>\n<li>j</li>\n</ul>\n</li>\n</ul>\n"},
  });
}

// A line such as `* * *` would also read as a list item, so the break has to be recognised first;
// it closes the list, and a marker after it starts a new one. Two markers are too few for a break:
// `- -` is an item whose text is a hyphen. Behind a marker, three more make a break inside the
// item.
TEST(MarkdownLists, ThematicBreakEndsTheList) {
  runCases({
      {"between items", "* Foo\n* * *\n* Bar",
       "<ul>\n<li>Foo</li>\n</ul>\n<hr>\n<ul>\n<li>Bar</li>\n</ul>\n"},
      {"after a loose list", "*\ta\n\n*\tb\n\n* * *",
       "<ul>\n<li>\n<p>a</p>\n</li>\n<li>\n<p>b</p>\n</li>\n</ul>\n<hr>\n"},
      {"of hyphens", "- a\n- - -", "<ul>\n<li>a</li>\n</ul>\n<hr>\n"},
      {"indented short of the content", "- a\n ***", "<ul>\n<li>a</li>\n</ul>\n<hr>\n"},
      {"alone", "* * *", "<hr>\n"},
      {"markers and spaces make no empty items", "- -", "<ul>\n<li>-</li>\n</ul>\n"},
      {"a marker line of mixed markers", "* - +",
       "<ul>\n<li>\n<ul>\n<li>+</li>\n</ul>\n</li>\n</ul>\n"},
      {"a break as the item's text", "- * * *", "<ul>\n<li>\n<hr>\n</li>\n</ul>\n"},
  });
}

// Items belong together by kind, bullet or ordered, and not by the marker character. Changing
// between `-`, `*` and `+`, or between `.` and `)`, continues the list; changing from bullet to
// number closes it and opens another.
TEST(MarkdownLists, ChangedMarkerContinuesTheList) {
  runCases({
      {"three bullets", "- a\n* b\n+ c", "<ul>\n<li>a</li>\n<li>b</li>\n<li>c</li>\n</ul>\n"},
      {"both delimiters", "1. a\n2) b", "<ol>\n<li>a</li>\n<li>b</li>\n</ol>\n"},
      {"bullet then number: two lists", "- a\n1. b",
       "<ul>\n<li>a</li>\n</ul>\n<ol>\n<li>b</li>\n</ol>\n"},
      {"number then bullet: two lists", "1) a\n- b",
       "<ol>\n<li>a</li>\n</ol>\n<ul>\n<li>b</li>\n</ul>\n"},
  });
}

// The digits are recognised but not written out, so ten of them, or leading zeros, give the same
// plain ol as a 1 would.
TEST(MarkdownLists, OrderedMarkerTakesAnyNumberOfDigits) {
  runCases({
      {"ten digits", "1234567890. x", "<ol>\n<li>x</li>\n</ol>\n"},
      {"after a paragraph", "para\n1234567890) x", "<p>para</p>\n<ol>\n<li>x</li>\n</ol>\n"},
      {"leading zeros", "007. x", "<ol>\n<li>x</li>\n</ol>\n"},
      {"still needs the space", "1234567890.x", "<p>1234567890.x</p>\n"},
  });
}

// A marker with nothing behind it does not start an item. Between two items it is therefore read
// as a further text line of the item above, and trailing spaces at the end of the text do not
// change this.
TEST(MarkdownLists, MarkerAloneIsText) {
  runCases({
      {"a star", "*", "<p>*</p>\n"},
      {"then a blank line and text", "-\n\n  foo", "<p>-</p>\n<p>foo</p>\n"},
      {"between items: lazy text", "- a\n-\n- b", "<ul>\n<li>a\n-</li>\n<li>b</li>\n</ul>\n"},
      {"a star between items", "- a\n*\n- b", "<ul>\n<li>a\n*</li>\n<li>b</li>\n</ul>\n"},
      {"a number", "1.", "<p>1.</p>\n"},
      {"trailing spaces", "+   ", "<p>+</p>\n"},
      {"after a paragraph", "para\n*", "<p>para\n*</p>\n"},
  });
}

// With at least one blank behind the marker, the next line decides: indented content fills the
// item, and another marker leaves it empty. If a blank line, an unindented line or the end
// follows, the marker is text. It is then subject to the rules for text, so its trailing spaces
// before `foo` become a hard break.
TEST(MarkdownLists, MarkerWithOnlyBlanksStartsAnItem) {
  runCases({
      {"content on the next line", "-   \n  foo", "<ul>\n<li>foo</li>\n</ul>\n"},
      {"an empty item between two", "- foo\n-   \n- bar",
       "<ul>\n<li>foo</li>\n<li></li>\n<li>bar</li>\n</ul>\n"},
      {"a tab after the marker", "*\t\n  foo", "<ul>\n<li>foo</li>\n</ul>\n"},
      {"ordered", "1.  \n   foo\n2. bar", "<ol>\n<li>foo</li>\n<li>bar</li>\n</ol>\n"},
      {"content that is a sub-list", "-   \n  - a",
       "<ul>\n<li>\n<ul>\n<li>a</li>\n</ul>\n</li>\n</ul>\n"},
      {"at the end: text", "- a\n-   ", "<ul>\n<li>a\n-</li>\n</ul>\n"},
      {"before a blank line: text", "-   \n\n  foo", "<p>-</p>\n<p>foo</p>\n"},
      {"before an unindented line: text", "-   \nfoo", "<p>-<br>\nfoo</p>\n"},
      {"does not end a paragraph", "para\n*   \n  foo", "<p>para\n*<br>\nfoo</p>\n"},
  });
}

// After a blank line, four columns are enough to stay in an item whose marker is followed by wide
// padding. In `1.   one` the content begins at column five, but `two` at column four still belongs
// to it. Three columns end the item, and the blank line then does not make the list loose.
TEST(MarkdownLists, FourColumnsContinueAWideItem) {
  runCases({
      {"short of the content column", " -    one\n\n     two",
       "<ul>\n<li>\n<p>one</p>\n<p>two</p>\n</li>\n</ul>\n"},
      {"ordered", "1.   one\n\n    two", "<ol>\n<li>\n<p>one</p>\n<p>two</p>\n</li>\n</ol>\n"},
      {"at the content column", "-    one\n\n     two",
       "<ul>\n<li>\n<p>one</p>\n<p>two</p>\n</li>\n</ul>\n"},
      {"fewer than four ends the item", "-    one\n\n   two",
       "<ul>\n<li>one</li>\n</ul>\n<p>two</p>\n"},
  });
}

// The title extends to the last matching quote, with nothing but spaces allowed after it. Quotes
// in between belong to the title and are escaped in the attribute. If other text follows the last
// quote, the entire line is no definition: it appears as a paragraph and the reference stays
// unresolved.
TEST(MarkdownLinks, DefinitionTitleRunsToTheLastQuote) {
  runCases({
      {"quotes inside", "[bar][]\n\n[bar]: /url/ \"Title with \"quotes\" inside\"",
       "<p><a href=\"/url/\" title=\"Title with &quot;quotes&quot; inside\">bar</a></p>\n"},
      {"defined first", "[bar]: /url/ \"Title with \"quotes\" inside\"\n\n[bar][]",
       "<p><a href=\"/url/\" title=\"Title with &quot;quotes&quot; inside\">bar</a></p>\n"},
      {"single quotes, spaces after", "[a]\n\n[a]: /u 'it's here'  ",
       "<p><a href=\"/u\" title=\"it's here\">a</a></p>\n"},
      {"title on the next line", "[a]\n\n[a]: /u\n\"x \"y\" z\"",
       "<p><a href=\"/u\" title=\"x &quot;y&quot; z\">a</a></p>\n"},
      {"text after the last quote: no definition", "[a]\n\n[a]: /u \"t\" x",
       "<p>[a]</p>\n<p>[a]: /u &ldquo;t&rdquo; x</p>\n"},
      {"a plain title as before", "[a]\n\n[a]: /u \"t\"",
       "<p><a href=\"/u\" title=\"t\">a</a></p>\n"},
  });
}

// Once a fence that has a closer opens in a quote, the lines up to that closer belong to the code
// whether they carry a marker or not, even across a blank line. A quoted line loses its marker and
// one space; an unquoted one keeps its own spaces. Without a closer the ordinary rules for lazy
// paragraph lines apply.
TEST(MarkdownQuotes, FenceRunsToItsClosingFence) {
  runCases({
      {"lines without the marker", "> ```go\npackage moo\n\n```",
       "<blockquote>\n<pre><code class=\"language-go\">package moo\n\n</code></pre>\n"
       "</blockquote>\n"},
      {"a code line's own spaces stay", "> ```\n with leading space\n> ```",
       "<blockquote>\n<pre><code> with leading space\n</code></pre>\n</blockquote>\n"},
      {"quoted lines lose their marker", "> ```\n> a\nb\n> ```\n\nafter",
       "<blockquote>\n<pre><code>a\nb\n</code></pre>\n</blockquote>\n<p>after</p>\n"},
      {"tildes across a blank line", "> ~~~\n> a\n\n~~~",
       "<blockquote>\n<pre><code>a\n\n</code></pre>\n</blockquote>\n"},
      {"closed by a tab-quoted fence", "> ```\nx\n>\t```",
       "<blockquote>\n<pre><code>x\n</code></pre>\n</blockquote>\n"},
      {"all lines quoted", "> ```\n>  x\n> ```",
       "<blockquote>\n<pre><code> x\n</code></pre>\n</blockquote>\n"},
      {"unclosed: text as before", "> ```\ncode",
       "<blockquote>\n<p>&rdquo;`\ncode</p>\n</blockquote>\n"},
  });
}

// An underline makes a heading only from inside the same container. Unquoted equals signs merely
// continue the paragraph, but unquoted hyphens are also a thematic break and so end the quote. In
// a list item the content column makes the same difference.
TEST(MarkdownQuotes, UnderlineAfterLazyTextIsText) {
  runCases({
      {"after a lazy line",
       "> foo\nbar\n===", "<blockquote>\n<p>foo\nbar\n===</p>\n</blockquote>\n"},
      {"directly after the quote", "> foo\n===", "<blockquote>\n<p>foo\n===</p>\n</blockquote>\n"},
      {"quoted underline makes a heading",
       "> foo\n> ===", "<blockquote>\n<h1>foo</h1>\n</blockquote>\n"},
      {"a thematic break ends the quote", "> foo\n---",
       "<blockquote>\n<p>foo</p>\n</blockquote>\n<hr>\n"},
      {"in a list item", "- a\n===", "<ul>\n<li>a\n===</li>\n</ul>\n"},
      {"at the item's content column: a heading",
       "- a\n  ===", "<ul>\n<li>\n<h1>a</h1>\n</li>\n</ul>\n"},
  });
}

// The info string is not read as inline Markdown: backslashes and references stay as typed and are
// then escaped for the attribute, which is why the ampersand of `&amp;` is escaped a second time.
// A backtick in it does not stop the fence from opening.
TEST(MarkdownFences, InfoStringAsWritten) {
  runCases({
      {"backslash stays", "``` foo\\+bar\nx\n```",
       "<pre><code class=\"language-foo\\+bar\">x\n</code></pre>\n"},
      {"backtick in the info string", "``` a`b\nx\n```",
       "<pre><code class=\"language-a`b\">x\n</code></pre>\n"},
      {"reference escaped, not decoded", "```a&amp;b\nx\n```",
       "<pre><code class=\"language-a&amp;amp;b\">x\n</code></pre>\n"},
      {"first word", "~~~ sh -x\nx\n~~~", "<pre><code class=\"language-sh\">x\n</code></pre>\n"},
  });
}

// A single leading space is enough to turn an HTML block into paragraph text with inline tags, and
// the indentation is dropped with it. Within a quote the start of the line is counted after the
// marker.
TEST(MarkdownHtml, BlockOnlyAtTheStartOfALine) {
  runCases({
      {"indented div is inline", "  <div>\n*x*\n  </div>\n\nafter",
       "<p><div>\n<em>x</em>\n</div></p>\n<p>after</p>\n"},
      {"indented comment", " <!-- c -->", "<p><!-- c --></p>\n"},
      {"indented hr", "   <hr>", "<p><hr></p>\n"},
      {"at the start of a quote's line", "> <div>\n> *x*\n> </div>",
       "<blockquote>\n<div>\n*x*\n</div>\n</blockquote>\n"},
  });
}

// Inline HTML covers tags and comments. Anything else that begins with `<!` or `<?` has its angle
// brackets escaped and is shown as text.
TEST(MarkdownHtml, DeclarationsAreNoTags) {
  runCases({
      {"doctype", "<!DOCTYPE html>", "<p>&lt;!DOCTYPE html&gt;</p>\n"},
      {"processing instruction", "<?php echo 1; ?>", "<p>&lt;?php echo 1; ?&gt;</p>\n"},
      {"cdata", "<![CDATA[x]]>", "<p>&lt;![CDATA[x]]&gt;</p>\n"},
      {"in text", "a <!x> b", "<p>a &lt;!x&gt; b</p>\n"},
      {"a comment still is one", "a <!-- c --> b", "<p>a <!-- c --> b</p>\n"},
  });
}

TEST(MarkdownLinks, BareLinkLeavesTheClosingDelimiter) {
  runCases({
      {"star", "*http://x.com/a*",
       "<p><em><a href=\"http://x.com/a\" target=\"_blank\">http://x.com/a</a></em></p>\n"},
      {"underscore", "_http://x.com/a_",
       "<p><em><a href=\"http://x.com/a\" target=\"_blank\">http://x.com/a</a></em></p>\n"},
      {"double star", "**http://x.com/a**",
       "<p><strong><a href=\"http://x.com/a\" target=\"_blank\">http://x.com/a</a></strong></p>\n"},
      {"tildes", "~~http://x.com/a~~",
       "<p><del><a href=\"http://x.com/a\" target=\"_blank\">http://x.com/a</a></del></p>\n"},
      {"then a final period", "*see http://x.com/a.*",
       "<p><em>see <a href=\"http://x.com/a\" target=\"_blank\">http://x.com/a</a>.</em></p>\n"},
      {"no emphasis open: the star stays", "http://x.com/a*",
       "<p><a href=\"http://x.com/a*\" target=\"_blank\">http://x.com/a*</a></p>\n"},
      {"inside the address it stays", "*http://x.com/a_b*",
       "<p><em><a href=\"http://x.com/a_b\" target=\"_blank\">http://x.com/a_b</a></em></p>\n"},
  });
}

// The text shown drops the scheme, while the href keeps it as typed, capitals included. A plain
// address works the other way round: the href gains the scheme and the text stays the same. Alt
// text follows the shown form.
TEST(MarkdownLinks, MailtoAutolinkShowsTheAddress) {
  runCases({
      {"mailto", "<mailto:a@b.org>",
       "<p><a href=\"mailto:a@b.org\" target=\"_blank\">a@b.org</a></p>\n"},
      {"any case", "<MAILTO:a@b.org>",
       "<p><a href=\"MAILTO:a@b.org\" target=\"_blank\">a@b.org</a></p>\n"},
      {"plain address", "<a@b.org>",
       "<p><a href=\"mailto:a@b.org\" target=\"_blank\">a@b.org</a></p>\n"},
      {"other schemes show all", "<http://a.b>",
       "<p><a href=\"http://a.b\" target=\"_blank\">http://a.b</a></p>\n"},
      {"in alt text", "![<mailto:a@b.org>](/i)", "<p><img src=\"/i\" alt=\"a@b.org\" /></p>\n"},
  });
}

// One space or one line end may separate the text from its label; two spaces make them two
// separate references. If the second label is undefined, the first bracket pair is tried alone, so
// `foo` can still be a link while ` [bar]` is printed after it.
TEST(MarkdownLinks, SpaceBetweenTheBracketPairs) {
  runCases({
      {"one space", "[foo] [bar]\n\n[bar]: /url \"title\"",
       "<p><a href=\"/url\" title=\"title\">foo</a></p>\n"},
      {"one line end", "[foo]\n[bar]\n\n[bar]: /url", "<p><a href=\"/url\">foo</a></p>\n"},
      {"second label undefined", "[foo] [bar]\n\n[foo]: /f",
       "<p><a href=\"/f\">foo</a> [bar]</p>\n"},
      {"nothing defined", "[foo] [bar]\n\n[x]: /x", "<p>[foo] [bar]</p>\n"},
      {"two spaces", "[foo]  [bar]\n\n[bar]: /url", "<p>[foo]  <a href=\"/url\">bar</a></p>\n"},
  });
}

// A definition ends the paragraph above it and leaves no output, so text after it starts a new
// paragraph. It also offers nothing to underline, which makes a following `===` plain text. If a
// title on the destination's line fails, the definition fails with it; a failed title on a line of
// its own just becomes text, and the link works without it.
TEST(MarkdownLinks, DefinitionAfterAParagraphLine) {
  runCases({
      {"ends the paragraph", "Foo\n[bar]: /baz\n\n[bar]",
       "<p>Foo</p>\n<p><a href=\"/baz\">bar</a></p>\n"},
      {"text after it", "Foo\n[bar]: /baz\nmore\n\n[bar]",
       "<p>Foo</p>\n<p>more</p>\n<p><a href=\"/baz\">bar</a></p>\n"},
      {"destination and title on indented lines", "[foo]:\n    /url\n    \"title\"\n\n[foo]",
       "<p><a href=\"/url\" title=\"title\">foo</a></p>\n"},
      {"the last definition wins", "[foo]: /1\n[foo]: /2\n\n[foo]",
       "<p><a href=\"/2\">foo</a></p>\n"},
      {"an underline after a definition is text", "[foo]: /url\n===\n[foo]",
       "<p>===\n<a href=\"/url\">foo</a></p>\n"},
      {"no blank line in a title", "[foo]: /url \"a\n\nb\"\n\n[foo]",
       "<p>[foo]: /url &ldquo;a</p>\n<p>b&rdquo;</p>\n<p>[foo]</p>\n"},
      {"a title on its own line may fail alone", "[foo]: /url\n\"a\n\nb\"\n\n[foo]",
       "<p>&ldquo;a</p>\n<p>b&rdquo;</p>\n<p><a href=\"/url\">foo</a></p>\n"},
  });
}

// Labels are compared after Unicode case folding, not just ASCII lower-casing. The Kelvin sign
// shows that folding can change the length: its three bytes become the single byte of `k`. The
// text shown keeps the spelling of the reference, and non-ASCII letters in a destination are not
// percent-encoded.
TEST(MarkdownLinks, LabelsFoldUnicodeCase) {
  runCases({
      {"greek", "[ΑΓΩ]: /φου\n\n[αγω]", "<p><a href=\"/φου\">αγω</a></p>\n"},
      {"latin with accents", "[ÉCOLE]: /e\n\n[école]", "<p><a href=\"/e\">école</a></p>\n"},
      {"kelvin sign folds to k", "[\xE2\x84\xAA]: /k\n\n[k]", "<p><a href=\"/k\">k</a></p>\n"},
      {"cyrillic, full form", "[x]: /no\n\n[Дом][ДОМ]\n\n[дом]: /d",
       "<p><a href=\"/d\">Дом</a></p>\n"},
      {"different letters stay apart", "[α]: /a\n\n[β]", "<p>[β]</p>\n"},
  });
}

// A destination may hold spaces, so a title is recognised by its delimiters at the end, after a
// space. That space matters: `/b (c)` is a destination with a title, while `/b(c)` elsewhere is
// one destination with parentheses. A line end in the destination, or a missing parenthesis,
// leaves the whole construct as text.
TEST(MarkdownLinks, DestinationWithSpacesAndTitleWithQuotes) {
  runCases({
      {"spaces", "[link](/my uri)", "<p><a href=\"/my uri\">link</a></p>\n"},
      {"quotes in the title", "[link](/url \"title \"and\" title\")",
       "<p><a href=\"/url\" title=\"title &quot;and&quot; title\">link</a></p>\n"},
      {"spaces and a title", "[link](/my uri \"t\")",
       "<p><a href=\"/my uri\" title=\"t\">link</a></p>\n"},
      {"apostrophe in a single-quoted title", "[a](/x 'it's here')",
       "<p><a href=\"/x\" title=\"it's here\">a</a></p>\n"},
      {"a parenthesised title", "[a](/b (c))", "<p><a href=\"/b\" title=\"c\">a</a></p>\n"},
      {"no line end in the destination", "[a](b\nc)", "<p>[a](b\nc)</p>\n"},
      {"unclosed", "[a](b c", "<p>[a](b c</p>\n"},
  });
}

// When both kinds close together, strong is the outer element. Otherwise the closers set the
// nesting: in `***a** b*` the pair closes first and takes the two inner stars, which puts strong
// inside the emphasis.
TEST(MarkdownEmphasis, TripleIsStrongOutside) {
  runCases({
      {"stars", "***x***", "<p><strong><em>x</em></strong></p>\n"},
      {"underscores", "___x___", "<p><strong><em>x</em></strong></p>\n"},
      {"strong closes first", "***a** b*", "<p><em><strong>a</strong> b</em></p>\n"},
      {"emphasis closes first", "***a* b**", "<p><strong><em>a</em> b</strong></p>\n"},
  });
}

// Runs of unequal length pair as far as the shorter one allows, using the delimiters next to the
// text; the surplus is printed on the outside. The condition on what follows a single closer still
// holds, so `**foo*bar` stays as typed.
TEST(MarkdownEmphasis, UnmatchedDelimiterPairsWithWhatItCan) {
  runCases({
      {"double opener", "**foo*", "<p>*<em>foo</em></p>\n"},
      {"double closer", "*foo**", "<p><em>foo</em>*</p>\n"},
      {"underscores", "__foo_", "<p>_<em>foo</em></p>\n"},
      {"tildes", "~~foo~", "<p>~<em>foo</em></p>\n"},
      {"still no emphasis inside a word", "**foo*bar", "<p>**foo*bar</p>\n"},
  });
}

// Gathers behaviour that borders on the rules above and is easily disturbed when one of them
// changes, such as which construct binds tighter and what may stand on the first line of an item.
TEST(MarkdownKeep, WhatIsRightStaysRight) {
  // After a spanning cell the alignment goes by the column actually reached: in `|w||x|` the first
  // cell covers columns one and two, so x takes the right alignment of column three.
  runCases({
      {"continuation at the content column", "- a\n  b", "<ul>\n<li>a\nb</li>\n</ul>\n"},
      {"heading on an item's first line", "- # H", "<ul>\n<li>\n<h1>H</h1>\n</li>\n</ul>\n"},
      {"quote on an item's first line", "- > q",
       "<ul>\n<li>\n<blockquote>\n<p>q</p>\n</blockquote>\n</li>\n</ul>\n"},
      {"fence on an item's first line", "- ```\n  x\n  ```",
       "<ul>\n<li>\n<pre><code>x\n</code></pre>\n</li>\n</ul>\n"},
      {"sub-list on an item's first line", "- - a",
       "<ul>\n<li>\n<ul>\n<li>a</li>\n</ul>\n</li>\n</ul>\n"},
      {"code span binds tighter than emphasis", "*a `*` b*",
       "<p><em>a <code>*</code> b</em></p>\n"},
      {"code span binds tighter than brackets", "[a `b]` c](/x)",
       "<p><a href=\"/x\">a <code>b]</code> c</a></p>\n"},
      {"raw html binds tighter than emphasis", "*a <b title=\"*\">x</b>*",
       "<p><em>a <b title=\"*\">x</b></em></p>\n"},
      {"autolink binds tighter than emphasis", "*<http://a.b/*>*",
       "<p><em><a href=\"http://a.b/*\" target=\"_blank\">http://a.b/*</a></em></p>\n"},
      {"nested emphasis, same delimiter", "*a *b* c*", "<p><em>a <em>b</em> c</em></p>\n"},
      {"nested strong, same delimiter", "**a **b** c**",
       "<p><strong>a <strong>b</strong> c</strong></p>\n"},
      {"alignment by column after a spanning cell", "|a|b|c|\n|-|:-:|-:|\n|w||x|",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th align=\"center\">b</th>\n"
       "<th align=\"right\">c</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td colspan=\"2\">w</td>\n"
       "<td align=\"right\">x</td>\n</tr>\n</tbody>\n</table>\n"},
      {"[sic] (see below) is no link", "[sic] (see below)\n\n[x]: /x",
       "<p>[sic] (see below)</p>\n"},
      {"a line before a second definition is a new term", "A\n: one\nB\n: two",
       "<dl>\n<dt>A</dt>\n<dd>one</dd>\n<dt>B</dt>\n<dd>two</dd>\n</dl>\n"},
      {"a delimiter row after a plain line is no table", "text\n|-|-|", "<p>text\n|-|-|</p>\n"},
  });
  // The length 3 is given because a C string would end at the NUL. The expected literal is split
  // before the `b`, since that letter is a hex digit and would be read as part of the escape
  // before it.
  EXPECT_EQ(convert(std::string("a\0b", 3)),
            "<p>a\xEF\xBF\xBD"
            "b</p>\n");  // NUL as U+FFFD
}

// Counts occurrences by searching again one character after each hit. The tags it is used for
// cannot overlap themselves, so the result is the number of elements opened or closed.
std::size_t count(const std::string& s, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(Markdown, ContainerNestingIsCapped) {
  // Sixteen quotes open; deeper markers are text of the innermost paragraph.
  std::string html = convert(std::string(20, '>') + " a");
  EXPECT_EQ(count(html, "<blockquote>"), 16u);
  EXPECT_EQ(count(html, "</blockquote>"), 16u);
  // Of the twenty markers sixteen open quotes, and the remaining four are escaped as text in front
  // of the letter.
  EXPECT_NE(html.find("<p>&gt;&gt;&gt;&gt; a</p>"), std::string::npos);
  std::string lists;
  // Item i is indented by 2 * i columns, which is the content column of the item before it, so
  // without a cap each line would open one more list.
  for (int i = 0; i < 20; ++i) lists += std::string(2 * i, ' ') + "- x\n";
  html = convert(lists);
  // Opening and closing tags are counted separately: reaching the cap must not leave a list open
  // or close one twice.
  EXPECT_EQ(count(html, "<ul>"), 16u);
  EXPECT_EQ(count(html, "</ul>"), 16u);
}

// Repeats constructs that nest deeply or make the parser look ahead for an end. Nothing is timed
// here: with a hundred thousand repetitions, a scan to the end of the text for each of them would
// take on the order of ten billion steps, so a rescan shows up as a run that does not finish.
TEST(Markdown, PathologicalInputsFinish) {
  const std::size_t n = 100000;
  // The inputs are built at run time and therefore owned as strings. The expected part is a short
  // fragment, because writing out the full HTML would be impractical at this size.
  struct P {
    const char* name;
    std::string md;
    const char* mustContain;
  };
  // Bracket nesting is tried on both sides of a cap: with 900 levels the defined inner label still
  // becomes a link, while with n levels the same label stays text although its definition is
  // present.
  std::vector<P> inputs = {
      {"nested brackets", std::string(n, '[') + "a" + std::string(n, ']'), "[[[a]]]"},
      {"bracket line", std::string(n, '['), "[[["},
      {"nested brackets with a definition",
       std::string(900, '[') + "a" + std::string(900, ']') + "\n\n[a]: /x",
       "[<a href=\"/x\">a</a>]"},
      {"brackets deeper than the cap",
       std::string(n, '[') + "a" + std::string(n, ']') + "\n\n[a]: /x", "[[[a]]]"},
      {"star run", std::string(n, '*') + "a" + std::string(n, '*'), "<strong>"},
      {"underscore words",
       [&] {
         std::string s;
         // Each underscore but the last is followed by a letter, so it may open but not close, and
         // openers pile up on the delimiter stack.
         for (std::size_t i = 0; i < n; ++i) s += "a_";
         return s;
       }(),
       "a_a_a_"},
      {"open emphasis",
       [&] {
         std::string s;
         // All the openers come before all the closers, so the stack grows to its full depth
         // before the first pair is matched and the emphasis nests.
         for (std::size_t i = 0; i < n; ++i) s += "*a ";
         for (std::size_t i = 0; i < n; ++i) s += "a* ";
         return s;
       }(),
       "<em>a <em>a"},
      {"unmatched backticks",
       [&] {
         std::string s;
         // The run lengths go 2, 3, up to 50, then 1, and start over, so the next run of equal
         // length is fifty runs away. A search for a matching run has to pass many of other
         // lengths first.
         for (std::size_t i = 1; i < 2000; ++i) s += std::string(i % 50 + 1, '`') + "x";
         return s;
       }(),
       "<p>"},
      {"nested quotes", std::string(n, '>') + " a\n", "<blockquote>"},
      {"nested lists",
       [&] {
         std::string s;
         // The indentation grows with each line, so the size is quadratic in the count: 3000 lines
         // already hold about nine million spaces. That is why this input does not use n.
         for (std::size_t i = 0; i < 3000; ++i) s += std::string(2 * i, ' ') + "- x\n";
         return s;
       }(),
       "<li>x"},
      {"unclosed link destinations",
       [&] {
         std::string s;
         // Each link text is followed by a destination whose parenthesis never closes, so each of
         // them prompts a search that finds no end, and the source is printed as it stands.
         for (std::size_t i = 0; i < n; ++i) s += "[a](b (";
         return s;
       }(),
       "[a](b ("},
      {"unclosed comments",
       [&] {
         std::string s;
         // No comment ever ends, so each opener turns into text. Its angle bracket is escaped and
         // its two hyphens become an en dash, which is what the expected fragment shows.
         for (std::size_t i = 0; i < n; ++i) s += "<!-- ";
         return s;
       }(),
       "&lt;!&ndash; &lt;!"},
      {"unclosed fences",
       [&] {
         std::string s;
         for (std::size_t i = 0; i < n; ++i) s += "```\n~~~~\n";
         return s;
       }(),
       "```"},
      {"unclosed math",
       [&] {
         std::string s;
         // Neighbouring pairs of dollars close one another here, so the output is expected to
         // contain display math.
         for (std::size_t i = 0; i < n; ++i) s += "$$ ";
         return s;
       }(),
       "math display"},
      {"bare links with parens",
       [&] {
         std::string s;
         // All the links share one line with no opening bracket, so each keeps its parenthesis.
         // Counting the brackets of the line afresh for each link would be quadratic.
         for (std::size_t i = 0; i < n; ++i) s += "http://a.b) ";
         return s;
       }(),
       "http://a.b)</a>"},
      {"unclosed html blocks",
       [&] {
         std::string s;
         // No closing tag exists, so each opener must be rejected as a block and comes out as a
         // paragraph holding the tag.
         for (std::size_t i = 0; i < n; ++i) s += "<div>\n\n";
         return s;
       }(),
       "<p><div></p>"},
  };
  for (const P& p : inputs) {
    std::string html = convert(p.md);
    // Positions are compared instead of strings, so a failure prints the name of the input and not
    // megabytes of HTML.
    EXPECT_NE(html.find(p.mustContain), std::string::npos) << p.name;
  }
}

}  // namespace
}  // namespace porch::markdown
