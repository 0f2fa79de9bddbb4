/*
 * Checks the MIME type tables: the built-in one, one overlaid with a mime.types file, and the one
 * behind TypeByExtension. Lookups take the extension with its leading dot and answer an unknown
 * one with an empty string. Extension cuts the same dotted form from a path, so its result can
 * serve as a lookup key.
 */
#include "http/mime.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace porch::http {
namespace {

TEST(MimeTest, BuiltinTable) {
  MimeTypes t = MimeTypes::Builtin();
  EXPECT_EQ(t.Lookup(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(t.Lookup(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(t.Lookup(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(t.Lookup(".png"), "image/png");
  EXPECT_EQ(t.Lookup(".PNG"), "image/png");  // falls back to lower case
  EXPECT_EQ(t.Lookup(".svg"), "image/svg+xml");
  EXPECT_EQ(t.Lookup(".woff2"), "font/woff2");
  EXPECT_EQ(t.Lookup(".nosuchext"), "");
  EXPECT_EQ(t.Lookup(""), "");
}

TEST(MimeTest, MimeTypesFileOverridesAndAddsCharsetToText) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array, not a pointer
  // to a literal.
  char path[] = "/tmp/porch-mime-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream out(path);
    out << "# a comment line\n"
           "\n"
           "text/x-markdown\tmd markdown\n"
           "application/x-thing   thing   # trailing comment ext2\n"
           "image/png png\n"
           "application/javascript js\n"
           "text/javascript js\n"
           "application/x-upper Foo\n"
           "notatype ext\n";
  }
  MimeTypes t = MimeTypes::Builtin();
  t.LoadFile(path);
  ::unlink(path);
  EXPECT_EQ(t.Lookup(".md"), "text/x-markdown; charset=utf-8");
  EXPECT_EQ(t.Lookup(".markdown"), "text/x-markdown; charset=utf-8");
  EXPECT_EQ(t.Lookup(".thing"), "application/x-thing");
  // "ext2" stands behind the "#", which ends the line even after a valid type and extension.
  EXPECT_EQ(t.Lookup(".ext2"), "");
  EXPECT_EQ(t.Lookup(".png"), "image/png");
  EXPECT_EQ(t.Lookup(".js"), "text/javascript; charset=utf-8");  // the later line wins
  EXPECT_EQ(t.Lookup(".Foo"), "application/x-upper");
  // The file says only "Foo", so an upper-case entry must answer to the lower-case spelling too.
  EXPECT_EQ(t.Lookup(".foo"), "application/x-upper");
  EXPECT_EQ(t.Lookup(".ext"), "");
  EXPECT_EQ(t.Lookup(".css"), "text/css; charset=utf-8");

  // A file that does not exist must leave the built-in entries in place.
  MimeTypes missing = MimeTypes::Builtin();
  missing.LoadFile("/nonexistent/mime.types");
  EXPECT_EQ(missing.Lookup(".css"), "text/css; charset=utf-8");
}

TEST(MimeTest, Extension) {
  EXPECT_EQ(Extension("site.css"), ".css");
  EXPECT_EQ(Extension("/a.b/c"), "");
  EXPECT_EQ(Extension("/a/archive.tar.gz"), ".gz");
  EXPECT_EQ(Extension(".bashrc"), ".bashrc");
  EXPECT_EQ(Extension("noext"), "");
  EXPECT_EQ(Extension("trailing."), ".");
}

TEST(MimeTest, SystemTableKnowsTheWebTypes) {
  EXPECT_EQ(TypeByExtension(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".png"), "image/png");
}

}  // namespace
}  // namespace porch::http
