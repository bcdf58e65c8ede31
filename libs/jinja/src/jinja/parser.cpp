// A recursive-descent parser with Jinja's operator precedence, lowest
// first: inline if, or, and, not, comparisons (chained, with in / not in),
// + and -, ~, * / // %, **, unary minus and plus; then attributes,
// subscripts and calls; then filters and tests, which bind to the unary
// operand (`-x | abs` is abs(-x)).
#include <algorithm>

#include <fmt/format.h>

#include "jinja/runtime.hpp"
#include "jinja/syntax.hpp"

namespace jinja::detail {
namespace {

// One limit serves two measures: how many Depth guards are alive while parsing, and how tall a
// finished expression tree may be. A value of exactly 200 passes and 201 raises a syntax error,
// since both checks use `>`.
constexpr std::size_t kMaxNesting = 200;

// Single-use parser over a token vector. The parse methods read at one shared cursor, pos_, and
// move it past what they accept, so a method's contract includes where it leaves the cursor.
// Expression methods call each other from loosest to tightest binding and return owned trees;
// statement methods call them for tag contents and parse_body for nested bodies. An error is
// thrown as an Error and nothing here catches it, so there is no recovery and no state to restore.
class Parser {
 public:
  // Keeps a reference to the Program, which must outlive the parser, but owns the tokens. The
  // vector must not be empty and must finish with an End token: cur() indexes it unchecked, and
  // the loops rely on reaching End to stop.
  Parser(Program& prog, std::vector<Token> toks) : prog_(prog), t_(std::move(toks)) {}

  // With no end words, parse_body returns only at End, so no check for leftover tokens is needed.
  // The body is assigned after parsing succeeds, so an error leaves prog_.body as it was.
  void parse_template() {
    std::string which;
    prog_.body = parse_body({}, which);
  }

  // Parses a bare expression. As it goes through parse_tuple, `1, 2` yields a tuple. The End check
  // rejects leftovers such as the `b` in `a b`, which the expression methods would simply leave
  // unread.
  void parse_expression_only() {
    prog_.expr = parse_tuple(true, false, {});
    if (cur().type != Tok::End) unexpected("end of expression");
  }

 private:
  const Token& cur() const { return t_[pos_]; }
  // Clamped to the last token, so looking ahead near the end yields End again instead of reading
  // past the vector.
  const Token& peek(std::size_t n = 1) const { return t_[std::min(pos_ + n, t_.size() - 1)]; }
  // Stays on the last token once it gets there, so cur() remains valid however often this is
  // called.
  void next() {
    if (pos_ + 1 < t_.size()) ++pos_;
  }
  // Type and text must both match: a string literal whose content is `+` has the same text as the
  // operator but must not act as one.
  bool is_op(std::string_view op) const { return cur().type == Tok::Op && cur().text == op; }
  bool is_name(std::string_view n) const { return cur().type == Tok::Name && cur().text == n; }
  bool skip_op(std::string_view op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(std::string_view n) {
    if (!is_name(n)) return false;
    next();
    return true;
  }

  static std::string describe_token(const Token& t) {
    switch (t.type) {
      case Tok::Data:
        return "template data";
      case Tok::VarBegin:
        return "start of variable block";
      case Tok::VarEnd:
        return "end of variable block";
      case Tok::BlockBegin:
        return "start of block";
      case Tok::BlockEnd:
        return "end of block";
      case Tok::Name:
        return fmt::format("`{}`", t.text);
      case Tok::String:
        return "string";
      case Tok::Int:
        return "integer";
      case Tok::Float:
        return "float";
      case Tok::Op:
        return fmt::format("`{}`", t.text);
      case Tok::End:
        return "end of input";
    }
    return "token";
  }

  // Common exit for syntax errors; attaches the template name and line before throwing. Being
  // [[noreturn]], it lets callers with a return value end on it.
  [[noreturn]] void error_at(std::uint32_t line, std::string detail) {
    Error e(ErrorKind::SyntaxError, std::move(detail));
    e.at(prog_.name, line);
    throw e;
  }
  [[noreturn]] void unexpected(std::string_view expected) {
    error_at(cur().line, fmt::format("unexpected {}, expected {}", describe_token(cur()), expected));
  }
  void expect_op(std::string_view op) {
    if (!skip_op(op)) unexpected(fmt::format("`{}`", op));
  }
  std::string expect_name() {
    if (cur().type != Tok::Name) unexpected("identifier");
    std::string n = cur().text;
    next();
    return n;
  }
  void expect_block_end() {
    if (cur().type != Tok::BlockEnd) unexpected("end of block");
    next();
  }

  // Sets kind and line only. A node that gets children must also go through seal() once they are
  // attached, or its height would not count them.
  ExprPtr node(ExprKind k, std::uint32_t line) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->line = line;
    return e;
  }

