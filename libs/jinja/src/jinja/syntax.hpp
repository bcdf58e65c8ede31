// Internal: the tokens and the syntax tree of compiled templates. A tree is
// built once by the parser and only read afterwards, so one compiled
// template can be rendered by several threads at once.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jinja/error.hpp"
#include "jinja/value.hpp"

namespace jinja::detail {

struct Registry;
struct FilterEntry;
struct TestEntry;

enum class Tok : std::uint8_t { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, End };

struct Token {
  Tok type;
  std::uint32_t line;
  std::string text;  // data, name, string contents (unescaped) or operator
  std::int64_t ival = 0;
  double fval = 0;
};

// Splits a template (or, with `expression` set, a bare expression) into
// tokens. Newlines are normalised to "\n" and, for templates, one trailing
// newline is dropped, as Jinja does by default.
std::vector<Token> tokenize(std::string_view source, bool expression);

enum class ExprKind : std::uint8_t {
  Const,
  Name,
  Attr,
  Item,
  Slice,
  Call,
  Filter,
  Test,
  Not,
  Neg,
  Pos,
  Binary,
  Compare,
  And,
  Or,
  Cond,
  Concat,
  List,
  Tuple,
  Dict,
  Placeholder,
};
enum class BinOp : std::uint8_t { Add, Sub, Mul, Div, FloorDiv, Mod, Pow };
enum class CmpOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct KeywordArg {
  std::string name;
  ExprPtr value;
};

struct Expr {
  ExprKind kind;
  std::uint8_t op = 0;  // BinOp for Binary; 1 for a negated Test
  std::uint32_t line = 0;
  // The longest path from this node down to a leaf, counting itself: trees
  // are evaluated, walked and freed recursively, so the parser bounds it.
  std::uint32_t height = 1;
  Value value;                  // Const
  std::string name;             // Name, Attr, Filter, Test
  ExprPtr a, b, c, d;           // operands: target / key / slice bounds / condition
  std::vector<ExprPtr> items;   // call positional args, list items, compare operands, dict keys
  std::vector<ExprPtr> values;  // dict values
  std::vector<CmpOp> ops;       // Compare
  std::vector<KeywordArg> kwargs;
  const FilterEntry* filter = nullptr;
  const TestEntry* test = nullptr;
};

enum class StmtKind : std::uint8_t { Text, Output, If, For, Set, SetBlock, FilterBlock, Macro, CallBlock, With };

struct Target {
  enum class Kind : std::uint8_t { Name, Tuple, Attr } kind = Kind::Name;
  std::string name;  // the variable (for Attr: the namespace)
  std::string attr;
  std::vector<Target> items;
};

struct Stmt;
using Body = std::vector<Stmt>;

struct MacroDef {
  std::string name;
  std::vector<std::string> params;
  std::vector<ExprPtr> defaults;  // aligned with params; null when required
  Body body;
  bool uses_caller = false, uses_varargs = false, uses_kwargs = false;
};

// An `elif` of an If: its condition and body. Kept in a flat list, so a long
// chain is neither nested nor recursed through.
struct ElifBranch {
  std::uint32_t line = 0;
  ExprPtr cond;
  Body body;
};

struct Stmt {
  explicit Stmt(StmtKind k) : kind(k) {}
  StmtKind kind;
  std::uint32_t line = 0;
  std::string text;  // Text
  ExprPtr expr;      // Output, If, For iterable, Set value, block filters, call expression
  ExprPtr cond;      // For ... if
  Target target;     // For, Set, SetBlock
  Body body, else_body;
  std::vector<ElifBranch> elifs;  // If
  bool recursive = false;
  std::shared_ptr<MacroDef> macro;                  // Macro, and the caller body of a CallBlock
  std::vector<std::pair<Target, ExprPtr>> assigns;  // With
};

// A compiled template or expression with the registry it was compiled
// against (filters, tests and globals), kept alive together.
struct Program {
  std::string name;
  Body body;     // templates
  ExprPtr expr;  // expressions
  std::shared_ptr<const Registry> registry;
};

// Parses tokens into `prog` (template body or, with `expression`, one
// expression). Filters and tests are resolved against the registry here, so
// an unknown one fails at compile time. Throws Error on bad syntax.
void parse(Program& prog, std::vector<Token> tokens, bool expression);

// Every name a body or expression reads, for the analysis of macros.
void collect_names(const Body& body, std::vector<std::string_view>& out);
void collect_names(const Expr& e, std::vector<std::string_view>& out);

// Names read before being set, excluding globals; sorted, unique.
std::vector<std::string> undeclared_names(const Program& prog);
// Each (name, key) read as `name.key` or `name['key']` off an undeclared
// name; sorted, unique.
std::vector<std::pair<std::string, std::string>> undeclared_attributes(const Program& prog);

}  // namespace jinja::detail
