/*
 * Runs an escaped template tree against a data value by recursive descent, appending text as it
 * goes. The statement methods walk nodes and call the expression methods, which turn pipelines,
 * commands and arguments into values; the escaping commands that end an action then write its
 * value to the output. One variable stack serves blocks, loops and called templates, and each of
 * these cuts it back to its old size when it ends. Errors are thrown from any depth with the
 * source position noted last, and become a returned error at the entry point.
 */
#include "htmltemplate/exec.h"

#include <fmt/format.h>

#include <exception>
#include <utility>
#include <vector>

#include "htmltemplate/content.h"
#include "htmltemplate/format.h"
#include "htmltemplate/funcs.h"
#include "htmltemplate/lex.h"
#include "htmltemplate/stack.h"

namespace porch::htmltemplate {

namespace {

// Counts nested template calls only. StackIsLow may end a recursion sooner, since it is also asked
// before nested blocks and parentheses.
constexpr int kMaxExecDepth = 100000;

// Thrown by errorf and caught in ExecuteInstance. It does not derive from std::exception, so it
// needs a catch clause of its own.
struct ExecError {
  std::string message;
};

// A small argument buffer: most calls take a handful of arguments.
class ArgBuf {
 public:
  // The seventh argument moves the buffer to the heap: the six inline values are copied there
  // first, so data() still sees one unbroken array. A pointer taken from data() before a push may
  // be stale after it.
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

// The state of one run. A throw leaves inst_, varBase_ and depth_ as they were at that moment, so
// an executor that has failed must not be used again.
class Executor {
 public:
  Executor(std::string& out, const Instance& inst) : out_(out), inst_(&inst) {}

  // Tells the enclosing lists why a list stopped early. A range consumes what its body returns,
  // and a template call drops it.
  enum class Flow { Normal, Break, Continue };

  void Run(const Value& data) {
    vars_.emplace_back("$", data);
    walkList(data, inst_->root);
  }

 private:
  std::string& out_;
  const Instance* inst_;
  // Source span of the expression being evaluated, which error messages quote. Until the first
  // at() they carry no position.
  std::uint32_t atPos_ = 0, atEnd_ = 0;
  bool atSet_ = false;
  // The innermost variable is last. Names are views, so the text they point to must outlive the
  // run.
  std::vector<std::pair<std::string_view, Value>> vars_;
  // Index of the running template's own $. Lookups stop here, which hides the caller's variables.
  std::size_t varBase_ = 0;
  int depth_ = 0;
  // The third is the escapers' working space, kept apart because the value being escaped may point
  // into one of the first two.
  std::string scratch_[3];

  void at(std::uint32_t pos, std::uint32_t end) {
    atPos_ = pos;
    atEnd_ = end;
    atSet_ = true;
  }
  void at(const Arg& a) { at(a.pos, a.end); }

  // Never returns, so methods that yield a value can end in it. The quoted source is cut to 20
  // bytes: a 25-byte expression shows its first 20 and three dots.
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
    // Searches from the innermost variable outwards, so a redeclared name hides the earlier one.
    // With varBase_ 3 and five variables, indexes 4 and 3 are tried.
    for (std::size_t i = vars_.size(); i-- > varBase_;) {
      if (vars_[i].first == name) return vars_[i].second;
    }
    errorf(fmt::format("undefined variable: {}", name));
  }
  // Changes the nearest existing variable in place, so an assignment inside a block is still seen
  // after the block. It never creates one.
  void setVar(std::string_view name, const Value& v) {
    for (std::size_t i = vars_.size(); i-- > varBase_;) {
      if (vars_[i].first == name) {
        vars_[i].second = v;
        return;
      }
    }
    errorf(fmt::format("undefined variable: {}", name));
  }
  // Counts from the top, where n = 1 is the variable pushed last.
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

  // Only a bare function name counts, so _eval_args_ with operands stays an ordinary command.
  static bool isEscaperCmd(const Command& c) {
    return c.args.size() == 1 && c.args[0].kind == Arg::Kind::Identifier &&
           IsEscaperFunc(c.args[0].fn->id);
  }

  // Splits the pipeline into commands to evaluate and the escapers that end it. For .x |
  // _html_template_urlfilter | _html_template_attrescaper, total is 3 and esc drops to 1: one
  // command is evaluated, then two escapers run. The first command is never taken for an escaper,
  // so there is a value to start from.
  void walkAction(const Value& dot, const ActionNode& n) {
    const Pipe& p = n.pipe;
    // A declaration or assignment prints nothing; a variable it pushes stays until the enclosing
    // block cuts the stack.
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
      Func f = p.cmds[i].args[0].fn->id;
      if (i + 1 == total) {
        Escape(f, v, out_, scratch_[2]);
      } else {
        // Step 0 fills buffer 0, step 1 reads it and fills buffer 1, step 2 reads that and reuses
        // buffer 0. So v never points into the buffer being cleared.
        std::string& buf = scratch_[(i - esc) & 1];
        buf.clear();
        Escape(f, v, buf, scratch_[2]);
        v = Value::StringRef(buf);
      }
    }
  }

