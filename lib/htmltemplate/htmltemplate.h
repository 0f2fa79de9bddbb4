#pragma once
// porch's template engine: Go's template language (actions, pipelines, variables, control
// structures, define/template/block) with contextual auto-escaping in the manner of Go's
// html/template. A template set is filled once with Parse and then executed concurrently.
//
// Each template's escaping analysis runs once, at its first execution; it rewrites every action
// of the template so that its output is escaped for the HTML, attribute, URL, JS or CSS context
// in which it stands. Its outcome (success or error) is kept for all later executions.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"

namespace porch::htmltemplate {

// A value handed to a template. Cheap to copy: scalars and borrowed strings are held inline,
// owned strings and containers are shared.
class Value {
 public:
  enum class Kind : std::uint8_t {
    Missing,  // no value at all (a map key that is absent); prints nothing
    Nil,      // Go's nil
    Bool,
    Int,  // a signed integer of one of the IntTypes
    Float,
    Complex,  // Go's complex128, from a template constant such as 1i
    String,
    HTML,  // trusted markup
    List,
    Map,
    Record,  // a struct, or a pointer to one (printed with a leading &)
  };
  // Go's integer type of an Int: the page data's integers are int64; the template's constants,
  // lengths and indexes are int; a byte taken from a string is uint8.
  enum class IntType : std::uint8_t { Int64, Int, Uint8 };
  using ListType = std::vector<Value>;
  using MapType = std::map<std::string, Value, std::less<>>;
  using RecordType = std::vector<std::pair<std::string, Value>>;

  Value();  // the missing value
  static Value Nil();
  static Value Int(std::int64_t v);  // an int64
  static Value Int(std::int64_t v, IntType type);
  static Value Complex(double re, double im);
  static Value Bool(bool v);
  static Value Float(double v);
  static Value String(std::string s);
  static Value HTML(std::string s);
  // Borrowed text: the caller keeps the bytes alive while any execution uses the value.
  static Value HTMLRef(std::string_view s);
  static Value StringRef(std::string_view s);
  static Value List(ListType items);
  static Value Map(MapType entries);  // ranges in sorted key order
  // Named fields in declared order, reached as .Name.
  static Value Record(RecordType fields);
  // The same, standing for a pointer to the record, as Go hands a *T to a template.
  static Value PointerTo(RecordType fields);

  Kind kind() const { return kind_; }
  bool IsMissing() const { return kind_ == Kind::Missing; }
  std::int64_t AsInt() const { return scalar_.i; }
  IntType intType() const { return static_cast<IntType>(sub_); }
  bool IsPointer() const { return kind_ == Kind::Record && sub_ != 0; }
  // The record a pointer points to (what Go's html/template prints of it); any other value as
  // it is.
  Value Indirect() const {
    Value v = *this;
    if (IsPointer()) v.sub_ = 0;
    return v;
  }
  // The real and imaginary parts of a Complex value.
  double Real() const { return scalar_.f; }
  double Imag() const;
  bool AsBool() const { return scalar_.b; }
  double AsFloat() const { return scalar_.f; }
  // The text of a String or HTML value (empty for other kinds).
  std::string_view AsText() const { return text_; }
  // The containers, or nullptr when the value is of another kind.
  const ListType* AsList() const;
  const MapType* AsMap() const;
  const RecordType* AsRecord() const;
  // A map entry or a record field by name; nullptr when absent or not a map/record.
  const Value* Lookup(std::string_view name) const;
  // Bytes [begin, end) of a String or HTML value, of the same kind and sharing its storage.
  Value Substr(std::size_t begin, std::size_t end) const;

 private:
  struct Shared;
  Kind kind_ = Kind::Missing;
  std::uint8_t sub_ = 0;  // an Int's IntType; for a Record, non-zero when a pointer
  union Scalar {
    std::int64_t i;
    double f;
    bool b;
  } scalar_{0};
  std::string_view text_;
  std::shared_ptr<const Shared> shared_;
};

// A function that templates can call by name, added with Set::Funcs as with Go's Template.Funcs.
// It is given its evaluated arguments and returns a value or an error, which the execution reports
// as "error calling NAME: " and the error's text. It may run on many threads at once.
using Function = std::function<porch::Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Function, std::less<>>;

// One named set of templates. Parse is called while the set is built (one thread); Execute and
// Has may then run on many threads at once.
class Set {
 public:
  Set();  // empty, with an empty name of its own
  ~Set();
  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // Adds functions for the templates parsed afterwards, replacing any of the same name; they are
  // found before the builtins, at parse and at execution. A name that is neither stays a parse
  // error. Called while the set is built, as Parse is.
  void Funcs(FuncMap funcs);

  // Parses `text` as the template `name` (plus any {{define}}d templates inside it) into the set.
  // A later body takes a name over unless it is only white space and comments apart from its
  // definitions. Errors name the template and the line.
  std::optional<porch::Error> Parse(std::string_view name, std::string_view text);

  // Executes template `name` with `data`, appending the output to `out`. On any error `out` is
  // left exactly as it was, and the error is returned. A name the set lacks fails with
  // `html/template: "name" is undefined`.
  std::optional<porch::Error> Execute(std::string& out, std::string_view name,
                                      const Value& data) const;

  // Makes the escaping analysis of template `name` now rather than at its first execution and
  // returns its error, which every execution of that template then returns too.
  std::optional<porch::Error> Escape(std::string_view name) const;

  bool Has(std::string_view name) const;

  // The names of the templates in the set, sorted.
  std::vector<std::string> Names() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace porch::htmltemplate
