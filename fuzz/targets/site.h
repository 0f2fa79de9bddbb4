#pragma once
// A small site on disk for the targets that serve files: the working directory becomes a fresh
// temporary folder holding the assets directory "static/" and, beside it, files that must never
// be served (a secret, a config.json with an API key); one more secret lies above it.
//
//   <tmp>/above-secret.txt
//   <tmp>/site/                      the working directory
//   <tmp>/site/config.json
//   <tmp>/site/outside-secret.txt
//   <tmp>/site/static/a.txt, static/page.html, static/sub/b.css, static/sub/index.html,
//   static/empty/

#include <string>
#include <string_view>

#include "http/http.h"

namespace porch::fuzz {

struct Site {
  std::string root;    // <tmp>/site, absolute
  std::string assets;  // <tmp>/site/static, absolute
  // Bytes found only in the files outside the assets directory.
  std::string_view secret;
};

// Creates the site and changes into it on the first call; removed at exit.
const Site& TestSite();

// Checks that an answer shows nothing from outside the assets directory: no file region of a
// file elsewhere, no secret bytes, no listing of the site folder. `what` names the request.
void CheckServedInside(const Site& site, const http::ResponseWriter& w, std::string_view what);

}  // namespace porch::fuzz
