/*
 * Implements the functions a pipeline can call, the tables that find them by name or id, and the
 * dispatch to the HTML, JS, URL and CSS escapers. Builtins take their arguments as a span and
 * throw CallError on bad input; guarded turns that into a failed result, to which the executor
 * adds the function's name. Escapers are reached in two ways: Escape appends straight to a given
 * string, while escaperFn wraps it as a callable that returns a value. Argument counts are checked
 * by the executor against the table, so the builtins index their span without testing its size.
 */
#include "htmltemplate/funcs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "htmltemplate/content.h"
#include "htmltemplate/css.h"
#include "htmltemplate/format.h"
#include "htmltemplate/html.h"
#include "htmltemplate/js.h"
#include "htmltemplate/url.h"

namespace porch::htmltemplate {

// Text is judged by length alone, so the string "0" is true while the number 0 is false. A record
// is true even if it has no fields, unlike an empty list or map.
bool Truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Missing:
    case Value::Kind::Nil:
      return false;
    case Value::Kind::Bool:
      return v.AsBool();
    case Value::Kind::Int:
      return v.AsInt() != 0;
    case Value::Kind::Float:
      return v.AsFloat() != 0;
    case Value::Kind::Complex:
      return v.Real() != 0 || v.Imag() != 0;
    case Value::Kind::String:
    case Value::Kind::HTML:
      return !v.AsText().empty();
    case Value::Kind::List:
      return !v.AsList()->empty();
    case Value::Kind::Map:
      return !v.AsMap()->empty();
    case Value::Kind::Record:
      return true;
  }
  return false;
}

namespace {

// Groups the value kinds for comparison; two values are compared by content only within one group.
// Invalid stands for missing and nil, Other for lists, maps and records.
enum class BasicKind { Invalid, Bool, Int, Float, Complex, String, Other };

BasicKind basicKind(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Missing:
    case Value::Kind::Nil:
      return BasicKind::Invalid;
    case Value::Kind::Bool:
      return BasicKind::Bool;
    case Value::Kind::Int:
      return BasicKind::Int;
    case Value::Kind::Float:
      return BasicKind::Float;
    case Value::Kind::Complex:
      return BasicKind::Complex;
    case Value::Kind::String:
    // HTML shares a group with String, so the two compare by their text.
    case Value::Kind::HTML:
      return BasicKind::String;
    default:
      return BasicKind::Other;
  }
}

// Thrown by the builtins; the caller adds "error calling NAME: ".
struct CallError {
  std::string message;
};

// True if a equals one of the rest, tested in order. A match returns before later operands are
// looked at: 1 against 1 and "x" is true, but 1 against "x" and 1 throws.
bool eq(const Value& a, const Value* rest, std::size_t n) {
  if (n == 0) throw CallError{"missing argument for comparison"};
  BasicKind k1 = basicKind(a);
  for (std::size_t i = 0; i < n; ++i) {
    const Value& b = rest[i];
    BasicKind k2 = basicKind(b);
    bool t = false;
    if (k1 != k2) {
      // A missing or nil value against a real one is unequal rather than an error, so comparing an
      // absent map key with a string gives false.
      if (k1 != BasicKind::Invalid && k2 != BasicKind::Invalid) {
        throw CallError{"incompatible types for comparison"};
      }
    } else {
      switch (k1) {
        case BasicKind::Bool:
          t = a.AsBool() == b.AsBool();
          break;
        case BasicKind::Int:
          t = a.AsInt() == b.AsInt();
          break;
        case BasicKind::Float:
          t = a.AsFloat() == b.AsFloat();
          break;
        case BasicKind::Complex:
          t = a.Real() == b.Real() && a.Imag() == b.Imag();
          break;
        case BasicKind::String:
          t = a.AsText() == b.AsText();
          break;
        case BasicKind::Invalid:
          // Both are missing or nil, in either combination, and count as equal.
          t = true;
          break;
        case BasicKind::Other:
          throw CallError{fmt::format("non-comparable type {}: {}", TypeName(a), TypeName(b))};
      }
    }
    if (t) return true;
  }
  return false;
}

