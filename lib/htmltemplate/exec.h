#pragma once
// The executor: walks an escaped instance with a data value, appending its output.

#include <optional>
#include <string>

#include "error/error.h"
#include "htmltemplate/template.h"
#include "htmltemplate/value.h"

namespace porch::htmltemplate {

// Runs `inst` with `data` as dot and $, appending to `out`. On error, `out` may hold part of the
// output; the caller cuts it back.
std::optional<porch::Error> ExecuteInstance(const Instance& inst, const Value& data,
                                            std::string& out);

}  // namespace porch::htmltemplate
