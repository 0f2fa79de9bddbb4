/*
 * Builds the template set the pages are rendered from and checks its page templates. loadTemplates
 * registers the functions of templateFuncs, then walks the directory and parses each matching file
 * into the one set; checkPageTemplates asks such a set whether the page templates exist and pass
 * escaping. The template functions check the number of arguments before they index them, and then
 * their kinds, so a bad call ends in an error value.
 */
#include "mvc/models/templates.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>

#include "mvc/models/models_pages/main.h"
#include "mvc/models/walk.h"
#include "tools/heading_text.h"
#include "tools/time_layout.h"

namespace models {

namespace ht = porch::htmltemplate;

namespace {

std::string_view kindName(const ht::Value& v) {
  switch (v.kind()) {
    case ht::Value::Kind::Missing:
      return "no value";
    case ht::Value::Kind::Nil:
      return "nil";
    case ht::Value::Kind::Bool:
      return "bool";
    case ht::Value::Kind::Int:
      return "int";
    case ht::Value::Kind::Float:
      return "float";
    case ht::Value::Kind::Complex:
      return "complex";
    case ht::Value::Kind::String:
      return "string";
    case ht::Value::Kind::HTML:
      return "HTML";
    case ht::Value::Kind::List:
      return "list";
    case ht::Value::Kind::Map:
      return "map";
    case ht::Value::Kind::Record:
      return "post";
  }
  return "value";
}

// An empty result means the count is right, so callers return early when it holds an error; args
// may be indexed only after that.
std::optional<porch::Error> wantArgs(std::span<const ht::Value> args, std::size_t n) {
  if (args.size() == n) return std::nullopt;
  return porch::Error(fmt::format("wrong number of args: want {} got {}", n, args.size()));
}

bool isText(const ht::Value& v) {
  return v.kind() == ht::Value::Kind::String || v.kind() == ht::Value::Kind::HTML;
}

}  // namespace

// newestFirst is moved into the "recent" function, so the posts stay alive as long as the returned
// map or a copy of it does. The order is taken as given: nothing here sorts.
ht::FuncMap templateFuncs(PostList newestFirst) {
  ht::FuncMap funcs;
  funcs["date"] = [](std::span<const ht::Value> args) -> porch::Result<ht::Value> {
    if (auto err = wantArgs(args, 2)) return std::unexpected(*err);
    if (!isText(args[0])) {
      return porch::Fail(fmt::format("layout is {}, not a string", kindName(args[0])));
    }
    // The kind must be exactly Int: a Float or a numeric string is refused, not converted.
    if (args[1].kind() != ht::Value::Kind::Int) {
      return porch::Fail(fmt::format("seconds are {}, not an integer", kindName(args[1])));
    }
    return ht::Value::String(tools::FormatTime(args[0].AsText(), args[1].AsInt()));
  };
  funcs["title"] = [](std::span<const ht::Value> args) -> porch::Result<ht::Value> {
    if (auto err = wantArgs(args, 1)) return std::unexpected(*err);
    // A page without post data (a missing key) has no heading either.
    if (args[0].IsMissing() || args[0].kind() == ht::Value::Kind::Nil) return ht::Value::String("");
    if (!isText(args[0])) {
      return porch::Fail(fmt::format("HTML is {}, not a string", kindName(args[0])));
    }
    return ht::Value::String(tools::HeadingText(args[0].AsText()));
  };
  // Each call makes the values of the posts it returns: a value per post kept for every post
  // would cost more memory than many of the posts themselves.
  funcs["recent"] = [posts = std::move(newestFirst)](
                        std::span<const ht::Value> args) -> porch::Result<ht::Value> {
    if (auto err = wantArgs(args, 1)) return std::unexpected(*err);
    if (args[0].kind() != ht::Value::Kind::Int) {
      return porch::Fail(fmt::format("N is {}, not an integer", kindName(args[0])));
    }
    // With 3 posts, N = -1 gives 0 and N = 10 gives 3. Clamping first keeps the casts to size_t
    // and the indexing below in range.
    const std::int64_t n =
        std::clamp<std::int64_t>(args[0].AsInt(), 0, static_cast<std::int64_t>(posts.size()));
    ht::Value::ListType items;
    items.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
      // The pointer is dereferenced unchecked, so newestFirst must hold no null.
      items.push_back(models_pages::PostValue(*posts[static_cast<std::size_t>(i)]));
    }
    return ht::Value::List(std::move(items));
  };
  return funcs;
}

porch::Result<std::shared_ptr<const ht::Set>> loadTemplates(const std::string& templatesPath,
                                                            const std::string& ext,
                                                            PostList newestFirst) {
  auto set = std::make_shared<ht::Set>();
  // Go's templates reject a call to a name unknown at parse time; here too the functions go in
  // before the first Parse.
  set->Funcs(templateFuncs(std::move(newestFirst)));
  auto err = walk(templatesPath,
                  [&](const std::string& path, const FileInfo& f,
                      const std::optional<porch::Error>& walkErr) -> std::optional<porch::Error> {
                    // Returning the error stops the walk, so one unreadable entry fails the whole
                    // load and no partial set is handed out.
                    if (walkErr) return walkErr;
                    if (f.IsDir) return std::nullopt;
                    // The suffix is compared as it stands, so without its dot ext would also match
                    // names that merely end in those letters, and an empty ext matches every file.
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
  // These names are fixed, while the 404 page's name below is built from ext.
  static constexpr Page pages[] = {{"main.gohtml", "the main page"},
                                   {"posts.gohtml", "the post index"},
                                   {"post.gohtml", "every post page"}};
  std::vector<std::string> problems;
  for (const auto& p : pages) {
    // Presence is tested first so that a missing template gets a message about the configuration,
    // and only one that exists goes through the escaping analysis. The loop goes on after a
    // problem, so one run reports them all.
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
  // The 404 page is optional; when it is there but cannot be used, every path that names nothing
  // answers 500.
  const std::string notFound = std::string(models_pages::kNotFoundTemplateBase) + ext;
  if (set.Has(notFound)) {
    if (auto err = set.Escape(notFound)) {
      problems.push_back(fmt::format(
          "template {} cannot be used, so every path that names nothing answers 500: {}", notFound,
          err->message));
    }
  }
  return problems;
}

}  // namespace models