// Orders ints, floats and text; text goes byte by byte, so "Z" comes before "a". Nothing is
// converted: 1 against 2.5 mixes two groups and throws.
bool lt(const Value& a, const Value& b) {
  BasicKind k1 = basicKind(a), k2 = basicKind(b);
  if (k1 == BasicKind::Invalid || k1 == BasicKind::Other || k2 == BasicKind::Invalid ||
      k2 == BasicKind::Other) {
    throw CallError{"invalid type for comparison"};
  }
  if (k1 != k2) throw CallError{"incompatible types for comparison"};
  switch (k1) {
    // Bools, like complex numbers, can be tested for equality but have no order.
    case BasicKind::Bool:
      throw CallError{"invalid type for comparison"};
    case BasicKind::Int:
      return a.AsInt() < b.AsInt();
    case BasicKind::Float:
      return a.AsFloat() < b.AsFloat();
    case BasicKind::String:
      return a.AsText() < b.AsText();
    default:
      throw CallError{"invalid type for comparison"};
  }
}

// Accepts cap itself, because a slice may start or end there, and leaves the stricter test to
// index. For a list of 3, the index 3 gives slice an empty tail but makes index fail.
std::int64_t indexArg(const Value& index, std::size_t cap) {
  if (index.kind() == Value::Kind::Missing || index.kind() == Value::Kind::Nil) {
    throw CallError{"cannot index slice/array with nil"};
  }
  if (index.kind() != Value::Kind::Int) {
    throw CallError{fmt::format("cannot index slice/array with type {}", TypeName(index))};
  }
  std::int64_t x = index.AsInt();
  // The cast is reached only when x is not negative, so it can't change the number.
  if (x < 0 || static_cast<std::uint64_t>(x) > cap) {
    throw CallError{fmt::format("index out of range: {}", x)};
  }
  return x;
}

// Applies the indexes one after another, each to the result of the one before: a list of maps with
// 2 and "name" gives the name entry of the third map. With no index the item comes back unchanged.
Value index(const Value& item0, const Value* idx, std::size_t n) {
  Value item = item0;
  if (item.kind() == Value::Kind::Missing || item.kind() == Value::Kind::Nil) {
    throw CallError{"index of untyped nil"};
  }
  for (std::size_t i = 0; i < n; ++i) {
    switch (item.kind()) {
      case Value::Kind::List: {
        const auto& l = *item.AsList();
        std::int64_t x = indexArg(idx[i], l.size());
        if (static_cast<std::size_t>(x) >= l.size()) {
          throw CallError{fmt::format("index out of range: {}", x)};
        }
        // Copied out before item is overwritten, since the element belongs to the list that item
        // holds.
        Value next = l[static_cast<std::size_t>(x)];
        item = std::move(next);
        break;
      }
      case Value::Kind::String:
      case Value::Kind::HTML: {
        std::string_view s = item.AsText();
        std::int64_t x = indexArg(idx[i], s.size());
        if (static_cast<std::size_t>(x) >= s.size()) {
          throw CallError{fmt::format("index out of range: {}", x)};
        }
        // Text is indexed by byte and yields a number: index 1 of "abc" is 98.
        item = Value::Int(static_cast<unsigned char>(s[static_cast<std::size_t>(x)]),
                          Value::IntType::Uint8);
        break;
      }
      case Value::Kind::Map: {
        if (!IsStringKind(idx[i])) {
          throw CallError{fmt::format("value has type {}; should be string", TypeName(idx[i]))};
        }
        const Value* v = item.Lookup(idx[i].AsText());
        // An absent key gives nil, not an error. A further index on that nil then fails.
        Value next = v ? *v : Value::Nil();
        item = std::move(next);
        break;
      }
      case Value::Kind::Missing:
      case Value::Kind::Nil:
        throw CallError{"index of nil pointer"};
      default:
        throw CallError{fmt::format("can't index item of type {}", TypeName(item))};
    }
  }
  return item;
}

