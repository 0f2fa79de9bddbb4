#pragma once
// Go's fmt formatting of template values: print, println and printf, and the quoting that
// printf's %q uses.

#include <cstddef>
#include <string>
#include <string_view>

#include "htmltemplate/value.h"

namespace porch::htmltemplate {

// %v of one value. Missing and nil values print as "<nil>".
void FormatValue(const Value& v, std::string& out);
// The Go type a value stands for, as %T and error messages name it ("int", "struct", ...).
std::string_view TypeName(const Value& v);
// fmt.Sprint: operands joined, with a blank between two operands when neither is a string.
void Sprint(const Value* args, std::size_t n, std::string& out);
// fmt.Sprintln: blanks between all operands and a final newline.
void Sprintln(const Value* args, std::size_t n, std::string& out);
// fmt.Sprintf for the verbs templates use.
void Sprintf(std::string_view format, const Value* args, std::size_t n, std::string& out);
// strconv.Quote, or with `ascii` strconv.QuoteToASCII (every non-ASCII rune escaped).
void QuoteString(std::string_view s, std::string& out, bool ascii = false);
// Go's shortest %v of a float64.
void FormatFloat(double f, std::string& out);
void FormatInt(std::int64_t i, std::string& out);
// Go's %v of a complex128: "(re+imi)", the imaginary part always signed.
void FormatComplex(double re, double im, std::string& out);

// The text of a String or HTML value.
inline bool IsStringKind(const Value& v) {
  return v.kind() == Value::Kind::String || v.kind() == Value::Kind::HTML;
}

}  // namespace porch::htmltemplate
