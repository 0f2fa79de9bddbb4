#pragma once
// One post of the site: its URL path, its converted HTML and a short preview of it.

#include <cstdint>
#include <memory>
#include <string>

#include "error/error.h"
#include "htmltemplate/htmltemplate.h"
#include "mvc/models/models_pages/preview.h"

namespace models_pages {

// The URL path of a post: "/" followed by the file name's part after its first underscore.
using PostLink = std::string;

struct Post {
  PostLink Link;
  std::string Preview;  // trusted HTML
  std::string Data;     // trusted HTML
  std::int64_t Timestamp = 0;

  // Renders "post.gohtml" for this post; on an error no bytes are returned.
  porch::Result<std::string> RenderPostPage(const porch::htmltemplate::Set& templates,
                                            std::int64_t version) const;
};

// The post as the templates see it, in a list of posts: Link, Preview, Data and Timestamp,
// borrowed from the post, which outlives every rendering.
porch::htmltemplate::Value PostValue(const Post& post);

// Builds a post; its preview is cutPreview(data).
std::shared_ptr<const Post> createPost(PostLink link, std::string data, std::int64_t timestamp);

}  // namespace models_pages