// Takes the range from the first index up to, but not including, the second. Indexes left out
// default to the start and the length: a list of 5 with the single index 2 gives elements 2, 3 and
// 4.
Value slice(const Value& item, const Value* idx, std::size_t n) {
  if (item.kind() == Value::Kind::Missing || item.kind() == Value::Kind::Nil) {
    throw CallError{"slice of untyped nil"};
  }
  if (n > 3) throw CallError{fmt::format("too many slice indexes: {}", n)};
  std::size_t len = 0;
  if (IsStringKind(item)) {
    if (n == 3) throw CallError{"cannot 3-index slice a string"};
    len = item.AsText().size();
  } else if (item.kind() == Value::Kind::List) {
    len = item.AsList()->size();
  } else {
    throw CallError{fmt::format("can't slice item of type {}", TypeName(item))};
  }
  std::int64_t ix[3] = {0, static_cast<std::int64_t>(len), static_cast<std::int64_t>(len)};
  for (std::size_t i = 0; i < n; ++i) ix[i] = indexArg(idx[i], len);
  if (ix[0] > ix[1]) throw CallError{fmt::format("invalid slice index: {} > {}", ix[0], ix[1])};
  // The third index is checked for range and order but does not change the result. Without it
  // there is nothing to compare, as indexArg already keeps ix[1] within the length.
  if (n == 3 && ix[1] > ix[2]) {
    throw CallError{fmt::format("invalid slice index: {} > {}", ix[1], ix[2])};
  }
  if (IsStringKind(item)) {
    return item.Substr(static_cast<std::size_t>(ix[0]), static_cast<std::size_t>(ix[1]));
  }
  const auto& l = *item.AsList();
  return Value::List(Value::ListType(l.begin() + ix[0], l.begin() + ix[1]));
}

// Runs a builtin that reports its failures by throwing CallError, turning them into values.
template <Value (*F)(std::span<const Value>)>
porch::Result<Value> guarded(std::span<const Value> args) {
  // F is a template parameter, so each builtin gets a plain function whose address fits the table.
  // Other exceptions pass through to the executor's entry point.
  try {
    return F(args);
  } catch (CallError& e) {
    return porch::Fail(std::move(e.message));
  }
}

Value notFn(std::span<const Value> a) { return Value::Bool(!Truth(a[0])); }

// The length of text is in bytes, so a letter that takes two bytes in UTF-8 counts as 2. Numbers
// and records have no length and throw.
Value lenFn(std::span<const Value> a) {
  const Value& v = a[0];
  switch (v.kind()) {
    case Value::Kind::String:
    case Value::Kind::HTML:
      return Value::Int(static_cast<std::int64_t>(v.AsText().size()), Value::IntType::Int);
    case Value::Kind::List:
      return Value::Int(static_cast<std::int64_t>(v.AsList()->size()), Value::IntType::Int);
    case Value::Kind::Map:
      return Value::Int(static_cast<std::int64_t>(v.AsMap()->size()), Value::IntType::Int);
    case Value::Kind::Missing:
    case Value::Kind::Nil:
      throw CallError{"len of nil pointer"};
    default:
      throw CallError{fmt::format("len of type {}", TypeName(v))};
  }
}

// a[0] is the item and the rest are its indexes; the table's minimum of one argument guarantees
// the item.
Value indexFn(std::span<const Value> a) { return index(a[0], a.data() + 1, a.size() - 1); }
Value sliceFn(std::span<const Value> a) { return slice(a[0], a.data() + 1, a.size() - 1); }

Value printFn(std::span<const Value> a) {
  std::string s;
  Sprint(a.data(), a.size(), s);
  return Value::String(std::move(s));
}

Value printlnFn(std::span<const Value> a) {
  std::string s;
  Sprintln(a.data(), a.size(), s);
  return Value::String(std::move(s));
}

// Reads a[0] as text without looking at its kind. The firstIsText flag in the table makes the
// executor refuse anything but a String there, HTML values included.
Value printfFn(std::span<const Value> a) {
  std::string s;
  Sprintf(a[0].AsText(), a.data() + 1, a.size() - 1, s);
  return Value::String(std::move(s));
}

