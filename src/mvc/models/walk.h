#pragma once
// The directory walk that loads posts and templates: the root first, then, for a directory, its
// entries in byte-wise order of their names, each subdirectory's contents right after the
// subdirectory itself. Entries are examined with lstat, so symbolic links are never followed.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"

namespace models {

struct FileInfo {
  std::string Name;  // the last path component
  bool IsDir = false;
};

// Called once per entry with its path, its information and the error met reaching it (the
// entry could not be examined, or, for a directory, it could not be listed). A returned error
// stops the walk, and walk returns it.
using WalkFunc = std::function<std::optional<porch::Error>(
    const std::string& path, const FileInfo& f, const std::optional<porch::Error>& err)>;

std::optional<porch::Error> walk(const std::string& root, const WalkFunc& fn);

// The last path component of path, trailing slashes ignored ("/" for the root, "." for "").
std::string baseName(std::string_view path);

// Reads the whole file at path (following symbolic links).
porch::Result<std::string> readFile(const std::string& path);

}  // namespace models
