#include "jsondecode/jsondecode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "text/ascii.h"
#include "text/utf8.h"

namespace porch::jsondecode::detail {
namespace {

using nlohmann::json;
using porch::text::IsASCIIDigit;

// Length of the well-formed UTF-8 sequence of two or more bytes at s[i], or 0 when the byte
// there starts none.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  porch::text::DecodedUTF8 d = porch::text::DecodeUTF8(s.substr(i));
  return d.size > 1 ? d.size : 0;
}

int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    int d = porch::text::HexDigitValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// End of the JSON number that starts at s[i], by the grammar's longest match.
std::size_t numberEnd(std::string_view s, std::size_t i) {
  auto digits = [&] {
    while (i < s.size() && IsASCIIDigit(s[i])) ++i;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i + 1 < s.size() && s[i] == '.' && IsASCIIDigit(s[i + 1])) {
    ++i;
    digits();
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && IsASCIIDigit(s[j])) {
      i = j;
      digits();
    }
  }
  return i;
}

// A number as the parser's stand-in for one too large for a double: the same length, so that
// offsets stay those of the input.
bool isStandIn(std::string_view n) {
  if (n.starts_with('-')) n.remove_prefix(1);
  return n.size() >= 3 && n.starts_with("0e") && n.find_first_not_of('0', 2) == n.npos;
}

// The text handed to the parser: the input with, inside strings, every byte that starts no
// well-formed UTF-8 sequence replaced by U+FFFD and every lone surrogate escape replaced by
// \uFFFD, and every number too large for a double (valid JSON, which the parser would refuse)
// replaced by a stand-in of the same length. Everything else, including every syntax error,
// is left for the parser. The replaced bytes in strings grow the text, so `shifts` keeps where
// it grew, to report offsets of the input.
struct Prepared {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> shifts;  // (offset in text, growth so far)
  std::vector<std::string> standIns;  // every number that reads as a stand-in, as written

  std::size_t inputOffset(std::size_t offset) const {
    auto it = std::upper_bound(shifts.begin(), shifts.end(), offset,
                               [](std::size_t o, const auto& s) { return o < s.first; });
    return it == shifts.begin() ? offset : offset - std::prev(it)->second;
  }
};

bool isSurrogate(int v, int lo, int hi) { return v >= lo && v <= hi; }

Prepared prepare(std::string_view in) {
  Prepared p;
  p.text.reserve(in.size());
  std::size_t growth = 0;
  bool inString = false;
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    if (!inString && (c == '-' || IsASCIIDigit(c))) {
      std::size_t end = std::max(numberEnd(in, i), i + 1);
      std::string number(in.substr(i, end - i));
      std::string given = number;
      if (std::isinf(std::strtod(number.c_str(), nullptr)) && number.size() >= 5) {
        std::size_t sign = number[0] == '-' ? 1 : 0;
        number.replace(sign, number.npos, "0e" + std::string(number.size() - sign - 2, '0'));
      }
      if (isStandIn(number)) p.standIns.push_back(std::move(given));
      p.text += number;
      i = end;
    } else if (!inString) {
      inString = c == '"';
      p.text += in[i++];
    } else if (c == '"') {
      inString = false;
      p.text += in[i++];
    } else if (c == '\\') {
      int v = i + 1 < in.size() && in[i + 1] == 'u' ? hex4(in, i + 2) : -1;
      if (v >= 0 && isSurrogate(v, 0xD800, 0xDBFF)) {
        bool paired = in.substr(i + 6, 2) == "\\u" && isSurrogate(hex4(in, i + 8), 0xDC00, 0xDFFF);
        if (paired) {
          p.text.append(in.substr(i, 12));
          i += 12;
        } else {
          p.text += "\\uFFFD";
          i += 6;
        }
      } else if (v >= 0 && isSurrogate(v, 0xDC00, 0xDFFF)) {
        p.text += "\\uFFFD";
        i += 6;
      } else {
        // Any other escape goes to the parser as it is (two bytes, so an escaped quote does
        // not end the string here).
        p.text.append(in.substr(i, 2));
        i += 2;
      }
    } else if (c < 0x80) {
      p.text += in[i++];
    } else if (std::size_t len = utf8Length(in, i); len > 0) {
      p.text.append(in.substr(i, len));
      i += len;
    } else {
      p.text += "\xEF\xBF\xBD";
      ++i;
      growth += 2;
      p.shifts.emplace_back(p.text.size(), growth);
    }
  }
  return p;
}

