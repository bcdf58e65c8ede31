// model/formula/compile.cpp: a parsed formula written as one DuckDB expression.
//
// Each node is translated exactly once, bottom up, into its SQL and kind;
// places that need the kind of an operand before converting it (comparisons,
// `if` and `coalesce`) look at that result instead of translating the operand
// again, so a deeply nested formula costs one visit per node. Each operand's
// SQL is also written once into its parent's: text written twice at every
// level would double with each level of nesting. Where a value is needed
// more than once, it is bound once to a lambda's parameter (`bound_once`).
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "model/formula/formula.hpp"
#include "model/formula/syntax.hpp"
#include "sqltext/quote.hpp"
#include "text/regex.hpp"

namespace tarvo_model::formula {

// Formats out of line: the parser and the translator recurse once per nesting
// level, and fmt's buffer inlined into each of their frames would multiply the
// stack a deep formula needs.
template <class... A>
[[gnu::noinline]] std::string text_of(fmt::format_string<A...> f, A&&... a) {
  return fmt::format(f, std::forward<A>(a)...);
}

std::string_view kind_phrase(FormulaType t) {
  switch (t) {
    case FormulaType::Number:
      return "a number";
    case FormulaType::Boolean:
      return "true/false";
    case FormulaType::Date:
      return "a date";
    case FormulaType::Text:
    case FormulaType::Unknown:
      break;
  }
  return "text";
}

std::string_view result_word(FormulaType t) {
  switch (t) {
    case FormulaType::Number:
      return "number";
    case FormulaType::Boolean:
      return "boolean";
    case FormulaType::Date:
      return "date";
    case FormulaType::Text:
    case FormulaType::Unknown:
      break;
  }
  return "text";
}

std::string number_sql(double v) {
  if (std::fabs(v) < 1e15 && v == std::trunc(v)) return text_of("{}", static_cast<long long>(v));
  std::array<char, 64> buf{};
  double m = std::fabs(v);
  if (m >= 1e-4 && m < 1e16) {
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    std::string out(buf.data(), r.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string s(buf.data(), r.ptr);
  // to_chars writes "1e+16" and "2.5e-07"; the literal form is "1e16" and "2.5e-7".
  auto e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string_view ex(s.data() + e + 1, s.size() - e - 1);
  bool negative = !ex.empty() && ex.front() == '-';
  if (!ex.empty() && (ex.front() == '-' || ex.front() == '+')) ex.remove_prefix(1);
  while (ex.size() > 1 && ex.front() == '0') ex.remove_prefix(1);
  return text_of("{}e{}{}", mantissa, negative ? "-" : "", ex);
}

namespace {

struct Sql {
  std::string text;
  FormulaType type;
  // Typed INTEGER or DECIMAL by DuckDB, as a number literal and what keeps
  // its type are: products of such values overflow where DOUBLEs do not.
  bool exact = false;
};

// A number literal that DuckDB reads as DOUBLE: one with an exponent.
std::string double_sql(double v) {
  std::string s = number_sql(v);
  if (s.find('e') == std::string::npos) s += "e0";
  return s;
}

using Result = std::expected<Sql, FormulaError>;

FormulaError fail(std::string message, std::size_t position) { return FormulaError{std::move(message), position}; }

std::string quoted(std::string_view s) { return sqltext::literal(s); }

constexpr std::string_view kPathPattern = "^(?:[a-zA-Z][a-zA-Z0-9+.-]*://[^/?#]*)?([^?#]*)";
constexpr std::string_view kHostPattern = "^[a-zA-Z][a-zA-Z0-9+.-]*://(?:[^@/?#]*@)?([^/?#:]*)";

constexpr std::array<std::string_view, 21> kFunctions = {
    "round", "if",       "coalesce", "is_set",         "days_between",  "abs",    "floor",  "ceil",
    "min",   "max",      "lower",    "upper",          "trim",          "length", "concat", "contains",
    "now",   "url_path", "url_host", "regexp_extract", "regexp_replace"};

struct Arity {
  std::size_t least;
  std::optional<std::size_t> most;  // none: open
};

std::optional<Arity> arity_of(std::string_view name) {
  if (name == "round") return Arity{1, 2};
  if (name == "if" || name == "regexp_replace") return Arity{3, 3};
  if (name == "coalesce" || name == "min" || name == "max" || name == "concat") return Arity{2, std::nullopt};
  if (name == "days_between" || name == "contains" || name == "regexp_extract") return Arity{2, 2};
  if (name == "now") return Arity{0, 0};
  for (auto f : kFunctions)
    if (f == name) return Arity{1, 1};
  return std::nullopt;
}

std::string arity_message(std::string_view name, const Arity& a) {
  if (a.most && *a.most == a.least) return text_of("{}() takes {} value{}.", name, a.least, a.least == 1 ? "" : "s");
  if (!a.most) return text_of("{}() takes {} or more values.", name, a.least);
  return text_of("{}() takes {} or {} values.", name, a.least, *a.most);
}

// The capturing groups of a pattern, or why it is refused.
std::expected<std::size_t, std::string> scan_pattern(std::u32string_view p, std::string_view text) {
  constexpr std::string_view kLookaround = "Patterns can\u2019t use lookarounds or backreferences.";
  bool in_class = false;
  std::size_t open = 0, groups = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char32_t c = p[i];
    if (c == U'\\') {
      if (i + 1 < p.size() && p[i + 1] >= U'1' && p[i + 1] <= U'9') return std::unexpected(std::string(kLookaround));
      ++i;
      continue;
    }
    if (c == U'[' && !in_class) {
      in_class = true;
      // A ] first in a class (after its ^) is one of its characters.
      if (i + 1 < p.size() && p[i + 1] == U'^') ++i;
      if (i + 1 < p.size() && p[i + 1] == U']') ++i;
    } else if (c == U'[' && i + 1 < p.size() && p[i + 1] == U':') {
      // A named class inside a class ([[:alpha:]]) ends at its own :].
      if (auto end = p.find(U":]", i + 2); end != std::u32string_view::npos) i = end + 1;
    } else if (c == U']' && in_class) {
      in_class = false;
    } else if (!in_class && c == U'(') {
      ++open;
      if (i + 1 < p.size() && p[i + 1] == U'?') {
        if (i + 2 < p.size() && (p[i + 2] == U'=' || p[i + 2] == U'!' || p[i + 2] == U'<'))
          return std::unexpected(std::string(kLookaround));
        // (?P<name>…) captures, and the warehouse numbers it with the
        // others: left uncounted, 'id=(?P<n>\d+)' gave the whole match and
        // '(?P<k>id)=(\d+)' the name's group instead of the digits.
        if (i + 3 < p.size() && p[i + 2] == U'P' && p[i + 3] == U'<') ++groups;
      } else {
        ++groups;
      }
    } else if (!in_class && c == U')') {
      if (open == 0) return std::unexpected(text_of("Not a valid pattern: {}", text));
      --open;
    }
  }
  if (open > 0 || in_class) return std::unexpected(text_of("Not a valid pattern: {}", text));
  return groups;
}

// Why DuckDB cannot read a pattern, as the end of a sentence.
std::string fault_reason(const text::RegexFault& f) {
  using K = text::RegexFault::Kind;
  std::string_view part = f.fragment;
  std::string reason;
  switch (f.kind) {
    case K::BadEscape:
      reason = text_of("\u201c{}\u201d is not a known escape.", part);
      break;
    case K::BadClassOrRange:
      reason = text_of("\u201c{}\u201d is not a valid character class or range.", part);
      break;
    case K::MissingBracket:
      reason = "a \u201c[\u201d is never closed.";
      break;
    case K::MissingParen:
      reason = "a \u201c(\u201d is never closed.";
      break;
    case K::UnexpectedParen:
      reason = "a \u201c)\u201d closes nothing.";
      break;
    case K::TrailingBackslash:
      reason = "it ends in a lone \u201c\\\u201d.";
      break;
    case K::RepeatArgument:
      reason = text_of("\u201c{}\u201d has nothing before it to repeat.", part);
      break;
    case K::RepeatSize:
      reason = text_of("\u201c{}\u201d repeats more than 1000 times or counts down.", part);
      break;
    case K::RepeatOp:
      reason = text_of("\u201c{}\u201d repeats a repeat.", part);
      break;
    case K::BadGroup:
      reason = text_of("\u201c{}\u201d is not a known group or flag.", part);
      break;
    case K::BadUtf8:
      reason = "it is not valid UTF-8.";
      break;
    case K::BadGroupName:
      reason = text_of("\u201c{}\u201d is not a valid group name.", part);
      break;
    case K::TooLarge:
      reason = "it is too large.";
      break;
    case K::Other:
      reason = "it cannot be read.";
      break;
  }
  return reason;
}

// Why DuckDB cannot read a pattern, in a sentence.
std::string regex_fault_message(const text::RegexFault& f) { return "Not a valid pattern: " + fault_reason(f); }

class Translator {
 public:
  Translator(PropertyResolver& resolver) : resolver_(resolver) {}

  std::vector<std::string> take_names() { return std::move(names_); }

  // A thin dispatcher: the recursion passes through here once a node, so the
  // work of each kind sits in a function of its own, out of this frame.
  Result node(const Node& n) {
    switch (n.kind) {
      case NodeKind::Negate:
      case NodeKind::Not:
        return prefix(n);
      case NodeKind::Binary:
        return binary(n);
      case NodeKind::Call:
        return call(n);
      default:
        return leaf(n);
    }
  }

 private:
  [[gnu::noinline]] Result leaf(const Node& n) {
    switch (n.kind) {
      case NodeKind::Number: {
        std::string text = number_sql(n.number);
        bool exact = text.find('e') == std::string::npos;
        return Sql{std::move(text), FormulaType::Number, exact};
      }
      case NodeKind::Text:
        return Sql{quoted(n.text), FormulaType::Text};
      case NodeKind::Boolean:
        return Sql{n.boolean ? "TRUE" : "FALSE", FormulaType::Boolean};
      case NodeKind::Property: {
        if (std::find(names_.begin(), names_.end(), n.text) == names_.end()) names_.push_back(n.text);
        return Sql{resolver_.resolve(n.text), FormulaType::Unknown};
      }
      default:
        return Sql{"NULL", FormulaType::Unknown};
    }
  }

  [[gnu::noinline]] Result prefix(const Node& n) {
    bool negate = n.kind == NodeKind::Negate;
    auto a = as(*n.children[0], negate ? FormulaType::Number : FormulaType::Boolean);
    if (!a) return a;
    if (negate) return Sql{text_of("(-{})", a->text), FormulaType::Number, a->exact};
    return Sql{text_of("(NOT {})", a->text), FormulaType::Boolean};
  }

  // A value read as a date and time: the instant a text names. DuckDB's cast
  // of a text to TIMESTAMP drops a UTC offset ("2024-03-10T23:30:00-05:00"
  // reads as 23:30, five hours off), so a text that is not a plain date and
  // time goes through TIMESTAMPTZ, in the connection's zone (UTC), as mapped
  // times do. Plain texts and values that are no text keep the plain cast; a
  // text that reads as neither is NULL.
  static std::string instant_of(const std::string& x) {
    return bound_once(x,
                      "CASE WHEN typeof(__v) <> 'VARCHAR' OR regexp_full_match(CAST(__v AS VARCHAR), "
                      "'\\s*[0-9]{4}-[0-9]{2}-[0-9]{2}([T ][0-9]{2}:[0-9]{2}(:[0-9]{2}(\\.[0-9]+)?)?Z?)?\\s*') THEN "
                      "TRY_CAST(__v AS TIMESTAMP) ELSE CAST(TRY_CAST(CAST(__v AS VARCHAR) AS TIMESTAMPTZ) AS "
                      "TIMESTAMP) END");
  }

  // Brings an operand, already translated, to the kind its place needs.
  [[gnu::noinline]] static Result convert(Sql s, FormulaType want, std::size_t position) {
    if (s.type == want) return s;
    s.exact = false;
    if (want == FormulaType::Text) return Sql{text_of("CAST({} AS VARCHAR)", s.text), want};
    if (s.type == FormulaType::Unknown || (s.type == FormulaType::Text && want == FormulaType::Date)) {
      if (want == FormulaType::Date) return Sql{instant_of(s.text), want};
      std::string_view to = want == FormulaType::Number ? "DOUBLE" : "BOOLEAN";
      return Sql{text_of("TRY_CAST({} AS {})", s.text, to), want};
    }
    return std::unexpected(
        fail(text_of("Expected {} here, not {}.", kind_phrase(want), kind_phrase(s.type)), position));
  }

  Result as(const Node& n, FormulaType want) {
    auto s = node(n);
    if (!s) return s;
    return convert(std::move(*s), want, n.position);
  }

  // An operand of + - *, as a DOUBLE: properties are read as DOUBLE, and
  // the literals and the values that keep their type are brought to it, so
  // that `100000 * 100000` is a number and not an INT32 overflow.
  Result arithmetic_operand(const Node& n) {
    if (n.kind == NodeKind::Number) return Sql{double_sql(n.number), FormulaType::Number};
    auto s = as(n, FormulaType::Number);
    if (!s || !s->exact) return s;
    return Sql{text_of("CAST({} AS DOUBLE)", s->text), FormulaType::Number};
  }

  [[gnu::noinline]] Result binary(const Node& n) {
    const std::string& op = n.text;
    const Node& l = *n.children[0];
    const Node& r = *n.children[1];
    if (op == "+" || op == "-" || op == "*" || op == "/") {
      // A quotient is a DOUBLE's already, its dividend cast to one.
      bool quotient = op == "/";
      auto a = quotient ? as(l, FormulaType::Number) : arithmetic_operand(l);
      if (!a) return a;
      auto b = quotient ? as(r, FormulaType::Number) : arithmetic_operand(r);
      if (!b) return b;
      // A zero divisor reads NULL, where DuckDB's own division gives
      // infinity. A short divisor is tested in a CASE, the cheapest form per
      // row; a longer one is kept only when it is not zero, written once:
      // NULLIF or a CASE writes it out twice (DuckDB binds NULLIF as such a
      // CASE), which doubles the expression at each nested division.
      if (op == "/" && twice_is_cheap(b->text))
        return Sql{
            text_of("(CASE WHEN ({}) = 0 THEN NULL ELSE CAST({} AS DOUBLE) / ({}) END)", b->text, a->text, b->text),
            FormulaType::Number};
      if (op == "/")
        return Sql{text_of("(CAST({} AS DOUBLE) / list_filter([{}], lambda __d: __d <> 0)[1])", a->text, b->text),
                   FormulaType::Number};
      return Sql{text_of("({} {} {})", a->text, op, b->text), FormulaType::Number};
    }
    if (op == "and" || op == "or") {
      auto a = as(l, FormulaType::Boolean);
      if (!a) return a;
      auto b = as(r, FormulaType::Boolean);
      if (!b) return b;
      return Sql{text_of("({} {} {})", a->text, op == "and" ? "AND" : "OR", b->text), FormulaType::Boolean};
    }
    // A comparison: both sides' kinds first, left first, then one kind for both.
    auto a = node(l);
    if (!a) return a;
    auto b = node(r);
    if (!b) return b;
    FormulaType kind = a->type != FormulaType::Unknown   ? a->type
                       : b->type != FormulaType::Unknown ? b->type
                                                         : FormulaType::Text;
    auto ca = convert(std::move(*a), kind, l.position);
    if (!ca) return ca;
    auto cb = convert(std::move(*b), kind, r.position);
    if (!cb) return cb;
    return Sql{text_of("({} {} {})", ca->text, op, cb->text), FormulaType::Boolean};
  }

  // Arguments brought to one kind: that of the first whose kind is known;
  // `exact` tells whether any of them is.
  std::expected<std::vector<std::string>, FormulaError> unified(std::span<const std::unique_ptr<Node>> args,
                                                                FormulaType& kind, bool& exact) {
    std::vector<Sql> done;
    for (const auto& a : args) {
      auto s = node(*a);
      if (!s) return std::unexpected(s.error());
      done.push_back(std::move(*s));
    }
    kind = FormulaType::Text;
    for (const auto& s : done) {
      if (s.type != FormulaType::Unknown) {
        kind = s.type;
        break;
      }
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < done.size(); ++i) {
      if (args[i]->kind == NodeKind::Null) {
        out.push_back("NULL");
        continue;
      }
      auto c = convert(std::move(done[i]), kind, args[i]->position);
      if (!c) return std::unexpected(c.error());
      exact = exact || c->exact;
      out.push_back(std::move(c->text));
    }
    return out;
  }

  std::expected<std::vector<std::string>, FormulaError> all_as(std::span<const std::unique_ptr<Node>> args,
                                                               FormulaType want, bool& exact) {
    std::vector<std::string> out;
    for (const auto& a : args) {
      auto s = as(*a, want);
      if (!s) return std::unexpected(s.error());
      exact = exact || s->exact;
      out.push_back(std::move(s->text));
    }
    return out;
  }

  static std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) out += sep;
      out += parts[i];
    }
    return out;
  }

