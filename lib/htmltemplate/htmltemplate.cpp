#include "htmltemplate/htmltemplate.h"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "htmltemplate/escape.h"
#include "htmltemplate/exec.h"
#include "htmltemplate/format.h"
#include "htmltemplate/funcs.h"
#include "htmltemplate/parse.h"
#include "htmltemplate/template.h"

namespace porch::htmltemplate {

struct Set::Impl {
  // Names and texts of the parsed files; node positions and error messages refer into them.
  std::vector<std::unique_ptr<std::string>> texts;
  TemplateMap templates;
  // The table function names resolve in: the builtins, then each call of Funcs makes a new
  // table with its functions added. Parsed trees point into the table they were parsed with, so
  // every table is kept, and a template keeps the functions it was parsed with.
  const FuncTable* funcs = &Builtins();
  std::vector<std::unique_ptr<const FuncTable>> tables;
  std::deque<Function> added;  // the functions those tables call; a deque keeps their places
  // Guards the escaping analyses and the namespace they commit into.
  std::mutex mu;
  Namespace ns;
  std::atomic<bool> executed{false};
};

Set::Set() : impl_(std::make_unique<Impl>()) { impl_->ns.templates = &impl_->templates; }
Set::~Set() = default;
Set::Set(Set&&) noexcept = default;
Set& Set::operator=(Set&&) noexcept = default;

void Set::Funcs(FuncMap funcs) {
  if (!impl_) return;
  auto table = std::make_unique<FuncTable>(*impl_->funcs);
  for (auto& [name, fn] : funcs) {
    impl_->added.push_back(std::move(fn));
    (*table)[name] = FuncDef{.id = Func::Other, .added = &impl_->added.back()};
  }
  impl_->funcs = table.get();
  impl_->tables.push_back(std::move(table));
}

std::optional<porch::Error> Set::Parse(std::string_view name, std::string_view text) {
  if (!impl_) return porch::Error("html/template: use of a moved-from template set");
  if (impl_->executed.load()) return porch::Error("html/template: cannot Parse after Execute");
  auto nameCopy = std::make_unique<std::string>(name);
  auto textCopy = std::make_unique<std::string>(text);
  auto trees = ParseText(*nameCopy, *textCopy, *impl_->funcs);
  if (!trees) return trees.error();
  for (auto& tree : *trees) {
    auto it = impl_->templates.find(tree.name);
    // A body of only white space and comments does not replace an existing template.
    if (it != impl_->templates.end() && IsEmptyList(tree.root)) continue;
    auto t = std::make_unique<Template>();
    t->name = tree.name;
    t->parseName = *nameCopy;
    t->source = *textCopy;
    t->root = std::move(tree.root);
    impl_->templates[tree.name] = std::move(t);
  }
  impl_->texts.push_back(std::move(nameCopy));
  impl_->texts.push_back(std::move(textCopy));
  return std::nullopt;
}

namespace {

// The escaping analysis of t, made at most once for the life of the set; its error, if any, is
// that of every execution.
std::optional<porch::Error> escapeOnce(Set::Impl& impl, const Template& t) {
  if (!impl.executed.load(std::memory_order_relaxed)) impl.executed.store(true);
  int state = t.escapeState.load(std::memory_order_acquire);
  if (state == Template::kPending) {
    std::lock_guard lock(impl.mu);
    state = t.escapeState.load(std::memory_order_acquire);
    if (state == Template::kPending) {
      auto inst = EscapeTemplate(impl.ns, t);
      if (inst) {
        t.top = *inst;
        state = Template::kOK;
      } else {
        t.escapeErr = inst.error();
        state = Template::kFailed;
      }
      t.escapeState.store(state, std::memory_order_release);
    }
  }
  if (state == Template::kFailed) return *t.escapeErr;
  return std::nullopt;
}

// The template `name` of the set, or the error of a set that has none of that name.
porch::Result<const Template*> lookup(const Set::Impl* impl, std::string_view name) {
  if (!impl) return porch::Fail("html/template: use of a moved-from template set");
  auto it = impl->templates.find(name);
  if (it == impl->templates.end()) {
    std::string quoted;
    QuoteString(name, quoted);
    return porch::Fail(fmt::format("html/template: {} is undefined", quoted));
  }
  return it->second.get();
}

}  // namespace

std::optional<porch::Error> Set::Escape(std::string_view name) const {
  auto t = lookup(impl_.get(), name);
  if (!t) return t.error();
  return escapeOnce(*impl_, **t);
}

std::optional<porch::Error> Set::Execute(std::string& out, std::string_view name,
                                         const Value& data) const {
  auto found = lookup(impl_.get(), name);
  if (!found) return found.error();
  const Template& t = **found;
  if (auto err = escapeOnce(*impl_, t)) return err;
  std::size_t mark = out.size();
  auto err = ExecuteInstance(*t.top, data, out);
  if (err) {
    out.resize(mark);
    return err;
  }
  return std::nullopt;
}

bool Set::Has(std::string_view name) const {
  return impl_ && impl_->templates.find(name) != impl_->templates.end();
}

std::vector<std::string> Set::Names() const {
  std::vector<std::string> names;
  if (!impl_) return names;
  for (const auto& [name, t] : impl_->templates) names.push_back(name);
  return names;
}

}  // namespace porch::htmltemplate
