/*
 * Checks the template engine by comparing exact output bytes and exact error texts. Most language
 * and escaping cases are pairs of template source and expected text that go through runTable to
 * render, which parses into a new Set, executes against fixture() and folds a failure into the
 * returned string. The remaining tests drive Set directly, since they look at what several calls
 * on one set do to each other and to the output string. Templates are parsed before the first
 * successful execution, because after that a set refuses further parsing. Two tests also run the
 * engine on threads with small stacks, and one races first executions against each other.
 */
#include "htmltemplate/htmltemplate.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace porch::htmltemplate {
namespace {

// Posts reach the templates as pointers, as in the application.
Value post(std::string link, std::string preview, std::int64_t ts) {
  // The order of the fields matters. A record printed whole or turned into JSON keeps this order,
  // so moving Timestamp to the front would break the expectations for whole posts. Link is a plain
  // string and is escaped wherever it lands, while Preview and Data are HTML values that go into
  // element text unchanged.
  return Value::PointerTo({{"Link", Value::String(std::move(link))},
                           {"Preview", Value::HTML(std::move(preview))},
                           {"Data", Value::HTML("<p>body</p>")},
                           {"Timestamp", Value::Int(ts)}});
}

// The data every table case runs against.
Value fixture() {
  // There is deliberately no entry called nokey. Many cases read .nokey to see what a missing key
  // does in conditions, loops, calls and scripts, so adding one would change their meaning.
  Value::MapType m;
  // The integer kind shows in results: printf with %T reports int64 for this value but int for a
  // constant written in a template, and comparing the two with eq still works.
  m["n"] = Value::Int(42);
  m["neg"] = Value::Int(-7);
  m["t"] = Value::Bool(true);
  m["f"] = Value::Bool(false);
  m["fl"] = Value::Float(2.5);
  m["s"] = Value::String("plain");
  m["es"] = Value::String("");
  m["list"] = Value::List({Value::Int(1), Value::Int(2), Value::Int(3)});
  m["empty"] = Value::List({});
  // The entries are given with b first, yet the cases expect a first when the map is ranged over,
  // printed or written as JSON, so the output order must come from sorting the keys.
  m["m"] = Value::Map({{"b", Value::Int(2)}, {"a", Value::Int(1)}});
  // The first link carries angle brackets so that one field shows two escapings: %3cb%3e inside an
  // href, and character references when the post is printed as text.
  m["posts"] = Value::List({post("/posts/a<b>", "<p>one</p>", 100), post("/p2", "<p>two</p>", 50)});
  // Hostile values.
  m["tag"] = Value::String("</script><b a=\"1\">'&+\xC3\xA9\\");
  // At the start of a URL attribute the scheme makes the whole value collapse to #ZgotmplZ. After
  // a fixed prefix such as /path/ it can no longer be a scheme, and only its parentheses are
  // percent-encoded.
  m["jsurl"] = Value::String("javascript:alert(1)");
  // A whole URL is normalised rather than encoded as one component: the slashes, question mark and
  // equals sign stay, while the space, angle brackets and quotes become percent codes. The
  // ampersand then becomes a character reference because the URL sits in an attribute.
  m["url"] = Value::String("http://x.com/a b?q=<1>&r=\"2\"");
  // Holds characters that matter in an unquoted attribute value, where a bare space would end the
  // value. There the space, equals sign and backtick are escaped as well as the quotes and angle
  // brackets.
  m["word"] = Value::String("a b=c\"d'e<f>`");
  // Meant for a query or fragment, where reserved characters must be encoded too: the ampersand
  // becomes %26, the slash %2f and the question mark %3f. The last character is two UTF-8 bytes
  // and so gives two codes, %c3%a9.
  m["part"] = Value::String("a b&c/d?\xC3\xA9");
  m["jsstr"] = Value::String("</script>\"'\\\xC3\xA9");
  m["tl"] = Value::String("${x}`");
  // The dot and the star have a meaning in a regular expression. The cases expect a\.b\* when the
  // value lands between regexp slashes, which also reveals whether the escaper took a slash for a
  // regexp or a division.
  m["re"] = Value::String("a.b*");
  m["css"] = Value::String("a\"b</style>");
  // The only top-level entry of the HTML kind. It holds tags, an existing character reference and
  // quotes, so the cases can tell apart text left alone, tags stripped, and a reference escaped a
  // second time.
  m["h"] = Value::HTML("<b>hi</b> &amp; <i>\"x\"</i>");
  m["ls"] = Value::String("\xE2\x80\xA8");
  return Value::Map(std::move(m));
}

// Each call builds its own Set, since a set that has been executed takes no more templates and
// rows must not see each other's definitions. Failures come back as text with a prefix, so a table
// row can expect an error just as it expects output. The default data is built anew for each call
// that omits it.
std::string render(std::string_view text, const Value& data = fixture()) {
  Set set;
  if (auto err = set.Parse("t", text)) return "PARSE ERROR: " + err->message;
  std::string out;
  if (auto err = set.Execute(out, "t", data)) return "EXEC ERROR: " + err->message;
  return out;
}

// In the tables run through runTable, want is the complete result of render, prefix included when
// it fails. The error tests reuse the type with want holding the bare message.
struct Case {
  const char* text;
  const char* want;
};

// Uses a non-fatal expectation and prints the template source, so one wrong row neither hides the
// rows after it nor has to be found by counting.
void runTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.text), c.want) << "template: " << c.text;
  }
}