  // Whether an operand's SQL is short enough to write twice: a nest of such
  // forms at most doubles a short text once before the longer form takes
  // over, so the SQL stays linear in the formula.
  static bool twice_is_cheap(std::string_view sql) { return sql.size() <= 160; }

  // `body` over the parameter __v, with `x` as its value: x is written once
  // however often the body reads it.
  static std::string bound_once(const std::string& x, std::string_view body) {
    return text_of("list_transform([{}], lambda __v: {})[1]", x, body);
  }

  // The group of the first match, NULL where nothing matches (regexp_extract
  // alone reads '' there).
  static std::string extraction(const std::string& x, const std::string& pattern, int group) {
    return bound_once(
        x, text_of("CASE WHEN regexp_matches(__v, {}) THEN regexp_extract(__v, {}, {}) END", pattern, pattern, group));
  }

  // A pattern argument: a text literal that passes the scan and that DuckDB
  // can compile (it refuses every read of a view over one it cannot); its
  // groups.
  std::expected<std::size_t, FormulaError> pattern(const Node& p, std::size_t most_groups) {
    if (p.kind != NodeKind::Text) return std::unexpected(fail("The pattern must be text in quotes.", p.position));
    auto groups = scan_pattern(code_points(p.text), p.text);
    if (!groups) return std::unexpected(fail(std::move(groups.error()), p.position));
    if (auto fault = text::regex_fault(p.text)) return std::unexpected(fail(regex_fault_message(*fault), p.position));
    if (*groups > most_groups)
      return std::unexpected(fail("regexp_extract() pattern can have at most one (group).", p.position));
    return *groups;
  }

