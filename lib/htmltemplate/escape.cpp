/*
 * Walks a template's parse tree while tracking the output context, and appends to printing actions
 * the escapers their context calls for. EscapeTemplate enters at escapeTree, which analyses a
 * private copy of a template for each starting context. Text moves the context through
 * ContextAfterText, actions choose escapers from it, and branches must join into one context. The
 * trees stay unchanged during the walk: edits gather in maps keyed by node, trials pass theirs up
 * only when accepted, and EscapeTemplate applies them once the whole analysis has succeeded.
 */
#include "htmltemplate/escape.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "htmltemplate/error.h"
#include "htmltemplate/format.h"
#include "htmltemplate/funcs.h"
#include "htmltemplate/js.h"
#include "htmltemplate/parse.h"
#include "htmltemplate/stack.h"
#include "htmltemplate/transition.h"
#include "text/html.h"

namespace porch::htmltemplate {

namespace {

// Go's %q of `s`.
std::string quoted(std::string_view s) {
  std::string out;
  QuoteString(s, out);
  return out;
}

// The contexts in which {{break}} and {{continue}} leave one range body, each with its node. It
// lives in the frame of escapeBranch, so rangeContext must be set back to outer before that frame
// ends.
struct RangeContext {
  RangeContext* outer = nullptr;
  std::vector<std::pair<Context, const Node*>> breaks;
  std::vector<std::pair<Context, const Node*>> continues;
};

// Maps related escapers to one representative, for comparison only: ensurePipelineContains uses it
// to see that, say, AttrEscaper and a hand-written html do the same job.
Func normalizeEscFn(Func f) {
  switch (f) {
    case Func::AttrEscaper:
    case Func::HtmlEscaper:
    case Func::RcdataEscaper:
      return Func::Html;
    case Func::UrlEscaper:
    case Func::UrlNormalizer:
      return Func::Urlquery;
    default:
      return f;
  }
}

Command identCmd(Func f, std::uint32_t pos) {
  Command c;
  c.pos = pos;
  c.end = pos;
  Arg a;
  a.kind = Arg::Kind::Identifier;
  if (f == Func::Html || f == Func::Urlquery) {
    a.text = f == Func::Html ? "html" : "urlquery";
    a.fn = &Builtins().find(a.text)->second;
  } else {
    a.text = EscaperName(f);
    a.fn = &EscaperDef(f);
  }
  a.pos = pos;
  a.end = pos;
  c.args.push_back(std::move(a));
  return c;
}

// Makes the pipeline end in the escaping functions `s`, merging a trailing html or urlquery that
// the template wrote itself with an equivalent escaper.
void ensurePipelineContains(Pipe& p, std::vector<Func> s) {
  if (s.empty()) return;
  std::size_t pipelineLen = p.cmds.size();
  if (pipelineLen > 0) {
    Command& last = p.cmds.back();
    if (last.args[0].kind == Arg::Kind::Identifier &&
        (last.args[0].fn->id == Func::Html || last.args[0].fn->id == Func::Urlquery)) {
      Func esc = last.args[0].fn->id;
      // The command is dropped below when an entry of s replaces it, so its arguments first move
      // to a command of their own.
      if (p.cmds.size() == 1 && last.args.size() > 1) {
        // {{html a b}} becomes {{_eval_args_ a b | html}}.
        last.args[0].fn = &EscaperDef(Func::EvalArgs);
        last.args[0].text = "_eval_args_";
        p.cmds.push_back(identCmd(esc, p.pos));
        ++pipelineLen;
      }
      // Example: for {{.X | html}} in text, s is [HtmlEscaper]. The entry becomes Html,
      // pipelineLen falls from 2 to 1, and html is appended again from s. With urlquery instead,
      // nothing matches and HtmlEscaper follows it.
      bool dup = false;
      for (Func& f : s) {
        if (normalizeEscFn(esc) == normalizeEscFn(f)) {
          f = esc;
          dup = true;
        }
      }
      if (dup) --pipelineLen;
    }
  }
  std::set<Func> inserted;
  std::vector<Command> cmds;
  cmds.reserve(pipelineLen + s.size());
  for (std::size_t i = 0; i < pipelineLen; ++i) {
    if (p.cmds[i].args[0].kind == Arg::Kind::Identifier) {
      inserted.insert(normalizeEscFn(p.cmds[i].args[0].fn->id));
    }
    cmds.push_back(std::move(p.cmds[i]));
  }
  for (Func f : s) {
    if (!inserted.contains(normalizeEscFn(f))) cmds.push_back(identCmd(f, p.pos));
  }
  p.cmds = std::move(cmds);
}

// One analysis, possibly a trial inside another. A child reads its ancestors' findings through
// parent_, writes them no results until accepted, and counts into the root's steps_. The root's
// steps_ points at its own member, so an Escaper must stay where it was constructed.
class Escaper {
 public:
  Escaper(Namespace& ns, const Escaper* parent)
      : ns_(ns),
        parent_(parent),
        depth_(parent ? parent->depth_ + 1 : 0),
        maxSteps_(parent ? parent->maxSteps_ : kMaxEscapeSteps),
        steps_(parent ? parent->steps_ : &ownSteps_) {}

