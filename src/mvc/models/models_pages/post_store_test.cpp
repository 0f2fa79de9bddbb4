/*
 * Checks the way from post files on disk to the map of posts that is served. A file name is parsed
 * into a timestamp and a link, LoadPosts walks a directory, converts the Markdown files it
 * collects and stores them by link, and createPost derives a shortened preview from the HTML. The
 * loading tests build their files in temporary directories and compare the resulting map, the
 * returned error, the captured log or the exit of the process. Walk order matters throughout: it
 * decides which file keeps a shared link and which of several failures is reported.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mvc/models/models_pages/posts.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "tools/parse.h"

namespace {

namespace fs = std::filesystem;
using models_pages::LoadPosts;
using models_pages::PostsMap;
using test_support::TempDir;

// The name is split at its first underscore: the number before it becomes the timestamp, and the
// rest, suffix included, becomes the link behind a "/".
TEST(PostName, GoodNamesGiveTimestampAndLink) {
  struct Case {
    const char* name;
    std::int64_t timestamp;
    const char* link;
  };
  // A sign and leading zeros are accepted. The magnitude may reach 2^63 after a minus sign but
  // only 2^63 - 1 otherwise, so both ends of the 64-bit range parse.
  const Case cases[] = {
      {"1700000000_hello-world.md", 1700000000, "/hello-world.md"},
      {"0_a_b.md", 0, "/a_b.md"},  // later underscores stay in the link
      {"+5_x.md", 5, "/x.md"},
      {"-5_x.md", -5, "/x.md"},
      {"007_x.md", 7, "/x.md"},
      {"9223372036854775807_x.md", INT64_MAX, "/x.md"},
      {"-9223372036854775808_x.md", INT64_MIN, "/x.md"},
      {"1_.md", 1, "/.md"},
      {"2_Ünïcode Name.md", 2, "/Ünïcode Name.md"},  // kept exactly as stored
  };
  for (const auto& c : cases) {
    // This checks the form of the name alone. The link with a blank passes here, although
    // LoadPosts refuses such a link later.
    auto got = models_pages::parsePostName(c.name);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->Timestamp, c.timestamp) << c.name;
    EXPECT_EQ(got->Link, c.link) << c.name;
  }
}

// Each bad name ends the loading through the fatal log, without naming the
// file.
TEST(PostNameDeathTest, BadNamesEndTheProcess) {
  // In this style the child process runs the test binary anew instead of going on from a fork,
  // which matters because LoadPosts may start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // These names lack the underscore or the digits, hold something other than digits after one
  // optional sign, or leave the 64-bit range. For 9223372036854775808 the parser has
  // 922337203685477580 when the last 8 arrives; the largest value it may then hold is (2^63 - 1 -
  // 8) / 10 = 922337203685477579, so it gives up before overflowing.
  const char* names[] = {
      "x.md",
      "_x.md",
      "5 _x.md",
      "1e3_x.md",
      "9223372036854775808_x.md",
      "-9223372036854775809_x.md",
      ".md",
      "+_x.md",
      "-_x.md",
      " 5_x.md",
      "0x10_x.md",
      "1,5_x.md",
      "+-1_x.md",
  };
  for (const char* name : names) {
    EXPECT_FALSE(models_pages::parsePostName(name).has_value()) << name;
    TempDir dir;
    // The well-formed post is visited before or after the bad name, depending on how that name
    // sorts; in both cases one bad name is enough to end the loading.
    dir.write("1_fine.md", "fine");
    dir.write(name, "# bad");
    // The pattern stops after the example number because the text that follows it is taken from
    // the bad name and differs from row to row.
    EXPECT_EXIT(LoadPosts(dir.path()), testing::ExitedWithCode(1),
                "post name parse error: .*: a post file is named TIMESTAMP_link.md, for example "
                "1767000000_")
        << name;
  }
}

TEST(PostName, TheErrorNamesTheFileAndTheForm) {
  // The message depends on what can be repaired. A number followed by a hyphen or blank, with no
  // underscore at all, gets that character replaced; a name that parses but has a refused link
  // gets hyphens in the link; the others get an example number in front of what follows the first
  // underscore. With nothing but ".md" left, "post.md" stands in for the link. In "1_{x}.md" only
  // the "{" is replaced, as "}" is not refused.
  const std::pair<const char*, const char*> cases[] = {
      {"posts/2025-12-29_new-year.md",
       "posts/2025-12-29_new-year.md: a post file is named "
       "TIMESTAMP_link.md, for example 1767000000_new-year.md"},
      {"posts/old/x.md",
       "posts/old/x.md: a post file is named TIMESTAMP_link.md, for example 1767000000_x.md"},
      {"posts/.md",
       "posts/.md: a post file is named TIMESTAMP_link.md, for example 1767000000_post.md"},
      {"posts/1735722000-hello.md",
       "posts/1735722000-hello.md: a post file is named TIMESTAMP_link.md, with an underscore "
       "after the number: 1735722000_hello.md"},
      {"posts/1735722000 hello.md",
       "posts/1735722000 hello.md: a post file is named TIMESTAMP_link.md, with an underscore "
       "after the number: 1735722000_hello.md"},
      {"posts/1735722000_hello world.md",
       "posts/1735722000_hello world.md: the link of a post cannot hold a blank; name the file "
       "1735722000_hello-world.md"},
      {"posts/1_a\tb.md",
       "posts/1_a\tb.md: the link of a post cannot hold a tab; name the file 1_a-b.md"},
      {"posts/1_{x}.md",
       "posts/1_{x}.md: the link of a post cannot hold \"{\"; name the file 1_-x}.md"},
  };
  // No file exists under these paths: the message is made from the text of the path alone.
  for (const auto& [path, message] : cases) {
    EXPECT_EQ(models_pages::postNameError(path), std::string("post name parse error: ") + message);
  }
}

// A name whose link a URL cannot carry stops the start at the file, not later at its route.
TEST(PostNameDeathTest, ALinkWithABlankEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* name : {"1735722000_hello world.md", "1_a\tb.md", "2_{x}.md"}) {
    TempDir dir;
    dir.write("1_fine.md", "fine");
    dir.write(name, "# bad");
    EXPECT_EXIT(LoadPosts(dir.path()), testing::ExitedWithCode(1),
                "post name parse error: .*: the link of a post cannot hold .*; name the file")
        << name;
    // With the flag off, the same failure comes back as an error with the same text, and the good
    // post is not returned either.
    auto refused = LoadPosts(dir.path(), /*badNameIsFatal=*/false);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().message, models_pages::postNameError(dir / name));
  }
}

