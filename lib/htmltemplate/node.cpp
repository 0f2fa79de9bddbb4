#include "htmltemplate/node.h"

#include <array>
#include <utility>

#include "htmltemplate/stack.h"

namespace porch::htmltemplate {

namespace {

struct FuncEntry {
  std::string_view name;
  Func func;
};

constexpr std::array<FuncEntry, 36> kFuncs{{
    {"and", Func::And},
    {"or", Func::Or},
    {"not", Func::Not},
    {"len", Func::Len},
    {"index", Func::Index},
    {"slice", Func::Slice},
    {"print", Func::Print},
    {"printf", Func::Printf},
    {"println", Func::Println},
    {"eq", Func::Eq},
    {"ne", Func::Ne},
    {"lt", Func::Lt},
    {"le", Func::Le},
    {"gt", Func::Gt},
    {"ge", Func::Ge},
    {"html", Func::Html},
    {"js", Func::Js},
    {"urlquery", Func::Urlquery},
    {"call", Func::Call},
    {"_eval_args_", Func::EvalArgs},
    {"_html_template_attrescaper", Func::AttrEscaper},
    {"_html_template_commentescaper", Func::CommentEscaper},
    {"_html_template_cssescaper", Func::CssEscaper},
    {"_html_template_cssvaluefilter", Func::CssValueFilter},
    {"_html_template_htmlnamefilter", Func::HtmlNameFilter},
    {"_html_template_htmlescaper", Func::HtmlEscaper},
    {"_html_template_jsregexpescaper", Func::JsRegexpEscaper},
    {"_html_template_jsstrescaper", Func::JsStrEscaper},
    {"_html_template_jstmpllitescaper", Func::JsTmplLitEscaper},
    {"_html_template_jsvalescaper", Func::JsValEscaper},
    {"_html_template_nospaceescaper", Func::NospaceEscaper},
    {"_html_template_rcdataescaper", Func::RcdataEscaper},
    {"_html_template_srcsetescaper", Func::SrcsetEscaper},
    {"_html_template_urlescaper", Func::UrlEscaper},
    {"_html_template_urlfilter", Func::UrlFilter},
    {"_html_template_urlnormalizer", Func::UrlNormalizer},
}};

}  // namespace

bool LookupBuiltin(std::string_view name, Func& out) {
  for (const auto& e : kFuncs) {
    if (e.func >= Func::EvalArgs) break;
    if (e.name == name) {
      out = e.func;
      return true;
    }
  }
  return false;
}

std::string_view FuncName(Func f) {
  for (const auto& e : kFuncs) {
    if (e.func == f) return e.name;
  }
  return "?";
}

bool IsEscaperFunc(Func f) {
  return f >= Func::EvalArgs || f == Func::Html || f == Func::Js || f == Func::Urlquery;
}

Arg Arg::Copy() const {
  if (StackIsLow()) throw TreeTooDeep{};
  Arg a;
  a.kind = kind;
  a.func = func;
  a.boolean = boolean;
  a.isInt = isInt;
  a.isFloat = isFloat;
  a.integer = integer;
  a.floating = floating;
  a.pos = pos;
  a.end = end;
  a.text = text;
  a.fields = fields;
  if (base) a.base = std::make_unique<Arg>(base->Copy());
  if (pipe) a.pipe = std::make_unique<Pipe>(pipe->Copy());
  return a;
}

Command Command::Copy() const {
  Command c;
  c.pos = pos;
  c.end = end;
  c.args.reserve(args.size());
  for (const auto& a : args) c.args.push_back(a.Copy());
  return c;
}

Pipe Pipe::Copy() const {
  Pipe p;
  p.pos = pos;
  p.end = end;
  p.line = line;
  p.isAssign = isAssign;
  p.decl = decl;
  p.cmds.reserve(cmds.size());
  for (const auto& c : cmds) p.cmds.push_back(c.Copy());
  return p;
}

List List::Copy() const {
  List l;
  l.nodes.reserve(nodes.size());
  for (const auto& n : nodes) l.nodes.push_back(CopyNode(*n));
  return l;
}

std::unique_ptr<Node> CopyNode(const Node& n) {
  if (StackIsLow()) throw TreeTooDeep{};
  std::unique_ptr<Node> out;
  switch (n.kind) {
    case Node::Kind::Text: {
      auto t = std::make_unique<TextNode>();
      t->text = static_cast<const TextNode&>(n).text;
      out = std::move(t);
      break;
    }
    case Node::Kind::Action: {
      auto a = std::make_unique<ActionNode>();
      a->pipe = static_cast<const ActionNode&>(n).pipe.Copy();
      out = std::move(a);
      break;
    }
    case Node::Kind::If:
    case Node::Kind::Range:
    case Node::Kind::With: {
      const auto& src = static_cast<const BranchNode&>(n);
      auto b = std::make_unique<BranchNode>(n.kind);
      b->pipe = src.pipe.Copy();
      b->list = src.list.Copy();
      if (src.elseList) b->elseList = std::make_unique<List>(src.elseList->Copy());
      out = std::move(b);
      break;
    }
    case Node::Kind::Template: {
      const auto& src = static_cast<const TemplateNode&>(n);
      auto t = std::make_unique<TemplateNode>();
      t->name = src.name;
      if (src.pipe) t->pipe = std::make_unique<Pipe>(src.pipe->Copy());
      out = std::move(t);
      break;
    }
    case Node::Kind::Break:
    case Node::Kind::Continue:
      out = std::make_unique<LoopNode>(n.kind);
      break;
  }
  out->pos = n.pos;
  out->line = n.line;
  return out;
}

bool IsEmptyList(const List& l) {
  for (const auto& n : l.nodes) {
    if (n->kind != Node::Kind::Text) return false;
    for (char c : static_cast<const TextNode&>(*n).text) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
    }
  }
  return true;
}

}  // namespace porch::htmltemplate
