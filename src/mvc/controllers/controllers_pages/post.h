#pragma once
// The page of one post, at the post's link.

#include <memory>
#include <string>

#include "http/http.h"
#include "mvc/models/app.h"

namespace controllers_pages {

// Renders the post's page on its first request and keeps it in the page cache under the decoded
// URL path. The post is looked up by the decoded path, then by the path as sent (a link that
// holds a "%" escape is routed by its decoded form); a path that names no post answers 404.
porch::http::Handler PostPageHandler(std::shared_ptr<const models::App> app);

void sendPostPage(porch::http::ResponseWriter& w, const models::PageForm& form);

}  // namespace controllers_pages