// Files named almost like posts are named in the log, each once, and loading goes on; so are
// posts dated after the year 3000, most likely by a number in milliseconds.
TEST(LoadPosts, WarnsOfNamesThatAreAlmostRight) {
  TempDir dir;
  dir.write("README.MD", "not a post");
  dir.write("1_upper.Md", "not a post");
  dir.write("sub/2_long.markdown", "not a post");
  dir.write("3_LONG.MARKDOWN", "not a post");
  dir.write("notes.txt", "not a post, and not like one");
  dir.write("4_fine.md", "a post");
  // The limit is inclusive: 32503680000 is warned about, one second less is not.
  dir.write("32503679999_last.md", "the last second before the year 3000");
  dir.write("32503680000_first.md", "the year 3000");
  // Divided by 1000 this is 1735722000, a date between 2000 and 3000, so the warning adds the name
  // in seconds. The row above gives 32503680, a date before 2000, and gets no such hint.
  dir.write("1735722000000_ms.md", "milliseconds");
  std::string log = test_support::CaptureLog([&] {
    auto got = LoadPosts(dir.path());
    // A failed ASSERT leaves only this lambda; the checks after the capture still run.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // The four are the files ending in ".md", late dates included: a warning about the date does
    // not drop the post.
    EXPECT_EQ(got->size(), 4u);
  });
  const std::string d = dir.path();
  // The lines are looked up without regard to order. The ignored names are logged during the walk,
  // the late dates only after the conversion.
  for (const std::string& line : {
           d + "/1735722000000_ms.md: the timestamp 1735722000000 is the date 56972-11-03, after "
               "the year 3000: a post file's number counts seconds since 1970 (in milliseconds; "
               "in seconds the file is 1735722000_ms.md)",
           d + "/32503680000_first.md: the timestamp 32503680000 is the date 3000-01-01, after "
               "the year 3000: a post file's number counts seconds since 1970",
           d + "/3_LONG.MARKDOWN is ignored: post files end in \".md\"",
           d + "/README.MD is ignored: post files end in \".md\"",
           d + "/1_upper.Md is ignored: post files end in \".md\"",
           d + "/sub/2_long.markdown is ignored: post files end in \".md\"",
       }) {
    EXPECT_THAT(log, testing::HasSubstr(line + "\n"));
  }
  // Six line ends for six expected lines: "notes.txt" gets none, and no name is reported twice.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;

  // Well-named posts give no line at all.
  TempDir fine;
  fine.write("1_a.md", "a");
  fine.write("32503679999_b.md", "b");
  EXPECT_EQ(test_support::CaptureLog([&] { EXPECT_TRUE(LoadPosts(fine.path()).has_value()); }), "");
}

