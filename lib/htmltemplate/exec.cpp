#include "htmltemplate/exec.h"

#include <fmt/format.h>

#include <exception>
#include <utility>
#include <vector>

#include "htmltemplate/escapers.h"
#include "htmltemplate/format.h"
#include "htmltemplate/parse.h"
#include "htmltemplate/stack.h"

namespace porch::htmltemplate {

namespace {

constexpr int kMaxExecDepth = 100000;

struct ExecError {
  std::string message;
};

bool truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Missing:
    case Value::Kind::Nil:
      return false;
    case Value::Kind::Bool:
      return v.AsBool();
    case Value::Kind::Int:
      return v.AsInt() != 0;
    case Value::Kind::Float:
      return v.AsFloat() != 0;
    case Value::Kind::String:
    case Value::Kind::HTML:
      return !v.AsText().empty();
    case Value::Kind::List:
      return !v.AsList()->empty();
    case Value::Kind::Map:
      return !v.AsMap()->empty();
    case Value::Kind::Record:
      return true;
  }
  return false;
}

enum class BasicKind { Invalid, Bool, Int, Float, String, Other };

BasicKind basicKind(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Missing:
    case Value::Kind::Nil:
      return BasicKind::Invalid;
    case Value::Kind::Bool:
      return BasicKind::Bool;
    case Value::Kind::Int:
      return BasicKind::Int;
    case Value::Kind::Float:
      return BasicKind::Float;
    case Value::Kind::String:
    case Value::Kind::HTML:
      return BasicKind::String;
    default:
      return BasicKind::Other;
  }
}

// Thrown by the builtins; the caller adds "error calling NAME: ".
struct CallError {
  std::string message;
};

bool eq(const Value& a, const Value* rest, std::size_t n) {
  if (n == 0) throw CallError{"missing argument for comparison"};
  BasicKind k1 = basicKind(a);
  for (std::size_t i = 0; i < n; ++i) {
    const Value& b = rest[i];
    BasicKind k2 = basicKind(b);
    bool t = false;
    if (k1 != k2) {
      if (k1 != BasicKind::Invalid && k2 != BasicKind::Invalid) {
        throw CallError{"incompatible types for comparison"};
      }
    } else {
      switch (k1) {
        case BasicKind::Bool:
          t = a.AsBool() == b.AsBool();
          break;
        case BasicKind::Int:
          t = a.AsInt() == b.AsInt();
          break;
        case BasicKind::Float:
          t = a.AsFloat() == b.AsFloat();
          break;
        case BasicKind::String:
          t = a.AsText() == b.AsText();
          break;
        case BasicKind::Invalid:
          t = true;
          break;
        case BasicKind::Other:
          throw CallError{fmt::format("non-comparable type {}: {}", TypeName(a), TypeName(b))};
      }
    }
    if (t) return true;
  }
  return false;
}

bool lt(const Value& a, const Value& b) {
  BasicKind k1 = basicKind(a), k2 = basicKind(b);
  if (k1 == BasicKind::Invalid || k1 == BasicKind::Other || k2 == BasicKind::Invalid ||
      k2 == BasicKind::Other) {
    throw CallError{"invalid type for comparison"};
  }
  if (k1 != k2) throw CallError{"incompatible types for comparison"};
  switch (k1) {
    case BasicKind::Bool:
      throw CallError{"invalid type for comparison"};
    case BasicKind::Int:
      return a.AsInt() < b.AsInt();
    case BasicKind::Float:
      return a.AsFloat() < b.AsFloat();
    case BasicKind::String:
      return a.AsText() < b.AsText();
    default:
      throw CallError{"invalid type for comparison"};
  }
}

std::int64_t indexArg(const Value& index, std::size_t cap) {
  if (index.kind() == Value::Kind::Missing || index.kind() == Value::Kind::Nil) {
    throw CallError{"cannot index slice/array with nil"};
  }
  if (index.kind() != Value::Kind::Int) {
    throw CallError{fmt::format("cannot index slice/array with type {}", TypeName(index))};
  }
  std::int64_t x = index.AsInt();
  if (x < 0 || static_cast<std::uint64_t>(x) > cap) {
    throw CallError{fmt::format("index out of range: {}", x)};
  }
  return x;
}

