/*
 * Makes quoted entity tags from a length and a hash, and compares tags that a request sends.
 * MatchETagList joins the field's lines, then takes tags off the front with ScanETag until one
 * matches, the text runs out or the syntax breaks. ScanETag returns views into its argument, which
 * must outlive them.
 */
#include "http/etag.h"

#include <cstdint>
#include <cstdio>

namespace porch::http {

std::string BytesETag(std::string_view bytes) {
  // FNV-1a: cheap, and the tag is made once per stored form.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char tag[48];
  std::snprintf(tag, sizeof tag, "\"%zx-%llx\"", bytes.size(), static_cast<unsigned long long>(h));
  return tag;
}

std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimOWS(s);
  const size_t start = s.starts_with("W/") ? 2 : 0;
  // The subtraction cannot wrap: start is 2 only when both characters of W/ are there.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool StrongETagMatch(std::string_view a, std::string_view b) {
  // As a equals b, a leading quote in a rules out W/ in both.
  return a == b && !a.empty() && a.front() == '"';
}

namespace {

bool weakETagMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return !a.empty() && a == b;
}

}  // namespace

TagMatch MatchETagList(const Headers& request, std::string_view field, std::string_view etag,
                       bool weak) {
  std::string value;
  for (std::string_view line : request.Values(field)) {
    if (!value.empty()) value += ',';
    value += line;
  }
  std::string_view s = TrimOWS(value);
  if (s.empty()) return TagMatch::Absent;
  while (true) {
    s = TrimOWS(s);
    if (s.empty()) break;
    if (s[0] == ',') {
      s.remove_prefix(1);
      continue;
    }
    // Comes before the test of etag, so * matches even when etag is empty.
    if (s[0] == '*') return TagMatch::Match;
    auto [tag, rest] = ScanETag(s);
    if (tag.empty()) break;
    if (!etag.empty() && (weak ? weakETagMatch(tag, etag) : StrongETagMatch(tag, etag))) {
      return TagMatch::Match;
    }
    s = rest;
  }
  return TagMatch::NoMatch;
}

}  // namespace porch::http