// The cut keeps at most 500 bytes, never inside a tag, comment, character reference, UTF-8
// sequence or raw text element, and closes what it leaves open.
TEST(Preview, CutsWhereThePageCannotBreak) {
  auto a = [](std::size_t n) { return std::string(n, 'a'); };
  // The text that fills `before` up to the 500th byte.
  auto fill = [&](const std::string& before) { return a(500 - before.size()); };
  // An opening as deep as a table cell, so that a cut inside the cell has to close td, tr, tbody
  // and table, innermost first.
  const std::string tableHead =
      "<table>\n<thead>\n<tr>\n<th>H</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>";
  struct Case {
    const char* what;
    std::string data;
    std::string preview;
  };
  // The limit counts bytes taken from the post; "..." and the added end tags come on top. "<p>"
  // takes 3 bytes, which leaves 497 letters. With 495 letters, 498 bytes are used and "&amp;"
  // would end at 503, so the cut falls before it; with 492 it ends at exactly 500 and stays. The
  // three bytes of the euro sign work the same way: 3 + 496 + 3 is too long, 3 + 494 + 3 fits.
  const Case cases[] = {
      {"empty", "", ""},
      {"500 bytes: whole", a(500), a(500)},
      {"501 bytes: 500 and ...", a(500) + "b", a(500) + "..."},
      {"500 bytes of markup: whole", "<p>" + a(493) + "</p>", "<p>" + a(493) + "</p>"},
      {"501 bytes of markup: not inside </p>", "<p>" + a(494) + "</p>", "<p>" + a(494) + "...</p>"},
      {"plain text", "<p>" + a(600) + "</p>", "<p>" + a(497) + "...</p>"},
      {"inside a tag", "<p>" + a(490) + "</p><p class=\"next\">x</p>", "<p>" + a(490) + "</p>..."},
      {"inside an attribute holding >",
       "<p>" + a(400) + "</p><a href=\"/x\" title=\"a > b " + a(200) + "\">t</a>",
       "<p>" + a(400) + "</p>..."},
      {"unquoted and single-quoted values",
       "<p>" + a(400) + "</p><a href=/x title='>" + a(200) + "'>t</a>", "<p>" + a(400) + "</p>..."},
      {"inside &amp;", "<p>" + a(495) + "&amp;" + a(100) + "</p>", "<p>" + a(495) + "...</p>"},
      {"after &amp;", "<p>" + a(492) + "&amp;" + a(100) + "</p>",
       "<p>" + a(492) + "&amp;" + "...</p>"},
      {"inside a numeric reference", "<p>" + a(494) + "&#8364;" + a(100) + "</p>",
       "<p>" + a(494) + "...</p>"},
      {"a bare & is text", "<p>" + a(495) + "& " + a(100) + "</p>", "<p>" + a(495) + "& ...</p>"},
      {"inside \u20ac", "<p>" + a(496) + "\u20ac" + a(100) + "</p>", "<p>" + a(496) + "...</p>"},
      {"after \u20ac", "<p>" + a(494) + "\u20ac" + a(100) + "</p>",
       "<p>" + a(494) + "\u20ac...</p>"},
      {"inside <code> of <pre>", a(480) + "<pre><code class=\"language-sh\">echo</code></pre>",
       a(480) + "<pre>...</pre>"},
      {"inside code text", "<pre><code>" + a(600) + "</code></pre>",
       "<pre><code>" + a(489) + "...</code></pre>"},
      {"in a table cell", tableHead + a(600) + "</td>\n</tr>\n</tbody>\n</table>",
       tableHead + fill(tableHead) + "...</td></tr></tbody></table>"},
      {"in a comment", "<p>" + a(480) + "</p><!-- " + a(100) + " --><p>after</p>",
       "<p>" + a(480) + "</p>..."},
      {"after a comment", "<!-- note -->\n<p>" + a(600) + "</p>",
       "<!-- note -->\n<p>" + fill("<!-- note -->\n<p>") + "...</p>"},
      {"in a script",
       "<p>" + a(400) + "</p><script>var s = \"<p>" + a(200) + "\";</script><p>x</p>",
       "<p>" + a(400) + "</p>..."},
      {"after a script", "<div><script>if (a < b) {}</SCRIPT>" + a(600) + "</div>",
       "<div><script>if (a < b) {}</SCRIPT>" + fill("<div><script>if (a < b) {}</SCRIPT>") +
           "...</div>"},
      {"in a style", "<style>" + a(600) + "</style>", "..."},
      {"in a textarea", "<p>x</p><textarea>" + a(600) + "</textarea>", "<p>x</p>..."},
      {"void elements have no end tag",
       "<p>" + a(100) + "<br><img src=\"/i.png\" alt=\"\">" + a(600) + "</p>",
       "<p>" + a(100) + "<br><img src=\"/i.png\" alt=\"\">" +
           fill("<p>" + a(100) + "<br><img src=\"/i.png\" alt=\"\">") + "...</p>"},
      {"closed elements stay closed",
       "<ul>\n<li><em>x</em></li>\n<li><strong>" + a(600) + "</strong></li>\n</ul>",
       "<ul>\n<li><em>x</em></li>\n<li><strong>" + fill("<ul>\n<li><em>x</em></li>\n<li><strong>") +
           "...</strong></li></ul>"},
      {"self-closing in SVG only", "<div><svg><path d=\"M0\"/></svg><span/>" + a(600) + "</div>",
       "<div><svg><path d=\"M0\"/></svg><span/>" + fill("<div><svg><path d=\"M0\"/></svg><span/>") +
           "...</span></div>"},
  };
  for (const auto& c : cases) {
    auto post = models_pages::createPost("/x.md", c.data, 42);
    EXPECT_EQ(post->Preview, c.preview) << c.what;
    // The shortening affects the preview alone; the full text stays as given.
    EXPECT_EQ(post->Data, c.data) << c.what;
    std::size_t cut = models_pages::previewCut(c.data);
    EXPECT_LE(cut, 500u) << c.what;
    // Up to the cut the preview is the post byte for byte, so nothing before it is rewritten or
    // dropped.
    EXPECT_EQ(c.data.substr(0, cut), post->Preview.substr(0, cut)) << c.what;
  }
}