Value index(const Value& item0, const Value* idx, std::size_t n) {
  Value item = item0;
  if (item.kind() == Value::Kind::Missing || item.kind() == Value::Kind::Nil) {
    throw CallError{"index of untyped nil"};
  }
  for (std::size_t i = 0; i < n; ++i) {
    switch (item.kind()) {
      case Value::Kind::List: {
        const auto& l = *item.AsList();
        std::int64_t x = indexArg(idx[i], l.size());
        if (static_cast<std::size_t>(x) >= l.size()) {
          throw CallError{fmt::format("index out of range: {}", x)};
        }
        Value next = l[static_cast<std::size_t>(x)];
        item = std::move(next);
        break;
      }
      case Value::Kind::String:
      case Value::Kind::HTML: {
        std::string_view s = item.AsText();
        std::int64_t x = indexArg(idx[i], s.size());
        if (static_cast<std::size_t>(x) >= s.size()) {
          throw CallError{fmt::format("index out of range: {}", x)};
        }
        item = Value::Int(static_cast<unsigned char>(s[static_cast<std::size_t>(x)]));
        break;
      }
      case Value::Kind::Map: {
        if (!IsStringKind(idx[i])) {
          throw CallError{fmt::format("value has type {}; should be string", TypeName(idx[i]))};
        }
        const Value* v = item.Lookup(idx[i].AsText());
        Value next = v ? *v : Value::Nil();
        item = std::move(next);
        break;
      }
      case Value::Kind::Missing:
      case Value::Kind::Nil:
        throw CallError{"index of nil pointer"};
      default:
        throw CallError{fmt::format("can't index item of type {}", TypeName(item))};
    }
  }
  return item;
}

Value slice(const Value& item, const Value* idx, std::size_t n) {
  if (item.kind() == Value::Kind::Missing || item.kind() == Value::Kind::Nil) {
    throw CallError{"slice of untyped nil"};
  }
  if (n > 3) throw CallError{fmt::format("too many slice indexes: {}", n)};
  std::size_t len = 0;
  if (IsStringKind(item)) {
    if (n == 3) throw CallError{"cannot 3-index slice a string"};
    len = item.AsText().size();
  } else if (item.kind() == Value::Kind::List) {
    len = item.AsList()->size();
  } else {
    throw CallError{fmt::format("can't slice item of type {}", TypeName(item))};
  }
  std::int64_t ix[3] = {0, static_cast<std::int64_t>(len), static_cast<std::int64_t>(len)};
  for (std::size_t i = 0; i < n; ++i) ix[i] = indexArg(idx[i], len);
  if (ix[0] > ix[1]) throw CallError{fmt::format("invalid slice index: {} > {}", ix[0], ix[1])};
  if (n == 3 && ix[1] > ix[2]) {
    throw CallError{fmt::format("invalid slice index: {} > {}", ix[1], ix[2])};
  }
  if (IsStringKind(item)) {
    return item.Substr(static_cast<std::size_t>(ix[0]), static_cast<std::size_t>(ix[1]));
  }
  const auto& l = *item.AsList();
  return Value::List(Value::ListType(l.begin() + ix[0], l.begin() + ix[1]));
}

// A small argument buffer: most calls take a handful of arguments.
class ArgBuf {
 public:
  void push(Value v) {
    if (n_ < kInline) {
      inline_[n_++] = std::move(v);
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + kInline);
    heap_.push_back(std::move(v));
    ++n_;
  }
  const Value* data() const { return n_ <= kInline ? inline_ : heap_.data(); }
  std::size_t size() const { return n_; }
  const Value& operator[](std::size_t i) const { return data()[i]; }

 private:
  static constexpr std::size_t kInline = 6;
  Value inline_[kInline];
  std::vector<Value> heap_;
  std::size_t n_ = 0;
};

class Executor {
 public:
  Executor(std::string& out, const Instance& inst, const FuncMap* funcs)
      : out_(out), inst_(&inst), funcs_(funcs) {}

  enum class Flow { Normal, Break, Continue };

