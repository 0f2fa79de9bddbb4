#pragma once
// Decoding a JSON text into a C++ record by field name.
//
// A record is described once by a Schema: its JSON member names, each bound to a member of the
// record, with nested schemas for nested records and vectors of records. Decoding then follows
// the same rules at every level:
//   - the whole text must be one JSON value with only JSON white space around it; a UTF-8
//     byte-order mark is refused; any syntax error fails the decoding, even after a type error;
//   - a member is matched to a field by its exact name first, then without regard to letter
//     case (Unicode simple case folding); members that match no field are skipped, whatever
//     they hold;
//   - a missing member leaves the field as it was (empty in a new record); null leaves a text,
//     integer, boolean or record as it was and empties a vector;
//   - members are taken in document order, each decoded into its field in place, so the last
//     of repeated members wins, counting those that differ only in letter case;
//   - types are strict: only a string fills a text, only a plain decimal integer in the signed
//     64-bit range fills an integer (2.0 and 1e3 do not), only true/false a boolean, only an
//     object a record and only an array a vector;
//   - strings come with their escapes resolved; invalid UTF-8 and lone surrogate escapes become
//     U+FFFD.
// Errors are porch's own texts: a syntax error names the offending character and its byte
// offset, a type error the key (dotted path from the top) and the type that was expected.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/error.h"
#include "text/fold.h"

namespace porch::jsondecode {

namespace detail {

enum class Kind { String, Int, Bool, Record, Array };

struct Type;

struct Field {
  std::string name;
  std::string folded;
  std::shared_ptr<const Type> type;
  std::function<void*(void*)> member;  // record -> its member
};

struct Type {
  Kind kind = Kind::Record;
  std::vector<Field> fields;                       // Record
  std::shared_ptr<const Type> elem;                // Array
  std::function<std::size_t(const void*)> size;    // Array
  std::function<void(void*, std::size_t)> resize;  // Array
  std::function<void*(void*, std::size_t)> at;     // Array
};

std::optional<Error> decode(std::string_view text, const Type& root, void* out);

template <class E>
std::shared_ptr<Type> vectorOf(std::shared_ptr<const Type> elem) {
  auto t = std::make_shared<Type>();
  t->kind = Kind::Array;
  t->elem = std::move(elem);
  t->size = [](const void* v) { return static_cast<const std::vector<E>*>(v)->size(); };
  t->resize = [](void* v, std::size_t n) { static_cast<std::vector<E>*>(v)->resize(n); };
  t->at = [](void* v, std::size_t i) -> void* { return &(*static_cast<std::vector<E>*>(v))[i]; };
  return t;
}

template <class M>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};

// The type of a member that needs no schema of its own: text, integer, boolean, or a vector of
// those.
template <class M>
std::shared_ptr<const Type> scalarType() {
  if constexpr (IsVector<M>::value) {
    return vectorOf<typename M::value_type>(scalarType<typename M::value_type>());
  } else {
    static_assert(std::is_same_v<M, std::string> || std::is_same_v<M, std::int64_t> ||
                      std::is_same_v<M, bool>,
                  "a member is a std::string, std::int64_t, bool, or a vector of them; records "
                  "need a Schema");
    auto t = std::make_shared<Type>();
    t->kind = std::is_same_v<M, std::string>    ? Kind::String
              : std::is_same_v<M, std::int64_t> ? Kind::Int
                                                : Kind::Bool;
    return t;
  }
}

}  // namespace detail

// Describes how the members of a JSON object fill a record of type T.
template <class T>
class Schema {
 public:
  Schema() : type_(std::make_shared<detail::Type>()) {}

  // A text, integer or boolean member, or a vector of them.
  template <class M>
  Schema& Field(std::string name, M T::*member) {
    return add(std::move(name), detail::scalarType<M>(), member);
  }

  // A nested record.
  template <class M>
  Schema& Field(std::string name, M T::*member, const Schema<M>& nested) {
    return add(std::move(name), nested.type(), member);
  }

  // A vector of records.
  template <class E>
  Schema& Field(std::string name, std::vector<E> T::*member, const Schema<E>& elem) {
    return add(std::move(name), detail::vectorOf<E>(elem.type()), member);
  }

  // Decodes text into a new record; no partly filled record is ever returned.
  Result<T> Decode(std::string_view text) const {
    T out{};
    if (auto err = detail::decode(text, *type_, &out)) return std::unexpected(std::move(*err));
    return out;
  }

  std::shared_ptr<const detail::Type> type() const { return type_; }

 private:
  template <class M>
  Schema& add(std::string name, std::shared_ptr<const detail::Type> type, M T::*member) {
    std::string folded = porch::text::FoldCase(name);
    type_->fields.push_back(detail::Field{
        std::move(name), std::move(folded), std::move(type),
        [member](void* record) -> void* { return &(static_cast<T*>(record)->*member); }});
    return *this;
  }

  std::shared_ptr<detail::Type> type_;
};

}  // namespace porch::jsondecode
