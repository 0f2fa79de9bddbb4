#include "jsondecode/jsondecode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace porch::jsondecode {
namespace {

struct Inner {
  std::string Text;
  std::int64_t N = 0;
  bool operator==(const Inner&) const = default;
};

struct Rec {
  std::string Name;
  std::int64_t Count = 0;
  bool Flag = false;
  Inner In;
  std::vector<Inner> List;
  std::vector<std::string> Tags;
  std::string Key;
  bool operator==(const Rec&) const = default;
};

const Schema<Rec>& recSchema() {
  static const Schema<Inner> inner =
      Schema<Inner>().Field("Text", &Inner::Text).Field("N", &Inner::N);
  static const Schema<Rec> schema = Schema<Rec>()
                                        .Field("Name", &Rec::Name)
                                        .Field("Count", &Rec::Count)
                                        .Field("Flag", &Rec::Flag)
                                        .Field("In", &Rec::In, inner)
                                        .Field("List", &Rec::List, inner)
                                        .Field("Tags", &Rec::Tags)
                                        .Field("Key", &Rec::Key);
  return schema;
}

struct Accepted {
  std::string doc;
  Rec want;
};

// A case prints as its document, so that the names CTest lists for the cases are the same in
// every run (the default prints the object's bytes, pointers included).
void PrintTo(const Accepted& c, std::ostream* os) { *os << testing::PrintToString(c.doc); }

class AcceptedTest : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedTest, Decodes) {
  auto got = recSchema().Decode(GetParam().doc);
  ASSERT_TRUE(got.has_value()) << GetParam().doc << ": " << got.error().message;
  EXPECT_EQ(*got, GetParam().want) << GetParam().doc;
}

Rec named(std::string name) {
  Rec r;
  r.Name = std::move(name);
  return r;
}

template <class F>
Rec with(F set) {
  Rec r;
  set(r);
  return r;
}

Rec counted(std::int64_t n) {
  Rec r;
  r.Count = n;
  return r;
}

const std::string kFFFD = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Documents, AcceptedTest,
    testing::Values(
        // Every kind of field, nested records and arrays of records.
        Accepted{R"({"Name":"n","Count":-7,"Flag":true,"In":{"Text":"t","N":1},
                     "List":[{"Text":"a"},{"N":2}],"Tags":["x","y"],"Key":"k"})",
                 with([](Rec& r) {
                   r.Name = "n";
                   r.Count = -7;
                   r.Flag = true;
                   r.In.Text = "t";
                   r.In.N = 1;
                   r.List.resize(2);
                   r.List[0].Text = "a";
                   r.List[1].N = 2;
                   r.Tags = {"x", "y"};
                   r.Key = "k";
                 })},
        // Only JSON white space around the value; empty object; top-level null.
        Accepted{" \t\r\n{\"Name\":\"n\"} \n\t\r", named("n")}, Accepted{"{}", Rec{}},
        Accepted{"null", Rec{}},
        // Keys in other letter case, at every level.
        Accepted{R"({"nAME":"n","COUNT":3,"in":{"text":"t"},"list":[{"tExT":"a","n":4}]})",
                 with([](Rec& r) {
                   r.Name = "n";
                   r.Count = 3;
                   r.In.Text = "t";
                   r.List.resize(1);
                   r.List[0].Text = "a";
                   r.List[0].N = 4;
                 })},
        // The Kelvin sign folds to "k", raw and escaped.
        Accepted{"{\"\xE2\x84\xAA"
                 "ey\":\"v\"}",
                 with([](Rec& r) { r.Key = "v"; })},
        Accepted{R"({"\u212Aey":"v"})", with([](Rec& r) { r.Key = "v"; })},
        // The last member wins, counting keys that differ only in case.
        Accepted{R"({"Name":"a","name":"b"})", named("b")},
        Accepted{R"({"name":"b","NAME":"c","Name":"a"})", named("a")},
        Accepted{R"({"Count":1,"count":2})", counted(2)},
        // Null and missing keys leave what is there; null empties an array.
        Accepted{R"({"Name":null,"Count":null,"In":null,"List":null,"Tags":null})", Rec{}},
        Accepted{R"({"Name":"a","name":null})", named("a")},
        Accepted{R"({"Tags":["x"],"tags":null})", Rec{}},
        // A repeated record or array decodes into what the earlier member left.
        Accepted{R"({"In":{"Text":"t"},"In":{"N":5}})", with([](Rec& r) {
                   r.In = {"t", 5};
                 })},
        Accepted{R"({"List":[{"Text":"a"},{"Text":"b"}],"List":[{"N":1}]})", with([](Rec& r) {
                   r.List = {{"a", 1}};
                 })},
        Accepted{R"({"Tags":["x","y"],"Tags":[]})", Rec{}},
        // Unknown keys are skipped whatever they hold, however deep.
        Accepted{R"({"x":{"a":[1,{"b":null,"Name":5}],"c":"d"},"Name":"n","y":[[],{}],"z":true,
                     "In":{"#text":{"q":[1.5,1e400,-0]},"Text":"t"},"w":-1.5e-7})",
                 with([](Rec& r) {
                   r.Name = "n";
                   r.In = {"t", 0};
                 })},
        // Keys are compared with their escapes resolved.
        Accepted{R"({"Na\u006de":"n"})", named("n")},
        // Numbers too large for a double are still JSON, and skipped like any other value.
        Accepted{R"({"x":[1e400,-1e400,)" + std::string(400, '9') + R"(],"Count":1})", counted(1)},
        // The signed 64-bit range, and -0.
        Accepted{R"({"Count":9223372036854775807})", counted(INT64_MAX)},
        Accepted{R"({"Count":-9223372036854775808})", counted(INT64_MIN)},
        Accepted{R"({"Count":-0})", counted(0)},
        // Escapes resolved; surrogate pairs joined.
        Accepted{R"({"Name":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000"})",
                 named(std::string("\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\0", 15))},
        // Lone surrogates become U+FFFD.
        Accepted{R"({"Name":"\ud800x"})", named(kFFFD + "x")},
        Accepted{R"({"Name":"\udc00"})", named(kFFFD)},
        Accepted{R"({"Name":"\ud800\u0041"})", named(kFFFD + "A")},
        Accepted{R"({"Name":"\udc00\ud800"})", named(kFFFD + kFFFD)},
        Accepted{R"({"Name":"\ud800\ud83d\ude00"})", named(kFFFD + "\xF0\x9F\x98\x80")},
        // Invalid UTF-8 becomes U+FFFD, one per byte that starts no sequence.
        Accepted{"{\"Name\":\"a\xFF"
                 "b\"}",
                 named("a" + kFFFD + "b")},
        Accepted{"{\"Name\":\"\xE2\x82\"}", named(kFFFD + kFFFD)},
        Accepted{"{\"Name\":\"\xED\xA0\x80\"}", named(kFFFD + kFFFD + kFFFD)},
        Accepted{"{\"Name\":\"\xC0\xAF\xF0\x9F\x85\xB4\"}",
                 named(kFFFD + kFFFD + "\xF0\x9F\x85\xB4")},
        // An invalid byte in a key: the key matches nothing, the rest still decodes.
        Accepted{"{\"Na\xFFme\":\"x\",\"Name\":\"n\"}", named("n")}));

