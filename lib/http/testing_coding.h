// Decoders of the stored compressed forms, so tests can check what a client would read.
// Header-only and for test binaries only; they link libbrotlidec and zlib.
#pragma once

#include <brotli/decode.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

#include "http/content_coding.h"

namespace porch::http::test_support {

// The decoded bytes, or nullopt when `bytes` is no complete stream of that coding.
inline std::optional<std::string> Decode(ContentCoding coding, std::string_view bytes) {
  std::string out;
  if (coding == ContentCoding::Identity) return std::string(bytes);
  if (coding == ContentCoding::Brotli) {
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    size_t availIn = bytes.size();
    auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
    BrotliDecoderResult rc;
    do {
      uint8_t buf[4096];
      size_t availOut = sizeof buf;
      uint8_t* next = buf;
      rc = BrotliDecoderDecompressStream(s, &availIn, &in, &availOut, &next, nullptr);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - availOut);
    } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(s);
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || availIn != 0) return std::nullopt;
    return out;
  }
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;  // gzip framing only
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  int rc;
  do {
    char buf[4096];
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace porch::http::test_support