  // Finishes a node once its operands are attached. The loops below build
  // trees without recursing (a + b + c …, x.a.b …, x | f | g …), and
  // evaluating, walking and freeing a tree recurse along its height, so the
  // height is bounded here as nesting is.
  ExprPtr seal(ExprPtr n) {
    // Takes the tallest child plus one. In `a + b + c` the second addition holds the first as its
    // left child, so each further operator in the chain adds one to the height although the parser
    // never recursed.
    std::uint32_t h = 0;
    // Child slots may be null, for example the missing else of an inline if or the omitted parts
    // of a slice.
    auto see = [&](const ExprPtr& c) {
      if (c) h = std::max(h, c->height);
    };
    see(n->a);
    see(n->b);
    see(n->c);
    see(n->d);
    for (const auto& x : n->items) see(x);
    for (const auto& x : n->values) see(x);
    for (const auto& k : n->kwargs) see(k.value);
    n->height = h + 1;
    if (n->height > kMaxNesting) error_at(n->line, "expression nested too deeply");
    return n;
  }

  // Scope guard that counts live recursion, so that deeply nested input ends in a syntax error
  // instead of exhausting the stack. A parenthesis costs two levels, one in parse_expression and
  // one in parse_unary: a bare `x` uses 2, `(x)` uses 4, so 99 nested pairs reach 200 and the
  // hundredth pair fails.
  struct Depth {
    Parser& p;
    explicit Depth(Parser& pp) : p(pp) {
      if (++p.depth_ > kMaxNesting) p.error_at(p.cur().line, "expression nested too deeply");
    }
    ~Depth() { --p.depth_; }
  };

  // ---- statements --------------------------------------------------------

  Body parse_body(std::initializer_list<std::string_view> ends, std::string& which) {
    // Collects statements until a tag whose name is in `ends`. It then stores that name in `which`
    // and stops just after it, with the rest of the tag unread, because an `elif` still has a
    // condition to parse. The caller must finish the tag, usually with expect_block_end().
    Body body;
    for (;;) {
      const Token& t = cur();
      if (t.type == Tok::End) {
        // An empty `ends` means the top level, where running out of input is the normal finish.
        // Inside a block the same event means the closing tag is absent, and the message lists the
        // accepted ones, such as `elif or else or endif`.
        if (ends.size() == 0) return body;
        std::string want;
        for (auto e : ends) want += (want.empty() ? "" : " or ") + std::string(e);
        error_at(t.line, fmt::format("unexpected end of template, expected {}", want));
      }
      if (t.type == Tok::Data) {
        Stmt s{StmtKind::Text};
        s.line = t.line;
        s.text = t.text;
        body.push_back(std::move(s));
        next();
        continue;
      }
      if (t.type == Tok::VarBegin) {
        std::uint32_t line = t.line;
        next();
        Stmt s{StmtKind::Output};
        s.line = line;
        // A comma makes a tuple here too, so `{{ a, b }}` outputs one tuple value.
        s.expr = parse_tuple(true, false, {});
        if (cur().type != Tok::VarEnd) unexpected("end of variable block");
        next();
        body.push_back(std::move(s));
        continue;
      }
      if (t.type == Tok::BlockBegin) {
        const Token& kw = peek();
        // End words are tested before the tag is treated as a statement. An `endfor` inside an
        // open `if` is not among that body's end words, so it reaches parse_statement and is
        // reported as an unknown statement.
        if (kw.type == Tok::Name && std::find(ends.begin(), ends.end(), kw.text) != ends.end()) {
          which = kw.text;
          // Two steps: over the block start, then over the tag name.
          next();
          next();
          return body;
        }
        next();
        body.push_back(parse_statement());
        continue;
      }
      unexpected("template data or a tag");
    }
  }

