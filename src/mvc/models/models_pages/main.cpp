/*
 * Renders main.gohtml with the given version and the current Unix time in seconds. Output gathers
 * in a local string, so an error midway discards the partial page.
 */
#include "mvc/models/models_pages/main.h"

#include "tools/unix_time.h"

namespace models_pages {

namespace ht = porch::htmltemplate;

porch::Result<std::string> RenderMainPage(const ht::Set& templates, std::int64_t version) {
  ht::Value data = ht::Value::Map({
      {"version", ht::Value::Int(version)},
      {"renderingTimestamp", ht::Value::Int(tools::UnixSeconds())},
  });
  std::string out;
  if (auto err = templates.Execute(out, "main.gohtml", data)) return std::unexpected(*err);
  return out;
}

}  // namespace models_pages
