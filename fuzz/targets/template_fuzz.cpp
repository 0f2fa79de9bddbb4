// The template parser and executor. The input is up to four template texts, separated by lines
// "--8<--"; they are parsed into one Set under the names "page", "a", "b" and "c", and every
// template of the set is executed against a fixed data map (numbers, texts with characters that
// are special in HTML, URLs, JS and CSS, trusted HTML, a list of post records, a map).
// Properties: no crash and no hang; errors are fine, but a failed execution leaves the output
// exactly as it was; running the same template again gives the same output or error.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"
#include "htmltemplate/htmltemplate.h"

namespace porch::fuzz {
namespace {

namespace ht = porch::htmltemplate;
using ht::Value;
using namespace std::string_literals;

constexpr std::string_view kSeparator = "\n--8<--\n";
constexpr const char* kNames[] = {"page", "a", "b", "c"};
constexpr std::size_t kMaxExecutions = 8;

// Posts reach templates as pointers to records, as in the application.
Value post(std::string title, std::string link, std::int64_t date, std::string body) {
  return Value::PointerTo({
      {"Title", Value::String(std::move(title))},
      {"Link", Value::String(std::move(link))},
      {"Date", Value::Int(date)},
      {"Body", Value::HTML(std::move(body))},
      {"Tags", Value::List({Value::String("c++"), Value::String("<tag>")})},
  });
}

const Value& data() {
  static const Value v = Value::Map({
      {"Int", Value::Int(42)},
      {"Neg", Value::Int(-7)},
      {"Zero", Value::Int(0)},
      {"Max", Value::Int(std::numeric_limits<std::int64_t>::max())},
      {"Min", Value::Int(std::numeric_limits<std::int64_t>::min())},
      {"Float", Value::Float(2.5)},
      {"True", Value::Bool(true)},
      {"False", Value::Bool(false)},
      {"Nil", Value::Nil()},
      {"Empty", Value::String("")},
      {"Str", Value::String("<script>alert('x&y')</script> \"q\" `b` \\ </style> -->")},
      {"Ctrl", Value::String("nul\0 tab\t nl\n cr\r ls\u2028 ps\u2029 del\x7f"s)},
      {"Bad", Value::String("invalid \xff\xfe utf-8 \xc3")},
      {"URL", Value::String("javascript:alert(1)//?a=b&c=\"d\" e#f%zz")},
      {"CSS", Value::String("expression(alert(1)); } body { background: url(x) }")},
      {"HTML", Value::HTML("<b>trusted</b> &amp; <i>markup</i>")},
      {"Nums", Value::List({Value::Int(1), Value::Int(2), Value::Int(3)})},
      {"None", Value::List({})},
      {"Posts", Value::List({
                    post("First <post>", "/posts/first", 1700000000, "<p>one</p>"),
                    post("Second & \"last\"", "/posts/second?x=1&y=2", 1710000000, "<p>two</p>"),
                })},
      {"Map", Value::Map({{"a", Value::Int(1)},
                          {"b", Value::String("<b>")},
                          {"c", Value::List({Value::Nil(), Value::Bool(true)})}})},
  });
  return v;
}

}  // namespace

int Template(const std::uint8_t* data_, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data_), size);
  ht::Set set;
  std::string_view rest = input;
  for (const char* name : kNames) {
    size_t sep = rest.find(kSeparator);
    // Parse errors are fine; the set keeps what it had.
    (void)set.Parse(name, rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + kSeparator.size());
  }

  const std::vector<std::string> names = set.Names();
  for (size_t i = 1; i < names.size(); ++i) PORCH_FUZZ_CHECK(names[i - 1] < names[i], input);
  for (size_t i = 0; i < names.size() && i < kMaxExecutions; ++i) {
    PORCH_FUZZ_CHECK(set.Has(names[i]), names[i]);
    const std::string before = "kept<&>";
    std::string out = before;
    auto err = set.Execute(out, names[i], data());
    if (err) {
      PORCH_FUZZ_CHECK(out == before, input);
      PORCH_FUZZ_CHECK(!err->message.empty(), input);
    } else {
      PORCH_FUZZ_CHECK(out.starts_with(before), input);
    }
    std::string again = before;
    auto err2 = set.Execute(again, names[i], data());
    PORCH_FUZZ_CHECK(err.has_value() == err2.has_value(), input);
    if (err) {
      PORCH_FUZZ_CHECK(err->message == err2->message, input);
    } else {
      PORCH_FUZZ_CHECK(again == out, input);
    }
  }
  std::string out;
  (void)set.Execute(out, "missing-template", data());
  return 0;
}

}  // namespace porch::fuzz

PORCH_FUZZ_ENTRY(Template)
