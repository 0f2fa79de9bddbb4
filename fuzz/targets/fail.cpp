/*
 * Builds one line from the source position, the failed check and any detail, writes it straight to
 * descriptor 2 and aborts the process.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz.h"
#include "text/ascii.h"

namespace porch::fuzz {

void Fail(const char* file, int line, std::string_view what, std::string_view detail) {
  std::string msg = "fuzz property failed at ";
  msg += file;
  msg += ':';
  msg += std::to_string(line);
  msg += ": ";
  msg += what;
  if (!detail.empty()) {
    msg += ": ";
    // Bytes as they are would garble the terminal; show them escaped and capped.
    for (unsigned char c : detail.substr(0, 2000)) {
      // The backslash is escaped too, as \x5c, so a \x in the output marks an escaped byte: a line
      // feed shows as \x0a.
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        msg += static_cast<char>(c);
      } else {
        msg += "\\x";
        msg += porch::text::kLowerHexDigits[c >> 4];
        msg += porch::text::kLowerHexDigits[c & 15];
      }
    }
  }
  msg += '\n';
  ssize_t ignored = ::write(2, msg.data(), msg.size());
  (void)ignored;
  std::abort();
}

}  // namespace porch::fuzz