// Some rows depend on two steps. The constant 1e6 prints as 1e+06 and the plus sign is then
// escaped for HTML. A missing key used directly writes nothing, yet passed through print it
// becomes the text for nil, which is escaped like other text. Trim markers remove white space,
// newlines included, from the neighbouring text.
TEST(HtmlTemplateLanguage, ActionsVariablesAndLiterals) {
  runTable({
      {"{{.n}}", "42"},
      {"a  {{- .n -}}  \n b", "a42b"},
      {"a {{- /* note */ -}} b", "ab"},
      {"x{{/* a\ncomment */}}y", "xy"},
      {"{{\"hi\" | printf \"%s!\"}}", "hi!"},
      {"{{(len .list) | printf \"%d items\"}}", "3 items"},
      {"{{$x := 5}}{{$x}}", "5"},
      {"{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"{{with $x := .n}}{{$x}}{{end}}", "42"},
      {"{{$.n}} {{.m.a}} {{$m := .m}}{{$m.b}}", "42 1 2"},
      {"{{(index .posts 1).Link}}", "/p2"},
      {"{{0x1F}} {{0o17}} {{0b101}} {{1_000}} {{017}} {{'a'}} {{-3}} {{true}}",
       "31 15 5 1000 15 97 -3 true"},
      {"{{1.5}} {{1e3}} {{1e6}} {{.fl}}", "1.5 1000 1e&#43;06 2.5"},
      {"{{\"a\\tb\\u00e9\"}}|{{`raw\\n`}}", "a\tb\xC3\xA9|raw\\n"},
      {"{{.nokey}}|{{.nokey.deeper}}|{{print .nokey}}", "||&lt;nil&gt;"},
  });
}

// In the row with continue and break, 1 is printed, 2 is skipped and 3 ends the loop, leaving just
// 1. In the last row the assignment inside the if changes the outer variable, so 2 is printed
// after the end; a declaration there would have left it at 1.
TEST(HtmlTemplateLanguage, ControlStructures) {
  runTable({
      {"{{if .f}}a{{else if .t}}b{{else}}c{{end}}", "b"},
      {"{{if .nokey}}y{{else}}n{{end}}{{if .empty}}y{{else}}n{{end}}{{if .es}}y{{else}}n{{end}}",
       "nnn"},
      {"{{if .m}}y{{end}}{{if 0}}y{{else}}n{{end}}{{if .posts}}y{{end}}", "yny"},
      {"{{range .list}}[{{.}}]{{end}}", "[1][2][3]"},
      {"{{range $i, $e := .list}}{{$i}}={{$e}},{{end}}", "0=1,1=2,2=3,"},
      {"{{range .empty}}x{{else}}none{{end}}{{range .nokey}}x{{else}}nil{{end}}", "nonenil"},
      {"{{range .m}}{{.}}{{end}} {{range $k, $v := .m}}{{$k}}{{$v}}{{end}}", "12 a1b2"},
      {"{{range .list}}{{if eq . 2}}{{continue}}{{end}}{{if eq . 3}}{{break}}{{end}}{{.}}{{end}}",
       "1"},
      {"{{range 3}}{{.}}{{end}}", "012"},
      {"{{range .posts}}{{.Timestamp}} {{end}}", "100 50 "},
      {"{{with .m}}{{.a}}{{end}}{{with .nokey}}x{{else}}y{{end}}", "1y"},
      {"{{with .f}}x{{else with .n}}{{.}}{{end}}", "42"},
      {"{{$x := 1}}{{if .t}}{{$x = 2}}{{$y := 3}}{{end}}{{$x}}", "2"},
  });
}

// A called template starts with its own dollar variable bound to the argument, not to the caller's
// data, hence 42 from the third row. Calling without an argument leaves the dot empty, which
// prints nothing between the brackets.
TEST(HtmlTemplateLanguage, DefineTemplateAndBlock) {
  runTable({
      {"{{define \"T\"}}[{{.}}]{{end}}{{template \"T\" \"x\"}}{{template \"T\"}}", "[x][]"},
      {"{{block \"B\" .n}}({{.}}){{end}}", "(42)"},
      {"{{define \"T\"}}{{$}}{{end}}{{$x := 1}}{{template \"T\" .n}}", "42"},
      {"{{define \"L\"}}{{range .}}<a href=\"{{.Link}}\">{{.Preview}}</a>{{end}}{{end}}"
       "{{template \"L\" .posts}}",
       "<a href=\"/posts/a%3cb%3e\"><p>one</p></a><a href=\"/p2\"><p>two</p></a>"},
  });
}

// The functions and/or return the deciding argument itself, not a boolean: and 1 0 2 gives 0. len
// counts bytes, so the five-letter word with an accent gives 6. eq with several operands asks
// whether the first equals one of the others. print puts a space between two operands only when
// neither is a string, which makes 1 2ab3 out of 1, 2, a, b, 3.
TEST(HtmlTemplateLanguage, Functions) {
  runTable({
      {"{{and 1 0 2}} {{or 0 \"\" \"z\"}} {{and .t .n}} {{or .nokey .n}} {{not .f}}",
       "0 z 42 42 true"},
      // and/or stop at the deciding argument: the failing index is never evaluated.
      {"{{or .t (index .list 99)}} {{and .f (index .list 99)}}", "true false"},
      {"{{len \"h\xC3\xA9llo\"}} {{len .list}} {{len .m}}", "6 3 2"},
      {"{{index .list 0}} {{index .m \"b\"}} {{index \"abc\" 1}} {{index .m \"zz\"}}", "1 2 98 "},
      {"{{slice \"abcdef\" 1 3}} {{slice .list 1}} {{slice .list 0 1}}", "bc [2 3] [1]"},
      {"{{print 1 2 \"a\" \"b\" 3}}|{{println 1 \"a\"}}|", "1 2ab3|1 a\n|"},
      {"{{eq 1 2 3 1}} {{eq \"a\" \"a\"}} {{ne 1 2}} {{eq .h .h}}", "true true true true"},
      {"{{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1 2}} {{lt 1.5 2.5}}",
       "true true true false true"},
      {"{{eq .nokey 1}} {{eq .nokey .nokey}}", "false true"},
      {"{{html \"<a+b>\"}}|{{urlquery \"a b&c\"}}|{{js \"a'b<\"}}",
       "&lt;a+b&gt;|a&#43;b%26c|a\\&#39;b\\u003C"},
      {"{{.s | html}}|{{.s | urlquery}}", "plain|plain"},
      {"{{print nil}}|{{printf \"%v\" nil}}|{{eq nil nil}}", "&lt;nil&gt;|&lt;nil&gt;|true"},
  });
}

// Mistakes in a format do not fail the execution but are written into the result, as with a string
// given to %d. After an explicit index the following verbs go on from there: %[1]s is followed by
// operands 2, 3 and 4, so the three %T verbs report int, string and template.HTML. Operand 5 is
// then not reported as extra.
TEST(HtmlTemplateLanguage, Printf) {
  runTable({
      {"{{printf \"%d|%5d|%-5d|%05d|%+d|%x|%X|%o|%b|%c|%v|%t|%%\" 42 42 42 42 42 255 255 8 5 65 "
       ".list true}}",
       "42|   42|42   |00042|&#43;42|ff|FF|10|101|A|[1 2 3]|true|%"},
      {"{{printf \"%s|%6s|%-4s|%.2s|%q|%x|%#x|% x\" \"ab\" \"ab\" \"ab\" \"abc\" \"a\\\"b\" \"hi\" "
       "255 \"hi\"}}",
       "ab|    ab|ab  |ab|&#34;a\\&#34;b&#34;|6869|0xff|68 69"},
      {"{{printf \"%.2f|%e|%g|%v|%8.3f\" 3.14159 1234.5 0.000012 2.5 3.14159}}",
       "3.14|1.234500e&#43;03|1.2e-05|2.5|   3.142"},
      {"{{printf \"%d\" \"x\"}}|{{printf \"%d\"}}|{{printf \"x\" 1}}|{{printf \"%s\" 5}}",
       "%!d(string=x)|%!d(MISSING)|x%!(EXTRA int=1)|%!s(int=5)"},
      {"{{printf \"%q|%v|%d\" 'x' .nokey .neg}}", "&#39;x&#39;|&lt;nil&gt;|-7"},
      {"{{printf \"%[2]d-%[1]s|%T %T %T|%[9]d\" \"a\" 2 .s .h .t}}",
       "2-a|int string template.HTML|%!d(BADINDEX)"},
      {"{{printf \"%v %+v\" .m (index .posts 1)}}",
       "map[a:1 b:2] &amp;{Link:/p2 Preview:&lt;p&gt;two&lt;/p&gt; Data:&lt;p&gt;body&lt;/p&gt; "
       "Timestamp:50}"},
      // print lays out maps and records as %v does; printf's verb reaches keys and elements.
      {"{{print .m}} {{print (index .posts 1)}}|{{printf \"%x\" .m}}",
       "map[a:1 b:2] &amp;{/p2 &lt;p&gt;two&lt;/p&gt; &lt;p&gt;body&lt;/p&gt; 50}|map[61:1 62:2]"},
  });
}

// A post is a pointer to a record. An action that prints it whole hands the pointer to the
// escaper, which follows it as Go's does: "{...}"; print and printf format the pointer itself
// first, as fmt does: "&{...}". Either text is then escaped for its context.
TEST(HtmlTemplateLanguage, PointerPrintedWhole) {
  // The same record appears with and without a leading ampersand depending on who formats it, so a
  // change in print or in the escaper shows up in only part of the rows. In the urlquery row the
  // space that joins the record and 7 turns into a plus sign, which is then escaped for HTML.
  runTable({
      {"{{index .posts 1}}", "{/p2 &lt;p&gt;two&lt;/p&gt; &lt;p&gt;body&lt;/p&gt; 50}"},
      {"<a title=\"{{index .posts 1}}\">",
       "<a title=\"{/p2 &lt;p&gt;two&lt;/p&gt; &lt;p&gt;body&lt;/p&gt; 50}\">"},
      {"<a title={{index .posts 1}}>",
       "<a title={/p2&#32;&lt;p&gt;two&lt;/p&gt;&#32;&lt;p&gt;body&lt;/p&gt;&#32;50}>"},
      {"{{range .posts}}{{.}}|{{end}}",
       "{/posts/a&lt;b&gt; &lt;p&gt;one&lt;/p&gt; &lt;p&gt;body&lt;/p&gt; 100}|"
       "{/p2 &lt;p&gt;two&lt;/p&gt; &lt;p&gt;body&lt;/p&gt; 50}|"},
      {"{{with index .posts 1}}{{.}}{{end}}",
       "{/p2 &lt;p&gt;two&lt;/p&gt; &lt;p&gt;body&lt;/p&gt; 50}"},
      {"{{printf \"%v\" (index .posts 1)}}",
       "&amp;{/p2 &lt;p&gt;two&lt;/p&gt; &lt;p&gt;body&lt;/p&gt; 50}"},
      {"{{print (index .posts 1)}}",
       "&amp;{/p2 &lt;p&gt;two&lt;/p&gt; &lt;p&gt;body&lt;/p&gt; 50}"},
      {"{{printf \"%+v\" (index .posts 1)}}",
       "&amp;{Link:/p2 Preview:&lt;p&gt;two&lt;/p&gt; Data:&lt;p&gt;body&lt;/p&gt; Timestamp:50}"},
      // text/template's html, js and urlquery follow the pointer too.
      {"{{index .posts 1 | html}}", "{/p2 &lt;p&gt;two&lt;/p&gt; &lt;p&gt;body&lt;/p&gt; 50}"},
      {"{{html (index .posts 1)}}", "{/p2 &lt;p&gt;two&lt;/p&gt; &lt;p&gt;body&lt;/p&gt; 50}"},
      {"{{urlquery (index .posts 1) 7}}",
       "%7B%2Fp2&#43;%3Cp%3Etwo%3C%2Fp%3E&#43;%3Cp%3Ebody%3C%2Fp%3E&#43;50%7D&#43;7"},
      // A record that is no pointer prints the same either way; a field prints as it is.
      {"{{(index .posts 1).Timestamp}} {{.m}}", "50 map[a:1 b:2]"},
  });
}

// Where porch once differed from Go's html/template: the kinds of the data, constants checked
// when they run, nil operands of html/js/urlquery, and the escaper's reading of scripts, styles
// and attribute values.
TEST(HtmlTemplateLanguage, AsGoDoes) {
  // The script rows turn on what the escaper believes a slash to be. In b- -/ the last run of
  // minus signs has length one, so an operand must follow and the slash opens a regexp. In a++ /
  // the pair is complete, so the slash divides and the number is written as a padded value. The
  // overflow rows use 2 to the power 63, one more than a signed 64-bit integer holds.
  runTable({
      // The data's integers are int64; constants, lengths and indexes are int; bytes uint8.
      {"{{printf \"%T %T %T %T\" .n 1 (len .list) (index \"abc\" 0)}}", "int64 int int uint8"},
      {"{{printf \"%s\" (index .posts 0).Timestamp}}", "%!s(int64=100)"},
      {"{{range $i, $e := .list}}{{printf \"%T\" $i}}{{end}}", "intintint"},
      {"{{eq .n 42}} {{lt .neg 0}} {{eq (index \"abc\" 0) 97}}", "true true true"},
      // text/template's html, js and urlquery print a nil operand as "<no value>" ...
      {"{{.nokey | html}}|{{.nokey | urlquery}}|{{js .nokey}}|{{print (html .nokey 1)}}",
       "&lt;no value&gt;|%3Cno&#43;value%3E|\\u003Cno value\\u003E|&amp;lt;no value&amp;gt;1"},
      // ... but {{html x}} and {{urlquery x}} run as html/template's _eval_args_ x | html, which
      // is fmt.Sprint, as print is: "<nil>".
      {"{{html .nokey}}|{{urlquery .nokey}}|{{html .nokey .n}}|{{print .nokey}}",
       "&lt;nil&gt;|%3Cnil%3E|&lt;nil&gt; 42|&lt;nil&gt;"},
      // Complex constants.
      {"{{1i}} {{2.5i}} {{1+2i}} {{eq 1i 1i}} {{eq 2.5i 1i}} {{printf \"%T\" 0i}}",
       "(0&#43;1i) (0&#43;2.5i) (1&#43;2i) true false complex128"},
      {"{{if 0i}}y{{else}}n{{end}}{{if 1i}}y{{end}}", "ny"},
      // Constants are checked when they run: a branch never taken does not fail.
      {"{{if .f}}{{9223372036854775808}}{{end}}ok", "ok"},
      {"{{9223372036854775808}}",
       "EXEC ERROR: template: t:1:2: executing \"t\" at <9223372036854775808>: "
       "9223372036854775808 overflows int"},
      {"{{lt 1i 2i}}",
       "EXEC ERROR: template: t:1:2: executing \"t\" at <lt 1i 2i>: error calling lt: invalid "
       "type for comparison"},
      {"{{eq 1i 1}}",
       "EXEC ERROR: template: t:1:2: executing \"t\" at <eq 1i 1>: error calling eq: "
       "incompatible types for comparison"},
      // A slash after an odd run of '-' or after a brace starts a regular expression.
      {"<script>b- -/{{.re}}/</script>", "<script>b- -/a\\.b\\*/</script>"},
      {"<script>if (a) {} /{{.re}}/</script>", "<script>if (a) {} /a\\.b\\*/</script>"},
      {"<script>a++ /{{.n}}</script>", "<script>a++ / 42 </script>"},
      // The CSS filter reads only the name characters of a value, lower-cased.
      {"<p style=\"x: {{\"-moz-binding\"}}; y: {{\"-MOZ- binding\"}}; z: {{\"-webkit-box\"}}\">",
       "<p style=\"x: ZgotmplZ; y: ZgotmplZ; z: -webkit-box\">"},
      // Any named character reference is decoded before the context inside a value is judged.
      {"<a onclick=\"f(&QUOT;{{.jsstr}}&QUOT;)\">",
       "<a onclick=\"f(&QUOT;\\u003c\\/script\\u003e\\u0022\\u0027\\\\\xC3\xA9&QUOT;)\">"},
      {"<a href=\"/s&quest;q={{.part}}\">", "<a href=\"/s&quest;q=a%20b%26c%2fd%3f%c3%a9\">"},
  });
}

// Each escaping context with values built to break out of it.
TEST(HtmlTemplateEscaping, TextAndAttributes) {
  // Attribute names are filtered rather than escaped: onclick and a name with a space are replaced
  // by ZgotmplZ, and Title is lower-cased. In a textarea an HTML value has its tags escaped,
  // because markup means nothing there, but its existing ampersand reference is not escaped again.
  runTable({
      {"{{.tag}}", "&lt;/script&gt;&lt;b a=&#34;1&#34;&gt;&#39;&amp;&#43;\xC3\xA9\\"},
      {"<p title=\"{{.tag}}\">",
       "<p title=\"&lt;/script&gt;&lt;b a=&#34;1&#34;&gt;&#39;&amp;&#43;\xC3\xA9\\\">"},
      {"<p title='{{.tag}}'>",
       "<p title='&lt;/script&gt;&lt;b a=&#34;1&#34;&gt;&#39;&amp;&#43;\xC3\xA9\\'>"},
      {"<p title={{.word}}>", "<p title=a&#32;b&#61;c&#34;d&#39;e&lt;f&gt;&#96;>"},
      {"<p title={{.es}}>", "<p title=ZgotmplZ>"},
      {"<p class=x{{.n}}>", "<p class=x42>"},
      {"<input {{.s}}=\"1\" {{\"onclick\"}}=\"2\" {{\"Title\"}}=\"3\" {{\"a b\"}}>",
       "<input plain=\"1\" ZgotmplZ=\"2\" title=\"3\" ZgotmplZ>"},
      {"<title>{{.tag}}</title>",
       "<title>&lt;/script&gt;&lt;b a=&#34;1&#34;&gt;&#39;&amp;&#43;\xC3\xA9\\</title>"},
      {"<textarea>{{.h}}</textarea>",
       "<textarea>&lt;b&gt;hi&lt;/b&gt; &amp; &lt;i&gt;&#34;x&#34;&lt;/i&gt;</textarea>"},
      {"<p>{{.n}} {{.neg}} {{.t}} {{.list}}</p>", "<p>42 -7 true [1 2 3]</p>"},
  });
}

// Treatment depends on how much of the URL the template has already written. At the start the
// scheme is checked and the rest normalised, in a path it is only normalised, and after a question
// mark or hash sign it is encoded as a component. A colon after a slash is no scheme, so /a/b:c
// passes. Each srcset candidate is judged alone, and data-url counts as a URL while data-x does
// not.
TEST(HtmlTemplateEscaping, URLs) {
  runTable({
      {"<a href=\"{{.jsurl}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{\"JavaScript:x\"}}\">", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.url}}\">", "<a href=\"http://x.com/a%20b?q=%3c1%3e&amp;r=%222%22\">"},
      {"<a href=\"{{\"/a/b:c\"}}\"><a href=\"{{\"mailto:a@b.c\"}}\">",
       "<a href=\"/a/b:c\"><a href=\"mailto:a@b.c\">"},
      {"<a href=\"{{\"/\xC3\xA9\"}}\">", "<a href=\"/%c3%a9\">"},
      {"<a href=\"/s?q={{.part}}\">", "<a href=\"/s?q=a%20b%26c%2fd%3f%c3%a9\">"},
      {"<a href=\"/p#{{\"x/y\"}}\">", "<a href=\"/p#x%2fy\">"},
      {"<a href=\"/path/{{.jsurl}}\">", "<a href=\"/path/javascript:alert%281%29\">"},
      {"<a href={{\"/a b\"}}>", "<a href=/a%20b>"},
      {"<img src=\"{{.jsurl}}\" data-url=\"{{.jsurl}}\" data-x=\"{{.jsurl}}\">",
       "<img src=\"#ZgotmplZ\" data-url=\"#ZgotmplZ\" data-x=\"javascript:alert(1)\">"},
      {"<img srcset=\"{{\"/a.png 1x, javascript:x 2x\"}}\">",
       "<img srcset=\"/a.png 1x,#ZgotmplZ\">"},
      {"<a href=\"{{.h}}\">",
       "<a href=\"%3cb%3ehi%3c/b%3e%20&amp;amp;%20%3ci%3e%22x%22%3c/i%3e\">"},
  });
}