  Namespace& ns_;
  const Escaper* parent_;
  // How many analyses enclose this one. Each template called in a context not seen before is
  // analysed inside its caller's, so a template that calls itself from ever new contexts (say,
  // one more JS template literal each time) would otherwise nest without end.
  int depth_;
  static constexpr int kMaxDepth = 128;
  // Nodes visited by the whole analysis, nested ones included, against its budget.
  long maxSteps_ = kMaxEscapeSteps;
  long ownSteps_ = 0;
  long* steps_;
  OutputMap output;
  std::map<std::string, std::shared_ptr<Instance>> derived;
  std::set<std::string> called;
  // Edits waiting for the commit. The keys are nodes of the instances' trees, so those instances
  // must live as long as the maps are used.
  std::map<ActionNode*, std::vector<Func>> actionEdits;
  std::map<TemplateNode*, std::string> templateEdits;
  std::map<TextNode*, std::string> textEdits;
  RangeContext* rangeContext = nullptr;
  const Instance* current = nullptr;

  // Ties the error to the current instance's source, so that the message can give line and column.
  // Without a current instance it has no position, and FormatEscapeError falls back on topName.
  Context errorAt(std::uint32_t pos, ErrorCode code, std::string description) const {
    Context c = ErrorContext(code, std::move(description));
    if (current) {
      c.err->parseName = current->tmpl->parseName;
      c.err->source = current->tmpl->source;
      c.err->pos = pos;
      c.err->hasNode = true;
    }
    return c;
  }

  Context tooComplex(std::uint32_t pos) const {
    return errorAt(pos, ErrorCode::OutputContext,
                   fmt::format("escaping takes more than {} steps", maxSteps_));
  }

  std::string nodeText(std::uint32_t pos, std::uint32_t end) const {
    if (!current) return {};
    std::string_view src = current->tmpl->source;
    if (pos > src.size() || end > src.size() || end < pos) return {};
    return std::string(src.substr(pos, end - pos));
  }

  // The output context assumed or found for an instance, by this analysis or the ones enclosing
  // it (a trial sees what its callers know without copying it), or by earlier committed ones.
  const Context* findOutput(const std::string& dname) const {
    for (const Escaper* e = this; e; e = e->parent_) {
      auto it = e->output.find(dname);
      if (it != e->output.end()) return &it->second;
    }
    auto it = ns_.outputs.find(dname);
    return it == ns_.outputs.end() ? nullptr : &it->second;
  }

  Instance* findInstance(const std::string& dname) const {
    for (const Escaper* e = this; e; e = e->parent_) {
      auto it = e->derived.find(dname);
      if (it != e->derived.end()) return it->second.get();
    }
    auto it = ns_.instances.find(dname);
    return it == ns_.instances.end() ? nullptr : it->second.get();
  }