// A short post is kept whole, without "...", and only what it leaves open is closed, as a
// browser's parser would have it open there; a well-formed one is its own preview.
TEST(Preview, ShortPostsGetOnlyTheirMissingEndTags) {
  struct Case {
    const char* what;
    std::string data;
    std::string preview;
  };
  // The expected end tags follow the HTML parsing rules, not a plain count of tags. In "<p>x
  // <div>y</p>" the div has already ended the paragraph, so only the div is left to close. In
  // "<p><b>x</p>y" the b is opened again for the y and needs its end tag, while in "<b><p>x</b>y"
  // the b is closed and the p is not. An element whose content is raw text cannot be left open, so
  // an unfinished textarea, script or title is removed from its start tag on.
  const Case cases[] = {
      {"well-formed", "<h1>T</h1>\n<p>x <em>y</em></p>\n", "<h1>T</h1>\n<p>x <em>y</em></p>\n"},
      {"a stray end tag is no open element", "<div>x</span></div>", "<div>x</span></div>"},
      {"unclosed paragraph", "<p>x", "<p>x</p>"},
      {"a div closes an open p", "<p>x <div>y</p>", "<p>x <div>y</p></div>"},
      {"list items end each other", "<ul><li>a<li>b", "<ul><li>a<li>b</li></ul>"},
      {"definition terms and details", "<dl><dt>a<dd>b", "<dl><dt>a<dd>b</dd></dl>"},
      {"a heading ends a heading", "<h1>a<h2>b", "<h1>a<h2>b</h2>"},
      {"options end each other", "<select><option>a<option>b",
       "<select><option>a<option>b</option></select>"},
      {"table cells and rows", "<table><tr><td>a<td>b<tr><td>c",
       "<table><tr><td>a<td>b<tr><td>c</td></tr></table>"},
      {"formatting around a block", "<em>a<p>b", "<em>a<p>b</p></em>"},
      {"formatting reopened after its block", "<p><b>x</p>y", "<p><b>x</p>y</b>"},
      {"formatting closed across a block", "<b><p>x</b>y", "<b><p>x</b>y</p>"},
      {"a link ends an open link", "<a href=\"/1\">x<a href=\"/2\">y",
       "<a href=\"/1\">x<a href=\"/2\">y</a>"},
      {"code in pre", "<pre><code>x", "<pre><code>x</code></pre>"},
      {"SVG elements close with />", "<svg><path d=\"M0\"/><g>",
       "<svg><path d=\"M0\"/><g></g></svg>"},
      {"an HTML tag leaves SVG", "<div><svg><g><p>x", "<div><svg><g><p>x</p></div>"},
      {"an open textarea is left out", "<p>a</p>\n<textarea>b\n<p>c</p>", "<p>a</p>\n"},
      {"an open script is left out", "<script>var a = 1;", ""},
      {"an open title is left out", "<p>a<title>b", "<p>a</p>"},
      {"plaintext never ends", "<p>a</p><plaintext>b</plaintext>", "<p>a</p>"},
      {"a closed textarea stays", "<textarea><p>b</textarea>", "<textarea><p>b</textarea>"},
      {"an open comment is left out", "<p>a<!-- b", "<p>a</p>"},
      {"an open tag is left out", "<p>a<a href=\"/x", "<p>a</p>"},
      {"HTML inside SVG", "<svg><foreignObject><p>x",
       "<svg><foreignObject><p>x</p></foreignobject></svg>"},
      {"an SVG style is markup", "<svg><style>x</style>", "<svg><style>x</style></svg>"},
  };
  for (const auto& c : cases) {
    auto post = models_pages::createPost("/x.md", c.data, 42);
    EXPECT_EQ(post->Preview, c.preview) << c.what;
    EXPECT_EQ(post->Data, c.data) << c.what;  // the post's own page keeps it as written
    // An open element in a preview would take in the markup that follows it on a page, so the
    // result must close fully whatever the input was.
    EXPECT_TRUE(models_pages::closesEverything(post->Preview)) << c.what;
    // The check has to agree in both directions: it accepts the original exactly when the preview
    // needed no change.
    EXPECT_EQ(models_pages::closesEverything(c.data), c.data == c.preview) << c.what;
  }
}

