// Link labels: the key under which a definition is kept and a reference looks it up.

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "markdown/document.h"
#include "markdown/scan.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace porch::markdown {

namespace {

// Unicode simple case folding (CaseFolding.txt, statuses C and S, Unicode 14.0) as runs: `count`
// code points from `first`, `stride` apart, each folding to itself plus `delta`. Code points in
// no run fold to themselves. Generated with perl's Unicode::UCD::all_casefolds.
struct FoldRun {
  // The key of the binary search in foldCodePoint.
  std::uint32_t first;
  // Counts the code points that fold, not the width of the run: 24 of them at stride 2 reach from
  // 0x100 to 0x12E.
  std::uint16_t count;
  // A stride of 2 fits alphabets where capitals and small letters alternate: 0x100 folds to 0x101
  // and 0x102 to 0x103, while the odd ones between are left alone.
  std::uint16_t stride;
  // Signed, since some folds go down: 0x178 less 121 is 0xFF. Values such as -42319 need more than
  // 16 bits.
  std::int32_t delta;
};

// Must stay sorted by `first`, and no run may reach past the start of the next, because the lookup
// examines a single run. Each entry maps one code point to one code point, so the capital sharp s
// 0x1E9E becomes 0xDF and not "ss".
constexpr FoldRun kFoldRuns[] = {
    {0x41, 26, 1, 32},      {0xB5, 1, 1, 775},      {0xC0, 23, 1, 32},       {0xD8, 7, 1, 32},
    {0x100, 24, 2, 1},      {0x132, 3, 2, 1},       {0x139, 8, 2, 1},        {0x14A, 23, 2, 1},
    {0x178, 1, 1, -121},    {0x179, 3, 2, 1},       {0x17F, 1, 1, -268},     {0x181, 1, 1, 210},
    {0x182, 2, 2, 1},       {0x186, 1, 1, 206},     {0x187, 1, 1, 1},        {0x189, 2, 1, 205},
    {0x18B, 1, 1, 1},       {0x18E, 1, 1, 79},      {0x18F, 1, 1, 202},      {0x190, 1, 1, 203},
    {0x191, 1, 1, 1},       {0x193, 1, 1, 205},     {0x194, 1, 1, 207},      {0x196, 1, 1, 211},
    {0x197, 1, 1, 209},     {0x198, 1, 1, 1},       {0x19C, 1, 1, 211},      {0x19D, 1, 1, 213},
    {0x19F, 1, 1, 214},     {0x1A0, 3, 2, 1},       {0x1A6, 1, 1, 218},      {0x1A7, 1, 1, 1},
    {0x1A9, 1, 1, 218},     {0x1AC, 1, 1, 1},       {0x1AE, 1, 1, 218},      {0x1AF, 1, 1, 1},
    {0x1B1, 2, 1, 217},     {0x1B3, 2, 2, 1},       {0x1B7, 1, 1, 219},      {0x1B8, 1, 1, 1},
    {0x1BC, 1, 1, 1},       {0x1C4, 1, 1, 2},       {0x1C5, 1, 1, 1},        {0x1C7, 1, 1, 2},
    {0x1C8, 1, 1, 1},       {0x1CA, 1, 1, 2},       {0x1CB, 9, 2, 1},        {0x1DE, 9, 2, 1},
    {0x1F1, 1, 1, 2},       {0x1F2, 2, 2, 1},       {0x1F6, 1, 1, -97},      {0x1F7, 1, 1, -56},
    {0x1F8, 20, 2, 1},      {0x220, 1, 1, -130},    {0x222, 9, 2, 1},        {0x23A, 1, 1, 10795},
    {0x23B, 1, 1, 1},       {0x23D, 1, 1, -163},    {0x23E, 1, 1, 10792},    {0x241, 1, 1, 1},
    {0x243, 1, 1, -195},    {0x244, 1, 1, 69},      {0x245, 1, 1, 71},       {0x246, 5, 2, 1},
    {0x345, 1, 1, 116},     {0x370, 2, 2, 1},       {0x376, 1, 1, 1},        {0x37F, 1, 1, 116},
    {0x386, 1, 1, 38},      {0x388, 3, 1, 37},      {0x38C, 1, 1, 64},       {0x38E, 2, 1, 63},
    {0x391, 17, 1, 32},     {0x3A3, 9, 1, 32},      {0x3C2, 1, 1, 1},        {0x3CF, 1, 1, 8},
    {0x3D0, 1, 1, -30},     {0x3D1, 1, 1, -25},     {0x3D5, 1, 1, -15},      {0x3D6, 1, 1, -22},
    {0x3D8, 12, 2, 1},      {0x3F0, 1, 1, -54},     {0x3F1, 1, 1, -48},      {0x3F4, 1, 1, -60},
    {0x3F5, 1, 1, -64},     {0x3F7, 1, 1, 1},       {0x3F9, 1, 1, -7},       {0x3FA, 1, 1, 1},
    {0x3FD, 3, 1, -130},    {0x400, 16, 1, 80},     {0x410, 32, 1, 32},      {0x460, 17, 2, 1},
    {0x48A, 27, 2, 1},      {0x4C0, 1, 1, 15},      {0x4C1, 7, 2, 1},        {0x4D0, 48, 2, 1},
    {0x531, 38, 1, 48},     {0x10A0, 38, 1, 7264},  {0x10C7, 1, 1, 7264},    {0x10CD, 1, 1, 7264},
    {0x13F8, 6, 1, -8},     {0x1C80, 1, 1, -6222},  {0x1C81, 1, 1, -6221},   {0x1C82, 1, 1, -6212},
    {0x1C83, 2, 1, -6210},  {0x1C85, 1, 1, -6211},  {0x1C86, 1, 1, -6204},   {0x1C87, 1, 1, -6180},
    {0x1C88, 1, 1, 35267},  {0x1C90, 43, 1, -3008}, {0x1CBD, 3, 1, -3008},   {0x1E00, 75, 2, 1},
    {0x1E9B, 1, 1, -58},    {0x1E9E, 1, 1, -7615},  {0x1EA0, 48, 2, 1},      {0x1F08, 8, 1, -8},
    {0x1F18, 6, 1, -8},     {0x1F28, 8, 1, -8},     {0x1F38, 8, 1, -8},      {0x1F48, 6, 1, -8},
    {0x1F59, 4, 2, -8},     {0x1F68, 8, 1, -8},     {0x1F88, 8, 1, -8},      {0x1F98, 8, 1, -8},
    {0x1FA8, 8, 1, -8},     {0x1FB8, 2, 1, -8},     {0x1FBA, 2, 1, -74},     {0x1FBC, 1, 1, -9},
    {0x1FBE, 1, 1, -7173},  {0x1FC8, 4, 1, -86},    {0x1FCC, 1, 1, -9},      {0x1FD8, 2, 1, -8},
    {0x1FDA, 2, 1, -100},   {0x1FE8, 2, 1, -8},     {0x1FEA, 2, 1, -112},    {0x1FEC, 1, 1, -7},
    {0x1FF8, 2, 1, -128},   {0x1FFA, 2, 1, -126},   {0x1FFC, 1, 1, -9},      {0x2126, 1, 1, -7517},
    {0x212A, 1, 1, -8383},  {0x212B, 1, 1, -8262},  {0x2132, 1, 1, 28},      {0x2160, 16, 1, 16},
    {0x2183, 1, 1, 1},      {0x24B6, 26, 1, 26},    {0x2C00, 48, 1, 48},     {0x2C60, 1, 1, 1},
    {0x2C62, 1, 1, -10743}, {0x2C63, 1, 1, -3814},  {0x2C64, 1, 1, -10727},  {0x2C67, 3, 2, 1},
    {0x2C6D, 1, 1, -10780}, {0x2C6E, 1, 1, -10749}, {0x2C6F, 1, 1, -10783},  {0x2C70, 1, 1, -10782},
    {0x2C72, 1, 1, 1},      {0x2C75, 1, 1, 1},      {0x2C7E, 2, 1, -10815},  {0x2C80, 50, 2, 1},
    {0x2CEB, 2, 2, 1},      {0x2CF2, 1, 1, 1},      {0xA640, 23, 2, 1},      {0xA680, 14, 2, 1},
    {0xA722, 7, 2, 1},      {0xA732, 31, 2, 1},     {0xA779, 2, 2, 1},       {0xA77D, 1, 1, -35332},
    {0xA77E, 5, 2, 1},      {0xA78B, 1, 1, 1},      {0xA78D, 1, 1, -42280},  {0xA790, 2, 2, 1},
    {0xA796, 10, 2, 1},     {0xA7AA, 1, 1, -42308}, {0xA7AB, 1, 1, -42319},  {0xA7AC, 1, 1, -42315},
    {0xA7AD, 1, 1, -42305}, {0xA7AE, 1, 1, -42308}, {0xA7B0, 1, 1, -42258},  {0xA7B1, 1, 1, -42282},
    {0xA7B2, 1, 1, -42261}, {0xA7B3, 1, 1, 928},    {0xA7B4, 8, 2, 1},       {0xA7C4, 1, 1, -48},
    {0xA7C5, 1, 1, -42307}, {0xA7C6, 1, 1, -35384}, {0xA7C7, 2, 2, 1},       {0xA7D0, 1, 1, 1},
    {0xA7D6, 2, 2, 1},      {0xA7F5, 1, 1, 1},      {0xAB70, 80, 1, -38864}, {0xFF21, 26, 1, 32},
    {0x10400, 40, 1, 40},   {0x104B0, 36, 1, 40},   {0x10570, 11, 1, 39},    {0x1057C, 15, 1, 39},
    {0x1058C, 7, 1, 39},    {0x10594, 2, 1, 39},    {0x10C80, 51, 1, 64},    {0x118A0, 32, 1, 32},
    {0x16E40, 32, 1, 32},   {0x1E900, 34, 1, 34},
};

// Finds the last run that starts at or below `cp`, then checks by arithmetic whether `cp` is one
// of its members.
std::uint32_t foldCodePoint(std::uint32_t cp) {
  auto it = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), cp,
                             [](std::uint32_t c, const FoldRun& r) { return c < r.first; });
  // Below 0x41 there is no run to step back to, and decrementing the begin iterator would be
  // undefined.
  if (it == std::begin(kFoldRuns)) return cp;
  // upper_bound stops at the first run past `cp`, so the candidate is the one before it. This also
  // holds at the end of the table, where the candidate is the last run.
  const FoldRun& r = *--it;
  std::uint32_t off = cp - r.first;
  // Rejects what falls between the strides or past the run. With the run {0x100, 24, 2, 1}, 0x101
  // has offset 1 and is skipped, and 0x130 has offset 48, where 48 / 2 = 24 is already out of
  // range.
  if (off % r.stride != 0 || off / r.stride >= r.count) return cp;
  // The sum is done signed because of negative deltas. The Kelvin sign 0x212A is 8490, and 8490 -
  // 8383 = 107, a plain "k".
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(cp) + r.delta);
}

}  // namespace

