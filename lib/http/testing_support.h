// Helpers for tests of handlers: requests as the server builds them, bodies as a client reads
// them. Header-only and for test binaries only (it uses GoogleTest).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <variant>

#include "http/http.h"
#include "http/request_target.h"

namespace porch::http::test_support {

// A request as the server hands it over. A target the server would refuse (a relative path, an
// invalid escape) is kept as written up to its "?", so handlers can be tried on it all the same.
inline Request RequestFor(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  if (!ParseRequestTarget(r)) {
    r.rawPath = r.target.substr(0, r.target.find('?'));
    r.path = r.rawPath;
  }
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
