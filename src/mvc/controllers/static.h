#pragma once
// The assets route: files of the assets directory, served by the file server rooted at the
// working directory, for request paths that stay inside that directory.

#include <string>

#include "http/http.h"

namespace controllers {

// Given the assets pattern (Config.AssetsDir, such as "/static/"), returns the handler that
// answers 404 "404 page not found" for any request whose decoded, cleaned path is neither the
// assets directory nor beneath it, and hands every other request to the file server rooted at
// ".". A pattern that names no directory ("" or "/") serves nothing: it would otherwise open the
// whole working directory, config.json included. A cacheControl other than "" is sent as
// Cache-Control with every answer that has the file (200, 206, 304), never with an error.
porch::http::Handler StaticHandler(std::string assetsPattern, std::string cacheControl = "");

// The files at the site's root: the file server rooted at `dir` (the "root" folder), for request
// paths whose decoded, cleaned form is `path` or lies beneath it ("/robots.txt",
// "/.well-known"). A directory is never listed: it answers 404 "404 page not found", as does
// every path outside `path`. cacheControl as for StaticHandler.
//
// Both serve only what resolves inside the site's published folders (models::publishedFolders:
// the assets folder and the root folder; for RootFilesHandler, `dir` and the folder of
// `assetsPattern`): a symbolic link that leads elsewhere is answered 404, as if it were not
// there, and left out of listings. Links that stay inside work as the files they name.
porch::http::Handler RootFilesHandler(std::string dir, std::string path,
                                      std::string cacheControl = "",
                                      const std::string& assetsPattern = "");

}  // namespace controllers
