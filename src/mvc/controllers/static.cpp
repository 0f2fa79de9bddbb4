#include "mvc/controllers/static.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "http/file_server.h"
#include "http/url.h"
#include "mvc/models/root_files.h"

namespace controllers {
namespace {

// An answer that has the file may be kept as long as the owner says; an error may not.
void addCacheControl(porch::http::ResponseWriter& w, const std::string& cacheControl) {
  if (cacheControl.empty()) return;
  const int status = w.Status();
  if (status == 200 || status == 206 || status == 304) {
    w.Header().Set("Cache-Control", cacheControl);
  }
}

}  // namespace

porch::http::Handler StaticHandler(std::string assetsPattern, std::string cacheControl) {
  // The directory is the pattern without its final "/"; what lies beneath it starts with it and
  // a "/" (so "/static/" never admits "/staticfoo").
  std::string dir = std::move(assetsPattern);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::string beneath = dir + "/";
  auto files = porch::http::FileServer(".", models::publishedFolders(dir));
  return [dir = std::move(dir), beneath = std::move(beneath), files = std::move(files),
          cacheControl = std::move(cacheControl)](porch::http::ResponseWriter& w,
                                                  const porch::http::Request& r) {
    // The same decoded path that the file server opens, cleaned the same way.
    const std::string cleaned =
        porch::http::PathClean(r.path.starts_with('/') ? r.path : "/" + r.path);
    if (dir.empty() || (cleaned != dir && !cleaned.starts_with(beneath))) {
      porch::http::ErrorReply(w, "404 page not found", 404);
      return;
    }
    files(w, r);
    addCacheControl(w, cacheControl);
  };
}

porch::http::Handler RootFilesHandler(std::string dir, std::string path, std::string cacheControl,
                                      const std::string& assetsPattern) {
  std::string beneath = path + "/";
  std::vector<std::string> published = models::publishedFolders(assetsPattern);
  published.back() = dir;  // the root folder, as given
  auto files = porch::http::FileServer(dir, published);
  return [dir, path = std::move(path), beneath = std::move(beneath), files = std::move(files),
          cacheControl = std::move(cacheControl)](porch::http::ResponseWriter& w,
                                                  const porch::http::Request& r) {
    const std::string cleaned =
        porch::http::PathClean(r.path.starts_with('/') ? r.path : "/" + r.path);
    struct stat st;
    if ((cleaned != path && !cleaned.starts_with(beneath)) ||
        (::stat((dir + cleaned).c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      porch::http::ErrorReply(w, "404 page not found", 404);
      return;
    }
    files(w, r);
    addCacheControl(w, cacheControl);
  };
}

}  // namespace controllers