  // Kept out of line, as are escapeAction and escapeText, so that their locals are not part of
  // the frame that every level of nested {{if}}, {{range}} and {{with}} repeats.
  [[gnu::noinline]] std::pair<Context, std::string> escapeTree(const Context& c, std::uint32_t pos,
                                                               const std::string& name) {
    // The mangled name keeps one analysis per starting context. An output already known, or
    // assumed by an analysis still under way, is returned at once, which is what ends plain
    // recursion.
    std::string dname = c.Mangle(name);
    called.insert(dname);
    if (const Context* known = findOutput(dname)) return {*known, dname};
    auto t = ns_.templates->find(name);
    if (t == ns_.templates->end()) {
      return {errorAt(pos, ErrorCode::NoSuchTemplate, fmt::format("no such template \"{}\"", name)),
              dname};
    }
    if (StackIsLow() || depth_ > kMaxDepth) {
      return {errorAt(pos, ErrorCode::OutputContext,
                      fmt::format("exceeded maximum template depth escaping \"{}\"", name)),
              dname};
    }
    Instance* inst = findInstance(dname);
    if (!inst) {
      auto fresh = std::make_shared<Instance>();
      fresh->tmpl = t->second.get();
      try {
        fresh->root = t->second->root.Copy();
      } catch (TreeTooDeep&) {
        return {errorAt(pos, ErrorCode::OutputContext,
                        fmt::format("template \"{}\" is nested too deeply", name)),
                dname};
      }
      inst = fresh.get();
      derived[dname] = std::move(fresh);
    }
    return {computeOutCtx(c, inst, dname), dname};
  }

  // Finds the output context by trial. The first pass assumes that the body ends where it starts;
  // if that is refused, a second pass both starts from and assumes the context the first one ended
  // in. There is no third try: an error from the first pass is returned as it is, else
  // OutputContext is reported.
  Context computeOutCtx(const Context& c, Instance* inst, const std::string& dname) {
    auto [c1, ok] = escapeTemplateBody(c, inst, dname);
    if (!ok) {
      auto [c2, ok2] = escapeTemplateBody(c1, inst, dname);
      if (ok2) {
        c1 = std::move(c2);
        ok = true;
      }
    }
    if (!ok && c1.state != State::Error) {
      const Instance* saved = current;
      current = inst;
      Context e = errorAt(0, ErrorCode::OutputContext,
                          fmt::format("cannot compute output context for template {}", dname));
      current = saved;
      return e;
    }
    return c1;
  }

  // The assumption is recorded before the walk, since a recursive call of dname looks it up
  // instead of descending again. Only a body that did call itself has to end in c; others may end
  // anywhere but in an error.
  std::pair<Context, bool> escapeTemplateBody(const Context& c, Instance* inst,
                                              const std::string& dname) {
    output[dname] = c;
    auto filter = [&](const Escaper& e1, const Context& c1) {
      if (c1.state == State::Error) return false;
      if (!e1.called.contains(dname)) return true;
      return c.Eq(c1);
    };
    return escapeListConditionally(c, inst->root, filter, inst);
  }

  // Walks the list in a child Escaper and merges the child's maps only when the filter accepts. A
  // null filter never does, so the caller gets just the end context.
  std::pair<Context, bool> escapeListConditionally(
      const Context& c, List& list,
      const std::function<bool(const Escaper&, const Context&)>& filter, const Instance* inst) {
    Escaper e1(ns_, this);
    // The child shares the record itself, so a break met in a trial is noted there even if the
    // trial is discarded.
    e1.rangeContext = rangeContext;
    e1.current = inst ? inst : current;
    Context c1 = e1.escapeList(c, list);
    bool ok = filter && filter(e1, c1);
    if (ok) {
      for (auto& [k, v] : e1.output) output[k] = v;
      for (auto& [k, v] : e1.derived) derived[k] = std::move(v);
      called.insert(e1.called.begin(), e1.called.end());
      for (auto& [k, v] : e1.actionEdits) actionEdits[k] = std::move(v);
      for (auto& [k, v] : e1.templateEdits) templateEdits[k] = std::move(v);
      for (auto& [k, v] : e1.textEdits) textEdits[k] = std::move(v);
    }
    return {std::move(c1), ok};
  }

  Context escapeList(Context c, List& list) {
    for (auto& n : list.nodes) {
      c = escape(std::move(c), *n);
      if (c.state == State::Dead) break;
    }
    return c;
  }