// Outside a string literal a value is written as JSON, and numbers, booleans and null get a space
// on each side so they cannot merge with neighbouring tokens. Inside quotes only the contents are
// escaped, since the template supplies the quotes. In an event attribute both layers apply: the
// quote in a"b first gets a backslash, then all quotes become character references.
TEST(HtmlTemplateEscaping, Scripts) {
  runTable({
      {"<script>var x = {{.tag}};</script>",
       "<script>var x = \"\\u003c/script\\u003e\\u003cb a=\\\"1\\\"\\u003e'\\u0026+\xC3\xA9\\\\\";"
       "</script>"},
      {"<script>f({{.n}}, {{.t}}, {{.nokey}}, {{.list}}, {{.m}}, {{.ls}});</script>",
       "<script>f( 42 ,  true ,  null , [1,2,3], {\"a\":1,\"b\":2}, \"\\u2028\");</script>"},
      {"<script>var p = {{index .posts 1}};</script>",
       "<script>var p = {\"Link\":\"/p2\",\"Preview\":\"\\u003cp\\u003etwo\\u003c/p\\u003e\","
       "\"Data\":\"\\u003cp\\u003ebody\\u003c/p\\u003e\",\"Timestamp\":50};</script>"},
      {"<script>var s = \"{{.jsstr}}\", t = '{{.jsstr}}';</script>",
       "<script>var s = \"\\u003c\\/script\\u003e\\u0022\\u0027\\\\\xC3\xA9\", t = "
       "'\\u003c\\/script\\u003e\\u0022\\u0027\\\\\xC3\xA9';</script>"},
      {"<script>var s = `{{.tl}}`;</script>",
       "<script>var s = `\\u0024\\u007bx\\u007d\\u0060`;</script>"},
      {"<script>var s = `a${ {{.n}} }b`;</script>", "<script>var s = `a${  42  }b`;</script>"},
      {"<script>var r = /{{.re}}/, e = /{{.es}}/;</script>",
       "<script>var r = /a\\.b\\*/, e = /(?:)/;</script>"},
      {"<script>var a = {{.n}}/2;</script>", "<script>var a =  42 /2;</script>"},
      {"<button onclick=\"f({{\"a\\\"b\"}})\">", "<button onclick=\"f(&#34;a\\&#34;b&#34;)\">"},
      {"<script>var h = {{.h}};</script>",
       "<script>var h = \"\\u003cb\\u003ehi\\u003c/b\\u003e \\u0026amp; "
       "\\u003ci\\u003e\\\"x\\\"\\u003c/i\\u003e\";</script>"},
      {"<script>{{js .jsstr}}</script>",
       "<script>\"\\\\u003C/script\\\\u003E\\\\\\\"\\\\'\\\\\\\\\xC3\xA9\"</script>"},
      // The element ends at </script even inside an unclosed string.
      {"<script>var s = \"</script><p>{{.tag}}</p>",
       "<script>var s = \"</script><p>&lt;/script&gt;&lt;b a=&#34;1&#34;&gt;&#39;&amp;&#43;"
       "\xC3\xA9\\</p>"},
  });
}