// A longer post's cut closes what a browser holds open at the cut, and nothing more.
TEST(Preview, LongPostsCloseWhatTheMarkupLeavesOpen) {
  auto a = [](std::size_t n) { return std::string(n, 'a'); };
  struct Case {
    const char* what;
    std::string data;
    std::string preview;
  };
  // The openings take 10, 13 and 11 bytes, which leaves 490, 487 and 489 letters before the cut.
  // The last row is longer than 500 bytes and so gets "..." where the textarea is dropped; a short
  // post loses it without a mark.
  const Case cases[] = {
      {"a div closes an open p", "<p>x <div>" + a(600) + "</div>",
       "<p>x <div>" + a(490) + "...</div>"},
      {"list items end each other", "<ul><li>x<li>" + a(600) + "</ul>",
       "<ul><li>x<li>" + a(487) + "...</li></ul>"},
      {"formatting reopened after its block", "<p><b>x</p>" + a(600),
       "<p><b>x</p>" + a(489) + "...</b>"},
      {"an open textarea past the cut", "<p>x</p><textarea>" + a(600), "<p>x</p>..."},
  };
  for (const auto& c : cases) {
    auto post = models_pages::createPost("/x.md", c.data, 42);
    EXPECT_EQ(post->Preview, c.preview) << c.what;
  }
}

