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

}  // namespace models
