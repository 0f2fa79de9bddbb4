/*
 * Maps file name extensions to content types through two hash maps, one keyed by the spelling
 * given and one by its lower-case form. Built-in entries and those read from a file both pass
 * through Set, which fills both maps and completes text types, so a later source overrides an
 * earlier one. TypeByExtension looks up in one shared table built that way.
 */
#include "http/mime.h"

#include <fstream>
#include <sstream>

#include "text/ascii.h"

namespace porch::http {

using porch::text::ToASCIILower;

MimeTypes MimeTypes::Builtin() {
  MimeTypes t;
  static constexpr std::pair<const char*, const char*> kBuiltin[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [ext, type] : kBuiltin) t.Set(ext, type);
  return t;
}

void MimeTypes::Set(std::string_view ext, std::string_view type) {
  std::string value(type);
  // So "text/css" gains the charset, while a type that already names one, in any letter case,
  // stays as given.
  if (ToASCIILower(type.substr(0, 5)) == "text/" &&
      ToASCIILower(type).find("charset=") == std::string::npos) {
    value += "; charset=utf-8";
  }
  exact_[std::string(ext)] = value;
  // Spellings that differ only in case share this entry and the last one set wins; exact_ keeps
  // them apart.
  lower_[ToASCIILower(ext)] = std::move(value);
}

void MimeTypes::LoadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type, ext;
    // A blank line fails the read first, so type[0] is only looked at when there is a word.
    if (!(fields >> type) || type[0] == '#' || type.find('/') == std::string::npos) continue;
    while (fields >> ext) {
      if (ext[0] == '#') break;
      Set("." + ext, type);
    }
  }
}

std::string_view MimeTypes::Lookup(std::string_view ext) const {
  if (ext.empty()) return {};
  if (auto it = exact_.find(std::string(ext)); it != exact_.end()) return it->second;
  if (auto it = lower_.find(ToASCIILower(ext)); it != lower_.end()) return it->second;
  return {};
}

std::string_view TypeByExtension(std::string_view ext) {
  // Initialised once even when threads race, then only read, so lookups need no lock and the
  // returned views stay valid.
  static const MimeTypes table = [] {
    MimeTypes t = MimeTypes::Builtin();
    t.LoadFile("/etc/mime.types");
    return t;
  }();
  return table.Lookup(ext);
}

std::string_view Extension(std::string_view name) {
  // Scans from the end: "a/b.tar.gz" gives ".gz", and "dir.d/file" stops at the slash and gives
  // "".
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') return name.substr(i);
  }
  return {};
}

}  // namespace porch::http
