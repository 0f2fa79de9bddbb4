/*
 * Runs the static file handler against real files in temporary folders and compares the status,
 * headers and body of its answers. Most tests share one tree, built once for the suite with one
 * modification time on its entries, so dates and tags can be written as constants. Tables of Case
 * rows go through run(), which calls the handler by serve(). The tests on kept descriptors change
 * files between requests and rely on state that outlives a handler, because serve() makes a new
 * handler for each request. The tests on published folders build their own trees and put several
 * handlers over one root.
 */
#include "http/file_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "http/http_date.h"
#include "http/testing_support.h"

namespace porch::http {
namespace {

namespace fs = std::filesystem;
using test_support::BodyOf;
using namespace std::string_literals;

// One instant is spelled three ways: seconds here, the HTTP date below, and nanoseconds in hex
// inside tagOf(). Whoever changes one must change all three: 1700000000 s is 1700000000000000000
// ns, which is 17979cfe362a0000 in hex.
constexpr std::int64_t kMtime = 1700000000;
constexpr const char* kLastModified = "Tue, 14 Nov 2023 22:13:20 GMT";
// header() returns this for a header that is missing, so a table can demand absence with the same
// comparison it uses for a value. A header that is present but empty stays distinct, since it
// compares as the empty string.
constexpr const char* kNone = "<none>";
// The tag of a file modified at kMtime (to the nanosecond, in hex) and of `size` bytes (hex).
std::string tagOf(std::string_view size, std::string_view coding = "") {
  // The caller passes the size already in hex: "digits" has 100 bytes, so its tag is tagOf("64"),
  // and comp.css has 20, so tagOf("14"). A coding becomes a third part: tagOf("8", "br") ends in
  // "-8-br", which keeps the tag of a stored form apart from that of the file itself.
  return "\"17979cfe362a0000-" + std::string(size) + (coding.empty() ? "" : "-") +
         std::string(coding) + "\"";
}

// Copies the value out, so the result stays valid after the writer is gone; some tests call this
// on the temporary that serve() returns.
std::string header(const ResponseWriter& w, std::string_view name) {
  return std::string(w.Header().Get(name).value_or(kNone));
}

// The target is given as it would stand in a request line, escapes and query included, as in
// "/static/a%3Fb" or "/static/withindex?q=1&r".
Request makeRequest(std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r = test_support::RequestFor(std::move(method), std::move(target));
  // Headers are added one by one rather than set, so a name given twice makes two lines. The
  // conditional case with "If-None-Match" on two lines depends on it.
  for (auto& [k, v] : headers) r.headers.Add(k, std::move(v));
  return r;
}

// An existing file is truncated and rewritten in place, so it keeps its inode; a test that needs a
// new file under an old path writes another name and renames it. The modification time becomes the
// present, and a caller that compares dates or tags stamps the file afterwards.
void writeFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the content is on its way
  // to the file before a caller sets the time. Binary mode writes the bytes as given.
  std::ofstream(p, std::ios::binary) << content;
}

// Returns void because ASSERT_EQ leaves the function with a plain return; a failure here ends this
// helper and not its caller.
void setMtime(const fs::path& p) {
  struct timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  // The flag stamps a symbolic link itself instead of its target. Without it the call would fail
  // on the link named "loop", which points to itself.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A hundred bytes in which the byte at offset n is the digit n % 10, so the expected body of a
// range can be read off its numbers: bytes 95-99 are "56789".
std::string digits() {
  std::string s;
  for (int i = 0; i < 10; ++i) s += "0123456789";
  return s;
}

// One request and what must come back. Headers that the row doesn't list are not checked, so a row
// names just those it is about.
struct Case {
  std::string what, method, target;
  // A list of pairs and not a map, so that a row can send the same header twice and in a chosen
  // order.
  std::vector<std::pair<std::string, std::string>> request;
  int status;
  std::map<std::string, std::string> headers;  // kNone: must be absent
  // An empty string demands an empty body, which is a different thing from leaving the body
  // unchecked.
  std::optional<std::string> body;             // nullopt: not checked
};

// Holds the tree that the table tests read. It is built once for the suite, so a test that writes
// into it uses names of its own and removes them; the folder "list" in particular must keep its
// entries and its time, because the listing tests compare both.
class FileServerTest : public ::testing::Test {
 protected:
  // The order matters: first the entries are created, then they are stamped, and only then two of
  // them lose their permissions. Creating an entry changes its folder's modification time, so
  // stamping earlier would leave folders with the present time.
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/porch-fs-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    root_ = base_ / "root";
    const fs::path s = root_ / "static";
    // Lies beside the served root, not in it. The cases with ".." in the path ask for this name,
    // so an answer that climbed out of the root would show up as a 200.
    writeFile(base_ / "outside.txt", "outside the root\n");
    writeFile(root_ / "top.txt", "top\n");
    writeFile(s / "hello.txt", "Hello, world!\n");
    writeFile(s / "site.css", "body{}\n");
    // No extension, so the type has to come from the content; the blank line and spaces in front
    // check that leading white space doesn't hide the markup.
    writeFile(s / "page", "\n  <!DOCTYPE html><p>sniffed");
    // The s suffix makes a std::string of four bytes. As a plain literal the content would end at
    // the NUL in front and the file would be empty.
    writeFile(s / "blob", "\x00\x01\x02\x03"s);
    writeFile(s / "digits", digits());
    writeFile(s / "empty", "");
    // Large enough that 201 ranges of one byte add up to far less than the file, so the limit on
    // the number of ranges is tested apart from the rule on their total size.
    writeFile(s / "kilo", std::string(1000, 'k'));
    writeFile(s / "withindex/index.html", "<h1>index</h1>\n");
    // The question mark belongs to the folder's name. A redirect to it has to escape the mark, or
    // the client would take what follows as a query.
    writeFile(s / "a?b/inner.txt", "q\n");
    // The names in this folder each try one rule of the listing: byte order, HTML escaping, URL
    // escaping, a colon, bytes beyond ASCII, a folder and a link to a folder.
    writeFile(s / "list/b.txt", "b");
    writeFile(s / "list/Z", "Z");
    writeFile(s / "list/x&y<z>.txt", "x");
    writeFile(s / "list/q?#%.txt", "q");
    writeFile(s / "list/c:d", "c");
    writeFile(s / "list/caf\xC3\xA9.txt", "e");
    fs::create_directories(s / "list/a dir");
    fs::create_symlink("a dir", s / "list/link");
    fs::create_symlink("hello.txt", s / "alias.txt");
    // A link to itself. Opening it fails with an error other than "no such file", which the table
    // expects as 500 and not as 404.
    fs::create_symlink("loop", s / "loop");
    writeFile(s / "secret.txt", "secret\n");
    // Compressed forms stored beside assets (their content is all the file server sees).
    writeFile(s / "comp.css", "body { color: red }\n");
    writeFile(s / "comp.css.br", "br-form\n");
    writeFile(s / "comp.css.gz", "gz-form!\n");
    writeFile(s / "gz.js", "let x = 1;\n");
    writeFile(s / "gz.js.gz", "gz-js\n");
    writeFile(s / "noext", "<html><body>sniffed</body></html>\n");
    writeFile(s / "noext.br", "br-noext\n");
    writeFile(s / "dirform.txt", "plain\n");
    // A folder with the name a stored form would have. It must be passed over, although a mere
    // check that the name exists would accept it.
    fs::create_directories(s / "dirform.txt.br");
    writeFile(s / "zipped/index.html", "<p>zipped</p>\n");
    writeFile(s / "zipped/index.html.gz", "gz-index\n");
    fs::create_directories(s / "locked");
    // The iterator doesn't descend into links to folders, and it must run before "locked" loses
    // its permissions, since opening that folder would then fail and throw.
    for (const auto& e : fs::recursive_directory_iterator(root_)) setMtime(e.path());
    // The iterator yields what lies beneath root_ but not root_ itself.
    setMtime(root_);
    ::chmod((s / "secret.txt").c_str(), 0);
    ::chmod((s / "locked").c_str(), 0);
  }
  static void TearDownTestSuite() {
    ::chmod((root_ / "static/locked").c_str(), 0755);
    // Needs the folder "locked" readable again, as removal has to open each folder to empty it.
    // The file secret.txt needs no such step: deleting a file depends on the permissions of its
    // folder.
    fs::remove_all(base_);
  }

  // Calls the handler directly, with no socket or server in between, so the writer holds just what
  // the handler put there. The answer may refer to an open file, and callers read its body from
  // the returned writer.
  ResponseWriter serve(std::string method, std::string target,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    ResponseWriter w;
    // The handler is a temporary that dies with this statement. The answer has to stay usable
    // without it, and a descriptor found again on the next call can't have been stored in the
    // handler.
    FileServer(root_.string())(w, makeRequest(std::move(method), std::move(target), headers));
    return w;
  }

  // Checks with EXPECT, so a row that fails doesn't stop the rows after it, and the trace names
  // the row in the message.
  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + ": " + c.method + " " + c.target);
      ResponseWriter w = serve(c.method, c.target, c.request);
      EXPECT_EQ(w.Status(), c.status);
      for (const auto& [name, value] : c.headers) EXPECT_EQ(header(w, name), value) << name;
      // HEAD rows leave this unset and check the headers instead.
      if (c.body) {
        EXPECT_EQ(BodyOf(w), *c.body);
      }
    }
  }

  // Static because SetUpTestSuite and TearDownTestSuite run without a test object, while gtest
  // makes a new object for each test.
  static fs::path base_, root_;
};