// Start of the token that ends at `end` in a text that the parser has read without fault up
// to there: tokens are found again from the start by the lexical rules of JSON.
std::size_t tokenStart(std::string_view s, std::size_t end) {
  std::size_t i = 0, start = 0;
  while (i < end) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    start = i;
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      ++i;
    } else if (c == 't' || c == 'n') {
      i += 4;
    } else if (c == 'f') {
      i += 5;
    } else if (c == '-' || IsASCIIDigit(c)) {
      i = std::max(numberEnd(s, i), i + 1);
    } else {
      ++i;
    }
  }
  return start;
}

std::string describeChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("0x{:02X}", c);
}

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::String:
      return "a string";
    case Kind::Int:
      return "an integer";
    case Kind::Bool:
      return "a boolean";
    case Kind::Record:
      return "an object";
    case Kind::Array:
      return "an array";
  }
  return "a value";
}

// Fills the record as the parser reports the document's events in order. A frame is an open
// object or array; `type` is null for one that is being skipped.
class Decoder : public nlohmann::json_sax<json> {
  // A number where another type belongs is not quoted back: the field may hold a secret (an API
  // key) written without its quotes, and the error reaches the log. A number refused by an
  // integer field is quoted, to show its fraction, exponent or size.
  static constexpr std::string_view kNumber = "a number";

 public:
  Decoder(const Type& root, void* out, std::string_view input, const Prepared& prepared)
      : root_{&root, out}, input_(input), prepared_(prepared) {}

  std::optional<Error> result() {
    if (syntaxError_) return std::move(syntaxError_);
    return std::move(typeError_);
  }

  bool null() override {
    Slot s = next();
    if (s.type && s.type->kind == Kind::Array) s.type->resize(s.target, 0);
    return true;
  }

  bool boolean(bool v) override {
    Slot s = next();
    if (!accepts(s, Kind::Bool, v ? "true" : "false")) return true;
    *static_cast<bool*>(s.target) = v;
    return true;
  }

  bool number_integer(number_integer_t v) override {
    Slot s = next();
    if (!accepts(s, Kind::Int, kNumber)) return true;
    *static_cast<std::int64_t*>(s.target) = v;
    return true;
  }

