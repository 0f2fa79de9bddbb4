/*
 * Checks the ASCII helpers and the UTF-8 functions on literal values, with no state shared between
 * the tests. The decoder is driven by a table of well-formed and broken sequences, and the encoder
 * by feeding its output back to the decoder.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/ascii.h"
#include "text/utf8.h"

namespace porch::text {
namespace {

TEST(ASCIITest, ClassesAndFolding) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('f'), 15);
  EXPECT_EQ(HexDigitValue('F'), 15);
  EXPECT_EQ(HexDigitValue('g'), -1);
  // Where char is signed this byte is negative, and it must still fall outside the digit ranges.
  EXPECT_EQ(HexDigitValue('\xC3'), -1);
  EXPECT_TRUE(IsASCIIHexDigit('a'));
  EXPECT_FALSE(IsASCIIAlpha('\xC3'));
  EXPECT_EQ(ToASCIILower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-length"));
  EXPECT_FALSE(EqualFoldASCII("a", "ab"));
  EXPECT_FALSE(EqualFoldASCII("\xC3\xA9", "\xC3\x89"));  // only ASCII letters fold
  EXPECT_TRUE(StartsWithFoldASCII("BYTES=0-1", "bytes="));
  EXPECT_FALSE(StartsWithFoldASCII("byte", "bytes"));
}

TEST(UTF8Test, DecodeFollowsGoRules) {
  struct Case {
    std::string in;
    std::uint32_t cp;
    std::uint32_t size;
  };
  const Case cases[] = {
      {"", kReplacementChar, 0},
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xC3", kReplacementChar, 1},              // truncated
      {"\xC0\xAF", kReplacementChar, 1},          // overlong
      {"\xED\xA0\x80", kReplacementChar, 1},      // surrogate
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // past U+10FFFF
      {"\x80", kReplacementChar, 1},              // lone continuation byte
      {"\xEF\xBF\xBD", kReplacementChar, 3},      // U+FFFD itself
  };
  for (const auto& c : cases) {
    DecodedUTF8 d = DecodeUTF8(c.in);
    EXPECT_EQ(d.cp, c.cp) << c.in;
    // The size tells a broken sequence (1) from an encoded U+FFFD (3), since cp is the same for
    // both.
    EXPECT_EQ(d.size, c.size) << c.in;
  }
  EXPECT_EQ(DecodeLastUTF8("a\xE2\x82\xAC").cp, 0x20ACu);
  // Stepping back stops at 0xE2, index 1, which decodes with size 1; 1 + 1 is not 3, so the result
  // is one invalid byte.
  EXPECT_EQ(DecodeLastUTF8("a\xE2\x82").size, 1u);
  EXPECT_TRUE(IsValidUTF8("plain \xE2\x82\xAC \xEF\xBF\xBD"));
  EXPECT_FALSE(IsValidUTF8("cut \xE2\x82"));
}

TEST(UTF8Test, EncodeRoundTrips) {
  // One code point for each encoded length, from 1 to 4 bytes.
  for (std::uint32_t cp : {0x24u, 0xA2u, 0x20ACu, 0x10348u}) {
    std::string s;
    AppendUTF8(s, cp);
    DecodedUTF8 d = DecodeUTF8(s);
    EXPECT_EQ(d.cp, cp);
    EXPECT_EQ(d.size, s.size());
  }
}

}  // namespace
}  // namespace porch::text