  void Run(const Value& data) {
    vars_.emplace_back("$", data);
    walkList(data, inst_->root);
  }

 private:
  std::string& out_;
  const Instance* inst_;
  const FuncMap* funcs_;
  std::uint32_t atPos_ = 0, atEnd_ = 0;
  bool atSet_ = false;
  std::vector<std::pair<std::string_view, Value>> vars_;
  std::size_t varBase_ = 0;
  int depth_ = 0;
  std::string scratch_[3];

  void at(std::uint32_t pos, std::uint32_t end) {
    atPos_ = pos;
    atEnd_ = end;
    atSet_ = true;
  }
  void at(const Arg& a) { at(a.pos, a.end); }

  [[noreturn]] void errorf(std::string_view msg) {
    const Template& t = *inst_->tmpl;
    if (!atSet_) throw ExecError{fmt::format("template: {}: {}", t.name, msg)};
    int line = 0, col = 0;
    LineAndColumn(t.source, atPos_, line, col);
    std::string_view ctx;
    if (atEnd_ > atPos_ && atEnd_ <= t.source.size())
      ctx = t.source.substr(atPos_, atEnd_ - atPos_);
    std::string shown(ctx.substr(0, 20));
    if (ctx.size() > 20) shown += "...";
    throw ExecError{fmt::format("template: {}:{}:{}: executing \"{}\" at <{}>: {}", t.parseName,
                                line, col, t.name, shown, msg)};
  }

  // Variables.
  const Value& varValue(std::string_view name) {
    for (std::size_t i = vars_.size(); i-- > varBase_;) {
      if (vars_[i].first == name) return vars_[i].second;
    }
    errorf(fmt::format("undefined variable: {}", name));
  }
  void setVar(std::string_view name, const Value& v) {
    for (std::size_t i = vars_.size(); i-- > varBase_;) {
      if (vars_[i].first == name) {
        vars_[i].second = v;
        return;
      }
    }
    errorf(fmt::format("undefined variable: {}", name));
  }
  void setTopVar(std::size_t n, const Value& v) { vars_[vars_.size() - n].second = v; }

