// Which bytes an answer refers to: the addresses of its shared body parts, or of the parts of a
// cached page's form, so that a test can tell "sent the very bytes cached" from "sent a copy";
// and the bytes of a form.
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

inline std::vector<const std::string*> PartsOf(const models::PageForm& form) {
  std::vector<const std::string*> out;
  for (const auto& part : form.parts) out.push_back(part.get());
  return out;
}

// A form's parts joined: the bytes a client receives.
inline std::string BytesOf(const models::PageForm& form) {
  std::string out;
  for (const auto& part : form.parts) out += *part;
  return out;
}

}  // namespace test_support