// A bare CSS value is accepted or replaced whole by ZgotmplZ, whereas one inside quotes is escaped
// in hex. In the font-family row the quote becomes \22 followed by a space, because the next
// letter b is a hex digit and would otherwise be read as part of the code. A value inside url( )
// goes through the URL rules instead.
TEST(HtmlTemplateEscaping, Styles) {
  runTable({
      {"<style>p { color: {{\"red\"}}; width: {{\"10px\"}} }</style>",
       "<style>p { color: red; width: 10px }</style>"},
      {"<style>p { color: {{\"expression(alert(1))\"}} }</style>",
       "<style>p { color: ZgotmplZ }</style>"},
      {"<p style=\"color: {{\"<b>\"}}; x: {{\"a--b\"}}; y: {{.h}}\">",
       "<p style=\"color: ZgotmplZ; x: ZgotmplZ; y: ZgotmplZ\">"},
      {"<style>p { font-family: \"{{.css}}\" }</style>",
       "<style>p { font-family: \"a\\22 b\\3c\\2fstyle\\3e \" }</style>"},
      {"<p style=\"background: url({{.jsurl}})\">", "<p style=\"background: url(#ZgotmplZ)\">"},
      {"<p style=\"background: url({{\"/img/a b.png\"}})\">",
       "<p style=\"background: url(/img/a%20b.png)\">"},
      {"<p style=\"background: url('{{\"/a'b\"}}')\">", "<p style=\"background: url('/a%27b')\">"},
  });
}

