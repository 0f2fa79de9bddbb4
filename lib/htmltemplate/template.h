#pragma once
// The internal records of a template set: each parsed template, and each instance of a
// template escaped for one start context (the form that executes).

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "htmltemplate/context.h"
#include "htmltemplate/node.h"

namespace porch::htmltemplate {

struct Instance;

struct Template {
  std::string name;
  std::string_view parseName;  // the file (top-level template) it was parsed from
  std::string_view source;     // that file's text; node positions index into it
  List root;                   // as parsed; never edited

  // The outcome of the escaping analysis of this template as a page, made once.
  enum : int { kPending = 0, kOK = 1, kFailed = 2 };
  mutable std::atomic<int> escapeState{kPending};
  mutable std::optional<porch::Error> escapeErr;
  mutable const Instance* top = nullptr;
};

// A copy of a template's tree with the escaping functions for one start context inserted.
struct Instance {
  const Template* tmpl = nullptr;
  List root;
};

using TemplateMap = std::map<std::string, std::unique_ptr<Template>, std::less<>>;
using InstanceMap = std::map<std::string, std::shared_ptr<Instance>, std::less<>>;
using OutputMap = std::map<std::string, Context, std::less<>>;

// The committed results of earlier analyses, shared by all templates of a set.
struct Namespace {
  const TemplateMap* templates = nullptr;
  InstanceMap instances;
  OutputMap outputs;
};

}  // namespace porch::htmltemplate
