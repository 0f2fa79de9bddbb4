#pragma once
// The main page of the site.

#include <cstdint>
#include <string>

#include "error/error.h"
#include "htmltemplate/htmltemplate.h"

namespace models_pages {

// Renders "main.gohtml"; on an error no bytes are returned.
porch::Result<std::string> RenderMainPage(const porch::htmltemplate::Set& templates,
                                          std::int64_t version);

}  // namespace models_pages