  Context escape(Context c, Node& n) {
    if (++*steps_ > maxSteps_) return tooComplex(n.pos);
    switch (n.kind) {
      case Node::Kind::Action:
        return escapeAction(std::move(c), static_cast<ActionNode&>(n));
      case Node::Kind::Break:
      case Node::Kind::Continue: {
        if (rangeContext) {
          auto& v = n.kind == Node::Kind::Break ? rangeContext->breaks : rangeContext->continues;
          v.emplace_back(c, &n);
        }
        Context d;
        d.state = State::Dead;
        return d;
      }
      case Node::Kind::If:
        return escapeBranch(c, static_cast<BranchNode&>(n), "if");
      case Node::Kind::Range:
        return escapeBranch(c, static_cast<BranchNode&>(n), "range");
      case Node::Kind::With:
        return escapeBranch(c, static_cast<BranchNode&>(n), "with");
      case Node::Kind::Template: {
        auto& t = static_cast<TemplateNode&>(n);
        auto [c2, dname] = escapeTree(c, t.pos, t.name);
        templateEdits[&t] = dname;
        return c2;
      }
      case Node::Kind::Text:
        return escapeText(std::move(c), static_cast<TextNode&>(n));
    }
    return c;
  }

  [[gnu::noinline]] Context escapeAction(Context c, ActionNode& n) {
    if (!n.pipe.decl.empty()) return c;  // an assignment prints nothing
    c = Nudge(std::move(c));
    for (std::size_t pos = 0; pos < n.pipe.cmds.size(); ++pos) {
      const Arg& a = n.pipe.cmds[pos].args[0];
      if (a.kind != Arg::Kind::Identifier) continue;
      if (a.fn->id == Func::Html || a.fn->id == Func::Urlquery) {
        // html and urlquery are accepted only as the last command, where ensurePipelineContains
        // can merge them. html is refused even there in an unquoted value, which a space would end
        // and which needs NospaceEscaper.
        if (pos < n.pipe.cmds.size() - 1 ||
            (c.state == State::Attr && c.delim == Delim::SpaceOrTagEnd && a.fn->id == Func::Html)) {
          return errorAt(n.pos, ErrorCode::PredefinedEscaper,
                         fmt::format("predefined escaper \"{}\" disallowed in template", a.text));
        }
      }
    }
    std::vector<Func> s;
    switch (c.state) {
      case State::Error:
        return c;
      case State::URL:
      case State::CSSDqStr:
      case State::CSSSqStr:
      case State::CSSDqURL:
      case State::CSSSqURL:
      case State::CSSURL:
        // Escapers run in the order pushed. With urlPart None the value can set the scheme, so
        // UrlFilter sees it before any encoding. In state URL inside double quotes the list
        // becomes UrlFilter, UrlNormalizer, AttrEscaper; in a query it is UrlEscaper, AttrEscaper.
        switch (c.urlPart) {
          case UrlPart::None:
            s.push_back(Func::UrlFilter);
            [[fallthrough]];
          case UrlPart::PreQuery:
            if (c.state == State::CSSDqStr || c.state == State::CSSSqStr) {
              s.push_back(Func::CssEscaper);
            } else {
              s.push_back(Func::UrlNormalizer);
            }
            break;
          case UrlPart::QueryOrFrag:
            s.push_back(Func::UrlEscaper);
            break;
          case UrlPart::Unknown:
            // Unknown comes from join, when branches left different URL parts, so the right
            // escaper cannot be told. fmt prints a doubled brace as one, hence five on each side
            // for {{ and }} around the text.
            return errorAt(n.pos, ErrorCode::AmbigContext,
                           fmt::format("{{{{{}}}}} appears in an ambiguous context within a URL",
                                       nodeText(n.pipe.pos, n.pipe.end)));
        }
        break;
      case State::JS:
        s.push_back(Func::JsValEscaper);
        c.jsCtx = JsCtx::DivOp;  // a slash after a value starts a division
        break;
      case State::JSDqStr:
      case State::JSSqStr:
        s.push_back(Func::JsStrEscaper);
        break;
      case State::JSBqStr:
        s.push_back(Func::JsTmplLitEscaper);
        break;
      case State::JSRegexp:
        s.push_back(Func::JsRegexpEscaper);
        break;
      case State::CSS:
        s.push_back(Func::CssValueFilter);
        break;
      case State::Text:
        s.push_back(Func::HtmlEscaper);
        break;
      case State::RCDATA:
        s.push_back(Func::RcdataEscaper);
        break;
      case State::Attr:
        break;
      case State::AttrName:
      case State::Tag:
        c.state = State::AttrName;
        s.push_back(Func::HtmlNameFilter);
        break;
      case State::Srcset:
        s.push_back(Func::SrcsetEscaper);
        break;
      default:
        if (IsComment(c.state)) {
          s.push_back(Func::CommentEscaper);
        } else {
          return errorAt(n.pos, ErrorCode::Internal,
                         fmt::format("unexpected state {}", c.String()));
        }
    }
    // The delimiter's escaper goes last because HTML is the outermost layer: a browser decodes the
    // attribute value before it reads JS, CSS or a URL from it.
    switch (c.delim) {
      case Delim::None:
        break;
      case Delim::SpaceOrTagEnd:
        s.push_back(Func::NospaceEscaper);
        break;
      default:
        s.push_back(Func::AttrEscaper);
    }
    actionEdits[&n] = std::move(s);
    return c;
  }

