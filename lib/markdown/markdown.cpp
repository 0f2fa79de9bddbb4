#include "markdown/markdown.h"

#include <algorithm>
#include <cstring>

#include "markdown/block_parser.h"
#include "markdown/document.h"
#include "text/utf8.h"

namespace porch::markdown {

void TextArena::grow(std::size_t need) {
  std::size_t open = static_cast<std::size_t>(cur_ - base_);
  std::size_t size = std::max<std::size_t>(4096, 2 * (open + need));
  // Large chunks are mapped lazily by the allocator: an over-large hint costs no memory.
  std::unique_ptr<char[]> chunk(new char[size]);
  if (open > 0) std::memcpy(chunk.get(), base_, open);
  base_ = chunk.get();
  cur_ = base_ + open;
  end_ = base_ + size;
  chunks_.push_back(std::move(chunk));
}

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
  if (out.find('\0') != std::string::npos) {
    std::string clean;
    clean.reserve(out.size() + 16);
    for (char c : out) {
      if (c == '\0') {
        text::AppendUTF8(clean, text::kReplacementChar);
      } else {
        clean += c;
      }
    }
    out = std::move(clean);
  }
  return out;
}

}  // namespace

namespace {

bool needsNormalising(std::string_view s) {
  return std::memchr(s.data(), '\r', s.size()) != nullptr ||
         std::memchr(s.data(), '\0', s.size()) != nullptr;
}

Document parse(std::string_view markdown, Extensions extensions, bool borrow) {
  auto data = std::make_unique<DocumentData>();
  data->extensions = extensions;
  data->blocks.reserve(markdown.size() / 48 + 16);  // untouched until used
  data->blocks.emplace_back();
  if (borrow && !needsNormalising(markdown)) {
    data->text = markdown;
  } else {
    data->owned = normalizeLineEnds(markdown);
    data->text = data->owned;
  }
  ParseBlocks(data->text, *data);
  return Document(std::move(data));
}

}  // namespace

Document Parser::Parse(std::string_view markdown) { return parse(markdown, extensions_, false); }

Document Parser::ParseBorrowed(std::string_view markdown) {
  return parse(markdown, extensions_, true);
}

}  // namespace porch::markdown