// The type attribute decides how a script body is read: text/template is treated as markup, module
// as JavaScript. Namespace and data- prefixes do not hide a URL attribute, as xlink:href and
// data-action show. Padding spaces around a number turn into character references in an unquoted
// attribute, where a raw space would end the value.
TEST(HtmlTemplateEscaping, AttributeAndElementKinds) {
  runTable({
      {"<script type=\"text/template\"><b>{{.tag}}</b></script>",
       "<script type=\"text/template\"><b>&lt;/script&gt;&lt;b a=&#34;1&#34;&gt;&#39;&amp;&#43;"
       "\xC3\xA9\\</b></script>"},
      {"<script type=\"module\">var a = {{.n}};</script>",
       "<script type=\"module\">var a =  42 ;</script>"},
      {"<a onclick=\"f(&quot;{{.jsstr}}&quot;)\">",
       "<a onclick=\"f(&quot;\\u003c\\/script\\u003e\\u0022\\u0027\\\\\xC3\xA9&quot;)\">"},
      {"<a href='{{.url}}'>", "<a href='http://x.com/a%20b?q=%3c1%3e&amp;r=%222%22'>"},
      {"<a xlink:href=\"{{.jsurl}}\" data-action=\"{{.jsurl}}\" onmouseover={{.n}}>",
       "<a xlink:href=\"#ZgotmplZ\" data-action=\"#ZgotmplZ\" onmouseover=&#32;42&#32;>"},
      {"<title>a<b {{.n}}</title>", "<title>a&lt;b 42</title>"},
      {"{{html}}|{{print}}|{{.nokey | print}}", "||&lt;nil&gt;"},
  });
}

// An HTML value is kept as it is only in element text. In an attribute its tags are stripped and
// the rest is escaped without touching existing references. Passing it through html yields
// ordinary text, so even the ampersand of its reference is escaped.
TEST(HtmlTemplateEscaping, TrustedHTMLByContext) {
  runTable({
      {"<div>{{.h}}</div>", "<div><b>hi</b> &amp; <i>\"x\"</i></div>"},
      {"<p title=\"{{.h}}\">", "<p title=\"hi &amp; &#34;x&#34;\">"},
      {"<p title={{.h}}>", "<p title=hi&#32;&amp;&#32;&#34;x&#34;>"},
      {"{{range .posts}}{{.Preview}}{{end}}", "<p>one</p><p>two</p>"},
      {"{{html .h}}", "&lt;b&gt;hi&lt;/b&gt; &amp;amp; &lt;i&gt;&#34;x&#34;&lt;/i&gt;"},
  });
}

// The template's own text is rewritten as well. Comments vanish together with the values inside
// them. A block comment in a script leaves a space, or a newline if it contained one, since a line
// break can end a JavaScript statement. An action inside the comment splits it into two pieces,
// which is why a and b end up two spaces apart.
TEST(HtmlTemplateEscaping, TemplateTextIsNormalised) {
  runTable({
      {"a < b, 1<2, <3 {{.n}}", "a &lt; b, 1&lt;2, &lt;3 42"},
      {"<!DOCTYPE html><p>x</p><!doctype html>", "<!DOCTYPE html><p>x</p><!doctype html>"},
      {"a<!-- hidden {{.tag}} -->b", "ab"},
      {"<script>// {{.tag}}\nx()</script>", "<script>\nx()</script>"},
      {"<script>a/* {{.tag}} */b</script>", "<script>a  b</script>"},
      {"<script>a/* x\ny */b</script>", "<script>a\nb</script>"},
      {"<script><!--\nvar a = 1;\n--></script>", "<script>\nvar a = 1;\n</script>"},
      {"<style>p { /* c */ color: red }</style>", "<style>p {   color: red }</style>"},
      {"<p>{{\"<\"}}{{.n}}</p>", "<p>&lt;42</p>"},
      {"{{define \"T\"}}<{{.}}>{{end}}{{template \"T\" \"x\"}}", "&lt;x>"},
  });
}

