/*
 * Works out a media type from the leading bytes of some data, without reading a file or keeping
 * state between calls. DetectContentType cuts the data to its window and runs tests in a fixed
 * order, where the first hit decides: markup after leading blanks, the signature table, the MP4
 * box test, then a scan for binary bytes. The specific tests must come before that scan, since
 * many signatures hold control bytes that would otherwise end as "application/octet-stream". Text
 * is what remains when no test hits.
 */
#include "http/sniff.h"

#include <cstdint>

#include "text/ascii.h"

namespace porch::http {
namespace {

bool isWS(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

// Binary data bytes: control characters other than TAB, LF, FF, CR and ESC.
bool isBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// The cast matters where char is signed: a byte such as 0xFF would otherwise turn negative, and
// fail the comparisons and spoil the shifts below. The index is not checked, so callers test the
// size first.
unsigned char at(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// An HTML marker: the tag name compared without regard to ASCII case, then a tag-terminating
// byte (a blank or ">").
bool htmlMarker(std::string_view data, std::string_view marker) {
  // The extra one is for the terminating byte, which keeps the read below in range: "<html" has
  // five bytes where six are needed.
  if (data.size() < marker.size() + 1) return false;
  if (!porch::text::StartsWithFoldASCII(data, marker)) return false;
  unsigned char t = at(data, marker.size());
  return t == ' ' || t == '>';
}

// A signature: `pattern` compared under `mask` (0xFF bytes compare exactly, 0x00 bytes are
// wildcards). An empty mask compares every byte exactly.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

bool matches(std::string_view data, const Signature& s) {
  if (data.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i) {
    // The mask is applied to the data only, so a pattern must hold 0x00 wherever its mask does, or
    // it can match nothing. A mask that is not empty must be as long as its pattern.
    unsigned char m = s.mask.empty() ? 0xFF : at(s.mask, i);
    if ((at(data, i) & m) != at(s.pattern, i)) return false;
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::string_view kHTMLMarkers[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// Tried from top to bottom, the first match winning. The sv suffix keeps the zero bytes inside a
// pattern, and some literals are split so that a following letter such as "A" is not read as part
// of the hex escape.
const Signature kSignatures[] = {
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    // Byte order marks.
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    // Audio and video (MP4 has its own test below).
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
    {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    {".snd"sv, {}, "audio/basic"},
    // Fonts.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\x00"
     "asm"sv,
     {},
     "application/wasm"},
};

// Needs four bytes from i on. Widening before the shift keeps a high first byte from overflowing
// int.
std::uint32_t bigEndian32(std::string_view s, size_t i) {
  return (std::uint32_t{at(s, i)} << 24) | (std::uint32_t{at(s, i + 1)} << 16) |
         (std::uint32_t{at(s, i + 2)} << 8) | std::uint32_t{at(s, i + 3)};
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool isMP4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(data, 0);
  // The whole box must lie within the bytes given, which also bounds the loop below.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Later brands are four bytes apart from offset 16; bytes 12 to 15 are no brand and are skipped.
  // A box size of 0x14 (20) leaves one to check, at 16.
  for (size_t i = 16; i + 3 <= boxSize; i += 4) {
    if (data.substr(i, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  size_t first = 0;
  while (first < data.size() && isWS(at(data, first))) ++first;
  // Only the markup tests use this trimmed view. Signatures are matched from byte 0, so " GIF89a"
  // with its leading blank ends as plain text.
  std::string_view markup = data.substr(first);
  for (std::string_view marker : kHTMLMarkers) {
    if (htmlMarker(markup, marker)) return "text/html; charset=utf-8";
  }
  if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";

  for (const Signature& s : kSignatures) {
    if (matches(data, s)) return s.type;
  }
  if (isMP4(data)) return "video/mp4";

  // Empty data has nothing to scan and comes out as plain text.
  for (char c : data) {
    if (isBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace porch::http