  // Entered with the cursor on the tag name, after the block start. Each branch consumes its own
  // closing tag as well, so parse_body resumes right behind the whole construct. The Depth guard
  // bounds nested blocks, as parse_body and this method call each other.
  Stmt parse_statement() {
    Depth depth(*this);
    std::uint32_t line = cur().line;
    if (cur().type != Tok::Name) unexpected("statement name");
    std::string kw = cur().text;
    next();
    Stmt s{StmtKind::Text};
    s.line = line;
    std::string which;
    if (kw == "for") {
      s.kind = StmtKind::For;
      // `in` is passed as an end word because it is also a Name token. In `for a, in pairs` it
      // would otherwise be read as a second target; instead the result is a tuple target of one.
      s.target = parse_target(true, {"in"});
      if (!skip_name("in")) unexpected("`in`");
      // Inline conditions are turned off so that the `if` in `for x in items if x` stays unread
      // and becomes the loop filter below. The end words let a trailing comma precede `if` or
      // `recursive`.
      s.expr = parse_tuple(false, false, {"recursive", "if"});
      if (skip_name("if")) s.cond = parse_expression(true);
      s.recursive = skip_name("recursive");
      expect_block_end();
      s.body = parse_body({"endfor", "else"}, which);
      // parse_body stopped right after the word `else`, so its tag has to be closed before the
      // second body starts. That second call accepts only `endfor`, which rules out another else.
      if (which == "else") {
        expect_block_end();
        s.else_body = parse_body({"endfor"}, which);
      }
      expect_block_end();
      return s;
    }
    if (kw == "if") {
      s.kind = StmtKind::If;
      s.expr = parse_tuple(false, false, {});
      expect_block_end();
      s.body = parse_body({"elif", "else", "endif"}, which);
      // `which` carries the state of the chain: each branch body overwrites it with the word that
      // ended it. For if, elif, else, endif it holds `elif`, then `else`, then `endif`.
      while (which == "elif") {
        ElifBranch elif;
        elif.line = cur().line;
        elif.cond = parse_tuple(false, false, {});
        expect_block_end();
        elif.body = parse_body({"elif", "else", "endif"}, which);
        s.elifs.push_back(std::move(elif));
      }
      if (which == "else") {
        expect_block_end();
        s.else_body = parse_body({"endif"}, which);
      }
      expect_block_end();
      return s;
    }
    if (kw == "set") {
      s.target = parse_target(true, {}, true);
      // The `=` decides between the two forms. Without it the tag opens a block whose content
      // becomes the value, and a tuple or `ns.attr` target is refused.
      if (skip_op("=")) {
        s.kind = StmtKind::Set;
        s.expr = parse_tuple(true, false, {});
        expect_block_end();
        return s;
      }
      s.kind = StmtKind::SetBlock;
      if (s.target.kind != Target::Kind::Name) error_at(line, "a block set assigns one name");
      // The Placeholder stands where the captured text will go, so `set x | upper` becomes an
      // upper filter applied to it.
      if (is_op("|")) s.expr = parse_filters(node(ExprKind::Placeholder, line), false);
      expect_block_end();
      s.body = parse_body({"endset"}, which);
      expect_block_end();
      return s;
    }
    if (kw == "filter") {
      s.kind = StmtKind::FilterBlock;
      // The first filter has no `|` before it, hence the `true`. `filter upper|trim` gives
      // trim(upper(placeholder)).
      s.expr = parse_filters(node(ExprKind::Placeholder, line), true);
      expect_block_end();
      s.body = parse_body({"endfilter"}, which);
      expect_block_end();
      return s;
    }
    if (kw == "macro") {
      s.kind = StmtKind::Macro;
      s.macro = std::make_shared<MacroDef>();
      s.macro->name = expect_name();
      parse_signature(*s.macro);
      expect_block_end();
      s.macro->body = parse_body({"endmacro"}, which);
      analyse_macro(*s.macro);
      expect_block_end();
      return s;
    }
    if (kw == "call") {
      s.kind = StmtKind::CallBlock;
      s.macro = std::make_shared<MacroDef>();
      // The block body is stored as a macro named `caller`, with parameters if the tag gives them:
      // `call(item) show(items)` makes a one-parameter macro and the call expression
      // `show(items)`.
      s.macro->name = "caller";
      if (is_op("(")) parse_signature(*s.macro);
      s.expr = parse_expression(true);
      // The outermost node must be the call itself. `show() | upper` has a Filter on top and is
      // rejected.
      if (s.expr->kind != ExprKind::Call) error_at(line, "expected a call after `call`");
      expect_block_end();
      s.macro->body = parse_body({"endcall"}, which);
      analyse_macro(*s.macro);
      expect_block_end();
      return s;
    }
    if (kw == "with") {
      s.kind = StmtKind::With;
      while (cur().type != Tok::BlockEnd) {
        // The comma separates assignments here, which is why the target is parsed without bare
        // tuples: `with a = 1, b = 2` makes two entries. An empty list is accepted.
        if (!s.assigns.empty()) expect_op(",");
        Target t = parse_target(false, {});
        expect_op("=");
        s.assigns.emplace_back(std::move(t), parse_expression(true));
      }
      expect_block_end();
      s.body = parse_body({"endwith"}, which);
      expect_block_end();
      return s;
    }
    error_at(line, fmt::format("unknown statement {}", kw));
  }

