#include "mvc/models/models_pages/main.h"

#include <chrono>

namespace models_pages {

namespace ht = porch::htmltemplate;

porch::Result<std::string> RenderMainPage(const ht::Set& templates, std::int64_t version) {
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ht::Value data = ht::Value::Map({
      {"version", ht::Value::Int(version)},
      {"renderingTimestamp", ht::Value::Int(now)},
  });
  std::string out;
  if (auto err = templates.Execute(out, "main.gohtml", data)) return std::unexpected(*err);
  return out;
}

}  // namespace models_pages
