/*
 * Builds posts and turns them into template values and a finished page. A post is filled once and
 * then shared as const, so values that borrow its strings hold only while that post is kept.
 * Rendering gives either the whole page or the template error.
 */
#include "mvc/models/models_pages/post.h"

#include <utility>

#include "tools/unix_time.h"

namespace models_pages {

namespace ht = porch::htmltemplate;

std::shared_ptr<const Post> createPost(PostLink link, std::string data, std::int64_t timestamp) {
  auto post = std::make_shared<Post>();
  post->Link = std::move(link);
  // The preview is cut first, because the next statement moves the HTML out of data.
  post->Preview = cutPreview(data);
  post->Data = std::move(data);
  post->Timestamp = timestamp;
  return post;
}

ht::Value PostValue(const Post& post) {
  // Handed over as a pointer to the post, as the templates expect (printed "&{...}").
  return ht::Value::PointerTo({
      {"Link", ht::Value::StringRef(post.Link)},
      {"Preview", ht::Value::HTMLRef(post.Preview)},
      {"Data", ht::Value::HTMLRef(post.Data)},
      {"Timestamp", ht::Value::Int(post.Timestamp)},
  });
}

porch::Result<std::string> Post::RenderPostPage(const ht::Set& templates,
                                                std::int64_t version) const {
  ht::Value data = ht::Value::Map({
      {"version", ht::Value::Int(version)},
      {"renderingTimestamp", ht::Value::Int(tools::UnixSeconds())},
      {"data", ht::Value::HTMLRef(Data)},  // borrowed: the post outlives the rendering
      {"modTimestamp", ht::Value::Int(Timestamp)},
  });
  std::string out;
  // Room for the HTML plus 4096 bytes of surrounding page, to spare regrowth.
  out.reserve(Data.size() + 4096);
  if (auto err = templates.Execute(out, "post.gohtml", data)) return std::unexpected(*err);
  return out;
}

}  // namespace models_pages