  Flow walkIfOrWith(const Value& dot, const BranchNode& n) {
    if (StackIsLow()) errorf("exceeded maximum template depth (100000)");
    // Taken before the pipeline runs, so variables declared in it live through either branch and
    // go away with the block.
    std::size_t mark = vars_.size();
    Value val = evalPipeline(dot, n.pipe);
    Flow f = Flow::Normal;
    if (Truth(val)) {
      // With makes the tested value the dot of its body; its else list keeps the old dot.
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
    // Lies above the loop variables that evalPipeline pushed, while mark0 lies below them. Each
    // iteration cuts back to mark and keeps them; the end of the loop cuts back to mark0.
    std::size_t mark = vars_.size();
    const Pipe& p = n.pipe;
    // Runs the body once; false when it executed {{break}}.
    auto one = [&](const Value& index, const Value& elem) {
      // A single variable takes the element. With two, the first takes the index or key and the
      // second the element.
      if (!p.decl.empty()) {
        if (p.isAssign) {
          setVar(p.decl[0], p.decl.size() > 1 ? index : elem);
        } else {
          // For two declared variables, evalPipeline pushed the index first and the element
          // second, so the element is on top and the index one below.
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
      // Drops what the body declared; otherwise the next iteration's setTopVar would hit the wrong
      // variables.
      vars_.resize(mark);
      return f != Flow::Break;
    };
    bool ran = false;
    switch (val.kind()) {
      case Value::Kind::List: {
        const auto& l = *val.AsList();
        for (std::size_t i = 0; i < l.size(); ++i) {
          // Set before the body runs, so a loop broken off at its first element still skips the
          // else list.
          ran = true;
          if (!one(Value::Int(static_cast<std::int64_t>(i), Value::IntType::Int), l[i])) break;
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
        // A zero or negative number runs nothing and leads to the else list. The empty index is
        // never read, since two variables were refused above.
        for (std::int64_t i = 0; i < val.AsInt(); ++i) {
          ran = true;
          if (!one(Value(), Value::Int(i, val.intType()))) break;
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
    // The else list runs with the outer dot, and a break in it belongs to a loop further out, so
    // its result is passed on.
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
    // Evaluated while the caller's variables and instance are still current. Without a pipeline
    // the called template gets a missing value as its dot.
    Value newDot = n.pipe ? evalPipeline(dot, *n.pipe) : Value();
    const Instance* savedInst = inst_;
    std::size_t savedBase = varBase_;
    std::size_t savedSize = vars_.size();
    inst_ = n.target;
    varBase_ = vars_.size();
    vars_.emplace_back("$", newDot);
    ++depth_;
    // The result is dropped, so a break in the called template can't end a loop in its caller.
    walkList(newDot, inst_->root);
    --depth_;
    vars_.resize(savedSize);
    varBase_ = savedBase;
    inst_ = savedInst;
  }

  // Expressions.
  Value evalPipeline(const Value& dot, const Pipe& p) {
    // Each result becomes the last argument of the next command: .x | printf "%d" calls printf
    // with "%d" and then .x. The first command gets a null pointer, which differs from being
    // passed a missing value.
    Value v;
    for (std::size_t i = 0; i < p.cmds.size(); ++i) {
      Value next = evalCommand(dot, p.cmds[i], i ? &v : nullptr);
      v = std::move(next);
    }
    // In a range each variable first holds the whole collection; walkRange overwrites it per
    // element, and an else list still sees the collection.
    for (const auto& name : p.decl) {
      if (p.isAssign) {
        setVar(name, v);
      } else {
        vars_.emplace_back(name, v);
      }
    }
    return v;
  }

  // Called for commands that yield a plain value, where a further argument or a piped value is an
  // error.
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
        return evalFieldChain(dot, first.fields, 0, &cmd.args, final);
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
        return evalVariable(first, &cmd.args, final);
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

  // A number constant, checked here as Go checks it when the template runs.
  Value constant(const Arg& a) {
    switch (a.num) {
      case Arg::Num::Int:
        return Value::Int(a.integer, Value::IntType::Int);
      case Arg::Num::Float:
        return Value::Float(a.floating);
      case Arg::Num::Complex:
        return Value::Complex(a.floating, a.imag);
      case Arg::Num::Overflow:
        break;
    }
    errorf(fmt::format("{} overflows int", a.text));
  }

  Value evalFieldChain(const Value& receiver, const std::vector<std::string>& fields,
                       std::size_t from, const std::vector<Arg>* args, const Value* final) {
    // Walk the chain by pointer; only the final value is copied out.
    const Value* r = &receiver;
    for (std::size_t i = from; i + 1 < fields.size(); ++i) {
      // The pointers reach into the receiver, which must stay alive until the final copy. A
      // missing step ends the chain as a missing value.
      r = field(fields[i], false, *r);
      if (!r) return Value();
    }
    // Arguments are only counted, never evaluated, and only the last field hears of them.
    bool hasArgs = (args && args->size() > 1) || final;
    const Value* v = field(fields.back(), hasArgs, *r);
    return v ? *v : Value();
  }

  // The field `name` of `receiver`; nullptr when the value is missing.
  const Value* field(const std::string& name, bool hasArgs, const Value& receiver) {
    // What absence means depends on the receiver: a key not in a map is missing without error,
    // while a field not in a record is an error. So .a.b.c on a map without a is simply missing.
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
    return evalFieldChain(base, chain.fields, 0, args, final);
  }

  Value evalVariable(const Arg& var, const std::vector<Arg>* args, const Value* final) {
    at(var);
    // A reference into the variable stack, so nothing may push before the value is copied.
    // evalFieldChain keeps to this because it evaluates no arguments.
    const Value& v = varValue(var.text);
    if (var.fields.empty()) {
      if (args) notAFunction(*args, final);
      return v;
    }
    return evalFieldChain(v, var.fields, 0, args, final);
  }

  Value evalArg(const Value& dot, const Arg& a) {
    at(a);
    switch (a.kind) {
      case Arg::Kind::Dot:
        return dot;
      case Arg::Kind::Nil:
        return Value::Nil();
      case Arg::Kind::Field:
        return evalFieldChain(dot, a.fields, 0, nullptr, nullptr);
      case Arg::Kind::Variable:
        return evalVariable(a, nullptr, nullptr);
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

  // `cmdPos` and `cmdEnd` span the call, for error messages.
  Value callFunction(const Value& dot, const Arg& ident, const Arg* args, std::size_t n,
                     const Value* final, std::uint32_t cmdPos, std::uint32_t cmdEnd) {
    const FuncDef& fn = *ident.fn;
    std::size_t total = n + (final ? 1 : 0);
    // A piped value counts as an argument: .x | len has n = 0 and total = 1. minArgs is the least
    // count for a variadic function and the exact one for others.
    if (fn.variadic ? total < fn.minArgs : total != fn.minArgs) {
      at(ident);
      errorf(fmt::format("wrong number of args for {}: want {}{} got {}", ident.text,
                         fn.variadic ? "at least " : "", fn.minArgs, total));
    }
    // Must come before the general call, because these two have a null Call in the table.
    if (fn.id == Func::And || fn.id == Func::Or) {
      // Evaluated lazily: the first argument that decides the result is returned.
      Value v;
      for (std::size_t i = 0; i < n; ++i) {
        v = evalArg(dot, args[i]);
        // For and 1 0 2 the result is 0, and 2 is never evaluated.
        if (Truth(v) == (fn.id == Func::Or)) return v;
      }
      // The piped value comes last, so it is the result, true or not, when no other argument
      // decided.
      if (final) v = *final;
      return v;
    }
    ArgBuf argv;
    for (std::size_t i = 0; i < n; ++i) argv.push(evalArg(dot, args[i]));
    if (final) argv.push(*final);
    // Evaluating the arguments moved the error position, so it is set back to the function's name.
    at(ident);
    if (fn.firstIsText && argv[0].kind() != Value::Kind::String) {
      errorf(fmt::format("wrong type for value; expected string; got {}", TypeName(argv[0])));
    }
    auto result = fn.Call(std::span<const Value>(argv.data(), argv.size()));
    if (!result) {
      at(cmdPos, cmdEnd);
      errorf(fmt::format("error calling {}: {}", ident.text, result.error().message));
    }
    return std::move(*result);
  }
};

}  // namespace

// Gives each run an executor of its own. The second catch clause takes what library calls throw,
// such as std::bad_alloc. An empty optional means success.
std::optional<porch::Error> ExecuteInstance(const Instance& inst, const Value& data,
                                            std::string& out) {
  try {
    Executor s(out, inst);
    s.Run(data);
  } catch (ExecError& e) {
    return porch::Error(std::move(e.message));
  } catch (const std::exception& e) {
    return porch::Error(std::string("template: ") + e.what());
  }
  return std::nullopt;
}

}  // namespace porch::htmltemplate