// The faulty action is on the second line of the source, and the message carries that line but no
// column, unlike the errors found during execution.
TEST(HtmlTemplateErrors, ParseErrorsNameTheFile) {
  Set set;
  auto err = set.Parse("page.gohtml", "a\n{{if}}{{end}}");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "template: page.gohtml:2: missing value for if");
}

TEST(HtmlTemplateErrors, EscapingErrors) {
  // Where a message has a column it counts from zero: in the row for the unknown template the name
  // starts after 11 characters, giving 1:11. The ambiguous URL arises because one branch ends
  // inside a query and the other inside a path, so no single escaping fits the value that follows
  // the end.
  const std::vector<Case> cases = {
      {"<p",
       "html/template:t: ends in a non-text context: {stateTag delimNone urlPartNone "
       "jsCtxRegexp attrNone elementNone <nil>}"},
      {"<a href=\"{{.s}}",
       "html/template:t: ends in a non-text context: {stateURL "
       "delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}"},
      {"{{if .t}}<script>{{end}}",
       "html/template:t:1:5: {{if}} branches end in different contexts: {stateJS delimNone "
       "urlPartNone jsCtxRegexp attrNone elementScript <nil>}, {stateText delimNone urlPartNone "
       "jsCtxRegexp attrNone elementNone <nil>}"},
      {"{{template \"nope\"}}", "html/template:t:1:11: no such template \"nope\""},
      {"<a title={{.s | html}}>",
       "html/template:t:1:11: predefined escaper \"html\" disallowed in template"},
      {"{{.s | html | print}}",
       "html/template:t:1:2: predefined escaper \"html\" disallowed in template"},
      {"<a href=\"{{if .t}}/a?{{else}}/b{{end}}{{.s}}\">",
       "html/template:t:1:40: {{.s}} appears in an ambiguous context within a URL"},
      {"<a b\"c>", "html/template:t:1: \"\\\"\" in attribute name: \" b\\\"c>\""},
      {"<p title={{.s}}\"x\">", "html/template:t:1: \"\\\"\" in unquoted attr: \"\\\"x\\\"\""},
      {"{{range .list}}<a href=\"{{end}}",
       "html/template:t:1:8: on range loop re-entry: {{range}} branches end in different "
       "contexts: {stateURL delimDoubleQuote urlPartNone jsCtxRegexp attrURL elementNone <nil>}, "
       "{stateTag delimNone urlPartNone jsCtxRegexp attrNone elementNone <nil>}"},
      {"<script>{{if .t}}x{{end}}/</script>",
       "html/template:t:1: '/' could start a division or regexp: \"/\""},
  };
  for (const auto& c : cases) {
    Set set;
    // Parsing must succeed here, as these faults concern context and are reported only when the
    // template is first executed.
    ASSERT_FALSE(set.Parse("t", c.text).has_value()) << c.text;
    // Starts with text already in it, so the check below notices both partial output being added
    // and the string being cleared.
    std::string out = "kept";
    auto err = set.Execute(out, "t", fixture());
    ASSERT_TRUE(err.has_value()) << c.text;
    EXPECT_EQ(err->message, c.want) << c.text;
    EXPECT_EQ(out, "kept");
    // The outcome of the analysis is kept: a second execution fails the same way.
    auto again = set.Execute(out, "t", fixture());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->message, err->message);
  }
}

// A template that calls itself from a context it has never been in before (here one more JS
// template literal at each level) must fail its analysis, not nest without end.
TEST(HtmlTemplateErrors, SelfCallInEverNewContextsFails) {
  Set set;
  // The text after the call opens a template literal and an interpolation and closes neither. The
  // context after the call therefore never equals the one before it, and the analysis cannot
  // settle on a result.
  ASSERT_FALSE(set.Parse("a", "<script>v{{template \"a\" .}}vgt = `x${ <").has_value());
  std::string out;
  auto err = set.Execute(out, "a", fixture());
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->message.find("cannot compute output context for template a"), std::string::npos)
      << err->message;
  EXPECT_EQ(out, "");
}

TEST(HtmlTemplateErrors, UndefinedTemplateName) {
  Set set;
  std::string out;
  auto err = set.Execute(out, "main.gohtml", fixture());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "html/template: \"main.gohtml\" is undefined");
  // Parse still works after the failed execution above: asking an empty set for an unknown name
  // does not close it. The new name differs only in its capital letter, so the next lookup must
  // fail if names are case-sensitive.
  ASSERT_FALSE(set.Parse("Main.gohtml", "x").has_value());
  err = set.Execute(out, "main.gohtml", fixture());
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->message.ends_with("\"main.gohtml\" is undefined"));
  EXPECT_TRUE(out.empty());
}

// Escaping ahead of the first execution gives the verdict that every execution then gives, and
// changes nothing of what a safe template writes.
TEST(HtmlTemplateErrors, EscapeAheadOfExecution) {
  Set set;
  ASSERT_FALSE(set.Parse("ok", "<a href=\"/x?q={{.s}}\">{{.tag}}</a>").has_value());
  ASSERT_FALSE(set.Parse("bad", "line one\n<a href=\"{{if .t}}/a/{{else}}/s?q={{end}}{{.s}}\">")
                   .has_value());
  // A second set on which Escape is not called gives the reference output, so the comparison shows
  // that escaping early makes no difference to the result.
  Set plain;
  ASSERT_FALSE(plain.Parse("ok", "<a href=\"/x?q={{.s}}\">{{.tag}}</a>").has_value());
  std::string expected;
  ASSERT_FALSE(plain.Execute(expected, "ok", fixture()).has_value());

  EXPECT_FALSE(set.Escape("ok").has_value());
  std::string out;
  ASSERT_FALSE(set.Execute(out, "ok", fixture()).has_value());
  EXPECT_EQ(out, expected);

  auto early = set.Escape("bad");
  ASSERT_TRUE(early.has_value());
  EXPECT_NE(early->message.find("bad:2:"), std::string::npos) << early->message;
  out.clear();
  auto later = set.Execute(out, "bad", fixture());
  ASSERT_TRUE(later.has_value());
  // Compares the full messages, so executing must repeat the stored verdict word for word instead
  // of reporting some follow-up error.
  EXPECT_EQ(later->message, early->message);
  EXPECT_TRUE(out.empty());

  auto missing = set.Escape("main.gohtml");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->message, "html/template: \"main.gohtml\" is undefined");
}

