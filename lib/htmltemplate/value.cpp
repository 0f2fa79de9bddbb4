/*
 * Builds and reads template values as a kind tag plus inline scalar, text view and shared payload.
 * Each factory starts from the missing value and sets the fields its kind needs; the accessors
 * test the kind before they touch the payload, because the kind decides which variant alternative
 * is there. Copies share one payload, which is const once stored.
 */
#include "htmltemplate/value.h"

#include <variant>

namespace porch::htmltemplate {

// Owned payloads of a Value: a string, or one of the containers.
struct Value::Shared {
  std::variant<std::string, ListType, MapType, RecordType, double> payload;  // double: imag
};

Value::Value() = default;

Value Value::Nil() {
  Value v;
  v.kind_ = Kind::Nil;
  return v;
}

Value Value::Int(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Int;
  v.scalar_.i = i;
  return v;
}

Value Value::Int(std::int64_t i, IntType type) {
  Value v = Int(i);
  v.sub_ = static_cast<std::uint8_t>(type);
  return v;
}

Value Value::Complex(double re, double im) {
  Value v;
  v.kind_ = Kind::Complex;
  v.scalar_.f = re;
  v.shared_ = std::make_shared<Shared>(Shared{im});
  return v;
}

// The kind test comes first because scalars leave shared_ null.
double Value::Imag() const {
  return kind_ == Kind::Complex ? std::get<double>(shared_->payload) : 0;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.scalar_.b = b;
  return v;
}

Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::Float;
  v.scalar_.f = f;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  auto shared = std::make_shared<Shared>(Shared{std::move(s)});
  // The view must point into the shared payload, not into s: a short string may keep its bytes
  // inside the object, and those move with it.
  v.text_ = std::get<std::string>(shared->payload);
  v.shared_ = std::move(shared);
  return v;
}

Value Value::HTML(std::string s) {
  Value v = String(std::move(s));
  v.kind_ = Kind::HTML;
  return v;
}

// With shared_ left null, neither copies nor Substr results keep these bytes alive.
Value Value::HTMLRef(std::string_view s) {
  Value v;
  v.kind_ = Kind::HTML;
  v.text_ = s;
  return v;
}

Value Value::StringRef(std::string_view s) {
  Value v;
  v.kind_ = Kind::String;
  v.text_ = s;
  return v;
}

Value Value::List(ListType items) {
  Value v;
  v.kind_ = Kind::List;
  v.shared_ = std::make_shared<Shared>(Shared{std::move(items)});
  return v;
}

Value Value::Map(MapType entries) {
  Value v;
  v.kind_ = Kind::Map;
  v.shared_ = std::make_shared<Shared>(Shared{std::move(entries)});
  return v;
}

Value Value::Record(RecordType fields) {
  Value v;
  v.kind_ = Kind::Record;
  v.shared_ = std::make_shared<Shared>(Shared{std::move(fields)});
  return v;
}

Value Value::PointerTo(RecordType fields) {
  Value v = Record(std::move(fields));
  v.sub_ = 1;
  return v;
}

const Value::ListType* Value::AsList() const {
  return kind_ == Kind::List ? &std::get<ListType>(shared_->payload) : nullptr;
}

const Value::MapType* Value::AsMap() const {
  return kind_ == Kind::Map ? &std::get<MapType>(shared_->payload) : nullptr;
}

const Value::RecordType* Value::AsRecord() const {
  return kind_ == Kind::Record ? &std::get<RecordType>(shared_->payload) : nullptr;
}

const Value* Value::Lookup(std::string_view name) const {
  if (const MapType* m = AsMap()) {
    auto it = m->find(name);
    return it == m->end() ? nullptr : &it->second;
  }
  // A linear scan in declared order, so the first of two fields with the same name wins.
  if (const RecordType* r = AsRecord()) {
    for (const auto& [field, value] : *r) {
      if (field == name) return &value;
    }
  }
  return nullptr;
}

// Copying the whole value keeps the payload alive for the narrower view. Bytes [1, 3) of "hello"
// give "el"; an end past the text is cut to its length, but a begin past it throws
// std::out_of_range.
Value Value::Substr(std::size_t begin, std::size_t end) const {
  Value v = *this;
  v.text_ = text_.substr(begin, end - begin);
  return v;
}

}  // namespace porch::htmltemplate
