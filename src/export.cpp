/*
 * Renders a site into memory by asking its route table for each URL, then writes the answers and a
 * JSON manifest into a folder. The folder is checked first, the site is loaded, siteURLs lists
 * what to ask for, and each answer is kept in `outputs` under the file that fileFor derives from
 * its path. Problems met while asking are gathered, so that one run names them together, and they
 * end the export before a file is written. Only then does writeBody put the outputs on disk, and a
 * failed write makes undo clear the folder.
 */
#include "export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "http/request_target.h"
#include "http/url.h"
#include "mvc/models/app.h"
#include "mvc/models/models_pages/feed.h"
#include "mvc/models/models_pages/main.h"
#include "mvc/models/models_pages/posts.h"
#include "mvc/models/models_pages/sitemap.h"
#include "mvc/models/walk.h"
#include "quiet.h"
#include "site.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using porch::http::ResponseWriter;

constexpr std::string_view kManifest = "_porch/routes.json";
constexpr std::string_view kNotFoundFile = "404.html";
// A path that no route takes, to ask for the 404 page.
constexpr std::string_view kUnroutedPath = "/_porch/404";

// What the export asks the route table for: the decoded path, and whether it is a page (which
// must answer) or a file found on disk (which is left out when porch would not serve it).
struct Wanted {
  std::string path;
  // False makes a bad status a warning instead of an error, and keeps compressed forms from being
  // written on behalf of this entry.
  bool page = true;
};

// What one file of the export holds: the body of one answer.
struct Output {
  // Relative to the export folder; the answer beside it stays in memory until every URL has been
  // asked for.
  std::string file;
  ResponseWriter answer;
};

ResponseWriter ask(const Site& site, const std::string& path, std::string_view acceptEncoding) {
  porch::http::Request r;
  r.method = "GET";
  // The decoded path is escaped and then parsed again, so the router sees what a client's request
  // would give it: "/100%" goes out as "/100%25".
  r.target = porch::http::EscapePath(path);
  porch::http::ParseRequestTarget(r);
  if (!acceptEncoding.empty()) r.headers.Add("Accept-Encoding", std::string(acceptEncoding));
  ResponseWriter w;
  site.Router->ServeHTTP(w, r);
  return w;
}

std::string header(const ResponseWriter& w, std::string_view name) {
  // An absent header reads as "", which leaves the ETag out of the manifest and never equals a
  // coding asked for.
  return std::string(w.Header().Get(name).value_or(""));
}

std::string bodyText(const ResponseWriter& w) {
  std::string out;
  for (const auto& part : w.Body()) {
    // Only the parts held in memory are joined; file ranges are passed over, which is enough for
    // an error message.
    if (const auto* s = std::get_if<std::shared_ptr<const std::string>>(&part)) out += **s;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The file that serves a decoded URL path: "/" is "index.html", any other path its own
// segments. A segment that a file system would read otherwise ("", ".", "..", a NUL) has no file.
std::optional<std::string> fileFor(std::string_view path) {
  if (path == "/") return "index.html";
  if (!path.starts_with('/')) return std::nullopt;
  std::string_view rest = path.substr(1);
  // The bound is <= so that a trailing slash is seen: "/a/" leaves "a/", and the last round starts
  // at 2, finds an empty segment and refuses the path. "/posts/3" passes and gives "posts/3".
  for (std::size_t from = 0; from <= rest.size();) {
    std::size_t slash = std::min(rest.find('/', from), rest.size());
    std::string_view seg = rest.substr(from, slash - from);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    from = slash + 1;
  }
  return std::string(rest);
}

// The regular files under `dir` (relative to it), in the walk's order.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  models::walk(dir,
               [&](const std::string& path, const models::FileInfo& f,
                   const std::optional<porch::Error>& err) -> std::optional<porch::Error> {
                 // Entries that cannot be read are skipped, so a folder with nothing readable
                 // gives an empty list rather than an error.
                 if (err || f.IsDir) return std::nullopt;
                 // Drops the folder and the slash after it: "assets/css/a.css" under "assets"
                 // becomes "css/a.css".
                 out.push_back(path.substr(dir.size() + 1));
                 return std::nullopt;
               });
  return out;
}

