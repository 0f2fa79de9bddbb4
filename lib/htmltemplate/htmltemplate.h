#pragma once
// porch's template engine: Go's template language (actions, pipelines, variables, control
// structures, define/template/block) with contextual auto-escaping in the manner of Go's
// html/template. A template set is filled once with Parse and then executed concurrently.
//
// Each template's escaping analysis runs once, at its first execution; it rewrites every action
// of the template so that its output is escaped for the HTML, attribute, URL, JS or CSS context
// in which it stands. Its outcome (success or error) is kept for all later executions.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "htmltemplate/value.h"

namespace porch::htmltemplate {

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
