#include "http/etag.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace porch::http {
namespace {

TEST(BytesETagTest, StrongQuotedAndTiedToTheBytes) {
  const std::string a = BytesETag("<p>page</p>");
  EXPECT_TRUE(std::regex_match(a, std::regex("\"[0-9a-f]+-[0-9a-f]+\""))) << a;
  EXPECT_EQ(a, BytesETag("<p>page</p>"));
  // One byte changed, or the same bytes longer, is another tag.
  EXPECT_NE(a, BytesETag("<p>pagE</p>"));
  EXPECT_NE(a, BytesETag("<p>page</p>\n"));
  EXPECT_NE(BytesETag(""), BytesETag(std::string(1, '\0')));
  // It reads back as one tag.
  EXPECT_EQ(ScanETag(a).first, a);
}

TEST(ScanETagTest, OneTagAtTheStart) {
  struct Case {
    std::string in, tag, rest;
  } cases[] = {
      {"\"abc\"", "\"abc\"", ""},
      {"  W/\"abc\", \"d\"", "W/\"abc\"", ", \"d\""},
      {"\"\"", "\"\"", ""},
      {"\"a b\"", "", ""},  // no blank inside a tag
      {"\"abc", "", ""},    // unterminated
      {"abc", "", ""},      // unquoted
      {"W/abc", "", ""},
      {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\"", ""},  // octets above 0x7F are allowed
  };
  for (const auto& c : cases) {
    auto [tag, rest] = ScanETag(c.in);
    EXPECT_EQ(tag, c.tag) << c.in;
    EXPECT_EQ(rest, c.rest) << c.in;
  }
}

TEST(MatchETagListTest, StrongAndWeakComparison) {
  const std::string tag = "\"5-abc\"";
  struct Case {
    std::vector<std::string> lines;
    std::string etag;
    bool weak;
    TagMatch want;
  } cases[] = {
      {{}, tag, true, TagMatch::Absent},
      {{"  "}, tag, true, TagMatch::Absent},
      {{"\"5-abc\""}, tag, true, TagMatch::Match},
      {{"\"5-abc\""}, tag, false, TagMatch::Match},
      {{"W/\"5-abc\""}, tag, true, TagMatch::Match},     // weak comparison ignores W/
      {{"W/\"5-abc\""}, tag, false, TagMatch::NoMatch},  // strong comparison does not
      {{"\"x\", \"5-abc\""}, tag, true, TagMatch::Match},
      {{"\"x\"", "\"5-abc\""}, tag, true, TagMatch::Match},  // a second line
      {{"\"x\", \"y\""}, tag, true, TagMatch::NoMatch},
      {{"\"5-ABC\""}, tag, true, TagMatch::NoMatch},       // tags are compared exactly
      {{"5-abc"}, tag, true, TagMatch::NoMatch},           // unquoted is no tag
      {{"bad, \"5-abc\""}, tag, true, TagMatch::NoMatch},  // the list breaks off at bad syntax
      {{"*"}, tag, true, TagMatch::Match},
      {{"*"}, "", false, TagMatch::Match},      // "*": any current representation
      {{"\"\""}, "", true, TagMatch::NoMatch},  // no tag matches a representation without one
  };
  for (const auto& c : cases) {
    Headers h;
    std::string what;
    for (const auto& line : c.lines) {
      h.Add("If-None-Match", line);
      what += "[" + line + "]";
    }
    EXPECT_EQ(MatchETagList(h, "If-None-Match", c.etag, c.weak), c.want)
        << what << " against " << c.etag << (c.weak ? " weak" : " strong");
  }
}

TEST(StrongETagMatchTest, NeitherWeak) {
  EXPECT_TRUE(StrongETagMatch("\"a\"", "\"a\""));
  EXPECT_FALSE(StrongETagMatch("W/\"a\"", "W/\"a\""));
  EXPECT_FALSE(StrongETagMatch("\"a\"", "\"b\""));
  EXPECT_FALSE(StrongETagMatch("", ""));
}

}  // namespace
}  // namespace porch::http
