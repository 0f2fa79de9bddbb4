#pragma once
// The template set: every file under the templates directory whose name ends with the
// configured extension, named after its base name.

#include <memory>
#include <string>
#include <vector>

#include "error/error.h"
#include "htmltemplate/htmltemplate.h"
#include "mvc/models/models_pages/post.h"

namespace models {

using PostList = std::vector<std::shared_ptr<const models_pages::Post>>;

// The functions the templates can call beside Go's builtins:
//   date LAYOUT SECONDS  a Unix time in UTC, written by a layout of Go's reference-time words;
//   title HTML           the text of the first h1-h6 of a post's HTML, "" when it has none;
//   recent N             the newest N posts of `newestFirst` (fewer when there are fewer).
// A wrong argument is an execution error that names the function.
porch::htmltemplate::FuncMap templateFuncs(PostList newestFirst);

// Walks templatesPath (the path itself first; names in byte order, depth first, symbolic links
// not followed) and parses each matching file into one set that knows templateFuncs of
// `newestFirst`. The first error of the walk, of a read or of a parse is returned unchanged.
porch::Result<std::shared_ptr<const porch::htmltemplate::Set>> loadTemplates(
    const std::string& templatesPath, const std::string& ext, PostList newestFirst = {});

// The problems of the three page templates that would make their pages answer 500, one line
// each: a page template the set lacks, or one whose escaping analysis fails (the engine's error
// names the file and the line). Start-up goes on; the owner reads these in the log.
std::vector<std::string> checkPageTemplates(const porch::htmltemplate::Set& set,
                                            const std::string& templatesPath,
                                            const std::string& ext);

}  // namespace models