  // A call's name and argument count, or why they are refused.
  [[gnu::noinline]] static std::optional<FormulaError> refused_call(const Node& n) {
    auto ar = arity_of(n.text);
    if (!ar)
      return fail(text_of("There is no function {}(). Use one of: {}.", n.text,
                          joined(std::vector<std::string>(kFunctions.begin(), kFunctions.end()), ", ")),
                  n.position);
    if (n.children.size() < ar->least || (ar->most && n.children.size() > *ar->most))
      return fail(arity_message(n.text, *ar), n.position);
    return std::nullopt;
  }

  [[gnu::noinline]] Result call(const Node& n) {
    if (auto refused = refused_call(n)) return std::unexpected(std::move(*refused));
    const std::string& name = n.text;
    if (name == "round") return round_call(n);
    if (name == "if") return if_call(n);
    if (name == "coalesce") return coalesce_call(n);
    if (name == "days_between" || name == "min" || name == "max" || name == "concat" || name == "contains")
      return list_call(n);
    if (name == "now") return Sql{"CAST(get_current_timestamp() AS TIMESTAMP)", FormulaType::Date};
    if (name == "regexp_extract" || name == "regexp_replace") return regexp_call(n);
    return one_call(n);
  }

  [[gnu::noinline]] Result round_call(const Node& n) {
    int digits = 0;
    if (n.children.size() == 2) {
      const Node& d = *n.children[1];
      if (d.kind != NodeKind::Number || d.number != std::trunc(d.number) || d.number < 0 || d.number > 10)
        return std::unexpected(fail("round() digits must be a whole number from 0 to 10.", d.position));
      digits = static_cast<int>(d.number);
    }
    auto a = as(*n.children[0], FormulaType::Number);
    if (!a) return a;
    return Sql{text_of("ROUND({}, {})", a->text, digits), FormulaType::Number, a->exact};
  }

