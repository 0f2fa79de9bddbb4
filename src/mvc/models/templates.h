#pragma once
// The template set: every file under the templates directory whose name ends with the
// configured extension, named after its base name.

#include <memory>
#include <string>
#include <vector>

#include "error/error.h"
#include "htmltemplate/htmltemplate.h"

namespace models {

// Walks templatesPath (the path itself first; names in byte order, depth first, symbolic links
// not followed) and parses each matching file into one set. The first error of the walk, of a
// read or of a parse is returned unchanged.
porch::Result<std::shared_ptr<const porch::htmltemplate::Set>> loadTemplates(
    const std::string& templatesPath, const std::string& ext);

// The problems of the three page templates that would make their pages answer 500, one line
// each: a page template the set lacks, or one whose escaping analysis fails (the engine's error
// names the file and the line). Start-up goes on; the owner reads these in the log.
std::vector<std::string> checkPageTemplates(const porch::htmltemplate::Set& set,
                                            const std::string& templatesPath,
                                            const std::string& ext);

}  // namespace models