  // Needs a context that carries an error. The error is copied before the change, since other
  // contexts may share it through the pointer.
  static Context withPrefix(Context c, std::string_view prefix, const Node* at) {
    auto err = std::make_shared<EscapeError>(*c.err);
    err->description = std::string(prefix) + err->description;
    if (at) err->line = at->line;
    c.err = std::move(err);
    return c;
  }

  // Merges the contexts two paths end in. An error wins, and a Dead path yields to the other,
  // since nothing runs after it; two Dead paths stay Dead.
  Context join(const Context& a, const Context& b, const Node& node, std::string_view nodeName) {
    if (a.state == State::Error) return a;
    if (b.state == State::Error) return b;
    if (a.state == State::Dead) return b;
    if (b.state == State::Dead) return a;
    if (a.Eq(b)) return a;
    // Contexts that differ only in the URL part, say PreQuery and QueryOrFrag, still join, as
    // Unknown; escapeAction fails later if it needs the part. jsCtx is handled alike below.
    Context c = a;
    c.urlPart = b.urlPart;
    if (c.Eq(b)) {
      c.urlPart = UrlPart::Unknown;
      return c;
    }
    c = a;
    c.jsCtx = b.jsCtx;
    if (c.Eq(b)) {
      c.jsCtx = JsCtx::Unknown;
      return c;
    }
    // Nudged contexts can agree where the plain ones differ. The retry runs only if Nudge changed
    // a side, so the recursion does not repeat the same pair. If it fails, the error names the
    // contexts as they were.
    Context na = Nudge(a), nb = Nudge(b);
    if (!(na.Eq(a) && nb.Eq(b))) {
      Context e = join(na, nb, node, nodeName);
      if (e.state != State::Error) return e;
    }
    return errorAt(node.pos, ErrorCode::BranchEnd,
                   fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", nodeName,
                               a.String(), b.String()));
  }

  Context joinRange(Context c0, const RangeContext& rc, const Node& node) {
    for (const auto& [c, at] : rc.breaks) {
      c0 = join(c0, c, node, "range");
      if (c0.state == State::Error) return withPrefix(std::move(c0), "at range loop break: ", at);
    }
    for (const auto& [c, at] : rc.continues) {
      c0 = join(c0, c, node, "range");
      if (c0.state == State::Error) {
        return withPrefix(std::move(c0), "at range loop continue: ", at);
      }
    }
    return c0;
  }

  // Reads both branches from the same start c and joins their ends. Without an {{else}} the second
  // end is c itself, which also covers a range over nothing. Only a range body replaces
  // rangeContext, so a break inside an {{if}} reaches the enclosing range, as does one in a
  // range's {{else}}.
  Context escapeBranch(const Context& c, BranchNode& n, std::string_view nodeName) {
    if (StackIsLow()) {
      return errorAt(n.pos, ErrorCode::OutputContext,
                     fmt::format("{{{{{}}}}} nested too deeply", nodeName));
    }
    bool isRange = n.kind == Node::Kind::Range;
    RangeContext rc;
    if (isRange) {
      rc.outer = rangeContext;
      rangeContext = &rc;
    }
    Context c0 = escapeList(c, n.list);
    if (isRange) {
      if (c0.state != State::Error) c0 = joinRange(std::move(c0), rc, n);
      rangeContext = rc.outer;
      if (c0.state == State::Error) return c0;
      // The body may run again: it must also be safe when started from where it ends.
      RangeContext rc2;
      rc2.outer = rangeContext;
      rangeContext = &rc2;
      // Started where the first pass started, the second pass would repeat it exactly; skipping
      // it keeps nested ranges linear instead of exponential.
      if (!c0.Eq(c)) {
        // With no filter this pass leaves no edits; only its end context and the breaks and
        // continues it puts in rc2 count.
        Context c1 = escapeListConditionally(c0, n.list, nullptr, nullptr).first;
        c0 = join(c0, c1, n, nodeName);
      }
      if (c0.state == State::Error) {
        rangeContext = rc2.outer;
        return withPrefix(std::move(c0), "on range loop re-entry: ", &n);
      }
      c0 = joinRange(std::move(c0), rc2, n);
      rangeContext = rc2.outer;
      if (c0.state == State::Error) return c0;
    }
    Context c1 = n.elseList ? escapeList(c, *n.elseList) : c;
    return join(c0, c1, n, nodeName);
  }

