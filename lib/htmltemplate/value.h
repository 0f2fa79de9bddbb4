#pragma once
// The values templates see: Value (Go's data, from scalars to records and pointers to them), and
// the functions a set is given by name (Function, FuncMap).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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

}  // namespace porch::htmltemplate
