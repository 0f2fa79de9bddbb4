#pragma once
// Content types by file name extension: a built-in table of the common web types, overridden
// by the system's /etc/mime.types when it is present. Text types carry "; charset=utf-8".

#include <string>
#include <string_view>
#include <unordered_map>

namespace porch::http {

class MimeTypes {
 public:
  // The built-in table alone.
  static MimeTypes Builtin();

  // Adds the entries of a mime.types file ("type ext ext ..." lines, "#" comments); later
  // entries replace earlier ones. A missing or unreadable file adds nothing.
  void LoadFile(const std::string& path);

  // Sets the type of an extension (with its leading "."); a text type without a charset gets
  // "; charset=utf-8".
  void Set(std::string_view ext, std::string_view type);

  // The type of an extension such as ".css": the exact spelling first, then in lower case.
  // "" when unknown.
  std::string_view Lookup(std::string_view ext) const;

 private:
  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lower_;
};

// The process-wide table (built-in, then /etc/mime.types), loaded on first use.
std::string_view TypeByExtension(std::string_view ext);

// The extension of the last element of a path: from its last "." on, or "" without one.
std::string_view Extension(std::string_view name);

}  // namespace porch::http
