#pragma once
// The static file handler: serves a directory tree from disk. Files go out as file regions that
// the server streams (never read whole into memory), with a content type by extension or by
// content, "Last-Modified", an ETag, conditional requests, byte ranges and HTML directory
// listings; a compressed form stored beside a file (NAME.br, NAME.gz) goes to the clients that
// accept it.

#include <string>
#include <vector>

#include "http/http.h"

namespace porch::http {

// Serves the file that the request's decoded, cleaned path names beneath `root` ("." for the
// working directory). Symbolic links are followed. Cleaning keeps the path beneath `root`;
// callers that serve only a part of the tree check the path themselves. When `published` names
// folders (resolved once, here), a file, folder, index or stored form whose real path lies in
// none of them is answered as if it did not exist (404), whatever the method, and a listing
// leaves out the links that resolve outside them.
Handler FileServer(std::string root, const std::vector<std::string>& published = {});

}  // namespace porch::http
