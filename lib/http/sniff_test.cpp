/*
 * Checks DetectContentType from outside, by input and expected type. The table covers one or more
 * samples of most kinds of test, with near misses beside them, and the second test pins down the
 * edge of the window. The cases are independent of each other, so new rows can go anywhere.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace porch::http {
namespace {

using namespace std::string_literals;

TEST(SniffTest, Table) {
  struct Case {
    std::string data, type;
  };
  // Rows with a zero byte need the s suffix: a plain literal converted to std::string would stop
  // at the first zero and test a shorter input. The two "ftypisom" rows differ only in the brand
  // at offset 16, which alone decides between MP4 and binary.
  const std::vector<Case> cases = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world.\n", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9 \x1B[0m\t\r\n\x0C", "text/plain; charset=utf-8"},
      {"a\x01z", "application/octet-stream"},
      {"text then \x00"s, "application/octet-stream"},
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"  \n\t<HtMl>", "text/html; charset=utf-8"},
      {"<p class=x>", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<br>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<P" must be followed by a blank or ">"
      {"<html", "text/plain; charset=utf-8"},  // no terminating byte
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\n<?xml ", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"GIF87a", "image/gif"},
      {"BM\x36\x00"s, "image/bmp"},
      {"RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"ID3\x04\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"\x1A\x45\xDF\xA3\x9F"s, "video/webm"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp41isom"s,
       "video/mp4"},
      {"\x00\x00\x00\x14"
       "ftypisom\x00\x00\x02\x00mp41"s,
       "video/mp4"},
      {"\x00\x00\x00\x14"
       "ftypisom\x00\x00\x02\x00qt  "s,
       "application/octet-stream"},
      {"wOF2\x00\x01"s, "font/woff2"},
      {"\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << c.data;
}

TEST(SniffTest, LooksOnlyAtTheFirst512Bytes) {
  std::string text(kSniffLen, 'a');
  // The zero byte sits at index 512, just outside the window, and goes unseen.
  EXPECT_EQ(DetectContentType(text + '\x00'), "text/plain; charset=utf-8");
  // Dropping one letter moves the zero byte to index 511, the last one examined.
  EXPECT_EQ(DetectContentType(text.substr(1) + '\x00'), "application/octet-stream");
  // White space before a marker counts towards the 512.
  EXPECT_EQ(DetectContentType(std::string(kSniffLen - 4, ' ') + "<html>"),
            "text/plain; charset=utf-8");
  // 506 blanks and the six bytes of "<html>" fill the window exactly. With 508 blanks, as above,
  // only "<htm" is left inside it.
  EXPECT_EQ(DetectContentType(std::string(kSniffLen - 6, ' ') + "<html>"),
            "text/html; charset=utf-8");
}

}  // namespace
}  // namespace porch::http
