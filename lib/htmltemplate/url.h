#pragma once
// The URL escapers: the filter of unsafe schemes, the escaper of URL parts, the normaliser of
// whole URLs, srcset lists, and url.QueryEscape for text/template's urlquery.

#include <string>
#include <string_view>

namespace porch::htmltemplate {

// A URL's start: #ZgotmplZ unless its scheme is http, https or mailto (or it has none).
void URLFilter(std::string_view s, std::string& out);
// A part of a URL (its query or fragment): every byte but the unreserved ones percent-encoded.
void URLEscaper(std::string_view s, std::string& out);
// A whole URL: what may not stand in one percent-encoded, existing escapes kept.
void URLNormalizer(std::string_view s, std::string& out);
// A srcset list: each URL filtered and normalised, its descriptor checked.
void SrcsetEscaper(std::string_view s, std::string& out);
// url.QueryEscape.
void QueryEscape(std::string_view s, std::string& out);

bool IsSafeURL(std::string_view s);

}  // namespace porch::htmltemplate