  // Keeps params and defaults the same length, with a null default for a parameter that has none.
  // `(a, b=1)` gives params a, b and defaults null, 1.
  void parse_signature(MacroDef& m) {
    expect_op("(");
    while (!is_op(")")) {
      if (!m.params.empty()) expect_op(",");
      // Reached after a comma, so a trailing one as in `(a, b,)` is accepted.
      if (is_op(")")) break;
      std::string p = expect_name();
      ExprPtr def;
      if (skip_op("=")) {
        def = parse_expression(true);
      } else if (!m.defaults.empty() && m.defaults.back()) {
        error_at(cur().line, "non-default argument follows default argument");
      }
      m.params.push_back(std::move(p));
      m.defaults.push_back(std::move(def));
    }
    next();
  }

  // Must run after the body is parsed, since it scans the names used there and records which
  // implicit variables the macro refers to. A declared parameter called `kwargs`, for instance, is
  // an ordinary parameter and does not set the flag.
  void analyse_macro(MacroDef& m) {
    std::vector<std::string_view> names;
    collect_names(m.body, names);
    for (auto n : names) {
      if (std::find(m.params.begin(), m.params.end(), n) != m.params.end()) continue;
      if (n == "caller") m.uses_caller = true;
      if (n == "varargs") m.uses_varargs = true;
      if (n == "kwargs") m.uses_kwargs = true;
    }
  }

  // An assignment target: a name, `ns.attr` (with `with_namespace`), or
  // names separated by commas, optionally in parentheses.
  Target parse_target(bool with_tuple, std::initializer_list<std::string_view> ends, bool with_namespace = false) {
    auto one = [&]() -> Target {
      Target t;
      if (skip_op("(")) {
        Depth depth(*this);
        t = parse_target(true, {});
        // Parentheses force a tuple even around one name, so `(a)` becomes a tuple target holding
        // a. Nested forms such as `(a, (b, c))` work through the recursion, which the Depth guard
        // limits.
        if (t.kind != Target::Kind::Tuple) {
          Target tup;
          tup.kind = Target::Kind::Tuple;
          tup.items.push_back(std::move(t));
          t = std::move(tup);
        }
        expect_op(")");
        return t;
      }
      t.name = expect_name();
      if (with_namespace && is_op(".")) {
        next();
        t.kind = Target::Kind::Attr;
        t.attr = expect_name();
      }
      return t;
    };
    Target first = one();
    // Callers that use commas for something else pass with_tuple as false; the comma then stays
    // unread for them.
    if (!with_tuple || !is_op(",")) return first;
    Target tup;
    tup.kind = Target::Kind::Tuple;
    tup.items.push_back(std::move(first));
    while (skip_op(",")) {
      // Allows a trailing comma: in `set a, = x` the next token is `=`, so the loop stops with a
      // one-item tuple.
      if (cur().type != Tok::Name && !is_op("(")) break;
      bool end = false;
      for (auto e : ends) end = end || is_name(e);
      if (end) break;
      tup.items.push_back(one());
    }
    return tup;
  }

  // ---- expressions -------------------------------------------------------

  bool tuple_end(std::initializer_list<std::string_view> ends) const {
    if (cur().type == Tok::VarEnd || cur().type == Tok::BlockEnd || cur().type == Tok::End || is_op(")")) return true;
    for (auto e : ends)
      if (is_name(e)) return true;
    return false;
  }

  // A comma, not the parentheses, makes a tuple: `(1)` returns the inner expression itself and
  // `(1,)` a tuple of one. With explicit_parens an empty list is allowed, so `()` is the empty
  // tuple; elsewhere it is an error. with_cond is handed on to each item.
  ExprPtr parse_tuple(bool with_cond, bool explicit_parens, std::initializer_list<std::string_view> ends) {
    std::uint32_t line = cur().line;
    std::vector<ExprPtr> items;
    bool is_tuple = false;
    for (;;) {
      if (!items.empty()) expect_op(",");
      if (tuple_end(ends)) break;
      items.push_back(parse_expression(with_cond));
      if (is_op(",")) {
        is_tuple = true;
      } else {
        break;
      }
    }
    if (!is_tuple) {
      if (!items.empty()) return std::move(items[0]);
      if (!explicit_parens) unexpected("expression");
    }
    auto t = node(ExprKind::Tuple, line);
    t->items = std::move(items);
    return seal(std::move(t));
  }