// Every URL of the site, as the route table has them.
std::vector<Wanted> siteURLs(const models::App& app) {
  const models::Config& cfg = *app.Cfg;
  std::vector<Wanted> out{{"/"}};
  std::set<std::string> taken{"/"};
  auto add = [&](std::string path, bool page) {
    // The first caller to add a path decides whether it is a page; later ones are ignored. The
    // order of the calls below therefore matters: a post whose link equals a root file's path
    // stays a page.
    if (taken.insert(path).second) out.push_back({std::move(path), page});
  };
  const std::int64_t pages = models_pages::PagesCount(
      static_cast<std::int64_t>(app.PostsMap.size()), cfg.PostsMaxCountOnPage);
  for (std::int64_t i = 0; i < pages; ++i) add(fmt::format("/posts/{}", i), true);
  for (const auto& post : app.PostsIndex.List) {
    // Links are decoded here because ask escapes every path again; a link kept as "/100%25" would
    // otherwise be requested as "/100%2525". One that cannot be decoded is used as it stands.
    add(porch::http::PathUnescape(post->Link).value_or(post->Link), true);
  }
  for (const auto& name : app.Root.Names) add("/" + name, false);
  if (app.Root.WellKnown) {
    const std::string wellKnown = std::string(models::kRootDir) + "/.well-known";
    for (const auto& rel : filesUnder(wellKnown)) add("/.well-known/" + rel, false);
  }
  add(std::string(models_pages::kFeedPath), true);
  if (!cfg.ServerDomain.empty()) {
    const std::size_t files = models_pages::SitemapFilesCount(
        models_pages::SitemapURLs(app.PostsIndex.List, cfg.ServerDomain, cfg.PostsMaxCountOnPage));
    std::vector<std::string> paths{std::string(models_pages::kSitemapPath)};
    // A single sitemap file needs only the main path; with three, the paths for 1, 2 and 3 are
    // listed beside it.
    for (std::size_t n = 1; files > 1 && n <= files; ++n) {
      paths.push_back(models_pages::SitemapFilePath(n));
    }
    // All the sitemap paths are added or none: if a path added earlier already takes one of them,
    // the generated set is dropped instead of being mixed with it.
    if (std::none_of(paths.begin(), paths.end(),
                     [&](const std::string& p) { return taken.contains(p); })) {
      for (auto& p : paths) add(std::move(p), true);
    }
  }
  // The assets folder is the assets path relative to the site folder.
  const std::string assets = cfg.AssetsDir.substr(1, cfg.AssetsDir.size() - 2);
  for (const auto& rel : filesUnder(assets)) add(cfg.AssetsDir + rel, false);
  return out;
}

// Whether `inner` lies at or below `outer`, both made absolute with links resolved.
bool within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(fs::absolute(inner), ec);
  const fs::path b = fs::weakly_canonical(fs::absolute(outer), ec);
  // Compares whole path components, so "/s/root/x" is within "/s/root" but "/s/rootx" is not.
  // Equal paths count as within.
  auto [end, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return end == b.end();
}

// Writes `w`'s body into `path`, which must not exist yet.
std::optional<porch::Error> writeBody(const fs::path& path, const ResponseWriter& w,
                                      std::uint64_t& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return porch::Error(fmt::format("mkdir {}: {}", path.parent_path().string(), ec.message()));
  // O_EXCL makes an existing file or link an error, so nothing that appeared in the folder after
  // the emptiness check is overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return porch::Error(fmt::format("create {}: {}", path.string(), std::strerror(errno)));
  auto writeAll = [&](const char* p, std::size_t n) {
    while (n > 0) {
      // A write may take fewer bytes than offered, so the loop moves on by what was taken and
      // tries again after an interrupting signal.
      ssize_t k = ::write(fd, p, n);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
      bytes += static_cast<std::uint64_t>(k);
    }
    return true;
  };
  bool ok = true;
  for (const auto& part : w.Body()) {
    if (const auto* s = std::get_if<std::shared_ptr<const std::string>>(&part)) {
      ok = writeAll((*s)->data(), (*s)->size());
    } else {
      const auto& range = std::get<porch::http::FileRange>(part);
      int in = range.file->Open();
      ok = in >= 0;
      char buf[1 << 16];
      for (std::uint64_t done = 0; ok && done < range.length;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, range.length - done));
        // Reads at an explicit offset, so the descriptor's own position does not matter. With full
        // reads, a range of 150000 bytes goes in steps of 65536, 65536 and 18928.
        ssize_t k = ::pread(in, buf, want, static_cast<off_t>(range.offset + done));
        if (k < 0 && errno == EINTR) continue;
        // Zero bytes before the range is complete means that the file ended early; this counts as
        // a failure, so no shortened copy is kept.
        ok = k > 0 && writeAll(buf, static_cast<std::size_t>(k));
        done += k > 0 ? static_cast<std::uint64_t>(k) : 0;
      }
      range.file->Park();
    }
    if (!ok) break;
  }
  // close may change errno, so the cause of an earlier failure is saved and put back. If the
  // writes went well but close fails, its own errno is the one reported, since a write error can
  // surface that late.
  const int savedErrno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
  } else {
    errno = savedErrno;
  }
  if (!ok) return porch::Error(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
  return std::nullopt;
}

