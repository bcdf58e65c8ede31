/*
 * Reads a small part of BigQuery's SELECT into a tree and computes it over one JSON record at a
 * time. parse() cuts the text into tokens, from which a recursive-descent Reader builds the Query.
 * where() and select() then walk its expressions through compute(), which pairs each value with
 * its schema field so that types can be checked as values meet. rest_cell() and rest_row() write
 * computed values in the cell form of the REST answers. Errors are returned, not thrown, and the
 * first one met ends the work.
 */
#include "testkit/bigquery/sql.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "text/base64.hpp"

namespace tarvo_testkit::bigquery::sql {

namespace {

// The longest query read, and the deepest nesting of expressions.
constexpr std::size_t kMaxText = 262'144;
// Bounds the recursion of expr(), and so that of compute(), which walks the tree expr() built.
// Depth 64 is still read and 65 is refused.
constexpr int kMaxDepth = 64;

// Invalid is for a query or parameter that is itself in error; unsupported() below is for SQL that
// lies outside what is read here.
std::unexpected<Problem> invalid(std::string message) {
  return std::unexpected(Problem{Fault::Invalid, std::move(message)});
}
std::unexpected<Problem> unsupported(std::string message) {
  return std::unexpected(Problem{Fault::Unsupported, std::move(message)});
}

// The cast to unsigned char is needed because toupper() is undefined for negative char values,
// which bytes above 127 can be. Other code relies on the result being upper case when it compares
// type and function names.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool same_name(std::string_view a, std::string_view b) { return upper(a) == upper(b); }

// --- reading ---

struct Token {
  // Word and Quoted are kept apart because keyword() matches only a Word: from in backticks is an
  // ordinary name. Text holds a literal without its quotes and with escapes resolved, and Param
  // holds the name without its @.
  enum class Kind : std::uint8_t { Word, Quoted, Text, Number, Param, Symbol, End };
  Kind kind = Kind::End;
  std::string text;
};

// Picks the kind of token by its first character and reads on to its end. The list always closes
// with an End token, which Reader needs so that it has something to stop at. A single minus is not
// read, so -1 is refused as unsupported, while two of them start a comment.
Expected<std::vector<Token>> tokens_of(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (s.substr(i, 2) == "--" || c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t start = i;
      while (i < s.size() && word_char(s[i])) ++i;
      out.push_back({Token::Kind::Word, std::string(s.substr(start, i - start))});
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t start = i;
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
      // Digits and dots are taken as one run without a check, so 1.2.3 is a single token here. It
      // is refused later, by the LIMIT clause or when compute() reads the number.
      out.push_back({Token::Kind::Number, std::string(s.substr(start, i - start))});
    } else if (c == '@') {
      // The start is set past the @, so an @ with no name after it leaves start and i equal.
      std::size_t start = ++i;
      while (i < s.size() && word_char(s[i])) ++i;
      if (i == start) return invalid("Syntax error: Unexpected \"@\"");
      out.push_back({Token::Kind::Param, std::string(s.substr(start, i - start))});
    } else if (c == '`') {
      auto end = s.find('`', i + 1);
      if (end == std::string_view::npos) return invalid("Syntax error: Unclosed identifier literal");
      // The text between backticks is kept whole, dots included, so a quoted table path is one
      // token.
      out.push_back({Token::Kind::Quoted, std::string(s.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else if (c == '\'' || c == '"') {
      std::string text;
      ++i;
      // The loop ends both at the closing quote and at the end of the input, and this tells the
      // two apart.
      bool closed = false;
      while (i < s.size()) {
        char d = s[i++];
        if (d == c) {
          closed = true;
          break;
        }
        // After a backslash, n and t give a newline and a tab and any other character stands for
        // itself, so 'it\'s' reads as it's. Without this step the escaped quote would close the
        // literal.
        if (d == '\\' && i < s.size()) {
          char e = s[i++];
          text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        } else {
          text += d;
        }
      }
      if (!closed) return invalid("Syntax error: Unclosed string literal");
      out.push_back({Token::Kind::Text, std::move(text)});
    } else if (std::string_view("(),.*=;").find(c) != std::string_view::npos) {
      out.push_back({Token::Kind::Symbol, std::string(1, c)});
      ++i;
    } else {
      return unsupported(fmt::format("the kit does not read \"{}\" in a query", c));
    }
  }
  out.push_back({Token::Kind::End, {}});
  return out;
}

// Recursive descent over the tokens with one position, at_, that only moves forward. symbol() and
// keyword() step over the token when it matches and leave it when it does not, so a test in a
// condition also consumes. A Reader serves one call of query(), which moves literals_ out at the
// end.
class Reader {
 public:
  explicit Reader(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  Expected<Query> query() {
    Query q;
    if (!keyword("SELECT")) return unsupported("the kit reads SELECT queries only");
    // Counts only the items that get a made-up name: SELECT 1, a, 2 gives f0_, a and f1_.
    std::size_t unnamed = 0;
    for (;;) {
      Item item;
      if (symbol("*")) {
        // The item keeps no expression, and that is how select() knows to put all columns in its
        // place.
        item.name = "*";
      } else {
        auto e = expr(0);
        if (!e) return std::unexpected(e.error());
        item.expr = *e;
        if (keyword("AS")) {
          auto n = name();
          if (!n) return std::unexpected(n.error());
          item.name = *n;
        } else if (peek().kind == Token::Kind::Word && !reserved(peek().text)) {
          // An alias without AS. The check for reserved words matters here: without it, SELECT a
          // FROM t would take FROM as the alias of a.
          item.name = next().text;
        } else if ((*e)->kind == Expr::Kind::Path) {
          // A path is named after its last part, so SELECT a.b gives a column b.
          item.name = (*e)->path.back();
        } else {
          item.name = fmt::format("f{}_", unnamed++);
        }
      }
      q.select.push_back(std::move(item));
      if (!symbol(",")) break;
    }
    if (!keyword("FROM")) {
      // A query of values alone (SELECT 1) reads no table.
      symbol(";");
      if (peek().kind != Token::Kind::End)
        return invalid(fmt::format("Syntax error: Expected \"FROM\" but got {}", shown(peek())));
      q.literals = std::move(literals_);
      return q;
    }
    if (peek().kind == Token::Kind::Quoted) {
      q.table = next().text;
    } else if (peek().kind == Token::Kind::Word && !reserved(peek().text)) {
      // Unquoted parts are joined again with dots, so this spelling gives the same table text as a
      // path in one pair of backticks. A word cannot hold a dash, so a project id with one has to
      // be quoted.
      q.table = next().text;
      while (symbol(".")) {
        auto n = name();
        if (!n) return std::unexpected(n.error());
        q.table += "." + *n;
      }
    } else {
      return unsupported("the kit reads a query FROM one table");
    }
    if (keyword("WHERE")) {
      auto both = sides(0);
      if (!both) return std::unexpected(both.error());
      // sides() returns the conditions flat, left and right in turn, and they are paired up here.
      for (std::size_t i = 0; i + 1 < both->size(); i += 2) q.where.push_back({(*both)[i], (*both)[i + 1]});
    }
    if (keyword("LIMIT")) {
      if (peek().kind != Token::Kind::Number) return invalid("Syntax error: LIMIT expects an integer literal");
      std::uint64_t n = 0;
      const std::string& text = next().text;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // The whole token must be used up, so LIMIT 10.5 is refused instead of being read as 10. A
      // number too large for 64 bits is refused as well.
      if (ec != std::errc() || end != text.data() + text.size())
        return invalid("Syntax error: LIMIT expects an integer literal");
      q.limit = n;
    }
    // One closing semicolon is allowed, and anything after it is refused below.
    symbol(";");
    if (peek().kind != Token::Kind::End)
      return unsupported(fmt::format("the kit does not read {} here (it reads SELECT, FROM, WHERE a = b AND …, LIMIT)",
                                     shown(peek())));
    q.literals = std::move(literals_);
    return q;
  }

 private:
  // The index is held at the last token, so reading past the end keeps giving End. This relies on
  // the list never being empty, which tokens_of() ensures.
  const Token& peek() const { return t_[std::min(at_, t_.size() - 1)]; }
  const Token& next() { return t_[std::min(at_++, t_.size() - 1)]; }
  bool symbol(std::string_view s) {
    if (peek().kind == Token::Kind::Symbol && peek().text == s) {
      ++at_;
      return true;
    }
    return false;
  }
  bool keyword(std::string_view k) {
    if (peek().kind == Token::Kind::Word && same_name(peek().text, k)) {
      ++at_;
      return true;
    }
    return false;
  }
  // Words that cannot serve as a bare name or alias. In backticks they can, since the callers ask
  // this only of a Word.
  static bool reserved(std::string_view w) {
    static const char* const kWords[] = {"SELECT", "FROM",   "WHERE", "AND", "OR", "AS",   "LIMIT", "ORDER",  "GROUP",
                                         "BY",     "UNNEST", "NOT",   "IN",  "IS", "JOIN", "ON",    "HAVING", "UNION"};
    return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* k) { return same_name(w, k); });
  }
  static std::string shown(const Token& t) {
    return t.kind == Token::Kind::End ? std::string("end of input") : fmt::format("\"{}\"", t.text);
  }
  // Takes one part of a name or an alias. On failure nothing is consumed, so the message shows the
  // token that was in the way.
  Expected<std::string> name() {
    if (peek().kind == Token::Kind::Quoted || (peek().kind == Token::Kind::Word && !reserved(peek().text)))
      return next().text;
    return invalid(fmt::format("Syntax error: Unexpected {}", shown(peek())));
  }

  // The two sides of each condition, in order.
  Expected<std::vector<ExprPtr>> sides(int depth) {
    // Kept flat: a = b AND c = d gives a, b, c, d. The length is always even, which all_hold()
    // counts on as it steps by two.
    std::vector<ExprPtr> out;
    for (;;) {
      auto l = expr(depth + 1);
      if (!l) return std::unexpected(l.error());
      if (!symbol("=")) return unsupported("the kit reads conditions of the form a = b, joined by AND");
      auto r = expr(depth + 1);
      if (!r) return std::unexpected(r.error());
      out.push_back(*l);
      out.push_back(*r);
      if (!keyword("AND")) break;
    }
    // Checked here so that OR gets a message of its own instead of the general one for leftover
    // tokens.
    if (peek().kind == Token::Kind::Word && same_name(peek().text, "OR"))
      return unsupported("the kit reads conditions joined by AND only");
    return out;
  }

  // Reads a single operand: a literal, parameter, path, call, cast, or something in parentheses.
  // There are no operators at this level, since = and AND belong to sides(), so no precedence has
  // to be settled. Each nested read passes a greater depth.
  Expected<ExprPtr> expr(int depth) {
    if (depth > kMaxDepth) return unsupported("the query nests its expressions too deeply for the kit");
    auto e = std::make_shared<Expr>();
    // The reference stays good after next(), because the token list does not change while it is
    // read.
    const Token& t = peek();
    if (t.kind == Token::Kind::Text) {
      e->kind = Expr::Kind::Text;
      e->text = next().text;
      // Each string literal is also noted for Query::literals, in reading order and from any
      // depth.
      literals_.push_back(e->text);
      return e;
    }
    if (t.kind == Token::Kind::Number) {
      e->kind = Expr::Kind::Number;
      e->text = next().text;
      return e;
    }
    if (t.kind == Token::Kind::Param) {
      e->kind = Expr::Kind::Param;
      e->text = next().text;
      return e;
    }
    if (symbol("(")) {
      // The word after the parenthesis decides between a subquery and plain grouping. Grouping
      // makes no node: the inner expression is returned as it is, so (a.b) still counts as a path
      // and keeps the name b.
      if (keyword("SELECT")) {
        e->kind = Expr::Kind::Subquery;
        auto selected = expr(depth + 1);
        if (!selected) return std::unexpected(selected.error());
        // The layout subquery() depends on: args[0] is the selected expression, args[1] the column
        // in UNNEST, and from args[2] on come the two sides of each condition.
        e->args.push_back(*selected);
        if (!keyword("FROM") || !keyword("UNNEST") || !symbol("("))
          return unsupported("the kit reads a subquery only as (SELECT x FROM UNNEST(column) WHERE …)");
        auto column = expr(depth + 1);
        if (!column) return std::unexpected(column.error());
        if ((*column)->kind != Expr::Kind::Path || !symbol(")"))
          return unsupported("the kit reads UNNEST of a column only");
        e->args.push_back(*column);
        if (keyword("WHERE")) {
          auto both = sides(depth + 1);
          if (!both) return std::unexpected(both.error());
          for (auto& side : *both) e->args.push_back(std::move(side));
        }
      } else {
        auto inner = expr(depth + 1);
        if (!inner) return std::unexpected(inner.error());
        if (!symbol(")")) return invalid(fmt::format("Syntax error: Expected \")\" but got {}", shown(peek())));
        return *inner;
      }
      if (!symbol(")")) return invalid(fmt::format("Syntax error: Expected \")\" but got {}", shown(peek())));
      return e;
    }
    if (t.kind == Token::Kind::Word && same_name(t.text, "NULL")) {
      // A NULL literal is an Expr left at its defaults.
      next();
      return e;
    }
    if (t.kind == Token::Kind::Word && same_name(t.text, "CAST")) {
      next();
      e->kind = Expr::Kind::Cast;
      if (!symbol("(")) return invalid("Syntax error: Expected \"(\" after CAST");
      auto inner = expr(depth + 1);
      if (!inner) return std::unexpected(inner.error());
      if (!keyword("AS") || peek().kind != Token::Kind::Word)
        return invalid("Syntax error: Expected \"AS\" and a type in CAST");
      // Upper case, so that cast() can compare it directly and `as string` works like `AS STRING`.
      // Any word is taken here, and cast() decides which types it knows.
      e->text = upper(next().text);
      if (!symbol(")")) return invalid("Syntax error: Expected \")\" after the type of CAST");
      e->args.push_back(*inner);
      return e;
    }
    if ((t.kind == Token::Kind::Word && !reserved(t.text)) || t.kind == Token::Kind::Quoted) {
      // Copied before looking further, because only the next token tells what the name is: with a
      // parenthesis it is a function, without one the first part of a column path.
      std::string first = next().text;
      if (symbol("(")) {
        e->kind = Expr::Kind::Call;
        e->text = upper(first);
        // An empty argument list is accepted here. Whether the count fits the function is checked
        // in call().
        if (!symbol(")")) {
          for (;;) {
            auto arg = expr(depth + 1);
            if (!arg) return std::unexpected(arg.error());
            e->args.push_back(*arg);
            if (!symbol(",")) break;
          }
          if (!symbol(")")) return invalid(fmt::format("Syntax error: Expected \")\" but got {}", shown(peek())));
        }
        return e;
      }
      e->kind = Expr::Kind::Path;
      e->path.push_back(std::move(first));
      while (symbol(".")) {
        auto n = name();
        if (!n) return std::unexpected(n.error());
        e->path.push_back(std::move(*n));
      }
      return e;
    }
    return unsupported(fmt::format("the kit does not read {} in an expression", shown(t)));
  }

  std::vector<Token> t_;
  std::size_t at_ = 0;
  // Filled by expr() and handed to the Query on both successful ways out of query().
  std::vector<std::string> literals_;
};

// --- computing ---

struct Value {
  Json field;  // type, mode and, for a record, fields
  // Some types have a fixed form that the functions below share: DATE is text as 2024-01-31,
  // TIMESTAMP a whole number of microseconds since 1970, and BYTES base64 text. SQL NULL is a JSON
  // null beside a field that still carries the type.
  Json value;
};

// Brings the older type names to the ones used in all comparisons here, so INTEGER and INT64 count
// as the same type. A field without a readable type counts as STRING.
std::string type_of(const Json& field) {
  if (!field.is_object()) return "STRING";
  auto it = field.find("type");
  std::string t = it != field.end() && it->is_string() ? upper(it->get<std::string>()) : "STRING";
  if (t == "INTEGER") return "INT64";
  if (t == "FLOAT") return "FLOAT64";
  if (t == "BOOLEAN") return "BOOL";
  if (t == "STRUCT") return "RECORD";
  return t;
}

// The mode is compared exactly, in upper case. type_of() gives only the element's type, so code
// that needs a single value has to ask this as well.
bool repeated(const Json& field) { return field.is_object() && field.contains("mode") && field["mode"] == "REPEATED"; }

Json scalar(std::string_view type) { return Json{{"type", std::string(type)}, {"mode", "NULLABLE"}}; }

// Returns a reference into the field it was given, which must outlive it. The static empty array
// lets callers loop without a check when there are no sub-fields.
const Json& sub_fields(const Json& field) {
  static const Json kNone = Json::array();
  if (!field.is_object()) return kNone;
  auto it = field.find("fields");
  return it != field.end() && it->is_array() ? *it : kNone;
}

// Ignores case, as column names do in BigQuery, and returns a pointer into `fields`, or null when
// no name matches.
const Json* field_named(const Json& fields, std::string_view name) {
  if (!fields.is_array()) return nullptr;
  for (const auto& f : fields) {
    if (f.is_object() && f.contains("name") && f["name"].is_string() &&
        same_name(f["name"].get_ref<const std::string&>(), name))
      return &f;
  }
  return nullptr;
}

// Looks the value up by the schema's own spelling, case included. A query for NAME thus finds the
// schema field name first and then reads the record's member name. A missing member, or a row that
// is not an object, reads as null, which lets a path run through a null record.
Json member(const Json& row, const Json& field) {
  if (!row.is_object() || !field.is_object() || !field.contains("name") || !field["name"].is_string()) return nullptr;
  auto it = row.find(field["name"].get<std::string>());
  return it == row.end() ? Json(nullptr) : *it;
}

// Used in messages only. A repeated record with two members reads as ARRAY<STRUCT<key STRING,
// value INT64>>, built by calling itself for each sub-field.
std::string type_text(const Json& field) {
  std::string t = type_of(field);
  if (t == "RECORD") {
    std::string inner;
    for (const auto& f : sub_fields(field)) {
      if (!inner.empty()) inner += ", ";
      inner += fmt::format("{} {}", f.value("name", ""), type_text(f));
    }
    t = fmt::format("STRUCT<{}>", inner);
  }
  return repeated(field) ? fmt::format("ARRAY<{}>", t) : t;
}

// Accepts an integer, or a string that is an integer from end to end. Fractions, booleans, an
// empty string, a leading plus and anything beyond the int64 range give nothing, so 12 and "12"
// pass while 12.0 and "12 " do not.
std::optional<std::int64_t> whole(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<std::int64_t>();
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return n;
  }
  return std::nullopt;
}

// The inverse of day_number(): day 0 is 1970-01-01, or 19700101 in the compact form, and negative
// days fall before it.
std::string date_text(std::int64_t days, bool compact) {
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  const int y = static_cast<int>(ymd.year());
  const unsigned m = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
  return compact ? fmt::format("{:04}{:02}{:02}", y, m, d) : fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

// "%Y%m%d" is the compact form; "%Y-%m-%d" and "%F" the plain one.
std::optional<bool> compact_format(std::string_view format) {
  if (format == "%Y%m%d") return true;
  if (format == "%Y-%m-%d" || format == "%F") return false;
  return std::nullopt;
}

std::string timestamp_text(std::int64_t micros) {
  // Division rounds toward zero, so times before 1970 leave a negative rest that has to borrow
  // from the next unit. For -1 microsecond, rest becomes 999999 and seconds -1; then in_day
  // becomes 86399 and days -1, which gives 1969-12-31T23:59:59.999999Z.
  std::int64_t seconds = micros / 1'000'000, rest = micros % 1'000'000;
  if (rest < 0) {
    rest += 1'000'000;
    --seconds;
  }
  std::int64_t days = seconds / 86'400, in_day = seconds % 86'400;
  if (in_day < 0) {
    in_day += 86'400;
    --days;
  }
  std::string out =
      fmt::format("{}T{:02}:{:02}:{:02}", date_text(days, false), in_day / 3600, in_day / 60 % 60, in_day % 60);
  // The fraction is left out when it is zero and otherwise has six digits, so half a second reads
  // .500000.
  if (rest) out += fmt::format(".{:06}", rest);
  return out + "Z";
}

// A value as TO_JSON_STRING writes it.
Json json_of(const Json& value, const Json& field) {
  if (value.is_null()) return nullptr;
  if (repeated(field)) {
    // The elements are written under the same field with its mode set to NULLABLE. If it stayed
    // REPEATED, each element would be taken for a list itself and a scalar would come out as an
    // empty array.
    Json element = field;
    element["mode"] = "NULLABLE";
    Json out = Json::array();
    if (value.is_array())
      for (const auto& v : value) out.push_back(json_of(v, element));
    return out;
  }
  const std::string t = type_of(field);
  if (t == "RECORD") {
    Json out = Json::object();
    // Members follow the schema, not the record: one the record lacks is written as null, and one
    // the schema does not name is left out.
    for (const auto& f : sub_fields(field)) out[f.value("name", "")] = json_of(member(value, f), f);
    return out;
  }
  if (t == "TIMESTAMP") {
    if (auto micros = whole(value)) return timestamp_text(*micros);
  }
  return value;
}

// Microseconds as BigQuery writes a timestamp's seconds when it is not
// asked for whole microseconds: the exact decimal as Java writes a double,
// plain from 0.001 up to 10^7 ("1.5", "86400.0"), else one digit before the
// point and an exponent ("1.733011200123456E9", "-1.0E-6").
std::string seconds_text(std::int64_t micros) {
  if (micros == 0) return "0.0";
  const bool negative = micros < 0;
  // Negating the smallest int64 would overflow, so one is added before the sign is turned and
  // again after the move to unsigned.
  const std::uint64_t magnitude =
      negative ? static_cast<std::uint64_t>(-(micros + 1)) + 1 : static_cast<std::uint64_t>(micros);
  const std::string digits = std::to_string(magnitude);
  // The power of ten of the first digit, counted in seconds. 1500000 microseconds have seven
  // digits, so the exponent is 0; a single microsecond gives -6.
  const int exponent = static_cast<int>(digits.size()) - 7;
  std::string out = negative ? "-" : "";
  auto without_trailing_zeros = [](std::string s) {
    while (s.size() > 1 && s.back() == '0') s.pop_back();
    return s;
  };
  if (exponent >= -3 && exponent < 7) {
    // Zeros are put in front until there is one digit before the last six: 1000 becomes 0001000,
    // which splits into 0 and 001000 and ends as 0.001.
    const std::string padded = std::string(digits.size() < 7 ? 7 - digits.size() : 0, '0') + digits;
    out += padded.substr(0, padded.size() - 6);
    out += '.';
    out += without_trailing_zeros(padded.substr(padded.size() - 6));
    return out;
  }
  out += digits.substr(0, 1);
  out += '.';
  // At least one digit has to follow the point. Ten million seconds are a 1 and thirteen zeros in
  // microseconds, which shrink to a single 0 and give 1.0E7.
  out += digits.size() > 1 ? without_trailing_zeros(digits.substr(1)) : "0";
  return out + fmt::format("E{}", exponent);
}

// A scalar's text in the REST form.
std::string cell_text(const Json& value, std::string_view type, bool int64_timestamps) {
  if (value.is_string()) {
    // A record may hold its microseconds as a string, so this case is treated like the number
    // further down. Text that is not a whole number is passed on as it stands.
    if (type == "TIMESTAMP" && !int64_timestamps) {
      if (auto micros = whole(value)) return seconds_text(*micros);
    }
    return value.get<std::string>();
  }
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (type == "TIMESTAMP" && !int64_timestamps) {
    if (auto micros = whole(value)) return seconds_text(*micros);
  }
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What names in an expression refer to during one computation. It only borrows, so what it points
// to must outlive the call. A null row is allowed and makes all columns null, which still gives
// their types.
struct Context {
  const Json* fields;
  const Json* row;
  const std::string* suffix;  // none: no wildcard table
  const std::vector<Parameter>* parameters;
};

// Declared ahead because the functions below call it for their operands and it calls them in turn.
Expected<Value> compute(const Expr& e, const Context& c);

// Computes the arguments from left to right and stops at the first error, so a result has exactly
// one value for each argument.
Expected<std::vector<Value>> compute_all(const std::vector<ExprPtr>& args, const Context& c) {
  std::vector<Value> out;
  for (const auto& a : args) {
    auto v = compute(*a, c);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Types are compared before values, so a mismatch is an error even when one side is null. The
// numeric types may be mixed with each other, while arrays and records cannot be compared at all.
Expected<bool> equal(const Value& a, const Value& b) {
  const std::string ta = type_of(a.field), tb = type_of(b.field);
  auto numeric = [](const std::string& t) { return t == "INT64" || t == "FLOAT64" || t == "NUMERIC"; };
  if (repeated(a.field) || repeated(b.field) || ta == "RECORD" || tb == "RECORD" ||
      (ta != tb && !(numeric(ta) && numeric(tb))))
    return invalid(fmt::format("No matching signature for operator = for argument types: {}, {}", type_text(a.field),
                               type_text(b.field)));
  // In SQL a comparison with NULL is not true, even NULL = NULL. For conditions joined by AND,
  // false has the same effect, so no third state is kept.
  if (a.value.is_null() || b.value.is_null()) return false;
  if (a.value.is_number() && b.value.is_number()) return a.value.get<double>() == b.value.get<double>();
  return a.value == b.value;
}

// Takes the sides in pairs starting at `from`, which lets subquery() skip the two arguments that
// come before its conditions. With no pairs the answer is true, so a missing WHERE keeps
// everything.
Expected<bool> all_hold(const std::vector<ExprPtr>& sides, std::size_t from, const Context& c) {
  for (std::size_t i = from; i + 1 < sides.size(); i += 2) {
    auto l = compute(*sides[i], c);
    if (!l) return std::unexpected(l.error());
    auto r = compute(*sides[i + 1], c);
    if (!r) return std::unexpected(r.error());
    auto same = equal(*l, *r);
    if (!same) return std::unexpected(same.error());
    // Stops at the first condition that fails, so an error in a later one is not reported for this
    // row.
    if (!*same) return false;
  }
  return true;
}

Expected<Value> path_value(const Expr& e, const Context& c) {
  const std::string& first = e.path.front();
  // The pseudo-column is checked before the schema, so it wins over a column of the same name.
  // Inside a subquery suffix is null, and the name is looked up among the element's fields
  // instead.
  if (same_name(first, "_TABLE_SUFFIX") && c.suffix && e.path.size() == 1)
    return Value{scalar("STRING"), Json(*c.suffix)};
  const Json* field = field_named(*c.fields, first);
  if (!field) return invalid(fmt::format("Unrecognized name: {}", first));
  // The field is found even without a row, so an unknown name is an error while a missing value is
  // only null.
  Value v{*field, c.row ? member(*c.row, *field) : Json(nullptr)};
  for (std::size_t i = 1; i < e.path.size(); ++i) {
    if (repeated(v.field) || type_of(v.field) != "RECORD")
      return invalid(fmt::format("Cannot access field {} on a value with type {}", e.path[i], type_text(v.field)));
    const Json* sub = field_named(sub_fields(v.field), e.path[i]);
    if (!sub) return invalid(fmt::format("Field name {} does not exist in {}", e.path[i], type_text(v.field)));
    // The new Value is complete before it replaces v, which matters because sub points into
    // v.field.
    v = Value{*sub, member(v.value, *sub)};
  }
  return v;
}

// Binds by name without regard to case, and the first match counts. Values arrive as text whatever
// their type, so each type checks and converts its own: INT64 "42" becomes the number 42, and BOOL
// takes only true and false in lower case.
Expected<Value> parameter(const Expr& e, const Context& c) {
  for (const auto& p : *c.parameters) {
    if (!same_name(p.name, e.text)) continue;
    std::string type = upper(p.type);
    // Comes before the checks on type, so a null is accepted for any type name.
    if (p.value.is_null()) return Value{scalar(type), nullptr};
    if (!p.value.is_string()) return invalid(fmt::format("Query parameter '{}' has no value text", p.name));
    const std::string& text = p.value.get_ref<const std::string&>();
    if (type == "STRING") return Value{scalar(type), text};
    if (type == "DATE") {
      if (!day_number(text, false)) return invalid(fmt::format("Invalid DATE literal: {}", text));
      return Value{scalar(type), text};
    }
    if (type == "INT64") {
      auto n = whole(Json(text));
      // The text is wrapped as a JSON string so that whole() applies its strict rules to it.
      if (!n) return invalid(fmt::format("Invalid INT64 value: {}", text));
      return Value{scalar(type), *n};
    }
    if (type == "BOOL") {
      if (text != "true" && text != "false") return invalid(fmt::format("Invalid BOOL value: {}", text));
      return Value{scalar(type), text == "true"};
    }
    return unsupported(fmt::format("the kit does not bind parameters of type {}", type));
  }
  return invalid(fmt::format("Query parameter '{}' not found", e.text));
}

Expected<Value> cast(const Expr& e, const Context& c) {
  auto v = compute(*e.args[0], c);
  if (!v) return std::unexpected(v.error());
  const std::string from = type_of(v->field);
  // One branch makes a temporary, so the conditional yields a new string, and binding it to a
  // const reference keeps that alive to the end of the function.
  const std::string& to = e.text == "INTEGER" ? std::string("INT64") : e.text;
  if (repeated(v->field) || from == "RECORD")
    return invalid(fmt::format("Invalid cast from {} to {}", type_text(v->field), to));
  if (v->value.is_null()) return Value{scalar(to), nullptr};
  if (to == "STRING") {
    if (v->value.is_string()) return Value{scalar(to), v->value};
    if (from == "TIMESTAMP") {
      auto micros = whole(v->value);
      std::string t = micros ? timestamp_text(*micros) : std::string();
      // Rewrites the ISO form to the one BigQuery uses in a cast: 1970-01-01T00:00:01Z is cut into
      // date and time, the T becomes a space and the Z becomes +00. The 12 covers the eleven
      // characters before the time and the closing Z.
      return Value{scalar(to), t.substr(0, 10) + " " + t.substr(11, t.size() - 12) + "+00"};
    }
    return Value{scalar(to), cell_text(v->value, from, true)};
  }
  if (to == "INT64") {
    if (auto n = whole(v->value)) return Value{scalar(to), *n};
    // Only numbers that are not whole get here. llround() takes halves away from zero, so 1.5
    // becomes 2 and -1.5 becomes -2.
    if (v->value.is_number()) return Value{scalar(to), static_cast<std::int64_t>(std::llround(v->value.get<double>()))};
    return invalid(fmt::format("Bad int64 value: {}", cell_text(v->value, from, true)));
  }
  if (to == "FLOAT64") {
    if (v->value.is_number()) return Value{scalar(to), v->value.get<double>()};
    return unsupported("the kit casts only numbers to FLOAT64");
  }
  return unsupported(fmt::format("the kit does not cast to {}", to));
}

// Computes the arguments first and then picks the function by its upper-case name, so an error in
// an argument is reported before an unknown function is. Each branch checks the count, then the
// types, then nulls, and only after that reads values.
Expected<Value> call(const Expr& e, const Context& c) {
  auto args = compute_all(e.args, c);
  if (!args) return std::unexpected(args.error());
  auto& a = *args;
  const std::string& f = e.text;
  // Has to come before wants(), which reads argument i and takes for granted that it is there.
  auto count = [&](std::size_t n) -> Expected<void> {
    if (a.size() != n) return invalid(fmt::format("Number of arguments does not match for function {}", f));
    return {};
  };
  auto types = [&] {
    std::string out;
    for (const auto& v : a) out += (out.empty() ? "" : ", ") + type_text(v.field);
    return out;
  };
  // Checks the declared type, not the value, so a null passes and the caller must still test for
  // it. A repeated argument is refused whatever its element type.
  auto wants = [&](std::size_t i, std::initializer_list<const char*> allowed) -> Expected<void> {
    const std::string t = type_of(a[i].field);
    if (repeated(a[i].field) || std::none_of(allowed.begin(), allowed.end(), [&](const char* x) { return t == x; }))
      return invalid(fmt::format("No matching signature for function {} for argument types: {}", f, types()));
    return {};
  };
  // True means the compact form. A null format is refused like an unknown one, because neither
  // says how to read the date.
  auto format_of = [&](std::size_t i) -> Expected<bool> {
    if (auto ok = wants(i, {"STRING"}); !ok) return std::unexpected(ok.error());
    auto compact = a[i].value.is_string() ? compact_format(a[i].value.get_ref<const std::string&>()) : std::nullopt;
    if (!compact) return unsupported(fmt::format("the kit reads {} with the format %Y%m%d or %Y-%m-%d only", f));
    return *compact;
  };
  if (f == "COALESCE") {
    if (a.empty()) return invalid("Number of arguments does not match for function COALESCE");
    for (const auto& v : a) {
      // The type is always that of the first argument, whichever one supplies the value, so
      // COALESCE(name, 'none') is typed as name is.
      if (!v.value.is_null()) return Value{a[0].field, v.value};
    }
    return Value{a[0].field, nullptr};
  }
  if (f == "CONCAT") {
    std::string out;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (auto ok = wants(i, {"STRING"}); !ok) return std::unexpected(ok.error());
      // One null argument makes the whole result null.
      if (a[i].value.is_null()) return Value{scalar("STRING"), nullptr};
      out += a[i].value.get<std::string>();
    }
    return Value{scalar("STRING"), out};
  }
  if (f == "MD5") {
    if (auto ok = count(1); !ok) return std::unexpected(ok.error());
    if (auto ok = wants(0, {"STRING"}); !ok) return std::unexpected(ok.error());
    if (a[0].value.is_null()) return Value{scalar("BYTES"), nullptr};
    const std::string text = a[0].value.get<std::string>();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1)
      return unsupported("the kit could not compute MD5");
    // The raw digest is kept as base64 because JSON strings cannot carry arbitrary bytes. TO_HEX
    // undoes this, so TO_HEX(MD5(x)) gives the usual 32 hex digits.
    return Value{scalar("BYTES"), text::base64(std::string_view(reinterpret_cast<const char*>(digest), size))};
  }
  if (f == "TO_HEX") {
    if (auto ok = count(1); !ok) return std::unexpected(ok.error());
    if (auto ok = wants(0, {"BYTES"}); !ok) return std::unexpected(ok.error());
    if (a[0].value.is_null()) return Value{scalar("STRING"), nullptr};
    auto bytes = text::from_base64(a[0].value.get<std::string>());
    std::string out;
    for (unsigned char b : bytes.value_or("")) out += fmt::format("{:02x}", b);
    return Value{scalar("STRING"), out};
  }
  if (f == "PARSE_DATE") {
    if (auto ok = count(2); !ok) return std::unexpected(ok.error());
    auto compact = format_of(0);
    if (!compact) return std::unexpected(compact.error());
    if (auto ok = wants(1, {"STRING"}); !ok) return std::unexpected(ok.error());
    if (a[1].value.is_null()) return Value{scalar("DATE"), nullptr};
    const std::string text = a[1].value.get<std::string>();
    auto day = day_number(text, *compact);
    if (!day) return invalid(fmt::format("Failed to parse input string \"{}\"", text));
    // The format governs only how the text is read. The value goes back to the form with dashes,
    // so 20240131 becomes 2024-01-31 and equals a DATE from any other source.
    return Value{scalar("DATE"), date_text(*day, false)};
  }
  if (f == "FORMAT_DATE") {
    if (auto ok = count(2); !ok) return std::unexpected(ok.error());
    auto compact = format_of(0);
    if (!compact) return std::unexpected(compact.error());
    if (auto ok = wants(1, {"DATE"}); !ok) return std::unexpected(ok.error());
    if (a[1].value.is_null()) return Value{scalar("STRING"), nullptr};
    auto day = day_number(a[1].value.get<std::string>(), false);
    return Value{scalar("STRING"), day ? date_text(*day, *compact) : std::string()};
  }
  if (f == "DATE") {
    if (auto ok = count(1); !ok) return std::unexpected(ok.error());
    if (auto ok = wants(0, {"STRING", "DATE", "TIMESTAMP"}); !ok) return std::unexpected(ok.error());
    if (a[0].value.is_null()) return Value{scalar("DATE"), nullptr};
    if (type_of(a[0].field) == "TIMESTAMP") {
      auto micros = whole(a[0].value).value_or(0);
      // Rounds down instead of toward zero, so that one microsecond before 1970 falls on day -1,
      // 1969-12-31, and not on day 0.
      std::int64_t days = micros / 86'400'000'000 - (micros % 86'400'000'000 < 0 ? 1 : 0);
      return Value{scalar("DATE"), date_text(days, false)};
    }
    const std::string text = a[0].value.get<std::string>();
    if (!day_number(text, false)) return invalid(fmt::format("Invalid date: '{}'", text));
    return Value{scalar("DATE"), text};
  }
  if (f == "TIMESTAMP_MICROS") {
    if (auto ok = count(1); !ok) return std::unexpected(ok.error());
    if (auto ok = wants(0, {"INT64"}); !ok) return std::unexpected(ok.error());
    // The number itself does not change, since a TIMESTAMP is held in microseconds already. Only
    // the type does, and a null stays null.
    return Value{scalar("TIMESTAMP"), a[0].value};
  }
  if (f == "TO_JSON_STRING") {
    if (auto ok = count(1); !ok) return std::unexpected(ok.error());
    // There is no test for null here: a null argument gives the four-letter text null, which is a
    // string and not SQL NULL.
    return Value{scalar("STRING"),
                 json_of(a[0].value, a[0].field).dump(-1, ' ', false, Json::error_handler_t::replace)};
  }
  return unsupported(fmt::format("the kit does not compute the function {}", f));
}

// Gives the selected value of the one element whose conditions hold, or null when none does. Names
// inside refer to the element's own fields only, so columns of the outer row cannot be used there.
// Parameters still can.
Expected<Value> subquery(const Expr& e, const Context& c) {
  auto column = compute(*e.args[1], c);
  if (!column) return std::unexpected(column.error());
  if (!repeated(column->field) || type_of(column->field) != "RECORD")
    return unsupported("the kit reads UNNEST of a repeated record only");
  // Refers into column->field, so column has to stay unchanged while the contexts below are in
  // use.
  const Json& fields = sub_fields(column->field);
  // The selected value's type, from an element of nulls.
  Context none{&fields, nullptr, nullptr, c.parameters};
  // Done even when the array is empty, so the result has a type in that case too and an unknown
  // field name is reported whatever the data holds.
  auto shape = compute(*e.args[0], none);
  if (!shape) return std::unexpected(shape.error());
  Value found{shape->field, nullptr};
  bool matched = false;
  if (column->value.is_array()) {
    for (const auto& element : column->value) {
      Context inner{&fields, &element, nullptr, c.parameters};
      auto holds = all_hold(e.args, 2, inner);
      if (!holds) return std::unexpected(holds.error());
      if (!*holds) continue;
      // The loop goes on after a match only to find a second one, which is an error for a subquery
      // used as a single value.
      if (matched) return invalid("Scalar subquery produced more than one element");
      auto v = compute(*e.args[0], inner);
      if (!v) return std::unexpected(v.error());
      found.value = std::move(v->value);
      matched = true;
    }
  }
  return found;
}

// Sends each kind of expression to its function. The row, if any, comes from the context, so one
// tree can be computed again for many rows.
Expected<Value> compute(const Expr& e, const Context& c) {
  switch (e.kind) {
    case Expr::Kind::Path:
      return path_value(e, c);
    case Expr::Kind::Text:
      return Value{scalar("STRING"), e.text};
    case Expr::Kind::Number: {
      // Tried as an integer first: 12 becomes INT64, while 1.5 and whole numbers beyond the int64
      // range become FLOAT64. A token such as 1.2.3 is not used up by from_chars() and is refused.
      if (auto n = whole(Json(e.text))) return Value{scalar("INT64"), *n};
      double d = 0;
      auto [end, ec] = std::from_chars(e.text.data(), e.text.data() + e.text.size(), d);
      if (ec != std::errc() || end != e.text.data() + e.text.size())
        return invalid(fmt::format("Syntax error: bad number {}", e.text));
      return Value{scalar("FLOAT64"), d};
    }
    case Expr::Kind::Null:
      // A bare NULL still needs a type, and INT64 is also what BigQuery gives it.
      return Value{scalar("INT64"), nullptr};
    case Expr::Kind::Param:
      return parameter(e, c);
    case Expr::Kind::Call:
      return call(e, c);
    case Expr::Kind::Cast:
      return cast(e, c);
    case Expr::Kind::Subquery:
      return subquery(e, c);
  }
  return unsupported("the kit does not read this expression");
}

// The result field of an item: the value's schema under the item's name.
Json result_field(const std::string& name, const Json& field) {
  // Built anew instead of copied, so only name, type, mode and sub-fields reach the result, with
  // the type under its normalised name.
  Json out = Json::object();
  out["name"] = name;
  out["type"] = type_of(field) == "RECORD" ? "RECORD" : type_of(field);
  out["mode"] = repeated(field) ? "REPEATED" : "NULLABLE";
  if (type_of(field) == "RECORD") {
    Json subs = Json::array();
    for (const auto& f : sub_fields(field)) subs.push_back(result_field(f.value("name", ""), f));
    out["fields"] = std::move(subs);
  }
  return out;
}

}  // namespace

// The length is checked first, so an overlong query costs no tokens. Only the text is judged here;
// unknown columns and wrong types come up in where() and select().
Expected<Query> parse(std::string_view text) {
  if (text.size() > kMaxText) return unsupported("the query is longer than the kit reads");
  auto tokens = tokens_of(text);
  if (!tokens) return std::unexpected(tokens.error());
  Reader reader(std::move(*tokens));
  return reader.query();
}

// Tells whether one row passes all conditions. A query without WHERE keeps each row.
Expected<bool> where(const Query& query, const Source& source, const std::vector<Parameter>& parameters) {
  static const Json kNone = Json::array();
  // Without a schema the field list is empty, so naming a column is an error while literals and
  // parameters still work.
  Context c{source.fields ? source.fields : &kNone, source.row, &source.suffix, &parameters};
  for (const auto& cond : query.where) {
    std::vector<ExprPtr> sides{cond.left, cond.right};
    auto holds = all_hold(sides, 0, c);
    // Hands back both a plain false and an error, so callers must look for the error before they
    // read the answer.
    if (!holds || !*holds) return holds;
  }
  return true;
}

// Computes the result columns for one row. The fields and values of the Row are filled in step, so
// index i of one belongs to index i of the other. With no row the fields still come out, with
// nulls for the columns, which gives an empty result its schema.
Expected<Row> select(const Query& query, const Source& source, const std::vector<Parameter>& parameters) {
  static const Json kNone = Json::array();
  const Json& fields = source.fields ? *source.fields : kNone;
  Context c{&fields, source.row, &source.suffix, &parameters};
  Row out;
  for (const auto& item : query.select) {
    if (!item.expr) {
      // A star stands for the source's columns in schema order, each under its own name.
      for (const auto& f : fields) {
        out.fields.push_back(result_field(f.value("name", ""), f));
        out.values.push_back(source.row ? member(*source.row, f) : Json(nullptr));
      }
      continue;
    }
    auto v = compute(*item.expr, c);
    if (!v) return std::unexpected(v.error());
    out.fields.push_back(result_field(item.name, v->field));
    out.values.push_back(std::move(v->value));
  }
  return out;
}

// Wraps a value as {"v": …}, the way BigQuery's REST answers do. Scalars become text, even numbers
// and booleans, so 5 is {"v":"5"}; a list holds wrapped elements, and a record holds its cells
// under f.
Json rest_cell(const Json& value, const Json& field, bool int64_timestamps) {
  if (value.is_null()) return Json{{"v", nullptr}};
  if (repeated(field)) {
    // The mode is cleared for the elements; otherwise each would be taken for a list again.
    Json element = field;
    element["mode"] = "NULLABLE";
    Json list = Json::array();
    if (value.is_array())
      for (const auto& v : value) list.push_back(rest_cell(v, element, int64_timestamps));
    return Json{{"v", std::move(list)}};
  }
  const std::string t = type_of(field);
  if (t == "RECORD") {
    Json cells = Json::array();
    // Cells carry no names, so their order has to be that of the schema, with a null cell for each
    // missing member.
    for (const auto& f : sub_fields(field)) cells.push_back(rest_cell(member(value, f), f, int64_timestamps));
    return Json{{"v", Json{{"f", std::move(cells)}}}};
  }
  return Json{{"v", cell_text(value, t, int64_timestamps)}};
}

Json rest_row(const Json& values, const Json& fields, bool int64_timestamps) {
  Json cells = Json::array();
  if (fields.is_array() && values.is_array()) {
    // Values and fields are matched by position, and the shorter of the two lists sets the length.
    for (std::size_t i = 0; i < fields.size() && i < values.size(); ++i)
      cells.push_back(rest_cell(values[i], fields[i], int64_timestamps));
  }
  return Json{{"f", std::move(cells)}};
}

// Puts a record's members into the order of the fields, with null for a missing one, which is the
// form rest_row() takes.
Json row_values(const Json& row, const Json& fields) {
  Json out = Json::array();
  if (fields.is_array())
    for (const auto& f : fields) out.push_back(member(row, f));
  return out;
}

// Days since 1970 for a strict date, so 1970-01-02 gives 1. The compact form has no dashes and the
// other must have both.
std::optional<std::int64_t> day_number(std::string_view text, bool compact) {
  // The exact length is checked first because the fixed positions below are read without further
  // bounds checks.
  if (text.size() != (compact ? 8u : 10u)) return std::nullopt;
  if (!compact && (text[4] != '-' || text[7] != '-')) return std::nullopt;
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  // The year takes four digits in both forms. Month and day start at 4 and 6 in 20240131, and at 5
  // and 8 in 2024-01-31.
  auto y = digits(0, 4), m = digits(compact ? 4 : 5, 2), d = digits(compact ? 6 : 8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                  std::chrono::day(static_cast<unsigned>(*d))};
  // Digits alone do not make a date: 2024-02-30 gets this far and is refused here, as is month 13.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

}  // namespace tarvo_testkit::bigquery::sql