  [[gnu::noinline]] Result if_call(const Node& n) {
    auto cond = as(*n.children[0], FormulaType::Boolean);
    if (!cond) return cond;
    FormulaType kind = FormulaType::Text;
    bool exact = false;
    auto results = unified(std::span(n.children).subspan(1), kind, exact);
    if (!results) return std::unexpected(results.error());
    return Sql{text_of("(CASE WHEN {} THEN {} ELSE {} END)", cond->text, (*results)[0], (*results)[1]), kind, exact};
  }

  [[gnu::noinline]] Result coalesce_call(const Node& n) {
    FormulaType kind = FormulaType::Text;
    bool exact = false;
    auto all = unified(std::span(n.children), kind, exact);
    if (!all) return std::unexpected(all.error());
    return Sql{text_of("COALESCE({})", joined(*all, ", ")), kind, exact};
  }

  // Functions whose every argument is brought to one kind.
  [[gnu::noinline]] Result list_call(const Node& n) {
    const std::string& name = n.text;
    FormulaType want = name == "days_between"           ? FormulaType::Date
                       : name == "min" || name == "max" ? FormulaType::Number
                                                        : FormulaType::Text;
    bool exact = false;
    auto all = all_as(std::span(n.children), want, exact);
    if (!all) return std::unexpected(all.error());
    const auto& v = *all;
    if (name == "days_between")
      return Sql{text_of("date_diff('day', CAST({} AS DATE), CAST({} AS DATE))", v[0], v[1]), FormulaType::Number};
    if (name == "concat") return Sql{text_of("({})", joined(v, " || ")), FormulaType::Text};
    if (name == "contains") return Sql{text_of("(strpos({}, {}) > 0)", v[0], v[1]), FormulaType::Boolean};
    // NULL when any value is NULL, where LEAST and GREATEST skip NULLs. Short
    // values are tested each in a CASE, the cheapest form per row; with a
    // longer one the values are sorted once, NULLs first, and the least (or
    // greatest) taken, so that no value is written twice.
    if (std::all_of(v.begin(), v.end(), [](const std::string& x) { return twice_is_cheap(x); })) {
      std::vector<std::string> guards;
      for (const auto& x : v) guards.push_back(text_of("({}) IS NULL", x));
      return Sql{text_of("(CASE WHEN {} THEN NULL ELSE {}({}) END)", joined(guards, " OR "),
                         name == "min" ? "LEAST" : "GREATEST", joined(v, ", ")),
                 FormulaType::Number, exact};
    }
    return Sql{text_of("list_sort([{}], '{}', 'NULLS FIRST')[1]", joined(v, ", "), name == "min" ? "ASC" : "DESC"),
               FormulaType::Number, exact};
  }

