#pragma once
// The static file handler: serves a directory tree from disk. Files go out as file regions that
// the server streams (never read whole into memory), with a content type by extension or by
// content, "Last-Modified", an ETag, conditional requests, byte ranges and HTML directory
// listings; a compressed form stored beside a file (NAME.br, NAME.gz) goes to the clients that
// accept it.

#include <string>

#include "http/http.h"

namespace porch::http {

// Serves the file that the request's decoded, cleaned path names beneath `root` ("." for the
// working directory). Symbolic links inside the tree are followed. Cleaning keeps the path
// beneath `root`; callers that serve only a part of the tree check the path themselves.
Handler FileServer(std::string root);

}  // namespace porch::http
