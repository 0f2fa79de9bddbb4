#pragma once
// The route table: which handler serves which path.

#include <memory>

#include "error/error.h"
#include "http/router.h"
#include "mvc/models/app.h"

namespace app {

// Builds the router once at start-up, every handler wrapped in the middleware
// chain, in this order: the assets pattern (static files), "/" (the main page,
// and every path no other route takes), "/posts/0" up to the last index page,
// every post's link, "/api/lastfm", the files at the site's root ("/NAME", and
// "/.well-known/" when the root has that folder), and "/feed.xml" unless a root
// file or a post has that path, then "/sitemap.xml" (and its parts "/sitemap-1.xml", ... when
// it is a sitemap index) when ServerDomain is set and no root file or post has one of its paths.
//
// The table is all or nothing: a PostsMaxCountOnPage below 1, an assets pattern
// that is not a subtree pattern ("/x/", not "/"), a root file whose path another
// route has (naming both), or any pattern the router refuses (a blank, a tab or
// "{" in a post link, two patterns equal once escapes are resolved) gives an
// error naming the value, and no router.
porch::Result<std::shared_ptr<const porch::http::Router>> setupRoutes(
    const std::shared_ptr<const models::App>& app);

}  // namespace app
