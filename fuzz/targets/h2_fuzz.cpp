// The HTTP/2 connection as porch's server runs it: the input is what one client sends after its
// preface and first SETTINGS, served by porch::http::ServeH2Bytes (nghttp2 under porch's limits,
// the streams turned into porch's Request, answers from the writer's parts, the flood budget).
// Properties: no crash, no hang, no leak; every request a handler sees names a method and a
// target; the bytes that come back are whole frames, the server's SETTINGS first, nothing but
// GOAWAY frames after the first GOAWAY; and DATA only on a stream whose answer's HEADERS came
// first.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "http/h2_session.h"
#include "http/http.h"

namespace porch::fuzz {
namespace {

void answer(http::ResponseWriter& w, const http::Request& req) {
  PORCH_FUZZ_CHECK(!req.method.empty() && !req.target.empty(), req.method + " " + req.target);
  if (req.path == "/big") {
    static const auto bytes = std::make_shared<const std::string>(70000, 'b');
    w.Write(bytes);
    return;
  }
  if (req.path == "/empty") {
    w.WriteHeader(204);
    return;
  }
  w.Header().Set("X-Path", req.path);
  if (auto value = req.headers.Get("x-echo")) w.Header().Set("X-Echo", std::string(*value));
  w.Write("page for " + req.target + "\n");
}

}  // namespace

int H2(const std::uint8_t* data, std::size_t size) {
  std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  input.append("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);  // an empty SETTINGS
  input.append(reinterpret_cast<const char*>(data), size);
  const std::string out = http::ServeH2Bytes(input, answer);

  std::string_view rest = out;
  bool first = true, goaway = false;
  std::map<std::uint32_t, bool> headersSent;
  while (!rest.empty()) {
    PORCH_FUZZ_CHECK(rest.size() >= 9, "a frame cut short");
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(rest[i]); };
    const std::size_t n = (std::size_t{b(0)} << 16) | (std::size_t{b(1)} << 8) | b(2);
    const std::uint8_t type = b(3);
    const std::uint32_t stream = ((std::uint32_t{b(5)} & 0x7f) << 24) |
                                 (std::uint32_t{b(6)} << 16) | (std::uint32_t{b(7)} << 8) | b(8);
    PORCH_FUZZ_CHECK(rest.size() >= 9 + n, "a frame's payload cut short");
    if (first) PORCH_FUZZ_CHECK(type == 0x4, "the first frame is not SETTINGS");
    first = false;
    PORCH_FUZZ_CHECK(!goaway || type == 0x7, "a frame after the GOAWAY");
    if (type == 0x7) goaway = true;
    if (type == 0x1) headersSent[stream] = true;
    if (type == 0x0) PORCH_FUZZ_CHECK(headersSent[stream], "DATA before its HEADERS");
    rest.remove_prefix(9 + n);
  }
  return 0;
}

}  // namespace porch::fuzz

PORCH_FUZZ_ENTRY(H2)