// Which file each link came from, by its timestamp.
std::map<std::string, std::int64_t> winners(const PostsMap& m) {
  // The timestamp stands for the file, so files that share a link in these tests need different
  // timestamps. The ordered map gives failures a readable, stable listing.
  std::map<std::string, std::int64_t> out;
  for (const auto& [link, post] : m) {
    // The key of the map must be the post's own link, as later steps look posts up by it.
    EXPECT_EQ(link, post->Link);
    out[link] = post->Timestamp;
  }
  return out;
}

TEST(LoadPosts, ConvertsEveryPostFileAndSkipsTheRest) {
  TempDir dir;
  dir.write("1700000000_hello-world.md", "# Hello\n\nSome *text*.\n");
  dir.write("0_a_b.md", "");
  dir.write("old.md/5_inside.md",
            "inside");  // a directory named like a post is walked into
  dir.write("deep/er/still/6_deep.md", "deep");
  dir.write("notes.txt", "not a post");
  dir.write("README.MD", "not a post either");
  dir.write("7_upper.MD", "suffix case counts");
  // This name is shorter than the suffix itself, so the length has to be checked before the end is
  // compared.
  dir.write("md", "too short");
  auto got = LoadPosts(dir.path());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(
      winners(*got),
      (std::map<std::string, std::int64_t>{
          {"/hello-world.md", 1700000000}, {"/a_b.md", 0}, {"/inside.md", 5}, {"/deep.md", 6}}));
  const auto& hello = *got->at("/hello-world.md");
  // The expected HTML comes from the same converter, so this checks that the right text was read,
  // not how Markdown is converted.
  EXPECT_EQ(hello.Data, tools::MdToHTML("# Hello\n\nSome *text*.\n"));
  EXPECT_EQ(hello.Preview, hello.Data);
  // An empty file is still a post with its own link, not a file to skip.
  const auto& empty = *got->at("/a_b.md");
  EXPECT_EQ(empty.Data, tools::MdToHTML(""));
  EXPECT_EQ(empty.Preview, empty.Data);
}

// A byte-order mark that an editor wrote at the start of a file is not part of the post: the
// first heading stays a heading. Anywhere else the bytes are the post's own.
TEST(LoadPosts, AByteOrderMarkAtTheStartIsDropped) {
  // The UTF-8 form of the mark, three bytes long.
  const std::string bom = "\xEF\xBB\xBF";
  TempDir dir;
  dir.write("1_marked.md", bom + "# Hello\n\ntext\n");
  // The second mark stays in front of the "#", and what the converter makes of that is taken as
  // the expected result.
  dir.write("2_twice.md", bom + bom + "# Hello\n");
  dir.write("3_inside.md", "# Hello\n\n" + bom + "text\n");
  dir.write("4_only.md", bom);
  auto got = LoadPosts(dir.path());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The HTML is written out here, so the test fails if the mark stays and hides the heading, even
  // if the converter treats both sides alike.
  EXPECT_EQ(got->at("/marked.md")->Data, "<h1>Hello</h1>\n<p>text</p>\n");
  EXPECT_EQ(got->at("/twice.md")->Data, tools::MdToHTML(bom + "# Hello\n"));  // only one
  EXPECT_EQ(got->at("/inside.md")->Data, tools::MdToHTML("# Hello\n\n" + bom + "text\n"));
  // Once the mark is gone nothing is left, and the result is an empty post rather than an error.
  EXPECT_EQ(got->at("/only.md")->Data, "");
}