  // With with_cond false, a following `if` is left for the caller. This holds for the outer level
  // only: parentheses turn inline conditions back on, as in `for x in (a if b else c)`.
  ExprPtr parse_expression(bool with_cond) {
    Depth d(*this);
    if (!with_cond) return parse_or();
    std::uint32_t line = cur().line;
    ExprPtr e = parse_or();
    // For `x if t else y`, child a is x, d is t and b is y. Without else, b stays null. The else
    // part recurses and takes any further `if ... else`, so the loop repeats only for forms like
    // `x if t if u`.
    while (skip_name("if")) {
      auto c = node(ExprKind::Cond, line);
      c->d = parse_or();
      if (skip_name("else")) c->b = parse_expression(true);
      c->a = std::move(e);
      e = seal(std::move(c));
    }
    return e;
  }

  ExprPtr parse_or() {
    ExprPtr left = parse_and();
    while (is_name("or")) {
      std::uint32_t line = cur().line;
      next();
      auto n = node(ExprKind::Or, line);
      n->a = std::move(left);
      n->b = parse_and();
      left = seal(std::move(n));
    }
    return left;
  }

  ExprPtr parse_and() {
    ExprPtr left = parse_not();
    while (is_name("and")) {
      std::uint32_t line = cur().line;
      next();
      auto n = node(ExprKind::And, line);
      n->a = std::move(left);
      n->b = parse_not();
      left = seal(std::move(n));
    }
    return left;
  }

  // Sits below comparisons in precedence, so `not a in b` negates the whole membership test.
  // Repeated `not` recurses without passing through parse_expression, so it needs its own Depth
  // guard.
  ExprPtr parse_not() {
    if (is_name("not")) {
      Depth d(*this);
      std::uint32_t line = cur().line;
      next();
      auto n = node(ExprKind::Not, line);
      n->a = parse_not();
      return seal(std::move(n));
    }
    return parse_compare();
  }

  // Builds one node for a whole chain: `1 < x <= 5` has a = 1, items = [x, 5] and ops = [Lt, Le].
  // items[i] is the right operand of ops[i], so both must grow together.
  ExprPtr parse_compare() {
    std::uint32_t line = cur().line;
    ExprPtr first = parse_math1();
    std::vector<CmpOp> ops;
    std::vector<ExprPtr> rest;
    for (;;) {
      static const std::pair<std::string_view, CmpOp> table[] = {{"==", CmpOp::Eq}, {"!=", CmpOp::Ne},
                                                                 {"<", CmpOp::Lt},  {"<=", CmpOp::Le},
                                                                 {">", CmpOp::Gt},  {">=", CmpOp::Ge}};
      bool matched = false;
      // The full operator text is compared, so `<` cannot match a `<=` token and the table order
      // does not matter.
      for (auto& [txt, op] : table) {
        if (is_op(txt)) {
          next();
          ops.push_back(op);
          matched = true;
          break;
        }
      }
      if (!matched) {
        if (skip_name("in")) {
          ops.push_back(CmpOp::In);
        } else if (is_name("not") && peek().type == Tok::Name && peek().text == "in") {
          next();
          next();
          ops.push_back(CmpOp::NotIn);
        } else {
          break;
        }
      }
      rest.push_back(parse_math1());
    }
    if (ops.empty()) return first;
    auto n = node(ExprKind::Compare, line);
    n->a = std::move(first);
    n->items = std::move(rest);
    n->ops = std::move(ops);
    return seal(std::move(n));
  }

  // The operator goes into the node's generic byte-sized op field, and whoever reads it must cast
  // it back to BinOp. Test nodes use the same field for negation.
  ExprPtr binary_node(BinOp op, std::uint32_t line, ExprPtr a, ExprPtr b) {
    auto n = node(ExprKind::Binary, line);
    n->op = static_cast<std::uint8_t>(op);
    n->a = std::move(a);
    n->b = std::move(b);
    return seal(std::move(n));
  }