struct Refused {
  std::string doc;
  std::string error;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << testing::PrintToString(c.doc); }

class RefusedTest : public testing::TestWithParam<Refused> {};

TEST_P(RefusedTest, FailsWithItsReason) {
  auto got = recSchema().Decode(GetParam().doc);
  ASSERT_FALSE(got.has_value()) << GetParam().doc;
  EXPECT_EQ(got.error().message, GetParam().error) << GetParam().doc;
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, RefusedTest,
    testing::Values(
        Refused{"", "json: unexpected end of input"},
        Refused{" \n ", "json: unexpected end of input"},
        Refused{R"({"Name":"n")", "json: unexpected end of input"},
        Refused{R"({"Name":"n)", "json: unexpected end of input"},
        Refused{"\xEF\xBB\xBF{}", "json: invalid character U+FEFF (byte-order mark) at offset 0"},
        Refused{"{} x", "json: invalid character 'x' at offset 3"},
        Refused{"{}}", "json: invalid character '}' at offset 2"},
        Refused{"{}{}", "json: invalid character '{' at offset 2"},
        Refused{"{} \"x\"", "json: invalid character '\"' at offset 3"},
        Refused{"{} 1", "json: invalid character '1' at offset 3"},
        Refused{R"({"Name":"a",})", "json: invalid character '}' at offset 12"},
        Refused{R"({"Name" "a"})", "json: invalid character '\"' at offset 8"},
        Refused{"{'Name':1}", "json: invalid character '\\'' at offset 1"},
        Refused{R"({"Name":tru})", "json: invalid character '}' at offset 11"},
        Refused{R"({"Count":1.})", "json: invalid character '}' at offset 11"},
        Refused{R"({"Count":01})", "json: invalid character '1' at offset 10"},
        Refused{R"({"Name":"\x"})", "json: invalid character 'x' at offset 10"},
        Refused{"{\"Name\":\"a\nb\"}", "json: invalid character 0x0A at offset 10"},
        Refused{"/* c */{}", "json: invalid character '/' at offset 0"},
        Refused{"\v{}", "json: invalid character 0x0B at offset 0"},
        Refused{"\xC2\xA0{}", "json: invalid character 0xC2 at offset 0"},
        Refused{"{\xFF}", "json: invalid character 0xFF at offset 1"},
        // Offsets count the input's bytes, also after invalid UTF-8 in a string.
        Refused{"{\"Name\":\"\xFF\xFF\", x}", "json: invalid character 'x' at offset 14"},
        // The whole document is checked first: a syntax error wins over an earlier type error.
        Refused{R"({"Count":"1", x})", "json: invalid character 'x' at offset 14"},
        Refused{"[1,]", "json: invalid character ']' at offset 3"},
        // Tokens that touch: the offending one is the second.
        Refused{"true1", "json: invalid character '1' at offset 4"},
        Refused{"-1-1", "json: invalid character '-' at offset 2"},
        Refused{R"({"Name":"a""b"})", "json: invalid character '\"' at offset 11"},
        Refused{R"({"Count":1e400 x})", "json: invalid character 'x' at offset 15"}));