fs::path FileServerTest::base_, FileServerTest::root_;

// The same text whatever the cause: a missing name, a path that leads above the root, a NUL in the
// name or a file used as a folder can't be told apart by the body.
const std::string k404 = "404 page not found\n";

// Checks which path gets content, which a redirect and which an error. Redirects are relative to
// the request path: from /static/withindex the Location "withindex/" leads to /static/withindex/,
// and from /static/hello.txt/ the Location "../hello.txt" leads back to /static/hello.txt. The
// query goes along unchanged.
TEST_F(FileServerTest, FilesRedirectsAndErrors) {
  // The folder "static" has no index.html, yet asking for it gives 301: that redirect follows from
  // the name alone. A name of 300 bytes is beyond what common file systems allow in one component,
  // so opening it fails with an error that is not "not found", and the answer is 500. A POST is
  // answered like a GET.
  const std::vector<Case> cases = {
      {"plain file",
       "GET",
       "/static/hello.txt",
       {},
       200,
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"Content-Length", "14"},
        {"Accept-Ranges", "bytes"},
        {"Last-Modified", kLastModified}},
       "Hello, world!\n"},
      {"type by extension",
       "GET",
       "/static/site.css",
       {},
       200,
       {{"Content-Type", "text/css; charset=utf-8"}},
       "body{}\n"},
      {"sniffed html",
       "GET",
       "/static/page",
       {},
       200,
       {{"Content-Type", "text/html; charset=utf-8"}},
       std::nullopt},
      {"sniffed binary",
       "GET",
       "/static/blob",
       {},
       200,
       {{"Content-Type", "application/octet-stream"}, {"Content-Length", "4"}},
       "\x00\x01\x02\x03"s},
      {"empty file",
       "GET",
       "/static/empty",
       {},
       200,
       {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "0"}},
       ""},
      {"head",
       "HEAD",
       "/static/hello.txt",
       {},
       200,
       {{"Content-Length", "14"}, {"Content-Type", "text/plain; charset=utf-8"}},
       std::nullopt},
      {"symlink inside the tree", "GET", "/static/alias.txt", {}, 200, {}, "Hello, world!\n"},
      {"index.html named",
       "GET",
       "/static/index.html",
       {},
       301,
       {{"Location", "./"}, {"Content-Type", kNone}},
       ""},
      {"index.html named, query kept",
       "GET",
       "/static/withindex/index.html?v=2",
       {},
       301,
       {{"Location", "./?v=2"}},
       ""},
      {"directory without slash",
       "GET",
       "/static/withindex",
       {},
       301,
       {{"Location", "withindex/"}, {"Content-Type", kNone}},
       ""},
      {"directory without slash, query kept",
       "GET",
       "/static/withindex?q=1&r",
       {},
       301,
       {{"Location", "withindex/?q=1&r"}},
       ""},
      {"directory name escaped in Location",
       "GET",
       "/static/a%3Fb",
       {},
       301,
       {{"Location", "a%3Fb/"}},
       ""},
      {"file with slash", "GET", "/static/hello.txt/", {}, 301, {{"Location", "../hello.txt"}}, ""},
      {"file with slash, query kept",
       "GET",
       "/static/hello.txt/?x",
       {},
       301,
       {{"Location", "../hello.txt?x"}},
       ""},
      {"directory index",
       "GET",
       "/static/withindex/",
       {},
       200,
       {{"Content-Type", "text/html; charset=utf-8"}, {"Last-Modified", kLastModified}},
       "<h1>index</h1>\n"},
      {"missing",
       "GET",
       "/static/missing.css",
       {},
       404,
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
       k404},
      {"symlink loop",
       "GET",
       "/static/loop",
       {},
       500,
       {{"X-Content-Type-Options", "nosniff"}},
       "500 Internal Server Error\n"},
      {"name too long",
       "GET",
       "/static/" + std::string(300, 'n'),
       {},
       500,
       {},
       "500 Internal Server Error\n"},
      {"file as directory", "GET", "/static/hello.txt/x", {}, 404, {}, k404},
      {"above the root", "GET", "/../outside.txt", {}, 404, {}, k404},
      {"above the root, deeper", "GET", "/static/../../outside.txt", {}, 404, {}, k404},
      {"NUL", "GET", "/static/hello.txt%00.png", {}, 404, {}, k404},
      {"backslashes are plain bytes", "GET", "/static/..\\..\\outside.txt", {}, 404, {}, k404},
      {"POST gets the file", "POST", "/static/hello.txt", {}, 200, {}, "Hello, world!\n"},
  };
  run(cases);
}