  ExprPtr parse_math1() {
    ExprPtr left = parse_concat();
    while (is_op("+") || is_op("-")) {
      BinOp op = is_op("+") ? BinOp::Add : BinOp::Sub;
      std::uint32_t line = cur().line;
      next();
      // Feeding the result back as the left operand makes the operator left-associative: `a - b -
      // c` is (a - b) - c.
      left = binary_node(op, line, std::move(left), parse_concat());
    }
    return left;
  }

  // Operands of a `~` chain go into one flat items list instead of nested pairs, so `a ~ b ~ c`
  // adds a single level of height.
  ExprPtr parse_concat() {
    std::uint32_t line = cur().line;
    ExprPtr first = parse_math2();
    if (!is_op("~")) return first;
    auto n = node(ExprKind::Concat, line);
    n->items.push_back(std::move(first));
    while (skip_op("~")) n->items.push_back(parse_math2());
    return seal(std::move(n));
  }

  ExprPtr parse_math2() {
    ExprPtr left = parse_pow();
    for (;;) {
      BinOp op;
      if (is_op("*"))
        op = BinOp::Mul;
      else if (is_op("/"))
        op = BinOp::Div;
      else if (is_op("//"))
        op = BinOp::FloorDiv;
      else if (is_op("%"))
        op = BinOp::Mod;
      else
        break;
      std::uint32_t line = cur().line;
      next();
      left = binary_node(op, line, std::move(left), parse_pow());
    }
    return left;
  }

  ExprPtr parse_pow() {
    ExprPtr left = parse_unary(true);
    while (is_op("**")) {
      std::uint32_t line = cur().line;
      next();
      // The loop groups from the left, as Jinja does: `2 ** 3 ** 2` is (2 ** 3) ** 2 = 64, where
      // Python gives 512. Operands come from parse_unary, so `-2 ** 2` is (-2) ** 2.
      left = binary_node(BinOp::Pow, line, std::move(left), parse_unary(true));
    }
    return left;
  }

  ExprPtr parse_unary(bool with_filter) {
    Depth d(*this);
    std::uint32_t line = cur().line;
    ExprPtr n;
    if (is_op("-") || is_op("+")) {
      bool neg = is_op("-");
      next();
      n = node(neg ? ExprKind::Neg : ExprKind::Pos, line);
      // The operand is parsed without filters, leaving `|` and `is` to the outermost sign.
      // Attributes and calls are still taken inside, so `-x.y` negates x.y.
      n->a = parse_unary(false);
      n = seal(std::move(n));
    } else {
      n = parse_primary();
    }
    n = parse_postfix(std::move(n));
    if (with_filter) n = parse_filter_expr(std::move(n));
    return n;
  }

  ExprPtr parse_primary() {
    const Token& t = cur();
    std::uint32_t line = t.line;
    switch (t.type) {
      case Tok::Name: {
        auto n = node(ExprKind::Const, line);
        // Both spellings are constants. Since this is settled while parsing, a variable of one of
        // these names cannot be read by its bare name.
        if (t.text == "true" || t.text == "True")
          n->value = true;
        else if (t.text == "false" || t.text == "False")
          n->value = false;
        else if (t.text == "none" || t.text == "None")
          n->value = Value::none();
        else {
          n->kind = ExprKind::Name;
          n->name = t.text;
        }
        next();
        return n;
      }
      case Tok::String: {
        std::string s = t.text;
        next();
        // Adjacent string literals are joined, as in Python: `"a" "b"` is the constant `ab`.
        while (cur().type == Tok::String) {
          s += cur().text;
          next();
        }
        auto n = node(ExprKind::Const, line);
        n->value = Value(std::move(s));
        return n;
      }
      case Tok::Int: {
        auto n = node(ExprKind::Const, line);
        n->value = Value(t.ival);
        next();
        return n;
      }
      case Tok::Float: {
        auto n = node(ExprKind::Const, line);
        n->value = Value(t.fval);
        next();
        return n;
      }
      case Tok::Op:
        if (t.text == "(") {
          next();
          ExprPtr e = parse_tuple(true, true, {});
          expect_op(")");
          return e;
        }
        if (t.text == "[") {
          next();
          auto n = node(ExprKind::List, line);
          while (!is_op("]")) {
            if (!n->items.empty()) expect_op(",");
            // Lets a list end with a comma; the dict loop below does the same.
            if (is_op("]")) break;
            n->items.push_back(parse_expression(true));
          }
          next();
          return seal(std::move(n));
        }
        if (t.text == "{") {
          next();
          auto n = node(ExprKind::Dict, line);
          while (!is_op("}")) {
            if (!n->items.empty()) expect_op(",");
            if (is_op("}")) break;
            // Keys go to items and values to values, index for index, so `{"a": 1, "b": 2}` fills
            // two slots in each.
            n->items.push_back(parse_expression(true));
            expect_op(":");
            n->values.push_back(parse_expression(true));
          }
          next();
          return seal(std::move(n));
        }
        break;
      default:
        break;
    }
    unexpected("expression");
  }