// The table lets eq through with one argument; the comparison then gets n = 0 and throws its own
// message.
Value eqFn(std::span<const Value> a) { return Value::Bool(eq(a[0], a.data() + 1, a.size() - 1)); }
Value neFn(std::span<const Value> a) { return Value::Bool(!eq(a[0], a.data() + 1, 1)); }
Value ltFn(std::span<const Value> a) { return Value::Bool(lt(a[0], a[1])); }
// lt runs first and throws for values without an order, so two bools fail here although eq could
// compare them. gtFn depends on the same order.
Value leFn(std::span<const Value> a) {
  return Value::Bool(lt(a[0], a[1]) || eq(a[0], a.data() + 1, 1));
}
Value gtFn(std::span<const Value> a) {
  return Value::Bool(!(lt(a[0], a[1]) || eq(a[0], a.data() + 1, 1)));
}
Value geFn(std::span<const Value> a) { return Value::Bool(!lt(a[0], a[1])); }

// The builtins html, js and urlquery: their arguments' text, escaped by `EscapeText`.
template <void (*EscapeText)(std::string_view, std::string&)>
Value escapedArgsFn(std::span<const Value> a) {
  // Two strings are needed, because the escaper reads the joined text from one while it appends to
  // the other.
  std::string s, out;
  EvalArgs(a, s);
  EscapeText(s, out);
  return Value::String(std::move(out));
}

// No kind of value is a function, so this fails whatever it is given.
Value callFn(std::span<const Value> a) {
  throw CallError{fmt::format("non-function of type {}", TypeName(a[0]))};
}

// An escaping function called by name in the middle of a pipeline: its arguments' text,
// escaped.
template <Func F>
porch::Result<Value> escaperFn(std::span<const Value> a) {
  // A single argument keeps its kind, which matters to escapers that treat HTML or numbers apart
  // from plain text. Several are joined into one String, and with none an empty Value is escaped.
  Value v = a.size() == 1 ? a[0] : Value();
  if (a.size() > 1) {
    // fmt.Sprint of the operands, each pointer followed to its record.
    std::vector<Value> shown;
    shown.reserve(a.size());
    for (const Value& e : a) shown.push_back(e.Indirect());
    std::string joined;
    Sprint(shown.data(), shown.size(), joined);
    v = Value::String(std::move(joined));
  }
  std::string s, scratch;
  Escape(F, v, s, scratch);
  return Value::String(std::move(s));
}

// One slot of the table below; EscaperName and EscaperDef each read one half of it.
struct EscaperEntry {
  std::string_view name;
  FuncDef def;
};

template <Func F>
constexpr EscaperEntry escaper(std::string_view name) {
  // Zero and true allow any number of arguments, none included; the final false puts no limit on
  // the kind of the first.
  return {name, FuncDef{F, &escaperFn<F>, 0, true, false}};
}

// Indexed by Func, from EvalArgs on.
constexpr std::array<EscaperEntry, 17> kEscapers{{
    escaper<Func::EvalArgs>("_eval_args_"),
    escaper<Func::AttrEscaper>("_html_template_attrescaper"),
    escaper<Func::CommentEscaper>("_html_template_commentescaper"),
    escaper<Func::CssEscaper>("_html_template_cssescaper"),
    escaper<Func::CssValueFilter>("_html_template_cssvaluefilter"),
    escaper<Func::HtmlNameFilter>("_html_template_htmlnamefilter"),
    escaper<Func::HtmlEscaper>("_html_template_htmlescaper"),
    escaper<Func::JsRegexpEscaper>("_html_template_jsregexpescaper"),
    escaper<Func::JsStrEscaper>("_html_template_jsstrescaper"),
    escaper<Func::JsTmplLitEscaper>("_html_template_jstmpllitescaper"),
    escaper<Func::JsValEscaper>("_html_template_jsvalescaper"),
    escaper<Func::NospaceEscaper>("_html_template_nospaceescaper"),
    escaper<Func::RcdataEscaper>("_html_template_rcdataescaper"),
    escaper<Func::SrcsetEscaper>("_html_template_srcsetescaper"),
    escaper<Func::UrlEscaper>("_html_template_urlescaper"),
    escaper<Func::UrlNormalizer>("_html_template_urlnormalizer"),
    escaper<Func::UrlFilter>("_html_template_urlfilter"),
}};

