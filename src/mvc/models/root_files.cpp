/*
 * Scans the site's root folder in one pass, without descending, and returns the sorted names and
 * the well-known flag, or the system error that stopped the scan.
 */
#include "mvc/models/root_files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace models {

porch::Result<RootFiles> loadRootFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  RootFiles out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    const fs::file_status st = fs::status(it->path(), sec);
    if (sec) continue;  // a dangling link serves nothing
    if (fs::is_regular_file(st)) out.Names.push_back(name);
    if (name == ".well-known" && fs::is_directory(st)) out.WellKnown = true;
  }
  // A failed open and a failed increment both end the loop with ec set; this check tells them from
  // a normal finish.
  if (ec) return porch::Fail(dir + ": " + ec.message());
  std::sort(out.Names.begin(), out.Names.end());
  return out;
}

}  // namespace models
