/*
 * Works out which folders the site publishes and takes a one-time listing of its root folder. The
 * published folders are first resolved to canonical paths; then each entry is judged by what it
 * points to, and a symbolic link counts only if its target lies under one of those folders. An
 * error of the iteration itself fails the whole listing.
 */
#include "mvc/models/root_files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace models {

std::vector<std::string> publishedFolders(const std::string& assetsDir) {
  std::string assets = assetsDir;
  while (!assets.empty() && assets.back() == '/') assets.pop_back();
  std::vector<std::string> out;
  // "/static/" loses its slash and becomes "./static"; "/" is stripped to nothing and adds no
  // folder.
  if (!assets.empty()) out.push_back("." + assets);
  out.emplace_back(kRootDir);
  return out;
}

namespace {

namespace fs = std::filesystem;

// Whether `path`, resolved through its links, lies inside one of `folders` (resolved too).
bool resolvesInside(const fs::path& path, const std::vector<fs::path>& folders) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  for (const fs::path& f : folders) {
    // Paths are compared component by component, so "/srv/root" contains "/srv/root/a" but not
    // "/srv/root2/a", which a plain string prefix would let in.
    auto [fi, ri] = std::mismatch(f.begin(), f.end(), real.begin(), real.end());
    if (fi == f.end()) return true;
  }
  return false;
}

}  // namespace

porch::Result<RootFiles> loadRootFiles(const std::string& dir,
                                       const std::vector<std::string>& published) {
  RootFiles out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  std::vector<fs::path> folders;
  for (const std::string& f : published) {
    std::error_code fec;
    fs::path real = fs::canonical(f, fec);
    // A folder that does not resolve is dropped; if none resolve, every link is left out, since
    // the test below looks at `published`, not at `folders`.
    if (!fec) folders.push_back(std::move(real));
  }
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    const fs::file_status st = fs::status(it->path(), sec);
    if (sec) continue;  // a dangling link serves nothing
    if (!published.empty() && fs::is_symlink(it->symlink_status(sec)) &&
        !resolvesInside(it->path(), folders))
      continue;
    if (fs::is_regular_file(st)) out.Names.push_back(name);
    if (name == ".well-known" && fs::is_directory(st)) out.WellKnown = true;
  }
  if (ec) return porch::Fail(dir + ": " + ec.message());
  std::sort(out.Names.begin(), out.Names.end());
  return out;
}

}  // namespace models
