/*
 * Checks the path and escaping helpers by literal input and expected output. Tables of pairs serve
 * the functions with many edge cases, and the failing input is printed with the mismatch.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace porch::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(UrlTest, PathUnescape) {
  EXPECT_EQ(PathUnescape("/a%20b%2Fc%2fd+e"), "/a b/c/d+e");
  // The explicit length of 3 keeps the leading zero byte, at which a plain literal would end.
  EXPECT_EQ(PathUnescape("%00%C3%A9"), std::string("\0\xC3\xA9", 3));
  EXPECT_EQ(PathUnescape("%252e"), "%2e");  // one level only
  for (const char* bad : {"%", "%2", "%zz", "a%g0", "%0"}) EXPECT_FALSE(PathUnescape(bad)) << bad;
}

TEST(UrlTest, PathClean) {
  // "a/../.." shows both uses of "..": the first removes "a", the second has nothing left to
  // remove and stays. "/a/..." and "/.hidden/..x" show that dots count only as a whole element.
  const Pairs cases = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"a/../..", ".."},
      {"a/b/../../c", "c"},
      {"abc/", "abc"},
      {"/", "/"},
      {"//", "/"},
      {"/abc//def", "/abc/def"},
      {"/abc/./def/", "/abc/def"},
      {"/abc/../def", "/def"},
      {"/../../x", "/x"},
      {"/..", "/"},
      {"/a/b/c/..", "/a/b"},
      {"/a/...", "/a/..."},
      {"/.hidden/..x", "/.hidden/..x"},
      {"a//b", "a/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(PathClean(in), out) << in;
}

TEST(UrlTest, EscapePath) {
  const Pairs cases = {
      {"plain-file_1.2~x", "plain-file_1.2~x"},
      {"a/b;c=d&e+f,g$h:i@j", "a/b;c=d&e+f,g$h:i@j"},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"x\r\ny", "x%0D%0Ay"},
      {"<\">'\\", "%3C%22%3E%27%5C"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapePath(in), out) << in;
  // The colon at index 1 comes before the slash at 3, so "./" is added; in "a/b:c" the slash comes
  // first.
  EXPECT_EQ(EscapeRelativePath("a:b/"), "./a:b/");
  EXPECT_EQ(EscapeRelativePath("a/b:c"), "a/b:c");
  EXPECT_EQ(EscapeRelativePath("a b"), "a%20b");
}

TEST(UrlTest, HexEscapeNonASCIIAndHTMLEscape) {
  EXPECT_EQ(HexEscapeNonASCII("/caf\xC3\xA9?q=\xFF %41"), "/caf%C3%A9?q=%FF %41");
  EXPECT_EQ(HTMLEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
}

}  // namespace
}  // namespace porch::http
