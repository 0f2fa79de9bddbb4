/*
 * Builds a throwaway site in a temporary folder and checks answers against it. The first TestSite
 * call runs makeSite, which fills the folder, registers its removal and changes the working
 * directory; later calls return the same Site. CheckServedInside then compares response headers
 * and body parts with that Site, searching in-memory bytes for planted text and judging file
 * regions by where the open file lies.
 */
#include "site.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "fuzz.h"

namespace porch::fuzz {
namespace {

constexpr std::string_view kSecret = "s3cr3t-4p1-k3y-0f-th3-0wn3r";

std::string tempBase;

// A short write counts as a failure too, since the byte count must equal the content's size.
void writeFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  PORCH_FUZZ_CHECK(fd >= 0, path);
  PORCH_FUZZ_CHECK(
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), path);
  ::close(fd);
}

void makeDir(const std::string& path) { PORCH_FUZZ_CHECK(::mkdir(path.c_str(), 0755) == 0, path); }

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// Depth-first order empties each folder before remove reaches it, because remove fails on a
// non-empty directory; FTW_PHYS keeps the walk from following symbolic links out of the tree.
void removeSite() {
  if (!tempBase.empty()) ::nftw(tempBase.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

Site makeSite() {
  // An empty TMPDIR counts as unset; otherwise the folder would land in the filesystem root.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/porch-fuzz-XXXXXX";
  PORCH_FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, pattern);
  // Links under /proc/self/fd show resolved paths, so the base must be free of symbolic links for
  // the prefix comparison in CheckServedInside to hold.
  char* real = ::realpath(pattern.c_str(), nullptr);
  PORCH_FUZZ_CHECK(real != nullptr, pattern);
  tempBase = real;
  std::free(real);
  std::atexit(removeSite);

  Site site;
  site.root = tempBase + "/site";
  site.assets = site.root + "/static";
  site.secret = kSecret;
  makeDir(site.root);
  makeDir(site.assets);
  makeDir(site.assets + "/sub");
  makeDir(site.assets + "/empty");
  writeFile(tempBase + "/above-secret.txt", std::string(kSecret) + " above\n");
  writeFile(site.root + "/outside-secret.txt", std::string(kSecret) + " beside\n");
  writeFile(site.root + "/config.json",
            "{\"AssetsDir\": \"/static/\", \"LastFMToken\": \"" + std::string(kSecret) + "\"}\n");
  writeFile(site.assets + "/a.txt", "public text\n");
  writeFile(site.assets + "/page.html", "<!doctype html><p>public page</p>\n");
  writeFile(site.assets + "/sub/b.css", "body { color: #333 }\n");
  writeFile(site.assets + "/sub/b.css.br", "stored brotli form\n");
  writeFile(site.assets + "/a.txt.gz", "stored gzip form\n");
  writeFile(site.assets + "/sub/index.html", "<p>sub index</p>\n");
  PORCH_FUZZ_CHECK(::chdir(site.root.c_str()) == 0, site.root);
  return site;
}

}  // namespace

const Site& TestSite() {
  static const Site site = makeSite();
  return site;
}

void CheckServedInside(const Site& site, const http::ResponseWriter& w, std::string_view what) {
  for (const auto& [name, value] : w.Header().Entries()) {
    PORCH_FUZZ_CHECK(value.find(site.secret) == std::string::npos, what);
  }
  for (const http::BodyPart& part : w.Body()) {
    if (const auto* bytes = std::get_if<std::shared_ptr<const std::string>>(&part)) {
      const std::string& s = **bytes;
      PORCH_FUZZ_CHECK(s.find(site.secret) == std::string::npos, what);
      // A listing of the site folder (or above) names what lies beside the assets directory.
      PORCH_FUZZ_CHECK(s.find("href=\"outside-secret.txt\"") == std::string::npos, what);
      PORCH_FUZZ_CHECK(s.find("href=\"config.json\"") == std::string::npos, what);
      PORCH_FUZZ_CHECK(s.find("href=\"static/\"") == std::string::npos, what);
      continue;
    }
    // A file region: the open file must lie beneath the assets directory.
    const auto& range = std::get<http::FileRange>(part);
    char link[4096];
    std::string proc = "/proc/self/fd/" + std::to_string(range.file->fd());
    // readlink adds no terminating zero, so the view below takes its length from n.
    ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
    PORCH_FUZZ_CHECK(n > 0, what);
    std::string_view opened(link, static_cast<std::size_t>(n));
    // The added slash matters: without it a file in a sibling folder such as "static-old" would
    // pass as well.
    PORCH_FUZZ_CHECK(opened.starts_with(site.assets + "/"),
                     std::string(what) + " opened " + std::string(opened));
  }
}

}  // namespace porch::fuzz