// Empties the folder of a failed export: it was empty (or made) when the export began.
void undo(const fs::path& dir, bool made) {
  std::error_code ec;
  if (made) {
    fs::remove_all(dir, ec);
    return;
  }
  // A folder that was there before the export is kept, and only its entries are removed.
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
}

}  // namespace

porch::Result<ExportReport> ExportSite(const std::string& dir) {
  if (dir.empty()) return porch::Fail("--export needs a folder to write the site into");
  const fs::path target(dir);
  std::error_code ec;
  // Looks at the link itself, so a dangling link counts as existing and is refused below, while a
  // link to an empty folder is accepted.
  const bool exists = fs::exists(fs::symlink_status(target, ec));
  if (exists) {
    if (!fs::is_directory(target, ec)) {
      return porch::Fail(
          fmt::format("{} exists and is not a folder: export into a new or empty "
                      "folder",
                      dir));
    }
    if (!fs::is_empty(target, ec) || ec) {
      return porch::Fail(fmt::format("{} is not empty: export into a new or empty folder", dir));
    }
  }

  ExportReport report;
  std::vector<std::string> errors;
  std::vector<Output> outputs;
  {
    Quiet quiet;  // the request log and the post links would drown the report
    models::LoadOptions options;
    options.Strict = true;
    options.Warnings = &report.warnings;
    options.Errors = &errors;
    auto loaded = LoadSite(options);
    if (!loaded) return std::unexpected(loaded.error());
    // A site can come back with problems still listed in `errors`, so they are checked apart from
    // the result and joined with "; ".
    if (!errors.empty()) {
      std::string all = errors.front();
      for (std::size_t i = 1; i < errors.size(); ++i) all += "; " + errors[i];
      return porch::Fail(all);
    }
    const Site& site = **loaded;
    const models::Config& cfg = *site.App->Cfg;
    // Strips the first and last characters, "/assets/" giving "assets"; the setting must therefore
    // begin and end with a slash.
    const std::string assets = cfg.AssetsDir.substr(1, cfg.AssetsDir.size() - 2);
    for (const std::string& folder : {assets, std::string(models::kRootDir)}) {
      if (within(target, folder)) {
        return porch::Fail(
            fmt::format("{} lies inside the site's folder {}, which porch publishes: "
                        "export elsewhere",
                        dir, folder));
      }
    }

    // Which URL needs each file, so that two that need the same one are named; the manifest's
    // folder is the export's own.
    std::map<std::string, std::string> owners{{std::string(kManifest), "the manifest"}};
    auto claim = [&](const std::string& file, const std::string& url) -> bool {
      // emplace leaves the first owner in place. With "/" holding "index.html", a root file of
      // that name is refused and the message names both URLs.
      auto [it, fresh] = owners.emplace(file, url);
      if (!fresh) {
        errors.push_back(fmt::format("{} and {} would both be the file {}", it->second, url, file));
      }
      return fresh;
    };

    std::vector<Wanted> wanted = siteURLs(*site.App);
    const std::string notFound =
        std::string(models_pages::kNotFoundTemplateBase) + cfg.TemplatesExt;
    const bool hasNotFound = site.App->Templates->Has(notFound);
    if (hasNotFound) wanted.push_back({std::string(kUnroutedPath), true});
    std::set<std::string> diskFiles;  // the files found on disk, by export path
    for (const auto& want : wanted) {
      // Collected before the main loop because a stored form such as "a.css.br" may come later in
      // `wanted` than "a.css", which needs to know of it.
      if (!want.page) diskFiles.insert(fileFor(want.path).value_or(""));
    }

    for (const auto& want : wanted) {
      const bool isNotFound = want.path == kUnroutedPath;
      ExportedURL u;
      u.path = want.path;
      u.url = isNotFound ? "404" : porch::http::EscapePath(want.path);
      // Asked without Accept-Encoding first, so the type and the ETag recorded are those of the
      // uncompressed answer.
      ResponseWriter w = ask(site, want.path, "");
      u.status = w.Status();
      if (u.status != (isNotFound ? 404 : 200)) {
        if (!want.page) {
          report.warnings.push_back(
              fmt::format("{} is left out: porch answers it {}", u.url, u.status));
          continue;
        }
        // The loop goes on after an error, so that the other failing URLs are named too; the check
        // of `errors` after it stops the export.
        errors.push_back(fmt::format("GET {} answers {}: {}", u.url, u.status, bodyText(w)));
        continue;
      }
      std::optional<std::string> file =
          isNotFound ? std::optional<std::string>(kNotFoundFile) : fileFor(want.path);
      if (!file) {
        errors.push_back(fmt::format("{} names no file that a static host could serve", u.url));
        continue;
      }
      u.file = *file;
      u.type = header(w, "Content-Type");
      u.etag = header(w, "ETag");
      if (!claim(u.file, u.url)) continue;
      outputs.push_back({u.file, std::move(w)});
      // Pairs the coding's name in HTTP with the file suffix: page "posts/0" gets "posts/0.br" and
      // "posts/0.gz".
      for (auto [coding, name] :
           {std::pair<std::string_view, std::string_view>{"br", "br"}, {"gzip", "gz"}}) {
        ResponseWriter c = ask(site, want.path, coding);
        if (header(c, "Content-Encoding") != coding) continue;  // not smaller: sent as it is
        std::string& field = name == "br" ? u.br : u.gz;
        field = u.file + "." + std::string(name);
        if (!want.page) {
          // A file's stored form is a file of its own, exported as itself.
          if (!diskFiles.contains(field)) field.clear();
          continue;
        }
        // Compressed forms are claimed like any other file, so a post whose link ends in ".gz"
        // cannot silently share a name with one.
        if (claim(field, u.url + " (" + std::string(coding) + ")")) {
          outputs.push_back({field, std::move(c)});
        }
      }
      report.urls.push_back(std::move(u));
    }

    // A file cannot also be a folder that another one lies in.
    for (const auto& [file, url] : owners) {
      // Looks up each leading folder of the file: "a/b/c" checks "a", then "a/b". The manifest is
      // among the owners, so a site file named "_porch" is caught as well.
      for (std::size_t slash = file.find('/'); slash != std::string::npos;
           slash = file.find('/', slash + 1)) {
        if (auto it = owners.find(file.substr(0, slash)); it != owners.end()) {
          errors.push_back(fmt::format("{} would be the file {}, which {} needs as a folder",
                                       it->second, it->first, url));
        }
      }
    }
    if (!errors.empty()) {
      std::string all = errors.front();
      for (std::size_t i = 1; i < errors.size(); ++i) all += "; " + errors[i];
      return porch::Fail(all);
    }
  }

  // Everything is known: now the files.
  if (!exists) {
    fs::create_directories(target, ec);
    if (ec) return porch::Fail(fmt::format("mkdir {}: {}", dir, ec.message()));
  }
  // The ordered type keeps insertion order, so the manifest lists the URLs in the order in which
  // they were asked for.
  nlohmann::ordered_json manifest = nlohmann::ordered_json::object();
  for (const auto& u : report.urls) {
    nlohmann::ordered_json entry = {{"file", u.file}, {"type", u.type}};
    if (!u.etag.empty()) entry["etag"] = u.etag;  // the 404 page is sent without one
    if (!u.br.empty()) entry["br"] = u.br;
    if (!u.gz.empty()) entry["gz"] = u.gz;
    manifest[u.url] = std::move(entry);
  }
  ResponseWriter manifestFile;
  manifestFile.Write(manifest.dump(2) + "\n");
  // Added last, so the manifest is written after the files it names; it goes through writeBody and
  // counts in the totals like the rest.
  outputs.push_back({std::string(kManifest), std::move(manifestFile)});
  for (const auto& out : outputs) {
    if (auto err = writeBody(target / out.file, out.answer, report.bytes)) {
      undo(target, !exists);
      return std::unexpected(*err);
    }
    ++report.files;
  }
  return report;
}

// The warnings are part of the report, so a failed export prints its error alone.
int RunExport(const std::string& dir) {
  auto report = ExportSite(dir);
  std::string out;
  if (report) {
    for (const auto& w : report->warnings) out += fmt::format("warning: {}\n", w);
    out += fmt::format("porch --export: {} URLs, {} files, {} bytes written to {}\n",
                       report->urls.size(), report->files, report->bytes, dir);
  } else {
    out += fmt::format("porch --export: {}\n", report.error().message);
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
  return report ? 0 : 1;
}

}  // namespace app