  // Applies attributes, subscripts and calls from left to right, each new node taking the previous
  // one as child a. A numeric part becomes a subscript, so `x.0` gives the same kind of node as
  // `x[0]`.
  ExprPtr parse_postfix(ExprPtr n) {
    for (;;) {
      std::uint32_t line = cur().line;
      if (is_op(".")) {
        next();
        if (cur().type == Tok::Name) {
          auto a = node(ExprKind::Attr, line);
          a->a = std::move(n);
          a->name = cur().text;
          next();
          n = seal(std::move(a));
        } else if (cur().type == Tok::Int) {
          auto a = node(ExprKind::Item, line);
          a->a = std::move(n);
          a->b = node(ExprKind::Const, line);
          a->b->value = Value(cur().ival);
          next();
          n = seal(std::move(a));
        } else {
          unexpected("name or number");
        }
      } else if (is_op("[")) {
        next();
        n = parse_subscript(std::move(n), line);
      } else if (is_op("(")) {
        n = parse_call(std::move(n));
      } else {
        return n;
      }
    }
  }

  ExprPtr parse_subscript(ExprPtr target, std::uint32_t line) {
    std::vector<ExprPtr> keys;
    for (;;) {
      if (!keys.empty()) {
        if (!skip_op(",")) break;
        if (is_op("]")) break;
      }
      keys.push_back(parse_subscribed());
      if (!is_op(",")) break;
    }
    expect_op("]");
    auto n = node(ExprKind::Item, line);
    n->a = std::move(target);
    if (keys.size() == 1) {
      ExprPtr k = std::move(keys[0]);
      if (k->kind == ExprKind::Slice) {
        // The slice takes over the target as child a and replaces the Item node. It was sealed
        // earlier without a target, so it is sealed again to make its height include one.
        k->a = std::move(n->a);
        return seal(std::move(k));
      }
      n->b = std::move(k);
    } else {
      // Jinja refuses these too: a slice is only ever the whole subscript.
      for (const auto& k : keys)
        if (k->kind == ExprKind::Slice) error_at(k->line, "a slice cannot be one of several subscripts");
      // Several keys become one tuple key, so `x[1, 2]` looks up (1, 2). The tuple is sealed
      // before the Item, whose height is computed from it.
      n->b = node(ExprKind::Tuple, line);
      n->b->items = std::move(keys);
      n->b = seal(std::move(n->b));
    }
    return seal(std::move(n));
  }

  // One subscript: an expression or a slice `start:stop:step` (any part
  // may be left out). A slice comes back as a Slice node without target.
  ExprPtr parse_subscribed() {
    std::uint32_t line = cur().line;
    ExprPtr start;
    // `x[1:5:2]` gives b = 1, c = 5, d = 2; with `x[:5]` b and d stay null. Without a colon the
    // expression is returned as a plain key.
    if (!is_op(":")) {
      start = parse_expression(true);
      if (!is_op(":")) return start;
    }
    next();
    auto s = node(ExprKind::Slice, line);
    s->b = std::move(start);
    if (!is_op("]") && !is_op(",") && !is_op(":")) s->c = parse_expression(true);
    if (skip_op(":")) {
      if (!is_op("]") && !is_op(",")) s->d = parse_expression(true);
    }
    return seal(std::move(s));
  }

  // Shared by calls, filters and tests: positional arguments go to items and named ones to kwargs
  // of the node passed in. The cursor must be on `(` and ends after `)`.
  void parse_call_args(Expr& n) {
    expect_op("(");
    while (!is_op(")")) {
      if (!n.items.empty() || !n.kwargs.empty()) expect_op(",");
      if (is_op(")")) break;
      if (is_op("*") || is_op("**")) error_at(cur().line, "unpacking arguments with * or ** is not supported");
      // Needs one token of lookahead, as `f(a=1)` and `f(a)` both start with a name. `a == 1`
      // stays positional because its operator text is `==`.
      if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
        std::string name = cur().text;
        next();
        next();
        for (auto& k : n.kwargs)
          if (k.name == name) error_at(cur().line, fmt::format("keyword argument {} repeated", name));
        n.kwargs.push_back(KeywordArg{std::move(name), parse_expression(true)});
      } else {
        if (!n.kwargs.empty()) error_at(cur().line, "positional argument follows keyword argument");
        n.items.push_back(parse_expression(true));
      }
    }
    next();
  }