TEST(LoadPosts, LastVisitedFileWinsASharedLink) {
  struct Case {
    // Paths below the directory, in the order they are created. That order has no say: in the
    // first row sub/1_x.md is created first and still wins.
    std::vector<std::string> files;
    // The timestamp of the file visited last, which need not be the newest: in the first row 1
    // wins over 2.
    std::int64_t winner;
    // Each file replaced and the one that replaced it, in walk order: one log line each.
    std::vector<std::pair<std::string, std::string>> replaced;
  };
  const Case cases[] = {
      // "2_x.md" sorts before "sub", so sub/1_x.md is visited last.
      {{"sub/1_x.md", "2_x.md"}, 1, {{"2_x.md", "sub/1_x.md"}}},
      // "10_x.md" sorts before "1_x.md" ('0' < '_').
      {{"1_x.md", "10_x.md"}, 1, {{"10_x.md", "1_x.md"}}},
      {{"3_x.md", "a/4_x.md", "a/b/5_x.md", "a/c/6_x.md"},
       6,
       {{"3_x.md", "a/4_x.md"}, {"a/4_x.md", "a/b/5_x.md"}, {"a/b/5_x.md", "a/c/6_x.md"}}},
      // Byte order, not letter order: upper case sorts before lower case.
      {{"a/7_x.md", "B/8_x.md"}, 7, {{"B/8_x.md", "a/7_x.md"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) dir.write(f, "post " + f);
    // Makes the expected size 2 and must cause no log line, as no other file has its link.
    dir.write("9_other.md", "a link of its own");
    // Declared outside the lambda so that the result outlives the capture and can be checked after
    // it.
    porch::Result<PostsMap> got;
    std::string log = test_support::CaptureLog([&] { got = LoadPosts(dir.path()); });
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ(got->at("/x.md")->Timestamp, c.winner) << c.files[0];
    std::vector<std::string> want, lines;
    // Each line names the file that held the link until then, not the first one: in the third row
    // a/b/5_x.md replaces a/4_x.md, and 3_x.md is no longer mentioned.
    for (const auto& [old, by] : c.replaced) {
      want.push_back(dir / old + " and " + dir / by + " both have the link /x.md: serving " +
                     dir / by);
    }
    for (std::size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = log.substr(at, nl - at);
      // The log puts date and time, 20 characters with the blank, before each message; they change
      // from run to run and are cut off by length.
      lines.push_back(line.substr(std::string("YYYY/MM/DD HH:MM:SS ").size()));
    }
    EXPECT_EQ(lines, want) << c.files[0];
  }
}

// Enough posts to be converted by several workers: the result must be the
// one-by-one walk's.
TEST(LoadPosts, ManyPostsGiveTheSequentialOutcome) {
  TempDir dir;
  std::vector<std::string> names;
  // 400 files share 37 links, so each link is claimed by 10 or 11 files. Every third file lies in
  // one of five directories, and the texts grow from 0 to 1197 letters, so that the conversions
  // differ in length and may finish out of order.
  for (int i = 0; i < 400; i++) {
    std::string name = std::to_string(i) + "_p" + std::to_string(i % 37) + ".md";
    std::string rel = (i % 3 == 0 ? "s" + std::to_string(i % 5) + "/" : "") + name;
    dir.write(rel, "# Post " + std::to_string(i) + "\n\n" + std::string(i * 3, 'x') + "\n");
    names.push_back(rel);
  }
  // No name here continues a shared prefix with a byte below '/', so the walk
  // order is the byte order of the whole relative paths.
  std::sort(names.begin(), names.end());
  // Replays the walk one file at a time: a later assignment overwrites an earlier one, just as a
  // later file takes over the link.
  std::map<std::string, std::int64_t> want;
  for (const auto& rel : names) {
    auto base = rel.substr(rel.rfind('/') + 1);
    // Used without a check below, since each generated name is a number, an underscore and a link.
    auto parsed = models_pages::parsePostName(base);
    want[parsed->Link] = parsed->Timestamp;
  }
  auto got = LoadPosts(dir.path());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(winners(*got), want);
  // The timestamp is the i the file was written with, so its text can be rebuilt from it. A
  // conversion stored in another file's slot would show up here.
  for (const auto& [link, post] : *got) {
    std::string md = "# Post " + std::to_string(post->Timestamp) + "\n\n" +
                     std::string(post->Timestamp * 3, 'x') + "\n";
    EXPECT_EQ(post->Data, tools::MdToHTML(md)) << link;
  }
}

TEST(LoadPosts, EmptyDirectoryGivesEmptyMap) {
  TempDir dir;
  // A directory without posts is a success with nothing in it, not an error.
  auto got = LoadPosts(dir.path());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->empty());
}

TEST(LoadPosts, FilePathIsExaminedAlone) {
  TempDir dir;
  dir.write("5_only.md", "only");
  dir.write("6_other.md", "other");
  // The path names a file instead of a directory: it is loaded by itself, and its neighbour is not
  // looked at.
  auto got = LoadPosts(dir / "5_only.md");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(winners(*got), (std::map<std::string, std::int64_t>{{"/only.md", 5}}));
}

TEST(LoadPosts, SymbolicLinksAreNotFollowedIntoDirectories) {
  TempDir dir, elsewhere;
  elsewhere.write("9_linked.md", "linked");
  dir.write("1_here.md", "here");
  // The link's name does not end in ".md", so it is not collected as a post either; the file
  // behind it must not appear.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "link").c_str()), 0);
  auto got = LoadPosts(dir.path());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(winners(*got), (std::map<std::string, std::int64_t>{{"/here.md", 1}}));
}

TEST(LoadPosts, MissingDirectoryIsTheFileSystemsError) {
  TempDir dir;
  std::string missing = dir / "nope";
  auto got = LoadPosts(missing);
  ASSERT_FALSE(got.has_value());
  // The message must carry both the path and the system's text for the error, so that the wrong
  // directory can be found from it.
  EXPECT_NE(got.error().message.find(missing), std::string::npos) << got.error().message;
  EXPECT_NE(got.error().message.find(std::strerror(ENOENT)), std::string::npos)
      << got.error().message;
}

// A post file that cannot be read stops the loading with the read error;
// whichever of a read error and a bad name comes first in walk order decides
// the outcome.
TEST(LoadPosts, UnreadablePostFileStopsTheLoading) {
  TempDir dir;
  dir.write("1_fine.md", "fine");
  // The name looks like a post, so the walk collects it, and opening it then fails because the
  // target does not exist. Unlike a file without read permission, this fails for root as well.
  ASSERT_EQ(::symlink("/nonexistent/porch", (dir / "2_dangling.md").c_str()), 0);
  dir.write("3_later.md", "later");
  // Results are examined in walk order and the first failure returns, so this name is never
  // reached. Were it examined first, the fatal log would end the test process.
  dir.write("x_bad.md", "bad name, after the read error");
  auto got = LoadPosts(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message.find("2_dangling.md"), std::string::npos) << got.error().message;
  EXPECT_NE(got.error().message.find(std::strerror(ENOENT)), std::string::npos);
}

TEST(LoadPostsDeathTest, BadNameBeforeAnUnreadableFileEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // '+' is a lower byte than '2', so this file comes first in the walk. Its sign has no digits
  // after it, which makes the name a bad one.
  dir.write("+_bad.md", "sorts before the digits");
  ASSERT_EQ(::symlink("/nonexistent/porch", (dir / "2_dangling.md").c_str()), 0);
  EXPECT_EXIT(LoadPosts(dir.path()), testing::ExitedWithCode(1), "post name parse error");
}

TEST(LoadPosts, DirectoryLinkedUnderAPostNameIsAReadError) {
  TempDir dir, elsewhere;
  // The walk does not follow the link, so it sees a non-directory with a post's name and collects
  // it. Only reading it reveals the directory behind it, hence EISDIR.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir / "4_dir.md").c_str()), 0);
  auto got = LoadPosts(dir.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message.find(std::strerror(EISDIR)), std::string::npos)
      << got.error().message;
}

}  // namespace
