#pragma once
// `porch --export DIR`: the whole site rendered once, as a start renders it, and written as a tree
// of files that a static host, an object store or a CDN can serve without porch.
//
// Every URL porch answers with a page or a file is asked for once through the route table, as a
// client would, and its answer written under DIR: the main page as "index.html", the index pages
// as "posts/N", each post under its link, the feed and the sitemap when the site has them, the
// files of root/ and of the assets folder, and the 404 page as "404.html" when there is one.
// Beside each page go the ".br" and ".gz" forms porch sends (only those smaller than the page, as
// porch keeps them); beside each file, the stored forms porch finds for it. The manifest
// "_porch/routes.json" is an object keyed by URL path (percent-encoded as a request writes it;
// "404" for the 404 page), each value holding "file" (relative to DIR), "type" (the Content-Type
// porch sends), "etag" (the ETag porch sends for the page as rendered, or for the file; none for
// the 404 page, which is sent without one) and "br" and "gz" for the compressed files that exist.

#include <cstdint>
#include <string>
#include <vector>

#include "error/error.h"

namespace app {

// One URL as exported.
struct ExportedURL {
  std::string url;   // the manifest's key
  std::string path;  // the decoded path a request carries ("/100%" for "/100%25")
  std::string file;  // relative to DIR
  std::string type, etag;
  std::string br, gz;  // the compressed files, or empty
  int status = 200;
};

struct ExportReport {
  std::vector<ExportedURL> urls;
  std::vector<std::string> warnings;  // what a start logs and goes on
  std::size_t files = 0;
  std::uint64_t bytes = 0;
};

// Exports the site in the working directory into `dir`, which must not exist yet (it is made,
// with its parents) or be an empty folder; anything else is refused before anything is written.
// A site that does not load, a page that does not render, two URLs that would need the same file
// (or one a file and the other a folder), or a failed write is an error: nothing is left in
// `dir` then (and a folder made for the export is removed).
porch::Result<ExportReport> ExportSite(const std::string& dir);

// Runs ExportSite and writes its outcome on standard error: the warnings, then one line with
// what was written, or the error; returns the exit status, 1 on an error, else 0.
int RunExport(const std::string& dir);

}  // namespace app
