// Link labels: the key under which a definition is kept and a reference looks it up.

#include "markdown/document.h"
#include "markdown/scan.h"
#include "text/ascii.h"
#include "text/fold.h"
#include "text/utf8.h"

namespace porch::markdown {

void NormalizeLabel(std::string_view label, std::string& out) {
  out.clear();
  bool space = false;
  for (std::size_t i = 0; i < label.size();) {
    const char c = label[i];
    if (IsMarkdownSpace(static_cast<unsigned char>(c))) {
      space = true;
      ++i;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    if (static_cast<unsigned char>(c) < 0x80) {
      out += text::ToASCIILower(c);
      ++i;
      continue;
    }
    text::DecodedUTF8 d = text::DecodeUTF8(label.substr(i));
    if (d.cp == text::kReplacementChar && d.size == 1) {
      out += c;  // not UTF-8: the byte as it is
    } else {
      text::AppendUTF8(out, text::SimpleFold(d.cp));
    }
    i += d.size;
  }
}

}  // namespace porch::markdown
