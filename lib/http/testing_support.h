// Helpers for tests of handlers: requests as the server builds them, bodies as a client reads
// them. Header-only and for test binaries only (it uses GoogleTest).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <variant>

#include "http/http.h"
#include "http/url.h"

namespace porch::http::test_support {

// A request as the server hands it over: the target split at the first "?" into path and query,
// the path also in its decoded form (the raw form where it holds an invalid escape).
inline Request RequestFor(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.rawPath = target.substr(0, q);
  if (q != std::string::npos) {
    r.hasQuery = true;
    r.rawQuery = target.substr(q + 1);
  }
  r.path = PathUnescape(r.rawPath).value_or(r.rawPath);
  return r;
}

// The body as the client would receive it: shared bytes as they are, file regions read back.
inline std::string BodyOf(const ResponseWriter& w) {
  std::string out;
  for (const auto& part : w.Body()) {
    if (auto* bytes = std::get_if<std::shared_ptr<const std::string>>(&part)) {
      out += **bytes;
      continue;
    }
    const auto& fr = std::get<FileRange>(part);
    std::string buf(fr.length, '\0');
    EXPECT_EQ(::pread(fr.file->fd(), buf.data(), fr.length, static_cast<off_t>(fr.offset)),
              static_cast<ssize_t>(fr.length));
    out += buf;
  }
  return out;
}

}  // namespace porch::http::test_support