  // Functions of one argument.
  [[gnu::noinline]] Result one_call(const Node& n) {
    const std::string& name = n.text;
    bool numeric = name == "abs" || name == "floor" || name == "ceil";
    auto a = as(*n.children[0], numeric ? FormulaType::Number : FormulaType::Text);
    if (!a) return a;
    Sql out = one_sql(name, a->text);
    out.exact = numeric && a->exact;
    return out;
  }

  [[gnu::noinline]] static Sql one_sql(const std::string& name, const std::string& a) {
    if (name == "is_set") return Sql{text_of("COALESCE(TRIM({}) <> '', FALSE)", a), FormulaType::Boolean};
    if (name == "length") return Sql{text_of("length({})", a), FormulaType::Number};
    // The path pattern matches every text, so the path is NULL only for
    // NULL; trailing slashes go, and an empty path reads "/".
    if (name == "url_path")
      return Sql{text_of("regexp_replace(regexp_replace({}, {}, '\\1'), '^$', '/')",
                         extraction(a, quoted(kPathPattern), 1), quoted("(.)/+$")),
                 FormulaType::Text};
    if (name == "url_host") return Sql{text_of("LOWER({})", extraction(a, quoted(kHostPattern), 1)), FormulaType::Text};
    std::string upper;
    for (char c : name) upper += static_cast<char>(c - 'a' + 'A');
    bool numeric = name == "abs" || name == "floor" || name == "ceil";
    return Sql{text_of("{}({})", upper, a), numeric ? FormulaType::Number : FormulaType::Text};
  }

