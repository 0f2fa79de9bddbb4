/*
 * Appends URLs and URL parts to a caller's string, percent-encoded or filtered by scheme. Whole
 * URLs, URL parts and srcset entries share one encoding pass, driven by two lookup tables built at
 * compile time. Srcset lists are cut at commas, and each piece must pass the scheme check before
 * it is encoded.
 */
#include "htmltemplate/url.h"

#include <array>

#include "htmltemplate/content.h"
#include "text/ascii.h"
#include "text/html.h"

namespace porch::htmltemplate {

namespace {

namespace text = porch::text;

// Bytes kept as they are in a URL: unreserved ones always, reserved ones when normalising.
struct URLKeep {
  std::array<bool, 256> plain{};
  std::array<bool, 256> norm{};
  constexpr URLKeep() {
    for (int c = 0; c < 256; ++c) {
      bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
      // Quotes, parentheses and the percent sign are absent, so even a whole URL has them encoded,
      // apart from a percent sign that begins a valid escape.
      bool reserved =
          std::string_view("!#$&*+,/:;=?@[]").find(static_cast<char>(c)) != std::string_view::npos;
      plain[c] = unreserved;
      norm[c] = unreserved || reserved;
    }
  }
};
constexpr URLKeep kURLKeep;

// Percent-encodes what a URL (or, when !norm, a URL component) must not hold.
void processURL(std::string_view s, bool norm, std::string& out) {
  const auto& keep = norm ? kURLKeep.norm : kURLKeep.plain;
  // Start of the run not yet copied. Kept bytes are only passed over: for "a b" the run "a" goes
  // out just before %20, and "b" after the loop.
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    // A percent sign is in neither table, so it reaches the next test: when normalising, %41
    // stays, but %zz becomes %25zz and a cut-off %4 at the end becomes %254.
    if (keep[b]) continue;
    // When normalising, existing escapes stay.
    if (b == '%' && norm && i + 2 < s.size() && text::IsASCIIHexDigit(s[i + 1]) &&
        text::IsASCIIHexDigit(s[i + 2]))
      continue;
    out.append(s.data() + written, i - written);
    out.push_back('%');
    out.push_back(text::kLowerHexDigits[b >> 4]);
    out.push_back(text::kLowerHexDigits[b & 15]);
    written = i + 1;
  }
  out.append(s.data() + written, s.size() - written);
}

bool isHTMLSpaceOrAlnum(char c) { return text::IsHTMLSpace(c) || text::IsASCIIAlnum(c); }

// Handles one element, s[left, right). In " a.png 2x" the URL is a.png, and the spaces and 2x are
// copied unchanged. An unsafe URL, or a descriptor byte other than a space, letter or digit,
// replaces the whole element.
void filterSrcsetElement(std::string_view s, std::size_t left, std::size_t right,
                         std::string& out) {
  std::size_t start = left;
  while (start < right && text::IsHTMLSpace(s[start])) ++start;
  std::size_t end = right;
  for (std::size_t i = start; i < right; ++i) {
    if (text::IsHTMLSpace(s[i])) {
      end = i;
      break;
    }
  }
  std::string_view url = s.substr(start, end - start);
  if (IsSafeURL(url)) {
    bool metadataOk = true;
    for (std::size_t i = end; i < right; ++i) {
      if (!isHTMLSpaceOrAlnum(s[i])) {
        metadataOk = false;
        break;
      }
    }
    if (metadataOk) {
      out.append(s.substr(left, start - left));
      processURL(url, true, out);
      out.append(s.substr(end, right - end));
      return;
    }
  }
  out.push_back('#');
  out += kFailsafe;
}

}  // namespace

void SrcsetEscaper(std::string_view s, std::string& out) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ',') {
      filterSrcsetElement(s, written, i, out);
      out.push_back(',');
      written = i + 1;
    }
  }
  filterSrcsetElement(s, written, s.size(), out);
}

bool IsSafeURL(std::string_view s) {
  std::size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    std::string_view protocol = s.substr(0, colon);
    // A slash before the first colon puts that colon in a path, so a/b:c passes, while
    // javascript:x and the empty scheme of :x are refused.
    if (protocol.find('/') == std::string_view::npos) {
      auto eqFold = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
          char x = a[i];
          if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
          if (x != b[i]) return false;
        }
        return true;
      };
      if (!eqFold(protocol, "http") && !eqFold(protocol, "https") && !eqFold(protocol, "mailto")) {
        return false;
      }
    }
  }
  return true;
}

// Since a space becomes +, a literal + has to be encoded: "a b+c" gives a+b%2Bc. Hex digits are
// upper case here but lower case in processURL.
void QueryEscape(std::string_view s, std::string& out) {
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(text::kUpperHexDigits[b >> 4]);
      out.push_back(text::kUpperHexDigits[b & 15]);
    }
  }
}
void URLFilter(std::string_view s, std::string& out) {
  if (!IsSafeURL(s)) {
    out.push_back('#');
    out += kFailsafe;
  } else {
    out += s;
  }
}

void URLEscaper(std::string_view s, std::string& out) { processURL(s, false, out); }

void URLNormalizer(std::string_view s, std::string& out) { processURL(s, true, out); }

}  // namespace porch::htmltemplate