  bool number_unsigned(number_unsigned_t v) override {
    Slot s = next();
    if (!accepts(s, Kind::Int, kNumber)) return true;
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      typeFailure(s, fmt::format("number {} (out of the 64-bit range)", v));
      return true;
    }
    *static_cast<std::int64_t*>(s.target) = static_cast<std::int64_t>(v);
    return true;
  }

  bool number_float(number_float_t, const string_t& parsed) override {
    std::string raw = parsed;
    if (isStandIn(raw) && standIn_ < prepared_.standIns.size())
      raw = prepared_.standIns[standIn_++];
    Slot s = next();
    if (!accepts(s, Kind::Int, kNumber)) return true;
    // Every number the parser does not give as an integer has a fraction, an exponent, or is
    // outside the 64-bit range.
    typeFailure(s, fmt::format("number {}", raw));
    return true;
  }

  bool string(string_t& v) override {
    Slot s = next();
    if (!accepts(s, Kind::String, "a string")) return true;
    *static_cast<std::string*>(s.target) = std::move(v);
    return true;
  }

  bool binary(binary_t&) override { return true; }  // not produced by JSON input

  bool start_object(std::size_t) override {
    Slot s = next();
    bool ok = accepts(s, Kind::Record, "an object");
    frames_.push_back(Frame{ok ? s.type : nullptr, s.target, {}, {}, 0});
    return true;
  }

  bool key(string_t& k) override {
    Frame& f = frames_.back();
    f.key = std::move(k);
    f.pending = Slot{};
    if (!f.type || failed()) return true;
    const detail::Field* match = nullptr;
    for (const auto& field : f.type->fields) {
      if (field.name == f.key) {
        match = &field;
        break;
      }
    }
    if (!match) {
      std::string folded = porch::text::FoldCase(f.key);
      for (const auto& field : f.type->fields) {
        if (field.folded == folded) {
          match = &field;
          break;
        }
      }
    }
    if (match) f.pending = Slot{match->type.get(), match->member(f.target)};
    return true;
  }

  bool end_object() override {
    frames_.pop_back();
    return true;
  }

  bool start_array(std::size_t) override {
    Slot s = next();
    bool ok = accepts(s, Kind::Array, "an array");
    frames_.push_back(Frame{ok ? s.type : nullptr, s.target, {}, {}, 0});
    return true;
  }

  bool end_array() override {
    Frame& f = frames_.back();
    // Elements beyond this array's length are left over from an earlier member of the same
    // name.
    if (f.type && !failed()) f.type->resize(f.target, f.index);
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    const std::string& text = prepared_.text;
    if (position == 0 || position > text.size()) {
      syntaxError_ = Error("json: unexpected end of input");
      return false;
    }
    // The lexer stops on the character it cannot use; the parser stops after a whole token
    // that does not fit there, whose first character is then the offending one.
    bool lexerError = std::string_view(ex.what()).find("last read:") != std::string_view::npos;
    std::size_t at = lexerError ? position - 1 : tokenStart(text, position);
    std::size_t offset = prepared_.inputOffset(at);
    syntaxError_ =
        Error(fmt::format("json: invalid character {} at offset {}",
                          describeChar(static_cast<unsigned char>(input_[offset])), offset));
    return false;
  }

 private:
  struct Slot {
    const Type* type = nullptr;  // null: skip the value
    void* target = nullptr;
  };
  struct Frame {
    const Type* type;
    void* target;
    std::string key;        // object: the key of the current member
    Slot pending;           // object: where its value goes
    std::size_t index = 0;  // array: elements seen so far
  };

  bool failed() const { return typeError_.has_value(); }

  // Where the value that starts now goes.
  Slot next() {
    if (failed()) return Slot{};
    if (frames_.empty()) return std::exchange(root_, Slot{});
    Frame& f = frames_.back();
    if (!f.type) return Slot{};
    if (f.type->kind == Kind::Record) return std::exchange(f.pending, Slot{});
    std::size_t i = f.index++;
    if (f.type->size(f.target) <= i) f.type->resize(f.target, i + 1);
    return Slot{f.type->elem.get(), f.type->at(f.target, i)};
  }

  bool accepts(const Slot& s, Kind kind, std::string_view got) {
    if (!s.type) return false;
    if (s.type->kind == kind) return true;
    typeFailure(s, got);
    return false;
  }

  void typeFailure(const Slot& s, std::string_view got) {
    std::string path;
    for (const auto& f : frames_) {
      if (!f.type) break;
      if (f.type->kind == Kind::Record) {
        path += path.empty() ? f.key : "." + f.key;
      } else {
        path += fmt::format("[{}]", f.index - 1);
      }
    }
    std::string where = path.empty() ? "the top-level value" : fmt::format("key \"{}\"", path);
    typeError_ =
        Error(fmt::format("json: {} expects {}, got {}", where, kindName(s.type->kind), got));
  }

  Slot root_;
  std::string_view input_;
  const Prepared& prepared_;
  std::size_t standIn_ = 0;
  std::vector<Frame> frames_;
  std::optional<Error> syntaxError_;
  std::optional<Error> typeError_;
};

}  // namespace

std::optional<Error> decode(std::string_view text, const Type& root, void* out) {
  // The parser would skip a byte-order mark; porch refuses it like any other stray character.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Error("json: invalid character U+FEFF (byte-order mark) at offset 0");
  }
  Prepared prepared = prepare(text);
  Decoder decoder(root, out, text, prepared);
  json::sax_parse(prepared.text, &decoder, json::input_format_t::json, /*strict=*/true,
                  /*ignore_comments=*/false);
  return decoder.result();
}

}  // namespace porch::jsondecode::detail
