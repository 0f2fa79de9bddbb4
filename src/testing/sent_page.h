// Which bytes an answer refers to: the addresses of its shared body parts, or of a cached
// page's parts, so that a test can tell "sent the very bytes cached" from "sent a copy"; and a
// cached page's bytes.
// Header-only, for test binaries.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "http/http.h"
#include "mvc/models/cache.h"

namespace test_support {

inline std::vector<const std::string*> PartsOf(const porch::http::ResponseWriter& w) {
  std::vector<const std::string*> out;
  for (const auto& part : w.Body()) {
    auto* bytes = std::get_if<std::shared_ptr<const std::string>>(&part);
    out.push_back(bytes ? bytes->get() : nullptr);
  }
  return out;
}

inline std::vector<const std::string*> PartsOf(const models::Page& page) {
  std::vector<const std::string*> out;
  for (const auto& part : page.Parts) out.push_back(part.get());
  return out;
}

// A page's parts joined: the bytes a client receives.
inline std::string BytesOf(const models::Page& page) {
  std::string out;
  for (const auto& part : page.Parts) out += *part;
  return out;
}

}  // namespace test_support
