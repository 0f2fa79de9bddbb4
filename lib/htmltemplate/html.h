#pragma once
// The HTML escapers: text between tags, attribute values (quoted and unquoted), RCDATA, attribute
// names, and text/template's html function; with the stripping of tags from trusted HTML placed
// in an attribute. The escaping loop and the reference decoder are lib/text's.

#include <string>
#include <string_view>

namespace porch::htmltemplate {

// Text between tags: trusted HTML as it is, anything else with <, >, &, quotes, + and NUL
// replaced.
void HTMLEscaper(std::string_view s, bool trusted, std::string& out);
// A quoted attribute value: trusted HTML loses its tags and keeps its references.
void AttrEscaper(std::string_view s, bool trusted, std::string& out);
// The text of <textarea> and <title>: trusted HTML keeps its references.
void RcdataEscaper(std::string_view s, bool trusted, std::string& out);
// An unquoted attribute value: white space, = and ` are replaced too; empty gives ZgotmplZ.
void NospaceEscaper(std::string_view s, bool trusted, std::string& out);
// An attribute name: only plain attribute names of letters and digits, lower-cased.
void HTMLNameFilter(std::string_view s, std::string& out);
// text/template's HTMLEscapeString.
void HTMLEscapeString(std::string_view s, std::string& out);

// Removes tags from trusted HTML so that only its text (with its references) remains.
std::string StripTags(std::string_view html);

}  // namespace porch::htmltemplate