// The table is indexed by Func: its order must follow the enum's.
static_assert([] {
  // Runs at compile time and requires slot i to hold the id EvalArgs + i. Swapping two rows stops
  // the build, where EscaperDef would otherwise return the wrong function.
  for (std::size_t i = 0; i < kEscapers.size(); ++i) {
    if (kEscapers[i].def.id != static_cast<Func>(static_cast<std::size_t>(Func::EvalArgs) + i)) {
      return false;
    }
  }
  return true;
}());

}  // namespace

const FuncTable& Builtins() {
  // Each entry gives the id, the callable, the argument count and whether more are allowed; printf
  // adds that its first argument must be a string. The entries for and and or have no callable,
  // since the executor evaluates them itself in order to stop early. The table is built on the
  // first call and shared by later ones.
  static const FuncTable kBuiltins = {
      {"and", {Func::And, nullptr, 1, true}},
      {"or", {Func::Or, nullptr, 1, true}},
      {"not", {Func::Not, &guarded<notFn>, 1, false}},
      {"len", {Func::Len, &guarded<lenFn>, 1, false}},
      {"index", {Func::Index, &guarded<indexFn>, 1, true}},
      {"slice", {Func::Slice, &guarded<sliceFn>, 1, true}},
      {"print", {Func::Print, &guarded<printFn>, 0, true}},
      {"printf", {Func::Printf, &guarded<printfFn>, 1, true, true}},
      {"println", {Func::Println, &guarded<printlnFn>, 0, true}},
      {"eq", {Func::Eq, &guarded<eqFn>, 1, true}},
      {"ne", {Func::Ne, &guarded<neFn>, 2, false}},
      {"lt", {Func::Lt, &guarded<ltFn>, 2, false}},
      {"le", {Func::Le, &guarded<leFn>, 2, false}},
      {"gt", {Func::Gt, &guarded<gtFn>, 2, false}},
      {"ge", {Func::Ge, &guarded<geFn>, 2, false}},
      {"html", {Func::Html, &guarded<escapedArgsFn<HTMLEscapeString>>, 0, true}},
      {"js", {Func::Js, &guarded<escapedArgsFn<JSEscapeString>>, 0, true}},
      {"urlquery", {Func::Urlquery, &guarded<escapedArgsFn<QueryEscape>>, 0, true}},
      {"call", {Func::Call, &guarded<callFn>, 1, true}},
  };
  return kBuiltins;
}

// Subtracting EvalArgs turns the id into a slot number, so EvalArgs itself is slot 0. Ids before
// it, such as Html, have no slot and must not be passed.
const FuncDef& EscaperDef(Func id) {
  return kEscapers[static_cast<std::size_t>(id) - static_cast<std::size_t>(Func::EvalArgs)].def;
}

std::string_view EscaperName(Func id) {
  return kEscapers[static_cast<std::size_t>(id) - static_cast<std::size_t>(Func::EvalArgs)].name;
}

// Relies on the enum's order: ids from EvalArgs on count as escapers, while the three escaping
// builtins come earlier and are named one by one. A new id placed after EvalArgs is therefore
// taken for an escaper, and the executor would send it to Escape when it ends an action.
bool IsEscaperFunc(Func f) {
  return f >= Func::EvalArgs || f == Func::Html || f == Func::Js || f == Func::Urlquery;
}

void EvalArgs(std::span<const Value> args, std::string& out) {
  if (args.size() == 1 && args[0].kind() == Value::Kind::String) {
    out += args[0].AsText();
    return;
  }
  // Each operand as text/template prints it: a nil one (a missing map key, nil) as
  // "<no value>", not as fmt's "<nil>", and a pointer followed to its record.
  auto isNil = [](const Value& a) { return a.IsMissing() || a.kind() == Value::Kind::Nil; };
  // With no nil and no pointer among them the arguments are formatted where they are; the copy
  // below is made only when one has to be replaced.
  if (std::none_of(args.begin(), args.end(),
                   [&](const Value& a) { return isNil(a) || a.IsPointer(); })) {
    Sprint(args.data(), args.size(), out);
    return;
  }
  std::vector<Value> shown;
  shown.reserve(args.size());
  for (const Value& a : args)
    shown.push_back(isNil(a) ? Value::StringRef("<no value>") : a.Indirect());
  Sprint(shown.data(), shown.size(), out);
}

