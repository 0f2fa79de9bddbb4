/*
 * Renders the main page and the not-found page through one helper, so both templates see the same
 * two values, version and renderingTimestamp, the latter read from the clock at each call.
 */
#include "mvc/models/models_pages/main.h"

#include "tools/unix_time.h"

namespace models_pages {

namespace ht = porch::htmltemplate;

namespace {

porch::Result<std::string> render(const ht::Set& templates, std::string_view name,
                                  std::int64_t version) {
  ht::Value data = ht::Value::Map({
      {"version", ht::Value::Int(version)},
      {"renderingTimestamp", ht::Value::Int(tools::UnixSeconds())},
  });
  std::string out;
  // A template that fails halfway may leave text in out; returning the error drops it with the
  // local string.
  if (auto err = templates.Execute(out, name, data)) return std::unexpected(*err);
  return out;
}

}  // namespace

porch::Result<std::string> RenderMainPage(const ht::Set& templates, std::int64_t version) {
  return render(templates, "main.gohtml", version);
}

porch::Result<std::string> RenderNotFoundPage(const ht::Set& templates, std::string_view name,
                                              std::int64_t version) {
  return render(templates, name, version);
}

}  // namespace models_pages
