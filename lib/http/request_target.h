#pragma once
// Splitting a request target into the path and query that handlers read.

#include "http/http.h"

namespace porch::http {

// Fills r.rawPath, r.path, r.rawQuery and r.hasQuery from r.target. Takes the origin form
// ("/a?b"), the absolute form ("http://host/a?b", whose path is kept and authority dropped), "*",
// and for the method CONNECT the authority form ("host:443", no path). Returns false for any
// other target and for a path with an invalid percent-escape; the fields are then unspecified.
bool ParseRequestTarget(Request& r);

}  // namespace porch::http
