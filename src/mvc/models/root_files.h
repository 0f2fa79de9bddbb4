#pragma once
// Files at the site's root: the folder "root" beside the assets holds files served at "/NAME"
// (robots.txt, favicon.ico, sitemap.xml) and, in "root/.well-known/", files served at their paths
// under "/.well-known/" (an ACME client's webroot).

#include <string>
#include <vector>

#include "error/error.h"

namespace models {

inline constexpr const char* kRootDir = "root";

struct RootFiles {
  std::vector<std::string> Names;  // regular files directly inside the folder, in byte order
  bool WellKnown = false;          // the folder holds a ".well-known" folder
};

// Lists `dir` once at start-up. Symbolic links count as what they point to, as the file server
// follows them. No folder (or a file of that name) gives no files; a folder that cannot be read
// gives the system's error.
porch::Result<RootFiles> loadRootFiles(const std::string& dir);

}  // namespace models
