/*
 * Deep-copies a parsed template tree, writes it back as template text and tests whether a list is
 * blank. Copying and printing both recurse: a list visits its nodes, a node its pipelines and
 * lists, and a pipeline its commands and operands, where a parenthesised pipeline leads back into
 * the same functions. Both walks test the remaining stack at each node and operand and throw
 * TreeTooDeep when it runs short, so callers of either must be ready for that exception. The
 * source tree is only read, and a copy shares no node, pipe or list with it.
 */
#include "htmltemplate/node.h"

#include <array>
#include <utility>

#include "htmltemplate/format.h"
#include "htmltemplate/stack.h"

namespace porch::htmltemplate {

// Arg owns its children through unique_ptr and so has no implicit copy. The fields are copied one
// by one, and a field added to Arg must be added here or copies lose it. `fn` is copied as a
// pointer, so original and copy refer to the same FuncDef.
Arg Arg::Copy() const {
  if (StackIsLow()) throw TreeTooDeep{};
  Arg a;
  a.kind = kind;
  a.fn = fn;
  a.boolean = boolean;
  a.num = num;
  a.integer = integer;
  a.floating = floating;
  a.imag = imag;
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

// Nested lists recurse through here and nested pipelines through Arg::Copy, so the stack checks in
// these two functions cover the whole copy. The switch copies what belongs to the kind; position
// and line are common to all kinds and are set once after it.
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
      // `target` is not carried over: the copied call starts with a null target even when the
      // source node already points to an instance.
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

namespace {

void printPipe(const Pipe& p, std::string& out);

void printArg(const Arg& a, std::string& out) {
  if (StackIsLow()) throw TreeTooDeep{};
  auto fields = [&](const std::vector<std::string>& fs) {
    for (const auto& f : fs) {
      out.push_back('.');
      out += f;
    }
  };
  switch (a.kind) {
    case Arg::Kind::Field:
      fields(a.fields);
      return;
    case Arg::Kind::Variable:
      // `text` holds the name with its dollar sign and `fields` the selectors without their dots,
      // so $x.a.b is "$x" followed by ".a.b".
      out += a.text;
      fields(a.fields);
      return;
    case Arg::Kind::Dot:
      out.push_back('.');
      return;
    case Arg::Kind::Nil:
      out += "nil";
      return;
    case Arg::Kind::Bool:
      out += a.boolean ? "true" : "false";
      return;
    case Arg::Kind::Number:
    case Arg::Kind::Identifier:
      out += a.text;
      return;
    case Arg::Kind::String:
      QuoteString(a.text, out);
      return;
    case Arg::Kind::Chain:
      printArg(*a.base, out);
      fields(a.fields);
      return;
    case Arg::Kind::Pipe:
      out.push_back('(');
      printPipe(*a.pipe, out);
      out.push_back(')');
      return;
  }
}

void printPipe(const Pipe& p, std::string& out) {
  // With decl {"$i", "$v"} and isAssign false this writes "$i, $v := " before the first command.
  for (std::size_t i = 0; i < p.decl.size(); ++i) {
    if (i) out += ", ";
    out += p.decl[i];
  }
  if (!p.decl.empty()) out += p.isAssign ? " = " : " := ";
  for (std::size_t i = 0; i < p.cmds.size(); ++i) {
    if (i) out += " | ";
    for (std::size_t j = 0; j < p.cmds[i].args.size(); ++j) {
      if (j) out.push_back(' ');
      printArg(p.cmds[i].args[j], out);
    }
  }
}

void printList(const List& l, std::string& out);

void printNode(const Node& n, std::string& out) {
  if (StackIsLow()) throw TreeTooDeep{};
  switch (n.kind) {
    case Node::Kind::Text:
      out += static_cast<const TextNode&>(n).text;
      return;
    case Node::Kind::Action:
      out += "{{";
      printPipe(static_cast<const ActionNode&>(n).pipe, out);
      out += "}}";
      return;
    case Node::Kind::If:
    case Node::Kind::Range:
    case Node::Kind::With: {
      const auto& b = static_cast<const BranchNode&>(n);
      out += n.kind == Node::Kind::If      ? "{{if "
             : n.kind == Node::Kind::Range ? "{{range "
                                           : "{{with ";
      printPipe(b.pipe, out);
      out += "}}";
      printList(b.list, out);
      // The parser stores {{else if .b}} as an else list holding one If node, so it is written as
      // {{else}}{{if .b}}...{{end}}{{end}}. That is longer than the source but parses to the same
      // nesting.
      if (b.elseList) {
        out += "{{else}}";
        printList(*b.elseList, out);
      }
      out += "{{end}}";
      return;
    }
    case Node::Kind::Template: {
      const auto& t = static_cast<const TemplateNode&>(n);
      out += "{{template ";
      QuoteString(t.name, out);
      if (t.pipe) {
        out.push_back(' ');
        printPipe(*t.pipe, out);
      }
      out += "}}";
      return;
    }
    case Node::Kind::Break:
      out += "{{break}}";
      return;
    case Node::Kind::Continue:
      out += "{{continue}}";
      return;
  }
}

void printList(const List& l, std::string& out) {
  for (const auto& n : l.nodes) printNode(*n, out);
}

}  // namespace

std::string Print(const List& l) {
  std::string out;
  printList(l, out);
  return out;
}

std::string Print(const Pipe& p) {
  std::string out;
  printPipe(p, out);
  return out;
}

// A list without nodes counts as empty, while a single action makes it non-empty even if it would
// print nothing. The parser's add() uses this to decide which of two definitions of one name is
// kept.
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