INSTANTIATE_TEST_SUITE_P(
    Types, RefusedTest,
    testing::Values(
        Refused{R"({"Name":1})", "json: key \"Name\" expects a string, got a number"},
        Refused{R"({"name":-1.5})", "json: key \"name\" expects a string, got a number"},
        // A number in a text field is not quoted back: a secret written without its quotes (an API
        // key of digits) must not reach the log through the error.
        Refused{R"({"Name":12345678901234567890})",
                "json: key \"Name\" expects a string, got a number"},
        Refused{R"({"Flag":1})", "json: key \"Flag\" expects a boolean, got a number"},
        Refused{R"({"Name":true})", "json: key \"Name\" expects a string, got true"},
        Refused{R"({"Name":{}})", "json: key \"Name\" expects a string, got an object"},
        Refused{R"({"Name":[]})", "json: key \"Name\" expects a string, got an array"},
        Refused{R"({"Count":"1"})", "json: key \"Count\" expects an integer, got a string"},
        Refused{R"({"Count":2.0})", "json: key \"Count\" expects an integer, got number 2.0"},
        Refused{R"({"Count":1e3})", "json: key \"Count\" expects an integer, got number 1e3"},
        Refused{R"({"Count":1.5})", "json: key \"Count\" expects an integer, got number 1.5"},
        Refused{R"({"Count":9223372036854775808})",
                "json: key \"Count\" expects an integer, got number 9223372036854775808 (out of "
                "the 64-bit range)"},
        Refused{R"({"Count":-9223372036854775809})",
                "json: key \"Count\" expects an integer, got number -9223372036854775809"},
        Refused{R"({"Count":1e400})", "json: key \"Count\" expects an integer, got number 1e400"},
        Refused{R"({"Count":-1E+999})",
                "json: key \"Count\" expects an integer, got number -1E+999"},
        Refused{R"({"Tags":[0e000,1e999,0e00],"Count":0e0})",
                "json: key \"Tags[0]\" expects a string, got a number"},
        Refused{R"({"Tags":["a"],"x":[0e00,1e999],"Count":0e0})",
                "json: key \"Count\" expects an integer, got number 0e0"},
        Refused{R"({"Count":)" + std::string(400, '1') + "}",
                "json: key \"Count\" expects an integer, got number " + std::string(400, '1')},
        Refused{R"({"Count":false})", "json: key \"Count\" expects an integer, got false"},
        Refused{R"({"Flag":"true"})", "json: key \"Flag\" expects a boolean, got a string"},
        Refused{R"({"Flag":0})", "json: key \"Flag\" expects a boolean, got a number"},
        Refused{R"({"In":"x"})", "json: key \"In\" expects an object, got a string"},
        Refused{R"({"In":{"Text":2}})", "json: key \"In.Text\" expects a string, got a number"},
        Refused{R"({"List":{}})", "json: key \"List\" expects an array, got an object"},
        Refused{R"({"List":[{},{"n":"x"}]})",
                "json: key \"List[1].n\" expects an integer, got a string"},
        Refused{R"({"List":[[]]})", "json: key \"List[0]\" expects an object, got an array"},
        Refused{R"({"Tags":["a",1]})", "json: key \"Tags[1]\" expects a string, got a number"},
        // The first type error is the one reported.
        Refused{R"({"Name":1,"Count":"x"})", "json: key \"Name\" expects a string, got a number"},
        Refused{"[]", "json: the top-level value expects an object, got an array"},
        Refused{"\"x\"", "json: the top-level value expects an object, got a string"},
        Refused{"3", "json: the top-level value expects an object, got a number"}));

// Exact names are matched before folded ones; among folded matches the first field wins.
TEST(JsonDecodeTest, ExactNameBeforeFoldedName) {
  struct Two {
    std::string Lower, Upper;
  };
  auto schema = Schema<Two>().Field("ab", &Two::Lower).Field("AB", &Two::Upper);
  auto exact = schema.Decode(R"({"AB":"u"})");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->Upper, "u");
  EXPECT_EQ(exact->Lower, "");
  auto folded = schema.Decode(R"({"Ab":"l"})");
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->Lower, "l");
  EXPECT_EQ(folded->Upper, "");
}

}  // namespace
}  // namespace porch::jsondecode