  [[gnu::noinline]] Result regexp_call(const Node& n) {
    const auto& args = n.children;
    bool replace = n.text == "regexp_replace";
    // The replacement is looked at before anything is translated.
    if (replace && args[2]->kind != NodeKind::Text)
      return std::unexpected(fail("regexp_replace() replacement must be text in quotes.", args[2]->position));
    auto a = as(*args[0], FormulaType::Text);
    if (!a) return a;
    auto groups = pattern(*args[1], replace ? static_cast<std::size_t>(-1) : 1);
    if (!groups) return std::unexpected(groups.error());
    if (!replace) return Sql{extraction(a->text, quoted(args[1]->text), *groups > 0 ? 1 : 0), FormulaType::Text};
    return Sql{text_of("regexp_replace({}, {}, {}, 'g')", a->text, quoted(args[1]->text), quoted(args[2]->text)),
               FormulaType::Text};
  }

  PropertyResolver& resolver_;
  std::vector<std::string> names_;
};

}  // namespace

std::expected<CompiledFormula, FormulaError> compile(std::string_view text, PropertyResolver& resolver) {
  auto chars = code_points(text);
  if (chars.size() > kMaxChars)
    return std::unexpected(FormulaError{text_of("A formula can be at most {} characters.", kMaxChars), kMaxChars});
  auto tokens = tokenize(chars);
  if (!tokens) return std::unexpected(tokens.error());
  if (tokens->size() == 1) return std::unexpected(FormulaError{"Write a formula.", 0});
  auto tree = parse(*tokens);
  if (!tree) return std::unexpected(tree.error());
  Translator t(resolver);
  auto sql = t.node(**tree);
  if (!sql) return std::unexpected(sql.error());
  if (sql->type == FormulaType::Unknown) {
    sql->text = text_of("CAST({} AS VARCHAR)", sql->text);
    sql->type = FormulaType::Text;
  }
  return CompiledFormula{std::move(sql->text), t.take_names(), sql->type};
}

std::string pattern_fault_reason(const text::RegexFault& fault) { return fault_reason(fault); }

}  // namespace tarvo_model::formula