TEST(HtmlTemplateErrors, ExecutionErrorMidwayLeavesOutputUntouched) {
  // In the first row literal text and a number come before the failing call, so output has been
  // produced by the time the error occurs. In the last row the position refers to the parsed
  // source t while the message names in as the template being executed, so the two names can
  // differ.
  const std::vector<Case> cases = {
      {"abc{{.n}}{{index .list 10}}",
       "template: t:1:11: executing \"t\" at <index .list 10>: error calling index: index out of "
       "range: 10"},
      {"<p>{{.n.x}}</p>",
       "template: t:1:5: executing \"t\" at <.n.x>: can't evaluate field x in type int64"},
      {"{{range .s}}{{end}}",
       "template: t:1:8: executing \"t\" at <.s>: range can't iterate over plain"},
      {"x{{nil}}", "template: t:1:3: executing \"t\" at <nil>: nil is not a command"},
      {"{{1 2}}", "template: t:1:2: executing \"t\" at <1>: can't give argument to non-function 1"},
      {"{{lt .t 1}}",
       "template: t:1:2: executing \"t\" at <lt .t 1>: error calling lt: incompatible types for "
       "comparison"},
      {"{{define \"in\"}}x{{.Link.y}}{{end}}ok{{template \"in\" index .posts 0}}",
       "template: t:1:18: executing \"in\" at <.Link.y>: can't evaluate field y in type string"},
  };
  for (const auto& c : cases) {
    Set set;
    ASSERT_FALSE(set.Parse("t", c.text).has_value()) << c.text;
    // Text from before the call must survive a failure unchanged, which means that output reaches
    // the caller's string only when the whole execution succeeds.
    std::string out = "before|";
    auto err = set.Execute(out, "t", fixture());
    ASSERT_TRUE(err.has_value()) << c.text;
    EXPECT_EQ(err->message, c.want) << c.text;
    EXPECT_EQ(out, "before|") << c.text;
  }
}

TEST(HtmlTemplateSet, LaterBodiesTakeNamesOverUnlessEmpty) {
  Set set;
  ASSERT_FALSE(set.Parse("a", "first").has_value());
  std::string out;
  // A body of nothing but white space and comments does not replace an existing one. The same
  // holds for the blank define of a on the next line, so a still yields first.
  ASSERT_FALSE(set.Parse("a", "  {{/* only a comment */}}\n").has_value());
  ASSERT_FALSE(set.Parse("b", "{{define \"a\"}}  {{end}}{{define \"c\"}}C{{end}}").has_value());
  ASSERT_FALSE(set.Execute(out, "a", Value()).has_value());
  EXPECT_EQ(out, "first");

  // The counterpart with non-empty bodies: the later one wins, both for a name given to Parse and
  // for one given by define. Template c redefines d, so its call prints E, not D.
  Set set2;
  ASSERT_FALSE(set2.Parse("a", "first").has_value());
  ASSERT_FALSE(set2.Parse("a", "second").has_value());
  ASSERT_FALSE(set2.Parse("b", "{{define \"d\"}}D{{end}}").has_value());
  ASSERT_FALSE(set2.Parse("c", "{{define \"d\"}}E{{end}}{{template \"d\"}}").has_value());
  out.clear();
  ASSERT_FALSE(set2.Execute(out, "a", Value()).has_value());
  // The string is not cleared between the two executions, so secondE also shows that Execute
  // appends to what is already there.
  ASSERT_FALSE(set2.Execute(out, "c", Value()).has_value());
  EXPECT_EQ(out, "secondE");
  // The source of b contains nothing but a define, yet the name b exists too, with an empty body.
  EXPECT_TRUE(set2.Has("b"));
  EXPECT_TRUE(set2.Has("d"));
  EXPECT_FALSE(set2.Has("D"));
  // The names come back sorted, not in the order of definition: d was defined while parsing b,
  // before c existed, yet it is listed last.
  EXPECT_EQ(set2.Names(), (std::vector<std::string>{"a", "b", "c", "d"}));
  // Once executed, the set is fixed.
  EXPECT_TRUE(set2.Parse("e", "x").has_value());
}

TEST(HtmlTemplateSet, EmptyTemplatesAndMissingData) {
  Set set;
  ASSERT_FALSE(set.Parse("empty", "").has_value());
  ASSERT_FALSE(set.Parse("dot", "[{{.}}|{{.x}}|{{len $}}]").has_value());
  std::string out;
  ASSERT_FALSE(set.Execute(out, "empty", fixture()).has_value());
  EXPECT_EQ(out, "");
  // With no data at all, printing the dot or a field of it does not fail. The error points at
  // column 16, where len starts, so the two actions before it were passed without trouble, and
  // what they wrote is discarded.
  auto err = set.Execute(out, "dot", Value());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message,
            "template: dot:1:16: executing \"dot\" at <len $>: error calling len: len of nil "
            "pointer");
  EXPECT_EQ(out, "");
}

TEST(HtmlTemplateSet, SharedLayoutInSeveralContexts) {
  Set set;
  ASSERT_FALSE(set.Parse("layout.gohtml",
                         "{{define \"head\"}}<title>{{.title}}</title>{{end}}"
                         "{{define \"val\"}}{{.}}{{end}}")
                   .has_value());
  // The template val is called from an attribute, from element text and from a script, so it needs
  // a separate escaping for each. The same string must come out as character references twice and
  // as a quoted JSON string once.
  ASSERT_FALSE(set.Parse("main.gohtml",
                         "<html>{{template \"head\" .}}<p title=\"{{template \"val\" .q}}\">"
                         "{{template \"val\" .q}}</p><script>var v = {{template \"val\" .q}};"
                         "</script></html>")
                   .has_value());
  Value::MapType m;
  m["title"] = Value::String("A&B");
  m["q"] = Value::String("\"<x>\"");
  std::string out;
  ASSERT_FALSE(set.Execute(out, "main.gohtml", Value::Map(m)).has_value());
  EXPECT_EQ(out,
            "<html><title>A&amp;B</title><p title=\"&#34;&lt;x&gt;&#34;\">&#34;&lt;x&gt;&#34;</p>"
            "<script>var v = \"\\\"\\u003cx\\u003e\\\"\";</script></html>");
  // Executing the shared template on its own uses its text-context instance.
  out.clear();
  ASSERT_FALSE(set.Execute(out, "val", Value::String("<")).has_value());
  EXPECT_EQ(out, "&lt;");
}