  // Tests for a prefix with ASCII letters folded to upper case, so '<!doctype html>' matches too.
  // Its '<' must stay, or the declaration would show as text.
  static bool hasDoctype(std::string_view s) {
    constexpr std::string_view kDoctype = "<!DOCTYPE";
    if (s.size() < kDoctype.size()) return false;
    for (std::size_t i = 0; i < kDoctype.size(); ++i) {
      char c = s[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != kDoctype[i]) return false;
    }
    return true;
  }

  // Normalises the literal text as it goes: stray '<' become "&lt;", and comments (HTML, and JS
  // and CSS inside script and style) are dropped.
  [[gnu::noinline]] Context escapeText(Context c, TextNode& n) {
    std::string_view s = n.text;
    // written marks how much of s is dealt with, whether copied to b or dropped; i is where the
    // next step starts.
    std::size_t written = 0, i = 0;
    std::string b;
    while (i != s.size()) {
      auto [c1, nread] = ContextAfterText(c, s.substr(i));
      std::size_t i1 = i + nread;
      if (c.state == State::Text || c.state == State::RCDATA) {
        std::size_t end = i1;
        // A changed state means that the last '<' opened a tag or comment and must stay. If a step
        // over '1 < 2 <b' enters a tag, end becomes 6 and only the '<' at 2 is rewritten.
        if (c1.state != c.state) {
          for (std::size_t j = end; j-- > i;) {
            if (s[j] == '<') {
              end = j;
              break;
            }
          }
        }
        for (std::size_t j = i; j < end; ++j) {
          if (s[j] == '<' && !hasDoctype(s.substr(j))) {
            b.append(s.substr(written, j - written));
            b += "&lt;";
            written = j + 1;
          }
        }
      } else if (IsComment(c.state) && c.delim == Delim::None) {
        if (c.state == State::JSBlockCmt) {
          // A block comment is white space to JS, a line break if it holds one.
          std::string_view body = s.substr(written, i1 - written);
          // In JS a line break can end a statement, for instance after return, so it must survive
          // the comment. The byte sequences are U+2028 and U+2029, line terminators in JS.
          bool nl = body.find_first_of("\n\r") != std::string_view::npos ||
                    body.find("\xE2\x80\xA8") != std::string_view::npos ||
                    body.find("\xE2\x80\xA9") != std::string_view::npos;
          b.push_back(nl ? '\n' : ' ');
        } else if (c.state == State::CSSBlockCmt) {
          b.push_back(' ');
        }
        written = i1;
      }
      // Comments are cut only outside attribute values. Inside one, a step runs to the delimiter
      // or the end of the text, so i1 would not mark the opener.
      if (c.state != c1.state && IsComment(c1.state) && c1.delim == Delim::None) {
        // Keep the text before the comment opener.
        std::size_t cs = i1 - 2;
        if (c1.state == State::HTMLCmt || c1.state == State::JSHTMLOpenCmt) {
          cs -= 2;
        } else if (c1.state == State::JSHTMLCloseCmt) {
          cs -= 1;
        }
        b.append(s.substr(written, cs - written));
        written = i1;
      }
      // Reading no bytes is fine if the state changes, as when SpecialTagEnd finds an end tag
      // right at i. With neither, the loop would not end.
      if (i == i1 && c.state == c1.state) {
        return errorAt(n.pos, ErrorCode::Internal,
                       fmt::format("internal error: no progress in {} at \"{}\"", c.String(),
                                   s.substr(i, 32)));
      }
      c = std::move(c1);
      i = i1;
    }
    // ContextAfterText knows no template, so its errors get their line and template name here. An
    // error that already has a node or a line is left alone.
    if (c.state == State::Error && c.err && !c.err->hasNode && c.err->line == 0) {
      auto err = std::make_shared<EscapeError>(*c.err);
      err->line = n.line;
      if (current) err->parseName = current->tmpl->parseName;
      c.err = std::move(err);
    }
    if (written != 0 && c.state != State::Error) {
      if (!IsComment(c.state) || c.delim != Delim::None) b.append(s.substr(written));
      textEdits[&n] = std::move(b);
    }
    return c;
  }
};

}  // namespace

