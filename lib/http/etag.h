#pragma once
// Entity tags: making them, and comparing them as the preconditions of RFC 9110 do (strong
// comparison for If-Match and If-Range, weak comparison for If-None-Match).

#include <string>
#include <string_view>
#include <utility>

#include "http/http.h"

namespace porch::http {

// A strong tag for stored bytes: their length and a 64-bit hash of them, quoted. Equal bytes
// give equal tags, so a page rendered alike after a restart keeps its tag.
std::string BytesETag(std::string_view bytes);

// Reads one entity tag (W/"x" or "x") at the start of `s`, after optional white space; returns
// it and what follows, or an empty tag when `s` does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s);

// Strong comparison: the same opaque tag, and neither is weak.
bool StrongETagMatch(std::string_view a, std::string_view b);

// How a list of entity tags in `field` (If-Match, If-None-Match; every line of it) stands
// against a representation tagged `etag` ("" for none): Absent without the field or with an
// empty one; Match when it lists "*" or a tag equal to `etag` (weakly when `weak`); otherwise
// NoMatch, also for a list that breaks off in bad syntax.
enum class TagMatch { Absent, Match, NoMatch };
TagMatch MatchETagList(const Headers& request, std::string_view field, std::string_view etag,
                       bool weak);

}  // namespace porch::http
