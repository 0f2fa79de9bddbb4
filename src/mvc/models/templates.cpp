#include "mvc/models/templates.h"

#include <fmt/format.h>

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

std::vector<std::string> checkPageTemplates(const ht::Set& set, const std::string& templatesPath,
                                            const std::string& ext) {
  struct Page {
    const char* name;
    const char* serves;
  };
  static constexpr Page pages[] = {{"main.gohtml", "the main page"},
                                   {"posts.gohtml", "the post index"},
                                   {"post.gohtml", "every post page"}};
  std::vector<std::string> problems;
  for (const auto& p : pages) {
    if (!set.Has(p.name)) {
      problems.push_back(
          fmt::format("template {} is missing: no file of that name ending in \"{}\" under \"{}\" "
                      "(TemplatesDir and TemplatesExt in config.json), so {} answers 500",
                      p.name, ext, templatesPath, p.serves));
    } else if (auto err = set.Escape(p.name)) {
      problems.push_back(fmt::format("template {} cannot be used, so {} answers 500: {}", p.name,
                                     p.serves, err->message));
    }
  }
  return problems;
}

}  // namespace models
