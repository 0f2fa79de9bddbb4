#include "htmltemplate/escape.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "htmltemplate/node.h"
#include "htmltemplate/parse.h"

namespace porch::htmltemplate {
namespace {

// A parsed set and its namespace, for running the analysis on its own.
struct Parsed {
  std::string text;
  TemplateMap templates;
  Namespace ns;

  explicit Parsed(std::string t) : text(std::move(t)) {
    auto trees = ParseText("t", text);
    EXPECT_TRUE(trees.has_value());
    for (auto& tree : *trees) {
      auto tmpl = std::make_unique<Template>();
      tmpl->name = tree.name;
      tmpl->parseName = "t";
      tmpl->source = text;
      tmpl->root = std::move(tree.root);
      templates[tree.name] = std::move(tmpl);
    }
    ns.templates = &templates;
  }
};

// The analysis rewrites each action once, for its context, and prints the result back.
TEST(Escape, InsertsTheEscapersOfEachContext) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"<p>{{.}}</p>", "<p>{{. | _html_template_htmlescaper}}</p>"},
      {"<a href=\"{{.}}\">",
       "<a href=\"{{. | _html_template_urlfilter | _html_template_urlnormalizer | "
       "_html_template_attrescaper}}\">"},
      {"<script>f({{.}})</script>", "<script>f({{. | _html_template_jsvalescaper}})</script>"},
      {"{{.x | html}}", "{{.x | html}}"},
      {"<p title={{html .a .b}}>", ""},
      {"{{html .a .b}}", "{{_eval_args_ .a .b | html}}"},
      {"a < b", "a &lt; b"},
  };
  for (const auto& c : cases) {
    Parsed p(c.text);
    auto inst = EscapeTemplate(p.ns, *p.templates.at("t"));
    if (*c.want == '\0') {
      EXPECT_FALSE(inst.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(inst.has_value()) << c.text << ": " << inst.error().message;
    EXPECT_EQ(Print((*inst)->root), c.want) << c.text;
  }
}

// The analysis has a budget of nodes visited, the called templates' included: past it, it
// fails (templates calling each other from ever new contexts would otherwise take exponential
// time). Real templates stay far below the default.
TEST(Escape, StopsAtItsStepBudget) {
  const std::string text =
      "{{define \"item\"}}<li>{{.}}</li>{{end}}<ul>{{template \"item\" 1}}<a title=\""
      "{{template \"item\" 2}}\"></ul>";
  {
    Parsed p(text);
    auto inst = EscapeTemplate(p.ns, *p.templates.at("t"));
    EXPECT_TRUE(inst.has_value()) << inst.error().message;
  }
  {
    Parsed p(text);
    auto inst = EscapeTemplate(p.ns, *p.templates.at("t"), 6);
    ASSERT_FALSE(inst.has_value());
    EXPECT_EQ(inst.error().message, "html/template:t:1:94: escaping takes more than 6 steps");
  }
}

}  // namespace
}  // namespace porch::htmltemplate
