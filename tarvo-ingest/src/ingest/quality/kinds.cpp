#include "ingest/quality/kinds.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sqltext/quote.hpp"
#include "text/trim.hpp"
#include "text/unicode_case.hpp"

namespace tarvo_ingest::quality {

using json = nlohmann::ordered_json;

std::string Target::sql() const { return sqltext::qualified(schema, table); }
std::string Target::subject() const { return fmt::format("{}.{}", schema, table); }

namespace kinds {

namespace {

std::string_view text_of(const json& v) { return v.get_ref<const std::string&>(); }

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool path_ok(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    auto dot = path.find('.', start);
    if (path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start).empty()) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

struct Bound {
  enum Kind { Absent, Date, Number } kind = Absent;
  std::string literal;
  double value = 0;
  int days = 0;
};

std::optional<int> calendar_days(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = 0, m = 0, d = 0;
  auto num = [&](std::size_t at, std::size_t n, int& out) {
    auto r = std::from_chars(s.data() + at, s.data() + at + n, out);
    return r.ec == std::errc() && r.ptr == s.data() + at + n;
  };
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return static_cast<int>(std::chrono::sys_days(ymd).time_since_epoch().count());
}

// Standard float syntax: sign, digits with an optional fraction, optional
// exponent, or the words inf, infinity and nan (which then fail finiteness).
std::optional<double> float_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  if (body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+') return std::nullopt;
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  return v;
}

std::expected<std::string, std::string> range_predicate(const json& rule, const std::string& col) {
  const json* vt = member(rule, "value_type");
  if (!vt || !vt->is_string() || (text_of(*vt) != "date" && text_of(*vt) != "number")) {
    return std::unexpected(std::string("Range requires number or date values"));
  }
  const bool is_date = text_of(*vt) == "date";
  std::vector<std::pair<const char*, const char*>> bounds;
  bool required = true;
  const json* op = member(rule, "operator");
  if (!op || op->is_null()) {
    bounds = {{"min", ">="}, {"max", "<="}};
    required = false;
  } else if (op->is_string() && text_of(*op) == "between") {
    bounds = {{"min", ">="}, {"max", "<="}};
  } else if (op->is_string() && text_of(*op) == "gte") {
    bounds = {{"min", ">="}};
  } else if (op->is_string() && text_of(*op) == "gt") {
    bounds = {{"min", ">"}};
  } else if (op->is_string() && text_of(*op) == "lte") {
    bounds = {{"max", "<="}};
  } else if (op->is_string() && text_of(*op) == "lt") {
    bounds = {{"max", "<"}};
  } else {
    return std::unexpected(std::string("Choose a valid range comparison"));
  }
  std::vector<Bound> read;
  std::vector<std::string> conditions;
  for (const auto& [key, sql_op] : bounds) {
    const json* v = member(rule, key);
    Bound b;
    if (v && !v->is_string() && !v->is_null()) return std::unexpected(std::string("Range bounds must be text"));
    if (!v || v->is_null() || text_of(*v).empty()) {
      if (required) return std::unexpected(std::string("Enter the required range bounds"));
      read.push_back(b);
      continue;
    }
    const std::string_view raw = text_of(*v);
    if (is_date) {
      auto days = calendar_days(raw);
      if (!days) return std::unexpected(std::string("Enter a valid range bound"));
      b.kind = Bound::Date;
      b.days = *days;
      b.literal = fmt::format("DATE {}", sqltext::literal(raw));
    } else {
      const std::string_view trimmed = text::trim_unicode(raw);
      auto number = float_text(trimmed);
      if (!number || !std::isfinite(*number)) return std::unexpected(std::string("Enter a valid range bound"));
      b.kind = Bound::Number;
      b.value = *number;
      // The text is a finite float, so it holds digits, signs, "." and an
      // exponent only: it stands in SQL as typed.
      b.literal = std::string(trimmed);
    }
    conditions.push_back(fmt::format("{} {} {}", col, sql_op, b.literal));
    read.push_back(std::move(b));
  }
  bool bad = conditions.empty();
  if (read.size() == 2 && read[0].kind != Bound::Absent && read[1].kind != Bound::Absent) {
    bad = bad || (is_date ? read[0].days > read[1].days : read[0].value > read[1].value);
  }
  if (bad) return std::unexpected(std::string("Enter at least one bound; minimum must not exceed maximum"));
  return fmt::format("{}", fmt::join(conditions, " AND "));
}

}  // namespace

const std::vector<std::string>& default_keywords() {
  static const std::vector<std::string> words = {"n/a", "nil", "none", "null", "-", "?"};
  return words;
}

std::string column_sql(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto dot = path.find('.', start);
    if (!out.empty() || start > 0) out += '.';
    out +=
        sqltext::identifier(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> split_subject(std::string_view subject) {
  auto dot = subject.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == subject.size()) return std::nullopt;
  return std::pair{std::string(subject.substr(0, dot)), std::string(subject.substr(dot + 1))};
}

std::string text(std::string_view value) { return sqltext::literal(value); }

std::string thousands(std::int64_t n) {
  const std::uint64_t magnitude = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? fmt::format("-{}", out) : out;
}

// DuckDB's lower() of the column's values maps each code point of every
// script alone; the words are lowered alike, or one whose capitals it lowers
// and a smaller table did not would never meet a value.
std::string lower(std::string_view word) { return ::text::unicode_lower_each(word); }

std::string keyword_predicate(std::string_view column, const std::vector<std::string>& words) {
  std::vector<std::string> literals;
  literals.reserve(words.size());
  for (const auto& w : words) literals.push_back(text(lower(w)));
  return fmt::format("lower(trim(CAST({} AS VARCHAR))) IN ({})", column, fmt::join(literals, ", "));
}

std::expected<std::string, std::string> missing_predicate(const json& settings, std::string_view column) {
  bool want_null = true, want_empty = true, want_like = false;
  const json* include = member(settings, "include");
  if (include && !include->is_null()) {
    if (!include->is_array() || include->empty()) {
      return std::unexpected(std::string("Select at least one of NULL, empty values or null-like text"));
    }
    want_null = want_empty = false;
    for (const auto& item : *include) {
      if (!item.is_string()) {
        return std::unexpected(std::string("Select at least one of NULL, empty values or null-like text"));
      }
      const auto& s = item.get_ref<const std::string&>();
      if (s == "null") {
        want_null = true;
      } else if (s == "empty") {
        want_empty = true;
      } else if (s == "null_like") {
        want_like = true;
      } else {
        return std::unexpected(std::string("Select at least one of NULL, empty values or null-like text"));
      }
    }
  }
  std::vector<std::string> conditions;
  if (want_null) conditions.push_back(fmt::format("{} IS NULL", column));
  if (want_empty) conditions.push_back(fmt::format("trim(CAST({} AS VARCHAR)) = ''", column));
  if (want_like) {
    std::vector<std::string> words;
    const json* kw = member(settings, "keywords");
    if (!kw || kw->is_null()) {
      words = default_keywords();
    } else {
      bool ok = kw->is_array() && !kw->empty();
      if (ok) {
        for (const auto& w : *kw) {
          if (!w.is_string() || w.get_ref<const std::string&>().empty()) {
            ok = false;
            break;
          }
          words.push_back(w.get<std::string>());
        }
      }
      if (!ok) return std::unexpected(std::string("Null-like text must contain non-empty words"));
    }
    conditions.push_back(keyword_predicate(column, words));
  }
  return fmt::format("{}", fmt::join(conditions, " OR "));
}

std::expected<RulePieces, std::string> column_rule(const json& settings) {
  const json* path = member(settings, "column_path");
  const json* rule = member(settings, "column_rule");
  if (!path || !path->is_string() || !path_ok(text_of(*path)) || !rule || !rule->is_object()) {
    return std::unexpected(std::string("Column path and rule are required"));
  }
  const std::string col = column_sql(text_of(*path));
  const std::string vcol = fmt::format("CAST({} AS VARCHAR)", col);
  const json* kind = member(*rule, "kind");
  const std::string_view k = kind && kind->is_string() ? text_of(*kind) : std::string_view();
  if (k == "sign") {
    const json* sign = member(*rule, "sign");
    const std::string_view s = sign && sign->is_string() ? text_of(*sign) : std::string_view();
    const char* op = s == "positive" ? ">" : s == "negative" ? "<" : s == "non_negative" ? ">=" : nullptr;
    if (!op) return std::unexpected(std::string("Choose positive, negative or non-negative"));
    return RulePieces{col, fmt::format("{} {} 0", col, op)};
  }
  if (k == "range") {
    auto p = range_predicate(*rule, col);
    if (!p) return std::unexpected(std::move(p.error()));
    return RulePieces{col, std::move(*p)};
  }
  if (k == "pattern") {
    const json* pattern = member(*rule, "pattern");
    if (!pattern || !pattern->is_string() || text_of(*pattern).empty()) {
      return std::unexpected(std::string("Enter a regular expression"));
    }
    return RulePieces{col, fmt::format("regexp_matches({}, {})", vcol, text(fmt::format("^({})$", text_of(*pattern))))};
  }
  if (k == "allowed_values") {
    const json* values = member(*rule, "values");
    bool ok = values && values->is_array() && !values->empty();
    std::vector<std::string> literals;
    if (ok) {
      for (const auto& v : *values) {
        if (!v.is_string()) {
          ok = false;
          break;
        }
        literals.push_back(text(text_of(v)));
      }
    }
    if (!ok) return std::unexpected(std::string("Enter at least one allowed value"));
    // A number column writes its values in its own form (10 as 10.0 in a
    // DOUBLE, 10.00 in a DECIMAL): it is compared by number with the values
    // that are numbers. Text and other columns are compared as text.
    std::vector<std::string> numbers;
    for (const auto& v : *values) {
      const std::string_view t = text_of(v);
      double d = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
      if (!t.empty() && ec == std::errc() && end == t.data() + t.size() && std::isfinite(d))
        numbers.push_back(fmt::format("CAST({} AS DOUBLE)", text(t)));
    }
    std::string predicate = fmt::format("{} IN ({})", vcol, fmt::join(literals, ", "));
    if (!numbers.empty()) {
      predicate = fmt::format(
          "{} OR ((typeof({}) IN ('TINYINT', 'SMALLINT', 'INTEGER', 'BIGINT', 'HUGEINT', 'UTINYINT', 'USMALLINT', "
          "'UINTEGER', 'UBIGINT', 'UHUGEINT', 'FLOAT', 'DOUBLE') OR typeof({}) LIKE 'DECIMAL(%') AND "
          "TRY_CAST({} AS DOUBLE) IN ({}))",
          predicate, col, col, col, fmt::join(numbers, ", "));
    }
    return RulePieces{col, std::move(predicate)};
  }
  return std::unexpected(std::string("Unsupported column rule"));
}

std::expected<std::string, std::string> column_rule_sql(const json& settings, const Target& target) {
  auto pieces = column_rule(settings);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  return fmt::format(
      "SELECT count_if({0} IS NOT NULL AND NOT ({1})) AS invalid, count_if({0} IS NOT NULL) AS total FROM {2}",
      pieces->column, pieces->predicate, target.sql());
}

}  // namespace kinds
}  // namespace tarvo_ingest::quality
