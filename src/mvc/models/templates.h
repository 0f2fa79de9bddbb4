#pragma once
// The template set: every file under the templates directory whose name ends with the
// configured extension, named after its base name.

#include <memory>
#include <string>

#include "error/error.h"
#include "htmltemplate/htmltemplate.h"

namespace models {

// Walks templatesPath (the path itself first; names in byte order, depth first, symbolic links
// not followed) and parses each matching file into one set. The first error of the walk, of a
// read or of a parse is returned unchanged.
porch::Result<std::shared_ptr<const porch::htmltemplate::Set>> loadTemplates(
    const std::string& templatesPath, const std::string& ext);

}  // namespace models
