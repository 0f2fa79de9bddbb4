/*
 * Runs each URL escaper over sample inputs and compares the exact output, including the case of
 * the hex digits.
 */
#include "htmltemplate/url.h"

#include <gtest/gtest.h>

#include <string>

namespace porch::htmltemplate {
namespace {

// One table serves them all because they share a signature. The srcset rows show that a bad
// element is replaced without touching its neighbours.
TEST(URLEscapers, ByPart) {
  using Escaper = void (*)(std::string_view, std::string&);
  struct Case {
    Escaper f;
    const char* in;
    const char* want;
  } cases[] = {
      {URLFilter, "http://x/y", "http://x/y"},
      {URLFilter, "HTTPS://x", "HTTPS://x"},
      {URLFilter, "mailto:a@b", "mailto:a@b"},
      {URLFilter, "/rel:ative", "/rel:ative"},
      {URLFilter, "javascript:alert(1)", "#ZgotmplZ"},
      {URLFilter, "JavaScript:x", "#ZgotmplZ"},
      {URLFilter, "data:text/html,x", "#ZgotmplZ"},
      {URLEscaper, "a b&c/d?e#f%\xC3\xA9", "a%20b%26c%2fd%3fe%23f%25%c3%a9"},
      {URLNormalizer, "/a b?q=<1>&r=%20%zz", "/a%20b?q=%3c1%3e&r=%20%25zz"},
      {SrcsetEscaper, "/a.png 1x, /b\xC3\xA9.png 2x", "/a.png 1x, /b%c3%a9.png 2x"},
      {SrcsetEscaper, "/b c.png 2x", "#ZgotmplZ"},
      {SrcsetEscaper, "/a.png 1x,javascript:x 2x", "/a.png 1x,#ZgotmplZ"},
      {SrcsetEscaper, "/a.png (1x)", "#ZgotmplZ"},
      {QueryEscape, "a b&c=d/\xC3\xA9~", "a+b%26c%3Dd%2F%C3%A9~"},
  };
  for (const auto& c : cases) {
    // The escapers append, so each row needs its own empty string.
    std::string out;
    c.f(c.in, out);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
}  // namespace porch::htmltemplate
