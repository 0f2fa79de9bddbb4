#pragma once
// The JS escapers: values (as JSON), strings, template literals and regular expressions, and
// text/template's js function; and the rule deciding whether a '/' in JS code starts a regular
// expression or a division.

#include <cstdint>
#include <string>
#include <string_view>

#include "htmltemplate/context.h"
#include "htmltemplate/value.h"

namespace porch::htmltemplate {

// A JS value: the value as JSON, padded with blanks where it could run into a neighbouring
// identifier; a value JSON cannot hold becomes a comment and null.
void JSValEscaper(const Value& v, std::string& out);
// The inside of a JS string in single or double quotes.
void JSStrEscaper(std::string_view s, std::string& out);
// The inside of a JS template literal: also $, { and }.
void JSTmplLitEscaper(std::string_view s, std::string& out);
// The inside of a JS regular expression: its special characters too; empty gives (?:).
void JSRegexpEscaper(std::string_view s, std::string& out);
// text/template's JSEscapeString.
void JSEscapeString(std::string_view s, std::string& out);

// Whether a '/' after the JS code `s` starts a regular expression or a division, judged from
// the last token of `s`; `preceding` when `s` is only white space.
JsCtx NextJSCtx(std::string_view s, JsCtx preceding);
bool IsJSIdentPart(std::uint32_t r);
// Whether a <script> element's type attribute (a MIME type, parameters and blanks allowed)
// names JavaScript or JSON, whose content the escaper reads as JS.
bool IsJSType(std::string_view mimeType);

}  // namespace porch::htmltemplate
