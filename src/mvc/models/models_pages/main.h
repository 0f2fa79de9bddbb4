#pragma once
// The main page of the site.

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"
#include "htmltemplate/htmltemplate.h"

namespace models_pages {

// Renders "main.gohtml"; on an error no bytes are returned.
porch::Result<std::string> RenderMainPage(const porch::htmltemplate::Set& templates,
                                          std::int64_t version);

// The base name of the template of the page for paths that name nothing: "404" and the
// templates' extension ("404.gohtml").
inline constexpr std::string_view kNotFoundTemplateBase = "404";

// Renders the template `name` (the 404 page's) with the main page's data.
porch::Result<std::string> RenderNotFoundPage(const porch::htmltemplate::Set& templates,
                                              std::string_view name, std::int64_t version);

}  // namespace models_pages
