#include "text/fold.h"

#include <gtest/gtest.h>

#include <string>

namespace porch::text {
namespace {

TEST(SimpleFold, CodePoints) {
  struct Case {
    std::uint32_t cp, folded;
  };
  const Case cases[] = {
      {'A', 'a'},         {'Z', 'z'},           {'a', 'a'},
      {'@', '@'},         {'[', '['},           {0xB5, 0x3BC},
      {0xC0, 0xE0},       {0xD7, 0xD7},  // x sign
      {0xDF, 0xDF},       {0x100, 0x101},       {0x101, 0x101},
      {0x130, 0x130},  // no simple fold
      {0x178, 0xFF},      {0x17F, 's'},         {0x1C5, 0x1C6},
      {0x3A3, 0x3C3},     {0x3C2, 0x3C3},       {0x1E9E, 0xDF},
      {0x212A, 'k'},      {0x2126, 0x3C9},      {0xAB70, 0x13A0},
      {0xFF21, 0xFF41},   {0x10400, 0x10428},   {0x1E921, 0x1E943},
      {0x1E922, 0x1E922}, {0x10FFFF, 0x10FFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(SimpleFold(c.cp), c.folded) << std::hex << c.cp;
}

// A folded code point folds to itself: the runs never chain.
TEST(SimpleFold, FoldingIsFinal) {
  int folding = 0;
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    std::uint32_t f = SimpleFold(cp);
    if (f != cp) ++folding;
    ASSERT_EQ(SimpleFold(f), f) << std::hex << cp;
  }
  EXPECT_EQ(folding, 1454);  // CaseFolding.txt 14.0, statuses C and S
}

TEST(FoldCase, Texts) {
  EXPECT_EQ(FoldCase("\xE2\x84\xAA"), FoldCase("k"));     // KELVIN SIGN
  EXPECT_EQ(FoldCase("\xC5\xBF"), FoldCase("S"));         // LATIN SMALL LETTER LONG S
  EXPECT_EQ(FoldCase("\xCE\xA3"), FoldCase("\xCF\x82"));  // capital and final sigma
  EXPECT_EQ(FoldCase("\xD0\x96"), FoldCase("\xD0\xB6"));  // Cyrillic ZHE
  EXPECT_NE(FoldCase("\xC3\x9F"), FoldCase("ss"));        // no full folding
  EXPECT_NE(FoldCase("a"), FoldCase("b"));
  EXPECT_EQ(FoldCase("Stra\xC3\x9F"
                     "E \xC3\x89T\xC3\x89"),
            "stra\xC3\x9F"
            "e \xC3\xA9t\xC3\xA9");
  // A byte that starts no UTF-8 sequence stays as it is and takes nothing after it along.
  // (\x41 \x42 are "A" "B"; \x61 \x62 are "a" "b".)
  EXPECT_EQ(FoldCase("\xC3\x41\xE2\x84\x42\xFF"), "\xC3\x61\xE2\x84\x62\xFF");
}

}  // namespace
}  // namespace porch::text