// Folds case and squeezes white space in one pass, so "  Foo   BAR " becomes "foo bar". A label of
// white space alone gives an empty key.
void NormalizeLabel(std::string_view label, std::string& out) {
  // The old content goes first, so `label` must not be a view into `out`.
  out.clear();
  // True while white space has been read but not yet written.
  bool space = false;
  // The loop header does not advance `i`; each branch has to do so itself.
  for (std::size_t i = 0; i < label.size();) {
    const char c = label[i];
    if (IsMarkdownSpace(static_cast<unsigned char>(c))) {
      space = true;
      ++i;
      continue;
    }
    // The space is written only once another character follows, which drops trailing white space;
    // the test for an empty `out` drops leading white space.
    if (space && !out.empty()) out += ' ';
    space = false;
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // as ASCII.
    if (static_cast<unsigned char>(c) < 0x80) {
      out += text::ToASCIILower(c);
      ++i;
      continue;
    }
    text::DecodedUTF8 d = text::DecodeUTF8(label.substr(i));
    // The size tells a bad byte from a genuine U+FFFD in the label, which takes three bytes and
    // goes through the folding unchanged.
    if (d.cp == text::kReplacementChar && d.size == 1) {
      out += c;  // not UTF-8: the byte as it is
    } else {
      text::AppendUTF8(out, foldCodePoint(d.cp));
    }
    // Advances by the bytes read, which may differ from the bytes written: 0x23A takes two bytes
    // but folds to 0x2C65, which takes three. The key can therefore be longer than the label.
    i += d.size;
  }
}

}  // namespace porch::markdown