  ExprPtr parse_call(ExprPtr callee) {
    auto n = node(ExprKind::Call, cur().line);
    n->a = std::move(callee);
    parse_call_args(*n);
    return seal(std::move(n));
  }

  // Runs after parse_postfix, and takes filters, tests and calls on their results in written
  // order. It does not handle `.` or `[`, so reading an attribute of a filter result takes
  // parentheses: `(x | f(1)).y`.
  ExprPtr parse_filter_expr(ExprPtr n) {
    for (;;) {
      if (is_op("|")) {
        n = parse_filters(std::move(n), false);
      } else if (is_name("is")) {
        n = parse_test(std::move(n));
      } else if (is_op("(")) {
        n = parse_call(std::move(n));
      } else {
        return n;
      }
    }
  }

  // Joins names such as `a.b` into one registry key. A dot after a filter name therefore belongs
  // to the name, not to its result.
  std::string dotted_name() {
    std::string name = expect_name();
    while (is_op(".") && peek().type == Tok::Name) {
      next();
      name += "." + cur().text;
      next();
    }
    return name;
  }

  ExprPtr parse_filters(ExprPtr n, bool start_inline) {
    while (is_op("|") || start_inline) {
      if (!start_inline) next();
      start_inline = false;
      std::uint32_t line = cur().line;
      auto f = node(ExprKind::Filter, line);
      f->name = dotted_name();
      // Filters are resolved while parsing, so prog_.registry must be set beforehand, and an
      // unknown name fails even in a branch that would never run.
      auto it = prog_.registry->filters.find(f->name);
      if (it == prog_.registry->filters.end()) {
        Error e(ErrorKind::UnknownFilter, fmt::format("filter {} is unknown", f->name));
        e.at(prog_.name, line);
        throw e;
      }
      // The node keeps a pointer into the registry's own entry, so that entry must stay in place
      // for as long as the tree is used. parse_test does the same.
      f->filter = &it->second;
      f->a = std::move(n);
      if (is_op("(")) parse_call_args(*f);
      n = seal(std::move(f));
    }
    return n;
  }

  ExprPtr parse_test(ExprPtr n) {
    std::uint32_t line = cur().line;
    next();  // is
    // `x is not f` is stored as the test f with op set to 1, not as a separate Not node.
    bool negated = skip_name("not");
    auto t = node(ExprKind::Test, line);
    t->name = dotted_name();
    t->op = negated ? 1 : 0;
    auto it = prog_.registry->tests.find(t->name);
    if (it == prog_.registry->tests.end()) {
      Error e(ErrorKind::UnknownTest, fmt::format("test {} is unknown", t->name));
      e.at(prog_.name, line);
      throw e;
    }
    t->test = &it->second;
    t->a = std::move(n);
    if (is_op("(")) {
      // Without parentheses a test may take one argument, if the next token can start one. The
      // excluded words continue the surrounding expression: in `x is defined and y`, `and` must
      // not become the argument.
      parse_call_args(*t);
    } else if ((cur().type == Tok::Name || cur().type == Tok::String || cur().type == Tok::Int ||
                cur().type == Tok::Float || is_op("[") || is_op("{")) &&
               !is_name("else") && !is_name("or") && !is_name("and") && !is_name("if")) {
      if (is_name("is")) error_at(cur().line, "tests cannot be chained with is");
      // Only a primary with its postfixes is read, so operators stay outside: `x is divisibleby 3
      // + 1` means (x is divisibleby 3) + 1.
      ExprPtr arg = parse_postfix(parse_primary());
      t->items.push_back(std::move(arg));
    }
    return seal(std::move(t));
  }

  Program& prog_;
  std::vector<Token> t_;
  // Index of the current token. It only moves forward, so lookahead goes through peek() and
  // nothing is parsed twice.
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

// Fills prog.expr when `expression` is set, otherwise prog.body. prog.registry must be ready
// before the call, and prog.name is used in error messages. Errors pass through to the caller.
void parse(Program& prog, std::vector<Token> tokens, bool expression) {
  Parser p(prog, std::move(tokens));
  if (expression) {
    p.parse_expression_only();
  } else {
    p.parse_template();
  }
}

}  // namespace jinja::detail
