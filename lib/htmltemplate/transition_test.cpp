/*
 * Checks the context reached after literal template text, by comparing its printed form with an
 * expected string. Each table row is a document prefix run from the initial context through
 * ContextAfterText until all of it is read, so a row covers every step on the way and not just the
 * last one. The tests cover markup, URLs, character references in attribute values, the regexp or
 * division choice, JS strings and comments, and CSS.
 */
#include "htmltemplate/transition.h"

#include <gtest/gtest.h>

#include <string>

#include "htmltemplate/context.h"
#include "htmltemplate/escape.h"

namespace porch::htmltemplate {
namespace {

// The context after the whole of `text`, read from the start of a document; an error context
// shows its description.
std::string after(std::string_view text) {
  // A default context is the start of a document. Each pass drops the `n` bytes just read and
  // carries the new context into the next; an error stops the loop at once, since there is no
  // useful context after it.
  Context c;
  while (!text.empty()) {
    auto [next, n] = ContextAfterText(c, text);
    c = std::move(next);
    if (c.state == State::Error) return "error: " + c.err->description;
    text.remove_prefix(n);
  }
  return c.String();
}

// A context written without its error part.
std::string ctx(std::string_view state, std::string_view rest = "") {
  // Builds the exact text that Context::String() must give, so the field order and spelling
  // matter. `rest` replaces all the fields after the state and has to begin with a space; left
  // empty, it stands for the initial values.
  std::string s = "{state";
  s += state;
  s += rest.empty() ? " delimNone urlPartNone jsCtxRegexp attrNone elementNone" : rest;
  s += " <nil>}";
  return s;
}

// `want` is a std::string because ctx() builds it at run time.
struct Case {
  const char* text;
  std::string want;
};

// EXPECT_EQ lets the remaining rows run after a mismatch, and the row's text is printed to
// identify it.
void runTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(after(c.text), c.want) << c.text;
}

// The row "a < b <3 </" holds three "<" that open no tag: one before a space, one before a digit
// and one cut off after the slash. In the last row tAttr itself accepts any byte, so the error for
// a quote in an unquoted value comes from ContextAfterText.
TEST(Transition, HTML) {
  runTable({
      {"", ctx("Text")},
      {"a < b <3 </", ctx("Text")},
      {"<p", ctx("Tag")},
      {"<p ", ctx("Tag")},
      {"<p title", ctx("AttrName")},
      {"<p title ", ctx("AfterName")},
      {"<p title=", ctx("BeforeValue")},
      {"<p title=\"x",
       ctx("Attr", " delimDoubleQuote urlPartNone jsCtxRegexp attrNone elementNone")},
      {"<p title='x",
       ctx("Attr", " delimSingleQuote urlPartNone jsCtxRegexp attrNone elementNone")},
      {"<p title=x",
       ctx("Attr", " delimSpaceOrTagEnd urlPartNone jsCtxRegexp attrNone elementNone")},
      {"<p title=\"x\">", ctx("Text")},
      {"<!-- x", ctx("HTMLCmt")},
      {"<!-- x -->", ctx("Text")},
      {"<textarea>", ctx("RCDATA", " delimNone urlPartNone jsCtxRegexp attrNone elementTextarea")},
      {"<title>a<b></title>", ctx("Text")},
      {"<script>", ctx("JS", " delimNone urlPartNone jsCtxRegexp attrNone elementScript")},
      {"<script>x</script>", ctx("Text")},
      {"<style>", ctx("CSS", " delimNone urlPartNone jsCtxRegexp attrNone elementStyle")},
      {"<script type=\"text/template\">", ctx("Text")},
      {"<a b\"c", "error: \"\\\"\" in attribute name: \" b\\\"c\""},
      {"<p title=a\"b", "error: \"\\\"\" in unquoted attr: \"a\\\"b\""},
  });
}

// The URL part moves with the text read so far: nothing gives None, "/x" gives PreQuery, and a '?'
// or '#' gives QueryOrFrag.
TEST(Transition, URLsAndSrcset) {
  runTable({
      {"<a href=\"", ctx("URL", " delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone")},
      {"<a href=\"/x",
       ctx("URL", " delimDoubleQuote urlPartPreQuery jsCtxRegexp attrURL elementNone")},
      {"<a href=\"/x?q=",
       ctx("URL", " delimDoubleQuote urlPartQueryOrFrag jsCtxRegexp attrURL elementNone")},
      {"<a href=\"/x#f",
       ctx("URL", " delimDoubleQuote urlPartQueryOrFrag jsCtxRegexp attrURL elementNone")},
      {"<img srcset=\"",
       ctx("Srcset", " delimDoubleQuote urlPartNone jsCtxRegexp attrSrcset elementNone")},
  });
}

// An attribute value is decoded before its own state reads it: any named reference of HTML, and
// numeric ones.
TEST(Transition, CharacterReferencesInAttributes) {
  // The delimiter stays the double quote of the HTML attribute throughout: a decoded &quot; opens
  // a JS string but does not end the attribute. In the row with two of them the string closes
  // again and the ')' leaves DivOp.
  const std::string dq = " delimDoubleQuote urlPartNone jsCtxRegexp attrScript elementNone";
  runTable({
      {"<a onclick=\"f(&quot;", ctx("JSDqStr", dq)},
      {"<a onclick=\"f(&QUOT;", ctx("JSDqStr", dq)},
      {"<a onclick=\"f(&#34;", ctx("JSDqStr", dq)},
      {"<a onclick=\"f(&#x22;", ctx("JSDqStr", dq)},
      {"<a onclick=\"f(&apos;", ctx("JSSqStr", dq)},
      {"<a onclick=\"f(&quot;a&quot;)",
       ctx("JS", " delimDoubleQuote urlPartNone jsCtxDivOp attrScript elementNone")},
      // An unknown name stays as written.
      {"<a onclick=\"f(&unknown;", ctx("JS", dq)},
      {"<a href=\"/x&quest;",
       ctx("URL", " delimDoubleQuote urlPartQueryOrFrag jsCtxRegexp attrURL elementNone")},
      {"<a href=\"/x&#63;",
       ctx("URL", " delimDoubleQuote urlPartQueryOrFrag jsCtxRegexp attrURL elementNone")},
      {"<a href=\"/x&num;",
       ctx("URL", " delimDoubleQuote urlPartQueryOrFrag jsCtxRegexp attrURL elementNone")},
      {"<p style=\"a:&quot;",
       ctx("CSSDqStr", " delimDoubleQuote urlPartNone jsCtxRegexp attrStyle elementNone")},
      {"<p style=\"background:url&lpar;",
       ctx("CSSURL", " delimDoubleQuote urlPartNone jsCtxRegexp attrStyle elementNone")},
  });
}

// Whether a '/' starts a regular expression or divides is decided by the token before it.
TEST(Transition, RegexpOrDivision) {
  // The two results differ in the state alone. After a division the context is back in JS with
  // Regexp, because an operand must follow, so jsCtxRegexp in both strings is intended. For runs
  // of '-' the parity decides: "a--" is a finished operand and the slash divides, while "b ---"
  // ends in a minus and the slash opens a regular expression.
  const std::string regexp =
      ctx("JSRegexp", " delimNone urlPartNone jsCtxRegexp attrNone elementScript");
  // The last two rows of the table use neither string: they end in HTML-like comments, which keep
  // the DivOp left by "a".
  const std::string div = ctx("JS", " delimNone urlPartNone jsCtxRegexp attrNone elementScript");
  runTable({
      {"<script>x = /", regexp},
      {"<script>return /", regexp},
      {"<script>typeof /", regexp},
      {"<script>case /", regexp},
      {"<script>(/", regexp},
      {"<script>a, /", regexp},
      {"<script>!/", regexp},
      {"<script>}/", regexp},
      {"<script>{/", regexp},
      {"<script>if (a) {} /", regexp},
      {"<script>b- -/", regexp},
      {"<script>b --- /", regexp},
      {"<script>b-/", regexp},
      {"<script>a < /", regexp},
      {"<script>a++ /", div},
      {"<script>a-- /", div},
      {"<script>b - -- /", div},
      {"<script>a /", div},
      {"<script>a) /", div},
      {"<script>a] /", div},
      {"<script>42 /", div},
      {"<script>42. /", div},
      {"<script>x.returns /", div},
      {"<script>x = /a/ / 2; /", regexp},
      {"<script>a<!--",
       ctx("JSHTMLOpenCmt", " delimNone urlPartNone jsCtxDivOp attrNone elementScript")},
      {"<script>a-->",
       ctx("JSHTMLCloseCmt", " delimNone urlPartNone jsCtxDivOp attrNone elementScript")},
  });
}

TEST(Transition, JSStringsTemplatesAndComments) {
  // Entering a string resets jsCtx to Regexp, which is why one suffix serves nearly all rows. The
  // brace depth is not visible in the printed form: "`a${" and "`a${ {" print alike, and only the
  // row that closes the substitution shows the return to the literal. In "/a[/]" the slash is
  // inside a charset, so the expression is still open.
  const std::string el = " delimNone urlPartNone jsCtxRegexp attrNone elementScript";
  runTable({
      {"<script>\"a", ctx("JSDqStr", el)},
      {"<script>'a\\'", ctx("JSSqStr", el)},
      {"<script>`a", ctx("JSBqStr", el)},
      {"<script>`a${", ctx("JS", " delimNone urlPartNone jsCtxRegexp attrNone elementScript")},
      {"<script>`a${ {", ctx("JS", " delimNone urlPartNone jsCtxRegexp attrNone elementScript")},
      {"<script>`a${ b }", ctx("JSBqStr", el)},
      {"<script>/a[/]", ctx("JSRegexp", el)},
      {"<script>/* c", ctx("JSBlockCmt", el)},
      {"<script>// c", ctx("JSLineCmt", el)},
      {"<script>// c\n", ctx("JS", el)},
      {"<script>\"a\\", "error: unfinished escape sequence in JS string: \"a\\\\\""},
      {"<script>/a[b", "error: unfinished JS regexp charset: \"a[b\""},
  });
}

TEST(Transition, CSS) {
  // The URL rows check that the keyword is matched without regard to case, that white space before
  // the quote is skipped, and that "myurl(" is not taken for it. The row ending in "/a?" shows the
  // URL part being tracked inside a CSS URL too.
  const std::string el = " delimNone urlPartNone jsCtxRegexp attrNone elementStyle";
  runTable({
      {"<style>p { color: \"", ctx("CSSDqStr", el)},
      {"<style>p { color: '", ctx("CSSSqStr", el)},
      {"<style>p { background: url(", ctx("CSSURL", el)},
      {"<style>p { background: URL( \"", ctx("CSSDqURL", el)},
      {"<style>p { background: url('/a?",
       ctx("CSSSqURL", " delimNone urlPartQueryOrFrag jsCtxRegexp attrNone elementStyle")},
      {"<style>p { background: myurl(", ctx("CSS", el)},
      {"<style>/* c", ctx("CSSBlockCmt", el)},
      {"<style>// c", ctx("CSSLineCmt", el)},
      {"<style>\"a\\", "error: unfinished escape sequence in CSS string: \"a\\\\\""},
  });
}

}  // namespace
}  // namespace porch::htmltemplate
