#include "mvc/models/templates.h"

#include <string_view>

#include "mvc/models/walk.h"

namespace models {

namespace ht = porch::htmltemplate;

porch::Result<std::shared_ptr<const ht::Set>> loadTemplates(const std::string& templatesPath,
                                                            const std::string& ext) {
  auto set = std::make_shared<ht::Set>();
  auto err = walk(templatesPath,
                  [&](const std::string& path, const FileInfo& f,
                      const std::optional<porch::Error>& walkErr) -> std::optional<porch::Error> {
                    if (walkErr) return walkErr;
                    if (f.IsDir) return std::nullopt;
                    if (!std::string_view(f.Name).ends_with(ext)) return std::nullopt;
                    auto text = readFile(path);
                    if (!text) return text.error();
                    // The template takes the file's base name; a later file of the same name
                    // replaces the earlier one unless it holds nothing but white space, comments
                    // and definitions.
                    return set->Parse(f.Name, *text);
                  });
  if (err) return std::unexpected(std::move(*err));
  return set;
}

}  // namespace models