// Works in two stages: the first switch serves functions that need the value itself or handle nil
// in their own way, the second those that need only its text. The text of v must not lie in
// scratch, which may be cleared before v is read, nor in out, which may move as it grows. The
// executor keeps separate buffers for this.
void Escape(Func fn, const Value& v, std::string& out, std::string& scratch) {
  switch (fn) {
    case Func::EvalArgs:
      // html/template's own evalArgs (what {{html a b}} becomes): fmt.Sprint of the operand
      // with its pointer followed, nil as "<nil>".
      if (v.kind() == Value::Kind::String) {
        out += v.AsText();
      } else {
        FormatValue(v.Indirect(), out);
      }
      return;
    case Func::Html:
    case Func::Js:
    case Func::Urlquery:
      // text/template's functions: the operand's text, escaped for its language.
      scratch.clear();
      // A missing or nil operand becomes visible text here, unlike in the second stage, where it
      // is an empty string.
      EvalArgs(std::span<const Value>(&v, 1), scratch);
      if (fn == Func::Html) {
        HTMLEscapeString(scratch, out);
      } else if (fn == Func::Js) {
        JSEscapeString(scratch, out);
      } else {
        QueryEscape(scratch, out);
      }
      return;
    case Func::JsValEscaper:
      // Gets the value itself, so numbers, lists and maps arrive with their kind and not as
      // formatted text.
      JSValEscaper(v, out);
      return;
    case Func::CommentEscaper:
      // Appends nothing, so the value is dropped whatever it is.
      return;
    default:
      break;
  }
  // The value's text and whether it is trusted HTML, as the escapers see it: a missing or nil
  // value contributes nothing.
  std::string_view s;
  // Set for the HTML kind alone and passed to just four escapers: text, attribute, RCDATA and
  // unquoted attribute. The others get the same characters as plain text.
  bool trusted = false;
  switch (v.kind()) {
    case Value::Kind::Missing:
    case Value::Kind::Nil:
      break;
    case Value::Kind::String:
      s = v.AsText();
      break;
    case Value::Kind::HTML:
      s = v.AsText();
      trusted = true;
      break;
    default:
      // As Go's escapers print a value: a pointer followed to its record ("{...}", not "&{...}").
      scratch.clear();
      FormatValue(v.Indirect(), scratch);
      // From here s points into scratch, which must stay untouched until the escaper returns.
      s = scratch;
      break;
  }
  switch (fn) {
    case Func::HtmlEscaper:
      HTMLEscaper(s, trusted, out);
      return;
    case Func::AttrEscaper:
      AttrEscaper(s, trusted, out);
      return;
    case Func::RcdataEscaper:
      RcdataEscaper(s, trusted, out);
      return;
    case Func::NospaceEscaper:
      NospaceEscaper(s, trusted, out);
      return;
    case Func::HtmlNameFilter:
      HTMLNameFilter(s, out);
      return;
    case Func::UrlFilter:
      URLFilter(s, out);
      return;
    case Func::UrlEscaper:
      URLEscaper(s, out);
      return;
    case Func::UrlNormalizer:
      URLNormalizer(s, out);
      return;
    case Func::SrcsetEscaper:
      SrcsetEscaper(s, out);
      return;
    case Func::JsStrEscaper:
      JSStrEscaper(s, out);
      return;
    case Func::JsTmplLitEscaper:
      JSTmplLitEscaper(s, out);
      return;
    case Func::JsRegexpEscaper:
      JSRegexpEscaper(s, out);
      return;
    case Func::CssEscaper:
      CSSEscaper(s, out);
      return;
    case Func::CssValueFilter:
      CSSValueFilter(s, out);
      return;
    default:
      return;
  }
}

}  // namespace porch::htmltemplate
