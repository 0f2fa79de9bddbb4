#pragma once
// The pages of the post index, "/posts/0", "/posts/1", ...

#include <memory>
#include <string>

#include "http/http.h"
#include "mvc/models/app.h"

namespace controllers_pages {

// Renders a page on its first request and keeps it in the page cache under the decoded URL
// path; later requests, with any query, are served from there.
porch::http::Handler PostsPageHandler(std::shared_ptr<const models::App> app);

void sendPostsPage(porch::http::ResponseWriter& w, const models::PageForm& form);

}  // namespace controllers_pages