// "bytes=0-0,2-2,...": n ranges of one byte each, none touching another.
std::string tinyRanges(int n) {
  // The first range is written without a comma; the loop adds the others. tinyRanges(3) gives
  // "bytes=0-0,2-2,4-4": steps of two leave a byte between neighbours, so they can't be joined
  // into one range.
  std::string h = "bytes=0-0";
  for (int i = 1; i < n; ++i)
    h.append(",").append(std::to_string(2 * i)).append("-").append(std::to_string(2 * i));
  return h;
}

// "bytes=0-0,5000-5001,...": one range in a 1,000-byte file and n - 1 beyond its end.
std::string mostlyOutside(int n) {
  // mostlyOutside(201) holds one range that can be satisfied and 200 that can't. If only the
  // satisfiable ones counted, the answer would be a 206 with one byte; the table expects the whole
  // file.
  std::string h = "bytes=0-0";
  for (int i = 1; i < n; ++i) h.append(",5000-5001");
  return h;
}

// Three outcomes are kept apart here: a range that overlaps the file gives 206, a well-formed set
// with no overlap gives 416 with the size, and a header that can't be understood is ignored and
// gives 200 with the whole file.
TEST_F(FileServerTest, Ranges) {
  const std::string d = digits();
  // Worked on 100 bytes: "-3" starts at 100 - 3 = 97, an end of 200 is cut to 99, and a start of
  // 100 is already one past the last byte, hence 416. "0-99,0-99" asks for 200 bytes of a 100-byte
  // file, so the file itself is sent. With 200 ranges the answer is still partial, with 201 it is
  // not. An empty file answers a range with 200, not 416.
  const std::vector<Case> cases = {
      {"first bytes",
       "GET",
       "/static/digits",
       {{"Range", "bytes=0-4"}},
       206,
       {{"Content-Range", "bytes 0-4/100"},
        {"Content-Length", "5"},
        {"Accept-Ranges", "bytes"},
        {"Content-Type", "text/plain; charset=utf-8"}},
       "01234"},
      {"open end",
       "GET",
       "/static/digits",
       {{"Range", "bytes=95-"}},
       206,
       {{"Content-Range", "bytes 95-99/100"}},
       "56789"},
      {"suffix",
       "GET",
       "/static/digits",
       {{"Range", "bytes=-3"}},
       206,
       {{"Content-Range", "bytes 97-99/100"}},
       "789"},
      {"end past the file",
       "GET",
       "/static/digits",
       {{"Range", "bytes=90-200"}},
       206,
       {{"Content-Range", "bytes 90-99/100"}},
       "0123456789"},
      {"suffix longer than the file",
       "GET",
       "/static/digits",
       {{"Range", "bytes=-500"}},
       206,
       {{"Content-Range", "bytes 0-99/100"}},
       d},
      {"unit in capitals, blanks",
       "GET",
       "/static/digits",
       {{"Range", "BYTES = 3-3 "}},
       206,
       {{"Content-Range", "bytes 3-3/100"}},
       "3"},
      {"one of two satisfiable",
       "GET",
       "/static/digits",
       {{"Range", "bytes=0-1, 200-300"}},
       206,
       {{"Content-Range", "bytes 0-1/100"}},
       "01"},
      {"huge numbers saturate",
       "GET",
       "/static/digits",
       {{"Range", "bytes=98-99999999999999999999999"}},
       206,
       {{"Content-Range", "bytes 98-99/100"}},
       "89"},
      {"start past the end",
       "GET",
       "/static/digits",
       {{"Range", "bytes=100-"}},
       416,
       {{"Content-Range", "bytes */100"}, {"Content-Type", "text/plain; charset=utf-8"}},
       "invalid range: failed to overlap\n"},
      {"zero suffix",
       "GET",
       "/static/digits",
       {{"Range", "bytes=-0"}},
       416,
       {{"Content-Range", "bytes */100"}},
       std::nullopt},
      {"none satisfiable",
       "GET",
       "/static/digits",
       {{"Range", "bytes=200-300,100-"}},
       416,
       {{"Content-Range", "bytes */100"}},
       std::nullopt},
      {"other unit ignored",
       "GET",
       "/static/digits",
       {{"Range", "items=0-4"}},
       200,
       {{"Content-Range", kNone}, {"Content-Length", "100"}},
       d},
      {"reversed range ignored", "GET", "/static/digits", {{"Range", "bytes=5-2"}}, 200, {}, d},
      {"garbage ignored", "GET", "/static/digits", {{"Range", "bytes=abc"}}, 200, {}, d},
      {"empty set ignored", "GET", "/static/digits", {{"Range", "bytes=,"}}, 200, {}, d},
      {"more than the file",
       "GET",
       "/static/digits",
       {{"Range", "bytes=0-99,0-99"}},
       200,
       {{"Content-Range", kNone}, {"Content-Length", "100"}},
       d},
      {"only for GET", "POST", "/static/digits", {{"Range", "bytes=0-4"}}, 200, {}, d},
      // A multipart body costs memory per range: a long list of tiny ranges (a broken client or
      // an attack) gets the file instead, as a file region.
      {"200 ranges",
       "GET",
       "/static/kilo",
       {{"Range", tinyRanges(200)}},
       206,
       {{"Content-Range", kNone}},
       std::nullopt},
      {"more than 200 ranges",
       "GET",
       "/static/kilo",
       {{"Range", tinyRanges(201)}},
       200,
       {{"Content-Range", kNone}, {"Content-Length", "1000"}},
       std::string(1000, 'k')},
      // The limit counts the ranges asked for, those outside the file included.
      {"more than 200 ranges, most outside the file",
       "GET",
       "/static/kilo",
       {{"Range", mostlyOutside(201)}},
       200,
       {{"Content-Range", kNone}, {"Content-Length", "1000"}},
       std::string(1000, 'k')},
      {"head",
       "HEAD",
       "/static/digits",
       {{"Range", "bytes=0-4"}},
       206,
       {{"Content-Length", "5"}, {"Content-Range", "bytes 0-4/100"}},
       std::nullopt},
      {"empty file",
       "GET",
       "/static/empty",
       {{"Range", "bytes=0-5"}},
       200,
       {{"Content-Length", "0"}},
       ""},
  };
  run(cases);
}