  // Statements.
  Flow walkList(const Value& dot, const List& l) {
    for (const auto& n : l.nodes) {
      Flow f = walk(dot, *n);
      if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

  Flow walk(const Value& dot, const Node& n) {
    switch (n.kind) {
      case Node::Kind::Text:
        out_ += static_cast<const TextNode&>(n).text;
        return Flow::Normal;
      case Node::Kind::Action:
        walkAction(dot, static_cast<const ActionNode&>(n));
        return Flow::Normal;
      case Node::Kind::If:
      case Node::Kind::With:
        return walkIfOrWith(dot, static_cast<const BranchNode&>(n));
      case Node::Kind::Range:
        return walkRange(dot, static_cast<const BranchNode&>(n));
      case Node::Kind::Template:
        walkTemplate(dot, static_cast<const TemplateNode&>(n));
        return Flow::Normal;
      case Node::Kind::Break:
        return Flow::Break;
      case Node::Kind::Continue:
        return Flow::Continue;
    }
    return Flow::Normal;
  }

  static bool isEscaperCmd(const Command& c) {
    return c.args.size() == 1 && c.args[0].kind == Arg::Kind::Identifier &&
           IsEscaperFunc(c.args[0].func);
  }

  void walkAction(const Value& dot, const ActionNode& n) {
    const Pipe& p = n.pipe;
    if (!p.decl.empty()) {
      evalPipeline(dot, p);
      return;
    }
    std::size_t total = p.cmds.size();
    std::size_t esc = total;
    while (esc > 1 && isEscaperCmd(p.cmds[esc - 1])) --esc;
    Value v;
    for (std::size_t i = 0; i < esc; ++i) {
      Value next = evalCommand(dot, p.cmds[i], i ? &v : nullptr);
      v = std::move(next);
    }
    if (esc == total) {
      // No escaping function: text/template's printing.
      if (v.IsMissing()) {
        out_ += "<no value>";
      } else {
        FormatValue(v, out_);
      }
      return;
    }
    // The escaping functions write straight into the output; a chain of them passes its
    // intermediate text through two alternating buffers.
    for (std::size_t i = esc; i < total; ++i) {
      Func f = p.cmds[i].args[0].func;
      if (i + 1 == total) {
        Escape(f, v, out_, scratch_[2]);
      } else {
        std::string& buf = scratch_[(i - esc) & 1];
        buf.clear();
        Escape(f, v, buf, scratch_[2]);
        v = Value::StringRef(buf);
      }
    }
  }

  Flow walkIfOrWith(const Value& dot, const BranchNode& n) {
    if (StackIsLow()) errorf("exceeded maximum template depth (100000)");
    std::size_t mark = vars_.size();
    Value val = evalPipeline(dot, n.pipe);
    Flow f = Flow::Normal;
    if (truth(val)) {
      f = walkList(n.kind == Node::Kind::With ? val : dot, n.list);
    } else if (n.elseList) {
      f = walkList(dot, *n.elseList);
    }
    vars_.resize(mark);
    return f;
  }

  Flow walkRange(const Value& dot, const BranchNode& n) {
    if (StackIsLow()) errorf("exceeded maximum template depth (100000)");
    at(n.pipe.pos, n.pipe.end);
    std::size_t mark0 = vars_.size();
    Value val = evalPipeline(dot, n.pipe);
    std::size_t mark = vars_.size();
    const Pipe& p = n.pipe;
    // Runs the body once; false when it executed {{break}}.
    auto one = [&](const Value& index, const Value& elem) {
      if (!p.decl.empty()) {
        if (p.isAssign) {
          setVar(p.decl[0], p.decl.size() > 1 ? index : elem);
        } else {
          setTopVar(1, elem);
        }
      }
      if (p.decl.size() > 1) {
        if (p.isAssign) {
          setVar(p.decl[1], elem);
        } else {
          setTopVar(2, index);
        }
      }
      Flow f = walkList(elem, n.list);
      vars_.resize(mark);
      return f != Flow::Break;
    };
    bool ran = false;
    switch (val.kind()) {
      case Value::Kind::List: {
        const auto& l = *val.AsList();
        for (std::size_t i = 0; i < l.size(); ++i) {
          ran = true;
          if (!one(Value::Int(static_cast<std::int64_t>(i)), l[i])) break;
        }
        break;
      }
      case Value::Kind::Map: {
        for (const auto& [k, v] : *val.AsMap()) {
          ran = true;
          if (!one(Value::StringRef(k), v)) break;
        }
        break;
      }
      case Value::Kind::Int: {
        if (p.decl.size() > 1) {
          std::string s;
          FormatValue(val, s);
          errorf(fmt::format("can't use {} to iterate over more than one variable", s));
        }
        for (std::int64_t i = 0; i < val.AsInt(); ++i) {
          ran = true;
          if (!one(Value(), Value::Int(i))) break;
        }
        break;
      }
      case Value::Kind::Missing:
      case Value::Kind::Nil:
        break;
      default: {
        std::string s;
        FormatValue(val, s);
        errorf(fmt::format("range can't iterate over {}", s));
      }
    }
    Flow f = Flow::Normal;
    if (!ran && n.elseList) f = walkList(dot, *n.elseList);
    vars_.resize(mark0);
    return f;
  }

  void walkTemplate(const Value& dot, const TemplateNode& n) {
    at(n.pos, n.pos + static_cast<std::uint32_t>(n.name.size()) + 2);
    if (!n.target) errorf(fmt::format("template \"{}\" not defined", n.name));
    if (depth_ >= kMaxExecDepth || StackIsLow()) {
      errorf(fmt::format("exceeded maximum template depth ({})", kMaxExecDepth));
    }
    Value newDot = n.pipe ? evalPipeline(dot, *n.pipe) : Value();
    const Instance* savedInst = inst_;
    std::size_t savedBase = varBase_;
    std::size_t savedSize = vars_.size();
    inst_ = n.target;
    varBase_ = vars_.size();
    vars_.emplace_back("$", newDot);
    ++depth_;
    walkList(newDot, inst_->root);
    --depth_;
    vars_.resize(savedSize);
    varBase_ = savedBase;
    inst_ = savedInst;
  }

  // Expressions.
  Value evalPipeline(const Value& dot, const Pipe& p) {
    Value v;
    for (std::size_t i = 0; i < p.cmds.size(); ++i) {
      Value next = evalCommand(dot, p.cmds[i], i ? &v : nullptr);
      v = std::move(next);
    }
    for (const auto& name : p.decl) {
      if (p.isAssign) {
        setVar(name, v);
      } else {
        vars_.emplace_back(name, v);
      }
    }
    return v;
  }

  void notAFunction(const std::vector<Arg>& args, const Value* final) {
    if (args.size() > 1 || final) {
      const Arg& a = args[0];
      const Template& t = *inst_->tmpl;
      std::string_view text =
          a.end > a.pos && a.end <= t.source.size() ? t.source.substr(a.pos, a.end - a.pos) : "";
      errorf(fmt::format("can't give argument to non-function {}", text));
    }
  }

  Value evalCommand(const Value& dot, const Command& cmd, const Value* final) {
    const Arg& first = cmd.args[0];
    switch (first.kind) {
      case Arg::Kind::Field:
        at(first);
        return evalFieldChain(dot, dot, first.fields, 0, &cmd.args, final);
      case Arg::Kind::Chain:
        return evalChain(dot, first, &cmd.args, final);
      case Arg::Kind::Identifier:
        return evalFunction(dot, first, cmd.args, final);
      case Arg::Kind::Pipe:
        at(first);
        notAFunction(cmd.args, final);
        if (StackIsLow()) errorf("exceeded maximum template depth (100000)");
        return evalPipeline(dot, *first.pipe);
      case Arg::Kind::Variable:
        return evalVariable(dot, first, &cmd.args, final);
      default:
        break;
    }
    at(first);
    notAFunction(cmd.args, final);
    switch (first.kind) {
      case Arg::Kind::Bool:
        return Value::Bool(first.boolean);
      case Arg::Kind::Dot:
        return dot;
      case Arg::Kind::Nil:
        errorf("nil is not a command");
      case Arg::Kind::Number:
        return constant(first);
      case Arg::Kind::String:
        return Value::StringRef(first.text);
      default:
        errorf("can't evaluate command");
    }
  }

  static Value constant(const Arg& a) {
    if (a.isFloat) return Value::Float(a.floating);
    return Value::Int(a.integer);
  }

  Value evalFieldChain(const Value& dot, const Value& receiver,
                       const std::vector<std::string>& fields, std::size_t from,
                       const std::vector<Arg>* args, const Value* final) {
    (void)dot;
    // Walk the chain by pointer; only the final value is copied out.
    const Value* r = &receiver;
    for (std::size_t i = from; i + 1 < fields.size(); ++i) {
      r = field(fields[i], false, *r);
      if (!r) return Value();
    }
    bool hasArgs = (args && args->size() > 1) || final;
    const Value* v = field(fields.back(), hasArgs, *r);
    return v ? *v : Value();
  }

  // The field `name` of `receiver`; nullptr when the value is missing.
  const Value* field(const std::string& name, bool hasArgs, const Value& receiver) {
    switch (receiver.kind()) {
      case Value::Kind::Missing:
        return nullptr;
      case Value::Kind::Nil:
        errorf(fmt::format("nil pointer evaluating interface {{}}.{}", name));
      case Value::Kind::Map:
        if (hasArgs) errorf(fmt::format("{} is not a method but has arguments", name));
        return receiver.Lookup(name);
      case Value::Kind::Record: {
        const Value* v = receiver.Lookup(name);
        if (!v) errorf(fmt::format("can't evaluate field {} in type struct", name));
        if (hasArgs) {
          errorf(fmt::format("{} has arguments but cannot be invoked as function", name));
        }
        return v;
      }
      default:
        errorf(fmt::format("can't evaluate field {} in type {}", name, TypeName(receiver)));
    }
  }

  Value evalChain(const Value& dot, const Arg& chain, const std::vector<Arg>* args,
                  const Value* final) {
    at(chain);
    if (chain.base->kind == Arg::Kind::Nil) errorf("indirection through explicit nil");
    Value base = evalArg(dot, *chain.base);
    at(chain);
    return evalFieldChain(dot, base, chain.fields, 0, args, final);
  }

  Value evalVariable(const Value& dot, const Arg& var, const std::vector<Arg>* args,
                     const Value* final) {
    at(var);
    const Value& v = varValue(var.text);
    if (var.fields.empty()) {
      if (args) notAFunction(*args, final);
      return v;
    }
    return evalFieldChain(dot, v, var.fields, 0, args, final);
  }

  Value evalArg(const Value& dot, const Arg& a) {
    at(a);
    switch (a.kind) {
      case Arg::Kind::Dot:
        return dot;
      case Arg::Kind::Nil:
        return Value::Nil();
      case Arg::Kind::Field:
        return evalFieldChain(dot, dot, a.fields, 0, nullptr, nullptr);
      case Arg::Kind::Variable:
        return evalVariable(dot, a, nullptr, nullptr);
      case Arg::Kind::Pipe:
        if (StackIsLow()) errorf("exceeded maximum template depth (100000)");
        return evalPipeline(dot, *a.pipe);
      case Arg::Kind::Identifier:
        return callFunction(dot, a, nullptr, 0, nullptr, a.pos, a.end);
      case Arg::Kind::Chain:
        return evalChain(dot, a, nullptr, nullptr);
      case Arg::Kind::Bool:
        return Value::Bool(a.boolean);
      case Arg::Kind::Number:
        return constant(a);
      case Arg::Kind::String:
        return Value::StringRef(a.text);
    }
    return Value();
  }

  Value evalFunction(const Value& dot, const Arg& ident, const std::vector<Arg>& args,
                     const Value* final) {
    at(ident);
    return callFunction(dot, ident, args.data() + 1, args.size() - 1, final, ident.pos,
                        args.back().end);
  }

  void arity(const Arg& ident, std::size_t got, std::size_t want, bool atLeast) {
    if (atLeast ? got >= want : got == want) return;
    at(ident);
    errorf(fmt::format("wrong number of args for {}: want {}{} got {}", FuncName(ident.func),
                       atLeast ? "at least " : "", want, got));
  }

  // `cmdPos` and `cmdEnd` span the call, for error messages.
  Value callFunction(const Value& dot, const Arg& ident, const Arg* args, std::size_t n,
                     const Value* final, std::uint32_t cmdPos, std::uint32_t cmdEnd) {
    Func f = ident.func;
    std::size_t total = n + (final ? 1 : 0);
    if (f == Func::And || f == Func::Or) {
      arity(ident, total, 1, true);
      Value v;
      for (std::size_t i = 0; i < n; ++i) {
        v = evalArg(dot, args[i]);
        if (truth(v) == (f == Func::Or)) return v;
      }
      if (final) v = *final;
      return v;
    }
    ArgBuf argv;
    for (std::size_t i = 0; i < n; ++i) argv.push(evalArg(dot, args[i]));
    if (final) argv.push(*final);
    at(ident);
    if (f == Func::User) return callUser(ident, argv, cmdPos, cmdEnd);
    try {
      switch (f) {
        case Func::Not:
          arity(ident, total, 1, false);
          return Value::Bool(!truth(argv[0]));
        case Func::Len: {
          arity(ident, total, 1, false);
          const Value& v = argv[0];
          switch (v.kind()) {
            case Value::Kind::String:
            case Value::Kind::HTML:
              return Value::Int(static_cast<std::int64_t>(v.AsText().size()));
            case Value::Kind::List:
              return Value::Int(static_cast<std::int64_t>(v.AsList()->size()));
            case Value::Kind::Map:
              return Value::Int(static_cast<std::int64_t>(v.AsMap()->size()));
            case Value::Kind::Missing:
            case Value::Kind::Nil:
              throw CallError{"len of nil pointer"};
            default:
              throw CallError{fmt::format("len of type {}", TypeName(v))};
          }
        }
        case Func::Index:
          arity(ident, total, 1, true);
          return index(argv[0], argv.data() + 1, argv.size() - 1);
        case Func::Slice:
          arity(ident, total, 1, true);
          return slice(argv[0], argv.data() + 1, argv.size() - 1);
        case Func::Print: {
          std::string s;
          Sprint(argv.data(), argv.size(), s);
          return Value::String(std::move(s));
        }
        case Func::Println: {
          std::string s;
          Sprintln(argv.data(), argv.size(), s);
          return Value::String(std::move(s));
        }
        case Func::Printf: {
          arity(ident, total, 1, true);
          if (argv[0].kind() != Value::Kind::String) {
            errorf(fmt::format("wrong type for value; expected string; got {}", TypeName(argv[0])));
          }
          std::string s;
          Sprintf(argv[0].AsText(), argv.data() + 1, argv.size() - 1, s);
          return Value::String(std::move(s));
        }
        case Func::Eq:
          arity(ident, total, 1, true);
          return Value::Bool(eq(argv[0], argv.data() + 1, argv.size() - 1));
        case Func::Ne:
          arity(ident, total, 2, false);
          return Value::Bool(!eq(argv[0], argv.data() + 1, 1));
        case Func::Lt:
          arity(ident, total, 2, false);
          return Value::Bool(lt(argv[0], argv[1]));
        case Func::Le:
          arity(ident, total, 2, false);
          return Value::Bool(lt(argv[0], argv[1]) || eq(argv[0], argv.data() + 1, 1));
        case Func::Gt:
          arity(ident, total, 2, false);
          return Value::Bool(!(lt(argv[0], argv[1]) || eq(argv[0], argv.data() + 1, 1)));
        case Func::Ge:
          arity(ident, total, 2, false);
          return Value::Bool(!lt(argv[0], argv[1]));
        case Func::Html: {
          std::string s;
          HTMLEscapeArgs(argv.data(), argv.size(), s);
          return Value::String(std::move(s));
        }
        case Func::Js: {
          std::string s;
          JSEscapeArgs(argv.data(), argv.size(), s);
          return Value::String(std::move(s));
        }
        case Func::Urlquery: {
          std::string s;
          URLQueryEscapeArgs(argv.data(), argv.size(), s);
          return Value::String(std::move(s));
        }
        case Func::EvalArgs: {
          std::string s;
          EvalArgs(argv.data(), argv.size(), s);
          return Value::String(std::move(s));
        }
        case Func::Call:
          arity(ident, total, 1, true);
          throw CallError{fmt::format("non-function of type {}", TypeName(argv[0]))};
        default: {
          // An escaping function in the middle of a pipeline.
          std::string s, scratch;
          Value v = argv.size() == 1 ? argv[0] : Value();
          if (argv.size() > 1) {
            std::string joined;
            Sprint(argv.data(), argv.size(), joined);
            v = Value::String(std::move(joined));
          }
          Escape(f, v, s, scratch);
          return Value::String(std::move(s));
        }
      }
    } catch (CallError& e) {
      at(cmdPos, cmdEnd);
      errorf(fmt::format("error calling {}: {}", FuncName(f), e.message));
    }
  }

  // A function added with Set::Funcs, found by name as the parser found it.
  Value callUser(const Arg& ident, const ArgBuf& argv, std::uint32_t cmdPos, std::uint32_t cmdEnd) {
    auto it = funcs_ ? funcs_->find(ident.text) : FuncMap::const_iterator();
    if (!funcs_ || it == funcs_->end() || !it->second) {
      errorf(fmt::format("\"{}\" is not a defined function", ident.text));
    }
    auto v = it->second(std::span<const Value>(argv.data(), argv.size()));
    if (!v) {
      at(cmdPos, cmdEnd);
      errorf(fmt::format("error calling {}: {}", ident.text, v.error().message));
    }
    return std::move(*v);
  }
};

}  // namespace

std::optional<porch::Error> ExecuteInstance(const Instance& inst, const Value& data,
                                            std::string& out, const FuncMap* funcs) {
  try {
    Executor s(out, inst, funcs);
    s.Run(data);
  } catch (ExecError& e) {
    return porch::Error(std::move(e.message));
  } catch (const std::exception& e) {
    return porch::Error(std::string("template: ") + e.what());
  }
  return std::nullopt;
}

}  // namespace porch::htmltemplate
