#include "query/filters/predicate.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "query/sql/sql_text.hpp"
#include "query/time/dates.hpp"
#include "query/time/zone.hpp"
#include "text/regex.hpp"

namespace tarvo_query::filters {
namespace {

using error::QueryError;
using spec::FilterOperator;
using spec::FilterScalar;
using spec::NullValue;
using Result = std::expected<std::string, QueryError>;

QueryError bad(std::string_view format, std::string_view id) {
  return QueryError::invalid_query(fmt::format(fmt::runtime(format), id));
}

std::string text_form(std::string_view e) { return fmt::format("CAST(({}) AS VARCHAR)", e); }

bool looks_numeric_or_boolean(std::string_view text) {
  return text == "true" || text == "false" || is_plain_decimal(text);
}

const char* comparison(FilterOperator op) {
  switch (op) {
    case FilterOperator::Eq:
      return "=";
    case FilterOperator::Neq:
      return "!=";
    case FilterOperator::Gt:
      return ">";
    case FilterOperator::Gte:
      return ">=";
    case FilterOperator::Lt:
      return "<";
    case FilterOperator::Lte:
      return "<=";
    default:
      return "=";
  }
}

Result equality(const spec::QueryFilterV2& filter, std::string_view e) {
  const char* op = comparison(filter.op);
  const bool negated = filter.op == FilterOperator::Neq;
  if (!filter.value) return std::unexpected(bad("Filter \"{}\" requires a value.", filter.id));
  const auto& v = filter.value->value;
  if (std::holds_alternative<NullValue>(v)) return fmt::format("({}) IS {}NULL", e, negated ? "NOT " : "");
  if (const bool* b = std::get_if<bool>(&v))
    return fmt::format("TRY_CAST(({}) AS BOOLEAN) {} {}", e, op, *b ? "TRUE" : "FALSE");
  if (const double* n = std::get_if<double>(&v)) {
    if (!std::isfinite(*n)) return std::unexpected(bad("Filter \"{}\" requires a finite number.", filter.id));
    return fmt::format("TRY_CAST(({}) AS DOUBLE) {} {}", e, op, decimal_text(*n));
  }
  if (const std::string* s = std::get_if<std::string>(&v)) {
    auto literal = sql::sql_string(*s);
    if (!literal) return literal;
    return fmt::format("({}) {} {}", looks_numeric_or_boolean(*s) ? text_form(e) : std::string(e), op, *literal);
  }
  return std::unexpected(bad("Filter \"{}\" requires a scalar value.", filter.id));
}

Result ordering(const spec::QueryFilterV2& filter, std::string_view e) {
  const char* op = comparison(filter.op);
  if (!filter.value) return std::unexpected(bad("Filter \"{}\" requires a value.", filter.id));
  const auto& v = filter.value->value;
  auto number = [&](double n) -> Result {
    if (!std::isfinite(n)) return std::unexpected(bad("Filter \"{}\" requires a finite number.", filter.id));
    return fmt::format("TRY_CAST(({}) AS DOUBLE) {} {}", e, op, decimal_text(n));
  };
  if (const double* n = std::get_if<double>(&v)) return number(*n);
  if (const std::string* s = std::get_if<std::string>(&v)) {
    if (is_iso_date(*s)) {
      auto literal = sql::sql_string(*s);
      if (!literal) return literal;
      return fmt::format("CAST(TRY_CAST(({}) AS TIMESTAMP) AS DATE) {} DATE {}", e, op, *literal);
    }
    if (is_timestamp_shape(*s)) {
      auto literal = sql::sql_string(utc_time_text(*s));
      if (!literal) return literal;
      return fmt::format("TRY_CAST(({}) AS TIMESTAMP) {} TIMESTAMP {}", e, op, *literal);
    }
    auto parsed = read_float(*s);
    if (!parsed) return std::unexpected(bad("Filter \"{}\" requires a numeric value or a date.", filter.id));
    return number(*parsed);
  }
  return std::unexpected(bad("Filter \"{}\" requires a numeric value or a date.", filter.id));
}

Result membership(const spec::QueryFilterV2& filter, std::string_view e) {
  const bool negated = filter.op == FilterOperator::NotIn;
  const auto* list = filter.value ? std::get_if<std::vector<FilterScalar>>(&filter.value->value) : nullptr;
  if (list == nullptr || list->empty())
    return std::unexpected(bad("Filter \"{}\" requires at least one list value.", filter.id));
  std::vector<const FilterScalar*> members;
  bool nulls = false;
  for (const auto& member : *list) {
    if (std::holds_alternative<NullValue>(member.value))
      nulls = true;
    else
      members.push_back(&member);
  }
  const std::string null_test = fmt::format("({}) IS {}NULL", e, negated ? "NOT " : "");
  if (members.empty()) return null_test;
  bool all_text_forms = true;
  std::string literals;
  for (const auto* member : members) {
    const auto* s = std::get_if<std::string>(&member->value);
    if (s == nullptr || !looks_numeric_or_boolean(*s)) all_text_forms = false;
    auto literal = filter_scalar_literal(*member);
    if (!literal) return literal;
    if (!literals.empty()) literals += ", ";
    literals += *literal;
  }
  std::string list_test =
      fmt::format("({}) {} ({})", all_text_forms ? text_form(e) : std::string(e), negated ? "NOT IN" : "IN", literals);
  if (!nulls) return list_test;
  return fmt::format("({} {} {})", list_test, negated ? "AND" : "OR", null_test);
}

Result between(const spec::QueryFilterV2& filter, std::string_view e) {
  const auto* list = filter.value ? std::get_if<std::vector<FilterScalar>>(&filter.value->value) : nullptr;
  if (list == nullptr || list->size() != 2)
    return std::unexpected(bad("Filter \"{}\" requires two boundary values.", filter.id));
  const auto& low = (*list)[0].value;
  const auto& high = (*list)[1].value;
  if (std::holds_alternative<NullValue>(low) || std::holds_alternative<NullValue>(high))
    return std::unexpected(bad("Filter \"{}\" requires non-null boundary values.", filter.id));
  auto from = filter_scalar_literal((*list)[0]);
  if (!from) return from;
  auto to = filter_scalar_literal((*list)[1]);
  if (!to) return to;
  if (std::holds_alternative<double>(low) || std::holds_alternative<double>(high))
    return fmt::format("TRY_CAST(({}) AS DOUBLE) BETWEEN {} AND {}", e, *from, *to);
  const auto* a = std::get_if<std::string>(&low);
  const auto* b = std::get_if<std::string>(&high);
  if (a && b && is_iso_date(*a) && is_iso_date(*b))
    return fmt::format("CAST(TRY_CAST(({}) AS TIMESTAMP) AS DATE) BETWEEN DATE {} AND DATE {}", e, *from, *to);
  // A date-time bound, beside another or beside a date, is met as the
  // orderings at or after the lower bound and at or before the upper one
  // meet it: DuckDB reads a time with a zone as a TIMESTAMP by dropping its
  // offset, and a text field holding times would compare letter by letter.
  auto timed = [](const std::string* t) { return t && (is_iso_date(*t) || is_timestamp_shape(*t)); };
  if (timed(a) && timed(b)) {
    auto bound = [&](FilterOperator op, const std::string& value) {
      return ordering(spec::QueryFilterV2{filter.id, filter.field, op, spec::FilterValue{value}}, e);
    };
    auto above = bound(FilterOperator::Gte, *a);
    if (!above) return above;
    auto below = bound(FilterOperator::Lte, *b);
    if (!below) return below;
    return fmt::format("({} AND {})", *above, *below);
  }
  return fmt::format("({}) BETWEEN {} AND {}", e, *from, *to);
}

Result containment(const spec::QueryFilterV2& filter, std::string_view e) {
  std::optional<std::string> needle;
  if (filter.value) {
    const auto& v = filter.value->value;
    if (const auto* s = std::get_if<std::string>(&v); s && !s->empty()) needle = *s;
    if (const bool* b = std::get_if<bool>(&v)) needle = *b ? "true" : "false";
    if (const double* n = std::get_if<double>(&v); n && std::isfinite(*n)) needle = decimal_text(*n);
  }
  if (!needle) return std::unexpected(bad("Filter \"{}\" requires a value.", filter.id));
  auto literal = sql::sql_string(*needle);
  if (!literal) return literal;
  auto test = fmt::format("CONTAINS(LOWER({}), LOWER({}))", text_form(e), *literal);
  return filter.op == FilterOperator::NotContains ? "NOT " + test : test;
}

Result pattern(const spec::QueryFilterV2& filter, std::string_view e) {
  if (filter.value) {
    const auto& v = filter.value->value;
    if (const auto* s = std::get_if<std::string>(&v); s && !s->empty()) {
      // DuckDB refuses the whole statement over a pattern it cannot read,
      // which would answer the caller's mistake as the warehouse failing.
      if (auto fault = text::regex_fault(*s))
        return std::unexpected(QueryError::invalid_query(fmt::format(
            "Filter \"{}\" has a value that is not a regular expression the warehouse can read{}.", filter.id,
            fault->fragment.empty() ? std::string() : fmt::format(" (at \"{}\")", fault->fragment))));
      auto literal = sql::sql_string(*s);
      if (!literal) return literal;
      auto test = fmt::format("REGEXP_MATCHES({}, {})", text_form(e), *literal);
      return filter.op == FilterOperator::RegexNotContains ? "NOT " + test : test;
    }
    if (const double* n = std::get_if<double>(&v); n && std::isfinite(*n))
      return std::unexpected(bad("Filter \"{}\" expects a string value.", filter.id));
  }
  return std::unexpected(bad("Filter \"{}\" requires a non-empty value.", filter.id));
}

}  // namespace

std::optional<double> read_float(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

bool is_plain_decimal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  auto digit = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  if (!digit(i)) return false;
  if (text[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i == text.size()) return true;
  if (text[i] != '.' || !digit(i + 1)) return false;
  ++i;
  while (digit(i)) ++i;
  return i == text.size();
}

std::string decimal_text(double value) {
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

bool is_iso_date(std::string_view text) { return text.size() == 10 && time::parse_iso_date(text, "").has_value(); }

bool is_timestamp_shape(std::string_view text) {
  return text.size() >= 19 && text[4] == '-' && text[7] == '-' && (text[10] == 'T' || text[10] == ' ') &&
         text[13] == ':' && text[16] == ':';
}

std::string utc_time_text(std::string_view text) {
  if (!is_timestamp_shape(text)) return std::string(text);
  auto number = [&](std::size_t at, std::size_t width, int& out) {
    out = 0;
    for (std::size_t k = at; k < at + width; ++k) {
      if (k >= text.size() || text[k] < '0' || text[k] > '9') return false;
      out = out * 10 + (text[k] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!number(0, 4, y) || !number(5, 2, mo) || !number(8, 2, d) || !number(11, 2, h) || !number(14, 2, mi) ||
      !number(17, 2, s))
    return std::string(text);
  std::size_t i = 19;
  std::size_t fraction_start = i;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  }
  std::string_view fraction = text.substr(fraction_start, i - fraction_start);
  std::string_view zone = text.substr(i);
  int offset_minutes = 0;
  if (zone == "Z" || zone == "z") {
    offset_minutes = 0;
  } else if (!zone.empty() && (zone[0] == '+' || zone[0] == '-')) {
    int oh = 0, om = 0;
    bool ok = false;
    if (zone.size() == 6 && zone[3] == ':')
      ok = number(i + 1, 2, oh) && number(i + 4, 2, om);
    else if (zone.size() == 5)
      ok = number(i + 1, 2, oh) && number(i + 3, 2, om);
    else if (zone.size() == 3)
      ok = number(i + 1, 2, oh);
    if (!ok || oh > 23 || om > 59) return std::string(text);
    offset_minutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return std::string(text);  // no zone: a wall-clock time as written
  }
  std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                   std::chrono::day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::string(text);
  auto instant = std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                 std::chrono::seconds(s) - std::chrono::minutes(offset_minutes);
  return time::format_utc(std::chrono::sys_seconds(instant)) + std::string(fraction);
}

std::expected<std::string, QueryError> filter_scalar_literal(const FilterScalar& scalar) {
  const auto& v = scalar.value;
  if (std::holds_alternative<NullValue>(v))
    return std::unexpected(QueryError::invalid_query("Unexpected null scalar in filter literal."));
  if (const bool* b = std::get_if<bool>(&v)) return std::string(*b ? "TRUE" : "FALSE");
  if (const double* n = std::get_if<double>(&v)) {
    if (!std::isfinite(*n)) return std::unexpected(QueryError::invalid_query("Filter numeric value must be finite."));
    return decimal_text(*n);
  }
  return sql::sql_string(std::get<std::string>(v));
}

std::expected<std::string, QueryError> compile_filter_predicate(const spec::QueryFilterV2& filter,
                                                                std::string_view field_sql) {
  switch (filter.op) {
    case FilterOperator::Eq:
    case FilterOperator::Neq:
      return equality(filter, field_sql);
    case FilterOperator::Gt:
    case FilterOperator::Gte:
    case FilterOperator::Lt:
    case FilterOperator::Lte:
      return ordering(filter, field_sql);
    case FilterOperator::IsSet:
      return fmt::format("({}) IS NOT NULL", field_sql);
    case FilterOperator::IsNotSet:
      return fmt::format("({}) IS NULL", field_sql);
    case FilterOperator::In:
    case FilterOperator::NotIn:
      return membership(filter, field_sql);
    case FilterOperator::Between:
      return between(filter, field_sql);
    case FilterOperator::Contains:
    case FilterOperator::NotContains:
      return containment(filter, field_sql);
    case FilterOperator::RegexContains:
    case FilterOperator::RegexNotContains:
      return pattern(filter, field_sql);
  }
  return std::unexpected(bad("Filter \"{}\" requires a value.", filter.id));
}

}  // namespace tarvo_query::filters
