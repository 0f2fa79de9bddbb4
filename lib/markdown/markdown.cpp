#include "markdown/markdown.h"

#include <cstring>

#include "markdown/block_parser.h"
#include "markdown/document.h"

namespace porch::markdown {

Document::Document() : data_(std::make_unique<DocumentData>()) { data_->blocks.emplace_back(); }
Document::Document(std::unique_ptr<DocumentData> data) : data_(std::move(data)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

namespace {

// Copies the text with every CR LF pair and every lone CR turned into one LF, and a final LF
// added when the text does not end with one.
std::string normalizeLineEnds(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 1);
  std::size_t i = 0;
  while (i < in.size()) {
    const void* cr = std::memchr(in.data() + i, '\r', in.size() - i);
    if (cr == nullptr) {
      out.append(in.data() + i, in.size() - i);
      break;
    }
    std::size_t j = static_cast<const char*>(cr) - in.data();
    out.append(in.data() + i, j - i);
    out += '\n';
    i = j + 1;
    if (i < in.size() && in[i] == '\n') ++i;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  // NUL bytes become U+FFFD: they never reach the HTML, and the renderer may use NUL itself.
  if (std::memchr(out.data(), 0, out.size()) != nullptr) {
    std::string clean;
    clean.reserve(out.size() + 16);
    for (char c : out) {
      if (c == '\0') {
        clean += "\xEF\xBF\xBD";
      } else {
        clean += c;
      }
    }
    out = std::move(clean);
  }
  return out;
}

}  // namespace

Document Parser::Parse(std::string_view markdown) {
  auto data = std::make_unique<DocumentData>();
  data->extensions = extensions_;
  data->blocks.reserve(markdown.size() / 48 + 16);  // untouched until used
  data->blocks.emplace_back();
  data->buffers.push_back(normalizeLineEnds(markdown));
  ParseBlocks(data->buffers.front(), *data);
  return Document(std::move(data));
}

}  // namespace porch::markdown
