#pragma once
// The parse tree of a template: statements (text, actions, control structures, template calls)
// holding pipelines of commands whose operands are fields, variables, literals, function names
// and parenthesised pipelines. Positions are byte offsets into the source of the file.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace porch::htmltemplate {

struct FuncDef;
struct Pipe;

struct Arg {
  enum class Kind : std::uint8_t {
    Field,
    Variable,
    Dot,
    Nil,
    Bool,
    Number,
    String,
    Identifier,
    Chain,
    Pipe
  };
  Kind kind = Kind::Dot;
  const FuncDef* fn = nullptr;  // Identifier: the function, named by `text`
  bool boolean = false;         // Bool
  // Number: what the constant gives when the template runs (in Go an int, a float64 or a
  // complex128 by the form of the literal, or an error for an integer that fits no int).
  enum class Num : std::uint8_t { Int, Float, Complex, Overflow };
  Num num = Num::Int;
  std::int64_t integer = 0;
  double floating = 0;  // a Float, or the real part of a Complex
  double imag = 0;
  std::uint32_t pos = 0;
  std::uint32_t end = 0;
  std::string text;                 // String value, Variable name, Number source, Identifier
  std::vector<std::string> fields;  // Field, Variable and Chain selectors
  std::unique_ptr<Arg> base;        // Chain operand
  std::unique_ptr<Pipe> pipe;       // parenthesised pipeline

  Arg() = default;
  Arg(Arg&&) = default;
  Arg& operator=(Arg&&) = default;
  Arg Copy() const;
};

struct Command {
  std::vector<Arg> args;
  std::uint32_t pos = 0;
  std::uint32_t end = 0;
  Command Copy() const;
};

struct Pipe {
  std::uint32_t pos = 0;
  std::uint32_t end = 0;
  int line = 0;
  bool isAssign = false;
  std::vector<std::string> decl;
  std::vector<Command> cmds;
  Pipe Copy() const;
};

struct Instance;

struct Node {
  enum class Kind : std::uint8_t { Text, Action, If, Range, With, Template, Break, Continue };
  Kind kind;
  std::uint32_t pos = 0;
  int line = 0;
  explicit Node(Kind k) : kind(k) {}
  virtual ~Node() = default;
};

struct List {
  std::vector<std::unique_ptr<Node>> nodes;
  List Copy() const;
};

struct TextNode : Node {
  std::string text;
  TextNode() : Node(Kind::Text) {}
};

struct ActionNode : Node {
  Pipe pipe;
  ActionNode() : Node(Kind::Action) {}
};

// if, range and with.
struct BranchNode : Node {
  Pipe pipe;
  List list;
  std::unique_ptr<List> elseList;
  explicit BranchNode(Kind k) : Node(k) {}
};

struct TemplateNode : Node {
  std::string name;
  std::unique_ptr<Pipe> pipe;
  // The escaped instance this call runs, set when the caller's escaping is committed.
  const Instance* target = nullptr;
  TemplateNode() : Node(Kind::Template) {}
};

// break and continue carry nothing but their kind and position.
struct LoopNode : Node {
  explicit LoopNode(Kind k) : Node(k) {}
};

// Thrown by the copies when the thread's stack runs short (a tree nested too deeply for it).
struct TreeTooDeep {};

std::unique_ptr<Node> CopyNode(const Node& n);

// The tree written back as template text: each action in its canonical form ({{if .a}},
// {{$x := .b | len}}, {{template "t" .}}), string literals quoted as Go quotes them, numbers as
// written, text as it is. Parsing the result gives the same tree.
std::string Print(const List& l);
std::string Print(const Pipe& p);

// True when the list holds nothing but white-space text (comments are not kept in the tree).
bool IsEmptyList(const List& l);

}  // namespace porch::htmltemplate
