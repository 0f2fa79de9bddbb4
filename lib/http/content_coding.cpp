#include "http/content_coding.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

#include "text/ascii.h"

namespace porch::http {
namespace {

// A q-value in thousandths ("0", "0.5", "1", "1.000"), or nullopt when it is not one.
std::optional<int> parseQValue(std::string_view s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  const int whole = s[0] - '0';
  s.remove_prefix(1);
  if (s.empty()) return whole * 1000;
  if (s[0] != '.' || s.size() > 4) return std::nullopt;
  s.remove_prefix(1);
  int frac = 0, scale = 100;
  for (char c : s) {
    if (!porch::text::IsASCIIDigit(c)) return std::nullopt;
    frac += (c - '0') * scale;
    scale /= 10;
  }
  if (whole == 1 && frac != 0) return std::nullopt;
  return whole * 1000 + frac;
}

// The weights one Accept-Encoding gives, in thousandths; -1 for a coding it does not name.
struct Weights {
  int brotli = -1, gzip = -1, identity = -1, any = -1;

  void add(std::string_view element) {
    size_t semi = element.find(';');
    std::string_view name = TrimOWS(element.substr(0, semi));
    if (name.empty()) return;
    int q = 1000;
    while (semi != std::string_view::npos) {
      element.remove_prefix(semi + 1);
      semi = element.find(';');
      std::string_view param = TrimOWS(element.substr(0, semi));
      size_t eq = param.find('=');
      if (eq == std::string_view::npos || !EqualFoldASCII(TrimOWS(param.substr(0, eq)), "q")) {
        continue;
      }
      auto parsed = parseQValue(TrimOWS(param.substr(eq + 1)));
      if (!parsed) return;
      q = *parsed;
    }
    int* slot = nullptr;
    if (EqualFoldASCII(name, "br")) {
      slot = &brotli;
    } else if (EqualFoldASCII(name, "gzip") || EqualFoldASCII(name, "x-gzip")) {
      slot = &gzip;
    } else if (EqualFoldASCII(name, "identity")) {
      slot = &identity;
    } else if (name == "*") {
      slot = &any;
    }
    if (slot && *slot < 0) *slot = q;  // the first mention of a coding counts
  }

  // The weight of a coding by its own entry, else by "*", else `otherwise`.
  int of(int own, int otherwise) const { return own >= 0 ? own : any >= 0 ? any : otherwise; }
};

std::optional<std::string> compressBrotli(std::string_view bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) return std::nullopt;  // too large to bound
  // A window no larger than the input (a page is kilobytes, the default window 4 MB) gives the
  // same output with less memory to set up.
  int window = BROTLI_MIN_WINDOW_BITS;
  while (window < BROTLI_MAX_WINDOW_BITS && (size_t{1} << window) - 16 < bytes.size()) ++window;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, window, BROTLI_MODE_TEXT, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return std::nullopt;
  }
  out.resize(size);
  out.shrink_to_fit();  // the buffer was sized for the worst case, about the input's size
  return out;
}

std::optional<std::string> compressGzip(std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<uInt>::max() / 2) return std::nullopt;
  z_stream zs{};
  // 15 + 16: the largest window, with a gzip header and trailer rather than zlib's.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  out.shrink_to_fit();
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

std::string_view CodingName(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Brotli:
      return "br";
    case ContentCoding::Gzip:
      return "gzip";
    case ContentCoding::Identity:
      break;
  }
  return "";
}

ContentCoding ChooseCoding(const Headers& request, StoredCodings stored) {
  Weights weights;
  bool present = false;
  // Entries, not Values: a hit takes this path, and it allocates nothing.
  for (const auto& [name, value] : request.Entries()) {
    if (!EqualFoldASCII(name, "Accept-Encoding")) continue;
    present = true;
    std::string_view line = value;
    while (true) {
      size_t comma = line.find(',');
      weights.add(line.substr(0, comma));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  if (!present) return ContentCoding::Identity;
  const int brotli = stored.brotli ? weights.of(weights.brotli, 0) : 0;
  const int gzip = stored.gzip ? weights.of(weights.gzip, 0) : 0;
  const int best = std::max(brotli, gzip);
  // Identity not named is only the fallback; named, it competes (and loses a tie, being larger).
  if (best == 0 || weights.of(weights.identity, -1) > best) return ContentCoding::Identity;
  return brotli >= gzip ? ContentCoding::Brotli : ContentCoding::Gzip;
}

std::optional<std::string> Compress(ContentCoding coding, std::string_view bytes) {
  switch (coding) {
    case ContentCoding::Brotli:
      return compressBrotli(bytes);
    case ContentCoding::Gzip:
      return compressGzip(bytes);
    case ContentCoding::Identity:
      break;
  }
  return std::string(bytes);
}

}  // namespace porch::http