// Advances c over the next stretch of s and returns the new context with the number of raw bytes
// used. Outside an attribute value, Transition sees only what precedes the offset SpecialTagEnd
// gives; at offset 0 the context changes without reading anything.
std::pair<Context, std::size_t> ContextAfterText(Context c, std::string_view s) {
  if (c.delim == Delim::None) {
    auto [c1, i] = SpecialTagEnd(c, s);
    if (i == 0) return {c1, 0};
    return Transition(c, s.substr(0, i));
  }
  std::size_t i = s.find_first_of(DelimEnds(c.delim));
  if (i == std::string_view::npos) i = s.size();
  if (c.delim == Delim::SpaceOrTagEnd) {
    std::size_t j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != std::string_view::npos) {
      return {ErrorContext(ErrorCode::BadHTML,
                           fmt::format("{} in unquoted attr: {}", quoted(s.substr(j, 1)),
                                       quoted(s.substr(0, i)))),
              s.size()};
    }
  }
  // No delimiter: the value goes on past this text. Character references are decoded first,
  // because JS, CSS and URL states describe the decoded value. Decoding can change the length, so
  // the count returned is that of s.
  if (i == s.size()) {
    std::string u = text::UnescapeHTML(s, text::CharRefRules::GoUnescapeString);
    std::string_view rest = u;
    while (!rest.empty()) {
      auto [c1, n] = Transition(c, rest);
      c = std::move(c1);
      rest.remove_prefix(n);
    }
    return {c, s.size()};
  }
  Element element = c.element;
  // A script whose type IsJSType rejects does not hold JS, so the element is forgotten and its
  // content is not tracked as a script.
  if (c.state == State::Attr && c.element == Element::Script && c.attr == Attr::ScriptType &&
      !IsJSType(s.substr(0, i))) {
    element = Element::None;
  }
  // A closing quote is consumed, but the character that ends an unquoted value is left for the Tag
  // state. Of 'x">' in double quotes 2 bytes are used, of an unquoted 'x>' only 1.
  if (c.delim != Delim::SpaceOrTagEnd) ++i;
  Context d;
  d.state = State::Tag;
  d.element = element;
  return {d, i};
}

// The budget is set before escapeTree because children copy it when constructed. The two failure
// returns before the commit leave ns unchanged. A template already analysed from this context
// yields no new edits, as its output is found at once.
porch::Result<const Instance*> EscapeTemplate(Namespace& ns, const Template& t, long maxSteps) {
  Escaper e(ns, nullptr);
  e.maxSteps_ = maxSteps;
  auto [c, dname] = e.escapeTree(Context{}, 0, t.name);
  if (c.err) return porch::Fail(FormatEscapeError(*c.err, t.name));
  if (c.state != State::Text) {
    return porch::Fail(
        fmt::format("html/template:{}: ends in a non-text context: {}", t.name, c.String()));
  }
  // Commit: the new instances join the namespace, then their trees are edited.
  for (auto& [name, inst] : e.derived) ns.instances[name] = std::move(inst);
  for (auto& [node, funcs] : e.actionEdits) ensurePipelineContains(node->pipe, std::move(funcs));
  for (auto& [node, text] : e.textEdits) node->text = std::move(text);
  for (auto& [node, name] : e.templateEdits) {
    node->name = name;
    // The instances are in ns by now, so each call links straight to the copy made for its
    // context, recursive calls included.
    auto it = ns.instances.find(name);
    node->target = it == ns.instances.end() ? nullptr : it->second.get();
  }
  for (auto& [k, v] : e.output) ns.outputs[k] = std::move(v);
  auto it = ns.instances.find(dname);
  if (it == ns.instances.end()) return porch::Fail("html/template: internal error: lost instance");
  return it->second.get();
}

}  // namespace porch::htmltemplate