// Can't be a table row, because the boundary differs from answer to answer: the test reads it from
// Content-Type and builds the expected body around it.
TEST_F(FileServerTest, SeveralRangesMakeAMultipartBody) {
  // On 100 bytes the last range, "-2", becomes 98-99, and by the pattern of digits() the three
  // parts hold "01", "56" and "89". The blank after the first comma has to be accepted.
  ResponseWriter w = serve("GET", "/static/digits", {{"Range", "bytes=0-1, 5-6,-2"}});
  ASSERT_EQ(w.Status(), 206);
  const std::string ctype = header(w, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(ctype.starts_with(prefix)) << ctype;
  const std::string b = ctype.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  const std::string part = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  // The line break before each later delimiter belongs to the delimiter and not to the part's
  // data, so the first delimiter has none. The last one ends in two more dashes.
  const std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/100\r\n" + part + "01" +
                           "\r\n--" + b + "\r\nContent-Range: bytes 5-6/100\r\n" + part + "56" +
                           "\r\n--" + b + "\r\nContent-Range: bytes 98-99/100\r\n" + part + "89" +
                           "\r\n--" + b + "--\r\n";
  EXPECT_EQ(BodyOf(w), want);
  // The length has to count delimiters and part headers as well as the six bytes from the file; a
  // wrong sum would leave the client waiting or cut the body short.
  EXPECT_EQ(header(w, "Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(w.BodySize(), want.size());
  // Each part states its own range, so the answer as a whole must not carry one.
  EXPECT_EQ(header(w, "Content-Range"), kNone);
  // The file is sent as regions of the open file, never copied into memory.
  size_t regions = 0;
  // Adds one for each piece of the body that is a region of a file; the delimiters and part
  // headers between them are held as another kind of piece.
  for (const auto& p : w.Body()) regions += std::holds_alternative<FileRange>(p);
  EXPECT_EQ(regions, 3u);
  // A fresh boundary for every answer.
  ResponseWriter w2 = serve("GET", "/static/digits", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_NE(header(w2, "Content-Type"), ctype);
}

// Covers the validators by date and by tag, and which of them wins when both are sent. A failed
// condition gives 304 for GET and HEAD where the client's copy is still good, and 412 where the
// condition forbids the request.
TEST_F(FileServerTest, ConditionalRequests) {
  // One second before the file's time, the smallest step an HTTP date can express:
  // If-Modified-Since with it means modified, If-Unmodified-Since with it fails.
  const std::string before = FormatHTTPDate(kMtime - 1);
  const std::string d = digits();
  // In the rows that send two conditions, the one that must lose would give another result alone.
  // The file's tag with the older date gives 304, though the date by itself would give 200;
  // "If-Match: *" with the older If-Unmodified-Since gives 200, not 412. A weak tag satisfies
  // If-None-Match but neither If-Match nor If-Range. When If-Range doesn't match, the Range is
  // dropped and the whole file goes out with 200.
  const std::vector<Case> cases = {
      {"not modified",
       "GET",
       "/static/digits",
       {{"If-Modified-Since", kLastModified}},
       304,
       {{"Last-Modified", kLastModified}, {"Content-Type", kNone}, {"Content-Length", kNone}},
       ""},
      {"not modified, RFC 850 date",
       "HEAD",
       "/static/digits",
       {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}},
       304,
       {},
       ""},
      {"not modified, asctime date",
       "GET",
       "/static/digits",
       {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}},
       304,
       {},
       ""},
      {"modified since", "GET", "/static/digits", {{"If-Modified-Since", before}}, 200, {}, d},
      {"bad date ignored",
       "GET",
       "/static/digits",
       {{"If-Modified-Since", "yesterday"}},
       200,
       {},
       d},
      {"If-Modified-Since only for GET and HEAD",
       "POST",
       "/static/digits",
       {{"If-Modified-Since", kLastModified}},
       200,
       {},
       d},
      {"If-None-Match *", "GET", "/static/digits", {{"If-None-Match", "*"}}, 304, {}, ""},
      {"If-None-Match * on POST", "POST", "/static/digits", {{"If-None-Match", "*"}}, 412, {}, ""},
      {"If-None-Match tag, If-Modified-Since ignored",
       "GET",
       "/static/digits",
       {{"If-None-Match", "\"abc\", W/\"def\""}, {"If-Modified-Since", kLastModified}},
       200,
       {},
       d},
      {"If-Match *", "GET", "/static/digits", {{"If-Match", "*"}}, 200, {}, d},
      {"empty If-Match ignored", "GET", "/static/digits", {{"If-Match", " "}}, 200, {}, d},
      {"empty If-None-Match ignored",
       "GET",
       "/static/digits",
       {{"If-None-Match", ""}, {"If-Modified-Since", kLastModified}},
       304,
       {},
       ""},
      {"If-None-Match * in a list on a second line",
       "GET",
       "/static/digits",
       {{"If-None-Match", "\"a\""}, {"If-None-Match", "\"b\", *"}},
       304,
       {},
       ""},
      {"If-Match tag",
       "GET",
       "/static/digits",
       {{"If-Match", "\"abc\""}},
       412,
       {{"Last-Modified", kLastModified}},
       ""},
      {"unmodified since",
       "GET",
       "/static/digits",
       {{"If-Unmodified-Since", kLastModified}},
       200,
       {},
       d},
      {"modified after the date",
       "GET",
       "/static/digits",
       {{"If-Unmodified-Since", before}},
       412,
       {},
       ""},
      {"If-Unmodified-Since bad date",
       "GET",
       "/static/digits",
       {{"If-Unmodified-Since", "Tue, 99 Nov 2023 22:13:20 GMT"}},
       200,
       {},
       d},
      {"If-Match decides over If-Unmodified-Since",
       "GET",
       "/static/digits",
       {{"If-Match", "*"}, {"If-Unmodified-Since", before}},
       200,
       {},
       d},
      {"If-Range date matches",
       "GET",
       "/static/digits",
       {{"If-Range", kLastModified}, {"Range", "bytes=0-4"}},
       206,
       {{"Content-Range", "bytes 0-4/100"}},
       "01234"},
      {"If-Range older date",
       "GET",
       "/static/digits",
       {{"If-Range", before}, {"Range", "bytes=0-4"}},
       200,
       {{"Content-Range", kNone}},
       d},
      {"If-Range tag",
       "GET",
       "/static/digits",
       {{"If-Range", "\"abc\""}, {"Range", "bytes=0-4"}},
       200,
       {},
       d},
      {"the tag of the file", "GET", "/static/digits", {}, 200, {{"ETag", tagOf("64")}}, d},
      {"If-None-Match the tag",
       "GET",
       "/static/digits",
       {{"If-None-Match", "\"x\", " + tagOf("64")}},
       304,
       {{"ETag", tagOf("64")}, {"Last-Modified", kLastModified}, {"Content-Length", kNone}},
       ""},
      {"If-None-Match compares weakly",
       "HEAD",
       "/static/digits",
       {{"If-None-Match", "W/" + tagOf("64")}},
       304,
       {},
       ""},
      {"If-None-Match decides before If-Modified-Since",
       "GET",
       "/static/digits",
       {{"If-None-Match", tagOf("64")}, {"If-Modified-Since", before}},
       304,
       {},
       ""},
      {"If-None-Match the tag on POST",
       "POST",
       "/static/digits",
       {{"If-None-Match", tagOf("64")}},
       412,
       {},
       ""},
      {"If-Match the tag", "GET", "/static/digits", {{"If-Match", tagOf("64")}}, 200, {}, d},
      {"If-Match compares strongly",
       "GET",
       "/static/digits",
       {{"If-Match", "W/" + tagOf("64")}},
       412,
       {},
       ""},
      {"If-Range the tag",
       "GET",
       "/static/digits",
       {{"If-Range", tagOf("64")}, {"Range", "bytes=0-4"}},
       206,
       {{"Content-Range", "bytes 0-4/100"}, {"ETag", tagOf("64")}},
       "01234"},
      {"If-Range a weak tag",
       "GET",
       "/static/digits",
       {{"If-Range", "W/" + tagOf("64")}, {"Range", "bytes=0-4"}},
       200,
       {},
       d},
      {"directory listing not modified",
       "GET",
       "/static/list/",
       {{"If-Modified-Since", kLastModified}},
       304,
       {{"Last-Modified", kLastModified}},
       ""},
  };
  run(cases);
}

// The stored forms hold short plain texts instead of real compressed data, so the body alone shows
// which file was sent. The type still has to be that of the uncompressed file.
TEST_F(FileServerTest, StoredCompressedForms) {
  const std::string css = "text/css; charset=utf-8";
  const std::string identity = "body { color: red }\n";
  // The tags carry the size of what is sent: 14 hex is the 20 bytes of comp.css, 8 its br form and
  // 9 its gzip form. With equal weights br wins even when listed last, while "br;q=0.5, gzip"
  // picks gzip. Vary is expected only when the client sent Accept-Encoding and a usable form lies
  // beside the file. Ranges count in the stored form: "bytes=3-" of its 8 bytes gives 3-7/8.
  const std::vector<Case> cases = {
      {"no Accept-Encoding: the file itself, as always",
       "GET",
       "/static/comp.css",
       {},
       200,
       {{"Content-Type", css}, {"Content-Encoding", kNone}, {"Vary", kNone}, {"ETag", tagOf("14")}},
       identity},
      {"brotli first",
       "GET",
       "/static/comp.css",
       {{"Accept-Encoding", "gzip, deflate, br"}},
       200,
       {{"Content-Type", css},
        {"Content-Encoding", "br"},
        {"Vary", "Accept-Encoding"},
        {"Content-Length", "8"},
        {"ETag", tagOf("8", "br")}},
       "br-form\n"},
      {"gzip preferred by q",
       "GET",
       "/static/comp.css",
       {{"Accept-Encoding", "br;q=0.5, gzip"}},
       200,
       {{"Content-Type", css}, {"Content-Encoding", "gzip"}, {"ETag", tagOf("9", "gzip")}},
       "gz-form!\n"},
      {"no acceptable form: the file, varying",
       "GET",
       "/static/comp.css",
       {{"Accept-Encoding", "deflate"}},
       200,
       {{"Content-Encoding", kNone}, {"Vary", "Accept-Encoding"}, {"ETag", tagOf("14")}},
       identity},
      {"only the forms that exist",
       "GET",
       "/static/gz.js",
       {{"Accept-Encoding", "br, gzip"}},
       200,
       {{"Content-Type", "text/javascript; charset=utf-8"}, {"Content-Encoding", "gzip"}},
       "gz-js\n"},
      {"nothing beside the file: no Vary",
       "GET",
       "/static/hello.txt",
       {{"Accept-Encoding", "br, gzip"}},
       200,
       {{"Content-Encoding", kNone}, {"Vary", kNone}},
       "Hello, world!\n"},
      {"content type sniffed from the file itself",
       "GET",
       "/static/noext",
       {{"Accept-Encoding", "br"}},
       200,
       {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Encoding", "br"}},
       "br-noext\n"},
      {"a directory is no stored form",
       "GET",
       "/static/dirform.txt",
       {{"Accept-Encoding", "br"}},
       200,
       {{"Content-Encoding", kNone}, {"Vary", kNone}},
       "plain\n"},
      {"a directory's index.html",
       "GET",
       "/static/zipped/",
       {{"Accept-Encoding", "gzip"}},
       200,
       {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Encoding", "gzip"}},
       "gz-index\n"},
      {"a stored form asked for by its own name is a file like any other",
       "GET",
       "/static/comp.css.gz",
       {{"Accept-Encoding", "gzip"}},
       200,
       {{"Content-Encoding", kNone}, {"ETag", tagOf("9")}},
       "gz-form!\n"},
      {"ranges of the compressed form",
       "GET",
       "/static/comp.css",
       {{"Accept-Encoding", "br"}, {"Range", "bytes=0-1"}},
       206,
       {{"Content-Range", "bytes 0-1/8"}, {"Content-Encoding", "br"}, {"Content-Type", css}},
       "br"},
      {"an unsatisfiable range says nothing of the coding",
       "GET",
       "/static/comp.css",
       {{"Accept-Encoding", "br"}, {"Range", "bytes=100-"}},
       416,
       {{"Content-Range", "bytes */8"}, {"Content-Encoding", kNone}},
       std::nullopt},
      {"revalidating the compressed form",
       "GET",
       "/static/comp.css",
       {{"Accept-Encoding", "br"}, {"If-None-Match", tagOf("8", "br")}},
       304,
       {{"ETag", tagOf("8", "br")},
        {"Vary", "Accept-Encoding"},
        {"Content-Encoding", kNone},
        {"Content-Type", kNone}},
       ""},
      {"the compressed form's tag does not match the file itself",
       "GET",
       "/static/comp.css",
       {{"If-None-Match", tagOf("8", "br")}},
       200,
       {{"ETag", tagOf("14")}},
       identity},
      {"If-Range with the compressed form's tag",
       "GET",
       "/static/comp.css",
       {{"Accept-Encoding", "br"}, {"If-Range", tagOf("8", "br")}, {"Range", "bytes=3-"}},
       206,
       {{"Content-Range", "bytes 3-7/8"}},
       "form\n"},
  };
  run(cases);
}

// Without Accept-Encoding and the validators, an asset's answer is what it always was, with
// one header more: its ETag.
TEST_F(FileServerTest, AnswerWithoutTheAdditionsKeepsItsHeaders) {
  // The first target has compressed forms beside it, the second has none; without Accept-Encoding
  // the two must have the same set of headers.
  for (const char* target : {"/static/comp.css", "/static/hello.txt"}) {
    ResponseWriter w = serve("GET", target);
    std::vector<std::string> names;
    for (const auto& [name, value] : w.Header().Entries()) names.push_back(name);
    // Compares the whole list in order, so a header that is added, lost or moved fails the test,
    // which the tables above would not notice.
    EXPECT_EQ(names, (std::vector<std::string>{"Last-Modified", "ETag", "Content-Type",
                                               "Accept-Ranges", "Content-Length"}))
        << target;
  }
}

// Changes time and size one at a time, to show that either is enough to make a new tag.
TEST_F(FileServerTest, ETagFollowsTheFile) {
  const fs::path p = root_ / "static/changing.txt";
  writeFile(p, "one\n");
  const std::string first = header(serve("GET", "/static/changing.txt"), "ETag");
  // The same size, another modification time.
  writeFile(p, "two\n");
  // Five nanoseconds past the full second. An HTTP date can't show that difference, but the tag
  // does: its hex time ends in 0005 instead of 0000.
  struct timespec times[2] = {{kMtime, 5}, {kMtime, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  const std::string second = header(serve("GET", "/static/changing.txt"), "ETag");
  // Another size, the same modification time.
  writeFile(p, "three\n");
  // The second and third versions share this time, so only the size, 4 bytes against 6, can tell
  // their tags apart.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  const std::string third = header(serve("GET", "/static/changing.txt"), "ETag");
  fs::remove(p);
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  EXPECT_EQ(second, "\"17979cfe362a0005-4\"");
}

// Compares the page byte for byte. Names are sorted by byte, so "Z" comes before "a dir". "c:d"
// gets "./" in front, as a browser would read "c:" as a URL scheme. A name is escaped for the URL
// and then for HTML in the link, but only for HTML in the text: "&" becomes "&amp;" in both, "<"
// is %3C in one and "&lt;" in the other. A folder gets a slash, a link to a folder doesn't.
TEST_F(FileServerTest, DirectoryListing) {
  ResponseWriter w = serve("GET", "/static/list/");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(header(w, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(w, "Last-Modified"), kLastModified);
  EXPECT_EQ(BodyOf(w),
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"Z\">Z</a>\n"
            "<a href=\"a%20dir/\">a dir/</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"caf%C3%A9.txt\">caf\xC3\xA9.txt</a>\n"
            "<a href=\"link\">link</a>\n"
            "<a href=\"q%3F%23%25.txt\">q?#%.txt</a>\n"
            "<a href=\"x&amp;y%3Cz%3E.txt\">x&amp;y&lt;z&gt;.txt</a>\n"
            "</pre>\n");
}

TEST_F(FileServerTest, AccessDenied) {
  // The kernel lets root open files whatever their mode, so the requests would succeed and the
  // test would fail for no fault of the handler.
  if (::geteuid() == 0) GTEST_SKIP() << "permission checks pass for root";
  // One file and one folder with mode 0, since the two are opened for different reasons. Both must
  // give 403, not the 404 of a missing name or the 500 of other errors.
  for (const char* target : {"/static/secret.txt", "/static/locked/"}) {
    ResponseWriter w = serve("GET", target);
    EXPECT_EQ(w.Status(), 403) << target;
    EXPECT_EQ(BodyOf(w), "403 Forbidden\n") << target;
  }
}

// The descriptor a file answer streams from.
int fileDescriptorOf(const ResponseWriter& w) {
  // Takes the first file region and ignores pieces held in memory. The result is -1 if the answer
  // has no region, as for an error text. The number is borrowed: the answer still owns its hold on
  // the file.
  for (const auto& part : w.Body()) {
    if (const auto* fr = std::get_if<FileRange>(&part)) return fr->file->fd();
  }
  return -1;
}

// A file served again while it stays unchanged comes from the descriptor opened the first time;
// after any change the answer is the file as it is now.
TEST_F(FileServerTest, KeptDescriptorsSeeEveryChange) {
  const fs::path dir = root_ / "static/kept";
  const fs::path p = dir / "f.txt";
  // Gives a rewritten file the time it had before. Together with contents of five bytes each, this
  // leaves size and modification time useless for noticing a change, so the handler must tell the
  // versions apart by something else.
  auto sameStamp = [](const fs::path& path) {
    struct timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  // One way to change the file between two requests, with the answer expected afterwards.
  struct Change {
    std::string what;
    std::function<void()> apply;
    int status;
    std::string body;  // checked when the status is 200
  };
  // The lambdas run later, in the loop below, and refer to p, dir and sameStamp by reference, so
  // those must outlive this list. Writing in place keeps the inode while renaming brings a new
  // one, and both must be noticed.
  const std::vector<Change> changes = {
      {"rewritten in place, same size and time",
       [&] {
         writeFile(p, "BBBB\n");
         sameStamp(p);
       },
       200, "BBBB\n"},
      {"renamed over by a file of the same size and time",
       [&] {
         writeFile(dir / "new", "CCCC\n");
         sameStamp(dir / "new");
         // Replaces the path in one step while the old file lives on for whoever has it open, so a
         // descriptor kept from before would still read "AAAA".
         fs::rename(dir / "new", p);
       },
       200, "CCCC\n"},
      {"truncated", [&] { fs::resize_file(p, 0); }, 200, ""},
      {"removed", [&] { fs::remove(p); }, 404, ""},
      {"replaced by a folder",
       [&] {
         fs::remove(p);
         fs::create_directories(p);
       },
       301, ""},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    // Starts each change from nothing, because the one before may have left a folder where the
    // file should be, or no file at all.
    fs::remove_all(dir);
    writeFile(p, "AAAA\n");
    sameStamp(p);
    // Only the number is carried from the first answer to the second; each answer is destroyed at
    // the end of its block, as it would be once it was sent.
    int first = -1;
    {
      ResponseWriter w = serve("GET", "/static/kept/f.txt");
      ASSERT_EQ(w.Status(), 200);
      EXPECT_EQ(BodyOf(w), "AAAA\n");
      first = fileDescriptorOf(w);
    }
    {
      // Asks again with nothing changed, which shows that the descriptor was really kept. Without
      // this step the checks after the change would also pass for a handler that opened the file
      // anew each time.
      ResponseWriter w = serve("GET", "/static/kept/f.txt");
      EXPECT_EQ(fileDescriptorOf(w), first) << "unchanged: the kept descriptor";
      EXPECT_EQ(BodyOf(w), "AAAA\n");
    }
    change.apply();
    ResponseWriter w = serve("GET", "/static/kept/f.txt");
    EXPECT_EQ(w.Status(), change.status);
    if (change.status == 200) {
      EXPECT_EQ(BodyOf(w), change.body);
      // The length must belong to the content as it is now: after the truncation it is 0, not the
      // 5 of the first answer.
      EXPECT_EQ(header(w, "Content-Length"), std::to_string(change.body.size()));
    }
  }
  fs::remove_all(dir);
}

// A file put aside while its answer waits takes the kept descriptor back, and fails once its
// path names another file.
TEST_F(FileServerTest, AFilePutAsideTakesTheKeptDescriptorBack) {
  const fs::path p = root_ / "static/aside.txt";
  writeFile(p, "first\n");
  struct stat st;
  int err = 0;
  // Works one level below the handler: the call returns the open file, fills st and, should it
  // fail, reports the reason in err.
  auto file = OpenFileToServe(p.string(), st, err);
  ASSERT_TRUE(file) << err;
  const int fd = file->fd();
  ASSERT_GE(fd, 0);
  file->Park();
  // While parked, the file has no descriptor of its own to read from; Open() has to come first.
  EXPECT_EQ(file->fd(), -1);
  EXPECT_EQ(file->Open(), fd) << "the kept descriptor, not a new one";
  file->Park();
  // Also six bytes long, like "first\n", so the size can't give the exchange away.
  writeFile(root_ / "static/aside.new", "other\n");
  fs::rename(root_ / "static/aside.new", p);
  // Cleared first, so that the ESTALE checked below must come from this call of Open() and not
  // from an earlier one.
  errno = 0;
  EXPECT_EQ(file->Open(), -1);
  EXPECT_EQ(errno, ESTALE);
  // The parked file stays tied to what it was opened for; a new call by path gets the file that
  // now has the name.
  auto again = OpenFileToServe(p.string(), st, err);
  ASSERT_TRUE(again);
  // Zeroed and larger than the content, so the six bytes read are followed by a NUL and can be
  // compared as a C string.
  char buf[16] = {};
  // Reads at a given offset without using or moving the file position, which holders of the same
  // descriptor would share.
  EXPECT_EQ(::pread(again->fd(), buf, sizeof buf, 0), 6);
  EXPECT_STREQ(buf, "other\n");
  fs::remove(p);
}

TEST_F(FileServerTest, KeptDescriptorsAreFew) {
  // Counts the open descriptors of the process by listing /proc, so this test needs Linux. The
  // listing itself holds one while it runs; it is counted before and after alike and cancels out.
  auto openNow = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::size_t before = openNow();
  // Far more files than may be kept, each with a path of its own, so none is answered from an
  // earlier descriptor. Each answer is destroyed at the end of its round and no longer holds its
  // file.
  for (int i = 0; i < 200; ++i) {
    const std::string name = "many/" + std::to_string(i) + ".txt";
    writeFile(root_ / "static" / name, std::to_string(i));
    ResponseWriter w = serve("GET", "/static/" + name);
    ASSERT_EQ(BodyOf(w), std::to_string(i));
  }
  // At most sixteen on a thread, whatever number of files it served.
  EXPECT_LE(KeptFileDescriptors(), 16u);
  // The lower bound matters as well: a server that kept nothing would satisfy the other two
  // checks.
  EXPECT_GE(KeptFileDescriptors(), 1u);
  // Descriptors kept by earlier tests may already be in the first count; the bound still holds, as
  // the new ones can add no more than sixteen.
  EXPECT_LE(openNow(), before + 16);
  fs::remove_all(root_ / "static/many");
}

// With published folders, what resolves outside them is missing: the site folder beside
// "static" holds the owner's secrets, and links out of "static" (to the folder above it, to a
// file there, to /etc) serve none of it, whatever the method; links that stay inside the
// published folders ("static" and "root") work, and a listing shows only those.
TEST(FileServerPublished, LinksOutOfThePublishedFoldersAreMissing) {
  char tmpl[] = "/tmp/porch-pub-XXXXXX";
  const fs::path site = ::mkdtemp(tmpl);
  writeFile(site / "config.json", "secret token\n");
  writeFile(site / "static/a.txt", "a\n");
  writeFile(site / "static/deep/b.txt", "b\n");
  writeFile(site / "root/favicon.ico", "icon\n");
  writeFile(site / "static/page.html", "page\n");
  writeFile(site / "page.html.br", "secret br\n");
  // Targets of relative links are read from the folder the link lies in: ".." here means the site
  // folder, and with it config.json.
  fs::create_symlink("..", site / "static/up");
  fs::create_symlink("../config.json", site / "static/conf.txt");
  fs::create_symlink("/etc/passwd", site / "static/passwd");
  fs::create_symlink("../../page.html.br", site / "static/page.html.br");
  fs::create_symlink("deep/b.txt", site / "static/b-alias.txt");
  fs::create_symlink("deep", site / "static/deep-alias");
  fs::create_symlink("../root/favicon.ico", site / "static/icon.ico");
  fs::create_symlink("/etc", site / "static/deep/etc");
  const std::string siteDir = site.string();
  // Made after the tree is written, because the published folders are resolved when the handler is
  // made. Both handlers have the same root and differ only in the check.
  Handler files = FileServer(siteDir, {siteDir + "/static", siteDir + "/root"});
  Handler unchecked = FileServer(siteDir);

  struct Row {
    std::string what, method, target;
    int status;
    std::string body;  // of a 200
  };
  // The check goes by where a path really ends, not by how it is written: "%2f" becomes a slash
  // before the path is looked up, and a link that crosses from "static" into "root" is fine, as
  // both are published. "LOVE" stands for a method the handler has no special rule for.
  const std::vector<Row> rows = {
      {"a file inside", "GET", "/static/a.txt", 200, "a\n"},
      {"a link to a file inside", "GET", "/static/b-alias.txt", 200, "b\n"},
      {"through a link to a folder inside", "GET", "/static/deep-alias/b.txt", 200, "b\n"},
      {"a link into the other published folder", "GET", "/static/icon.ico", 200, "icon\n"},
      {"through a link to the folder above", "GET", "/static/up/config.json", 404, ""},
      {"the same, the slash escaped", "GET", "/static/up%2fconfig.json", 404, ""},
      {"the same, another method", "LOVE", "/static/up/config.json", 404, ""},
      {"the same, HEAD", "HEAD", "/static/up/config.json", 404, ""},
      {"the folder above itself", "GET", "/static/up/", 404, ""},
      {"a link to a file outside", "GET", "/static/conf.txt", 404, ""},
      {"a link to a system file", "GET", "/static/passwd", 404, ""},
      {"through a link to a system folder", "GET", "/static/deep/etc/passwd", 404, ""},
  };
  for (const Row& row : rows) {
    ResponseWriter w;
    files(w, makeRequest(row.method, row.target));
    EXPECT_EQ(w.Status(), row.status) << row.what;
    if (row.status == 404) {
      // The same text as for a file that was never there, so the answer doesn't reveal that
      // something lies outside. The handler writes it for HEAD too, so the check holds for each of
      // these rows.
      EXPECT_EQ(BodyOf(w), "404 page not found\n") << row.what;
    } else {
      EXPECT_EQ(BodyOf(w), row.body) << row.what;
    }
  }
  // A stored compressed form that links outside is not offered: the file goes as it is.
  {
    ResponseWriter w;
    files(w, makeRequest("GET", "/static/page.html", {{"Accept-Encoding", "br"}}));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(BodyOf(w), "page\n");
    EXPECT_FALSE(w.Header().Has("Content-Encoding"));
  }
  // The listing shows the links that stay inside and none of the others.
  {
    ResponseWriter w;
    files(w, makeRequest("GET", "/static/"));
    ASSERT_EQ(w.Status(), 200);
    const std::string listing = BodyOf(w);
    // The closing quote makes the last entry match a complete link; without it, a longer name that
    // starts the same way would satisfy the search.
    for (const char* shown : {"a.txt", "b-alias.txt", "deep-alias", "icon.ico", "page.html\""})
      EXPECT_NE(listing.find(shown), std::string::npos) << shown << "\n" << listing;
    // The opening quote ties "up" to the start of a link, so the letters may appear elsewhere in
    // the page.
    for (const char* hidden : {"\"up", "conf.txt", "passwd", "page.html.br"})
      EXPECT_EQ(listing.find(hidden), std::string::npos) << hidden << "\n" << listing;
  }
  // Without published folders the server follows every link, as before.
  {
    ResponseWriter w;
    // Also shows that the path does lead to the file, so the 404 for it above comes from the check
    // and not from a mistake in the tree.
    unchecked(w, makeRequest("GET", "/static/up/config.json"));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(BodyOf(w), "secret token\n");
  }
  // Removes links without following them, so the links to /etc and to the folder above do no harm
  // here.
  fs::remove_all(site);
}

// A file served again comes from a descriptor kept open, with the verdict on where it lies: that
// verdict is the checker's own (a file another server found fine, or one that follows every
// link, is checked again) and goes with the descriptor (a link pointed elsewhere is checked
// anew).
TEST(FileServerPublished, AKeptFilesVerdictIsItsCheckersOwn) {
  char tmpl[] = "/tmp/porch-pub-XXXXXX";
  const fs::path site = ::mkdtemp(tmpl);
  writeFile(site / "config.json", "secret token\n");
  writeFile(site / "static/a.txt", "a\n");
  // Never asked for; it makes the folder "root" exist for the handlers that publish it.
  writeFile(site / "root/r.txt", "r\n");
  fs::create_symlink("a.txt", site / "static/swap.txt");
  fs::create_symlink("..", site / "static/up");
  const std::string siteDir = site.string();
  Handler files = FileServer(siteDir, {siteDir + "/static", siteDir + "/root"});
  // Publishes less than the handler above over the same root, so the two must disagree about
  // static/a.txt.
  Handler rootOnly = FileServer(siteDir, {siteDir + "/root"});
  Handler unchecked = FileServer(siteDir);
  // Returns status and body as one pair, so each step below is a single comparison.
  auto get = [](const Handler& h, const std::string& target) {
    ResponseWriter w;
    h(w, makeRequest("GET", target));
    return std::make_pair(w.Status(), BodyOf(w));
  };
  using Answer = std::pair<int, std::string>;
  const Answer missing{404, "404 page not found\n"};
  EXPECT_EQ(get(files, "/static/a.txt"), Answer(200, "a\n"));
  // The second request finds the file already open, together with the verdict from the first.
  EXPECT_EQ(get(files, "/static/a.txt"), Answer(200, "a\n"));
  // The file is still kept and was found fine a moment ago, but by another handler. Had the
  // verdict been stored for the file alone, this would be a 200.
  EXPECT_EQ(get(rootOnly, "/static/a.txt"), missing);
  // The refusal in between must not stick either.
  EXPECT_EQ(get(files, "/static/a.txt"), Answer(200, "a\n"));

  // The order is the point: the handler without a check opens the file first, so it is already
  // kept when the checking handler is asked for the same path.
  EXPECT_EQ(get(unchecked, "/static/up/config.json"), Answer(200, "secret token\n"));
  EXPECT_EQ(get(files, "/static/up/config.json"), missing);

  EXPECT_EQ(get(files, "/static/swap.txt"), Answer(200, "a\n"));
  fs::remove(site / "static/swap.txt");
  // The same path now leads to another file. A verdict remembered by path would let config.json
  // out; as it belongs to the descriptor of a.txt, the new target is checked.
  fs::create_symlink("../config.json", site / "static/swap.txt");
  EXPECT_EQ(get(files, "/static/swap.txt"), missing);
  fs::remove_all(site);
}

}  // namespace
}  // namespace porch::http