TEST(HtmlTemplateSet, RecursionIsBoundedWithoutOverflow) {
  Set set;
  // This template calls itself without a stopping condition, so only the engine's own depth limit
  // can end it.
  ASSERT_FALSE(set.Parse("r",
                         "{{define \"loop\"}}x{{template \"loop\" .}}{{end}}"
                         "{{template \"loop\" .}}")
                   .has_value());
  // Each level prints the length of its list and passes on the list without its first element. An
  // empty list counts as false and stops the recursion, so three elements give 3, 2, 1.
  ASSERT_FALSE(set.Parse("count",
                         "{{define \"down\"}}{{if .}}{{len .}}{{template \"down\" slice . 1}}"
                         "{{end}}{{end}}{{template \"down\" .}}")
                   .has_value());
  // Runs both templates and hands the results back through pointers, so the same code serves the
  // test's own thread and the small one, and the expectations stay outside it. It also marks a
  // failed run that left output behind, which the checks on the message would not show by
  // themselves.
  auto run = [&](std::string* msg, std::string* counted) {
    std::string out;
    auto err = set.Execute(out, "r", Value());
    *msg = err ? err->message : "no error";
    *msg += out.empty() ? "" : " (output left behind)";
    auto countErr =
        set.Execute(*counted, "count", Value::List({Value::Int(1), Value::Int(2), Value::Int(3)}));
    if (countErr) *counted = "error: " + countErr->message;
  };
  std::string msg, counted;
  run(&msg, &counted);
  EXPECT_NE(msg.find("exceeded maximum template depth (100000)"), std::string::npos) << msg;
  EXPECT_EQ(counted, "321");

#ifndef __SANITIZE_THREAD__  // the thread sanitizer changes the layout of small thread stacks
  // The same on a thread with a small stack.
  std::string msg2, counted2;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // This is 1 MiB. Spread over the 100000 permitted levels it would leave about 10 bytes for each,
  // so the limit can only be reached here if template depth is not paid for with this thread's
  // stack.
  pthread_attr_setstacksize(&attr, 1 << 20);
  struct Args {
    decltype(run)* fn;
    std::string* msg;
    std::string* counted;
  } args{&run, &msg2, &counted2};
  pthread_t th;
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  auto* a = static_cast<Args*>(p);
                  (*a->fn)(a->msg, a->counted);
                  return nullptr;
                },
                &args),
            0);
  // The join must come before the strings are read, and before args, run and the set go out of
  // scope, as the thread uses all of them through the pointer it was given.
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_NE(msg2.find("exceeded maximum template depth (100000)"), std::string::npos) << msg2;
  EXPECT_EQ(counted2, "321");
#endif
}

// Builds the openings, a single x and then the closings, so depth 2 with round brackets gives
// ((x)). A depth of zero gives just x.
std::string nested(int depth, std::string_view open, std::string_view close) {
  std::string t;
  for (int i = 0; i < depth; ++i) t += open;
  t += "x";
  for (int i = 0; i < depth; ++i) t += close;
  return t;
}

TEST(HtmlTemplateSet, NestedRangesAreAnalysedOnce) {
  // Each loop body is checked for re-entry; nested loops must not multiply that work.
  Value data = Value::List({Value::List({Value::Int(1)})});
  Set set;
  // Analysing each body twice at every level would mean 2 to the power 30, roughly a billion,
  // passes over the innermost one, so a regression shows up as a test that practically never ends.
  ASSERT_FALSE(set.Parse("n", nested(30, "{{range .}}<p>", "</p>{{end}}")).has_value());
  std::string out;
  // The list is empty, so no loop body runs and the time spent here belongs to parsing and
  // analysis, not to output.
  auto err = set.Execute(out, "n", Value::List({}));
  EXPECT_FALSE(err.has_value()) << err->message;
}

#ifndef __SANITIZE_THREAD__
TEST(HtmlTemplateSet, DeepNestingOnASmallStackFailsCleanly) {
  Set set;
  ASSERT_FALSE(set.Parse("d", nested(1000, "{{if .}}<b>", "</b>{{end}}")).has_value());
  std::string main;
  ASSERT_FALSE(set.Execute(main, "d", Value::Bool(true)).has_value());
  // Each of the 1000 levels writes 3 bytes for the opening tag and 4 for the closing one, and the
  // x in the middle adds one more: 7001 in all. This shows that the template itself is valid when
  // the stack is large enough.
  EXPECT_EQ(main.size(), 1000u * 7 + 1);

  // A new set is needed because the first one has already been analysed. With this one the
  // analysis takes place on the small thread as well, so it too has to cope with the short stack.
  Set fresh;
  ASSERT_FALSE(fresh.Parse("d", nested(1000, "{{if .}}<b>", "</b>{{end}}")).has_value());
  struct Args {
    Set* set;
    std::string message;
  } args{&fresh, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB for 1000 nested levels leaves about 262 bytes for each, and the test expects that to
  // be too little.
  pthread_attr_setstacksize(&attr, 256 << 10);
  pthread_t th;
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  auto* a = static_cast<Args*>(p);
                  std::string out;
                  auto err = a->set->Execute(out, "d", Value::Bool(true));
                  // The text for success matches neither of the phrases checked below, so the test
                  // also fails if the small thread manages to finish.
                  a->message = err ? err->message : "no error";
                  return nullptr;
                },
                &args),
            0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  // Whichever stage runs short of stack first reports it; nothing overflows.
  EXPECT_TRUE(args.message.find("nested too deeply") != std::string::npos ||
              args.message.find("exceeded maximum template depth") != std::string::npos)
      << args.message;
}
#endif

TEST(HtmlTemplateSet, ConcurrentFirstExecutions) {
  Set set;
  ASSERT_FALSE(set.Parse("layout",
                         "{{define \"item\"}}<li><a href=\"{{.Link}}\">{{.Preview}}</a>"
                         "</li>{{end}}")
                   .has_value());
  ASSERT_FALSE(set.Parse("page",
                         "<ul>{{range .posts}}{{template \"item\" .}}{{end}}</ul>"
                         "<script>var n = {{.n}};</script>")
                   .has_value());
  // The attribute is never closed, so the analysis rejects this template. It makes the threads
  // share a stored failure as well as a stored success.
  ASSERT_FALSE(set.Parse("bad", "<a href=\"{{.n}}").has_value());
  const Value data = fixture();
  const std::string want =
      "<ul><li><a href=\"/posts/a%3cb%3e\"><p>one</p></a></li><li><a href=\"/p2\"><p>two</p>"
      "</a></li></ul><script>var n =  42 ;</script>";
  constexpr int kThreads = 8;
  // Serves as a starting gate: each thread adds one and then spins until all eight have arrived,
  // so that their first executions, where the analysis is done, overlap as far as possible.
  std::atomic<int> ready{0};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      for (int k = 0; k < 200; ++k) {
        std::string out;
        // Even rounds run bad and odd rounds run page, so each thread begins with the failing
        // template and the good one follows while other threads may still be analysing. The output
        // string is local to the round; only the set and the constant data are shared.
        auto err = set.Execute(out, k % 2 ? "page" : "bad", data);
        if (k % 2) {
          if (err || out != want) mismatches.fetch_add(1);
        } else if (!err || !err->message.starts_with("html/template:bad: ends in a non-text") ||
                   !out.empty()) {
          // Mismatches are counted in an atomic and checked once after the joins, which keeps test
          // expectations out of the racing threads.
          mismatches.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(HtmlTemplateSet, BorrowedTextIsInsertedAsIs) {
  std::string body(20000, 'x');
  // Replaces six characters with six, so the length stays at 20000. The bare ampersand and the
  // unclosed tag would show at once if the text were escaped or tidied up on its way to the
  // output.
  body.replace(0, 6, "<p>a&b");
  Set set;
  ASSERT_FALSE(set.Parse("post", "<article>{{.data}}</article>").has_value());
  Value::MapType m;
  m["data"] = Value::HTMLRef(body);
  std::string out;
  ASSERT_FALSE(set.Execute(out, "post", Value::Map(std::move(m))).has_value());
  EXPECT_EQ(out, "<article>" + body + "</article>");
}

}  // namespace
}  // namespace porch::htmltemplate
