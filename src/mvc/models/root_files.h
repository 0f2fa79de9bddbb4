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

// The folders whose files the site publishes: the assets folder (for Config.AssetsDir such as
// "/static/", "./static"; none when it names no folder) and the root folder. A link that
// resolves outside both is served as if it were not there.
std::vector<std::string> publishedFolders(const std::string& assetsDir);

// Lists `dir` once at start-up. Symbolic links count as what they point to, as the file server
// follows them; when `published` names folders, a link that resolves outside all of them is left
// out (its path is then any unknown path). No folder (or a file of that name) gives no files; a
// folder that cannot be read gives the system's error.
porch::Result<RootFiles> loadRootFiles(const std::string& dir,
                                       const std::vector<std::string>& published = {});

}  // namespace models
