#include "engine/metrics/query_data/request.hpp"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "decode/decoder.hpp"
#include "sqltext/quote.hpp"
#include "text/case.hpp"
#include "text/regex.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::metrics::query_data {

const decode::Struct<GovernedQueryRequest>& decode_shape(decode::Tag<GovernedQueryRequest>) {
  using R = GovernedQueryRequest;
  static const auto s = decode::Struct<R>("GovernedQueryRequest")
                            .optional("title", &R::title)
                            .optional("chart_type", &R::chart_type)
                            .defaulted("measures", &R::measures)
                            .defaulted("breakdowns", &R::breakdowns)
                            .optional("granularity", &R::granularity)
                            .defaulted("filters", &R::filters)
                            .optional("time_range", &R::time_range)
                            .optional("compare", &R::compare)
                            .defaulted("sort", &R::sort)
                            .optional("top", &R::top)
                            .optional("limit", &R::limit)
                            .optional("include_sql", &R::include_sql)
                            .optional("as_of", &R::as_of);
  return s;
}

std::optional<std::string> check_request(const GovernedQueryRequest& r) {
  if (r.measures.empty()) return "`measures` must contain at least one measure.";
  if (r.measures.size() > kMaxMeasures) return "`measures` supports at most 10 items.";
  if (r.breakdowns.size() > kMaxBreakdowns) return "`breakdowns` supports at most 5 items.";
  if (r.filters.size() > kMaxFilters) return "`filters` supports at most 20 items.";
  return std::nullopt;
}

const decode::Node* member(const decode::Node& object, std::string_view key) {
  if (object.kind != decode::Kind::Mapping) return nullptr;
  const decode::Node* found = nullptr;
  for (const auto& e : object.entries()) {
    if (e.key == key) found = &e.value;
  }
  return found;
}

std::optional<std::string_view> text_member(const decode::Node& object, std::string_view key) {
  const auto* m = member(object, key);
  if (m == nullptr || m->kind != decode::Kind::String) return std::nullopt;
  return m->text();
}

void put(decode::Node& object, std::string_view key, decode::Node value) {
  object.add({.key = key, .value = std::move(value)});
}

std::expected<std::vector<decode::Node>, std::string> query_filters(const std::vector<decode::Node>& filters,
                                                                    std::string_view entity_id) {
  std::vector<decode::Node> out;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    const auto& f = filters[i];
    if (f.kind != decode::Kind::Mapping) return std::unexpected("Each filter must be a JSON object.");
    auto field = text_member(f, "field");
    if (!field) return std::unexpected("Filter requires a `field` string.");
    std::optional<std::string_view> op;
    if (const auto* o = member(f, "op")) {
      if (o->kind == decode::Kind::String) op = o->text();
    } else {
      op = text_member(f, "operator");
    }
    if (!op) return std::unexpected("Filter requires an `op` string.");
    // The warehouse refuses the whole statement over a pattern it cannot
    // read, in words of its own.
    if (*op == "regex_contains" || *op == "regex_not_contains") {
      auto pattern = text_member(f, "value");
      if (auto fault = pattern ? text::regex_fault(*pattern) : std::nullopt)
        return std::unexpected(fmt::format(
            "Filter on `{}` has a `value` that is not a regular expression the warehouse can read{}.", *field,
            fault->fragment.empty() ? std::string() : fmt::format(" (at \"{}\")", fault->fragment)));
    }
    std::string_view name = *field;
    std::string property;
    bool user = false;
    if (name.size() < 5) {
      property = name;
    } else if (name.starts_with("user:")) {
      property = name.substr(name.rfind(':') + 1);
      user = true;
    } else if (name.size() == 5) {
      property = name;
    } else if (name.starts_with("users.")) {
      property = name.substr(6);
      user = true;
    } else if (name.starts_with("group:")) {
      return std::unexpected(
          fmt::format("Needs Groups \u2014 group filters ({}) are not set up in this workspace yet.", name));
    } else {
      property = name;
    }
    decode::Node ref = decode::Node::mapping();
    put(ref, "kind", decode::Node::string("property"));
    put(ref, "entityId", decode::Node::string(entity_id));
    put(ref, "property", decode::Node::string(property));
    if (user) put(ref, "namespace", decode::Node::string("user"));
    decode::Node made = decode::Node::mapping();
    put(made, "id", decode::Node::string(fmt::format("f_{}", i)));
    put(made, "field", std::move(ref));
    put(made, "operator", decode::Node::string(*op));
    if (const auto* v = member(f, "value")) put(made, "value", *v);
    out.push_back(std::move(made));
  }
  return out;
}

std::expected<std::string, std::string> canonical_aggregation(std::string_view word) {
  std::string w = text::ascii_lower(text::trim_unicode(word));
  struct Word {
    std::string_view word;
    std::string_view means;
  };
  static constexpr Word words[] = {
      {"", "count"},
      {"count", "count"},
      {"events", "count"},
      {"total_events", "count"},
      {"total", "count"},
      {"totals", "count"},
      {"sum", "sum"},
      {"revenue", "sum"},
      {"avg", "avg"},
      {"average", "avg"},
      {"min", "min"},
      {"max", "max"},
      {"median", "median"},
      {"unique", "unique_users"},
      {"unique_users", "unique_users"},
      {"users", "unique_users"},
      {"uniques", "unique_users"},
      {"distinct_users", "unique_users"},
      {"running_total", "running_total"},
      {"distinct_count", "distinct_count"},
      {"distinct", "distinct_count"},
      {"count_distinct", "distinct_count"},
  };
  for (const auto& x : words) {
    if (x.word == w) return std::string(x.means);
  }
  return std::unexpected(fmt::format(
      "NOT_EXPRESSIBLE: Aggregation \"{}\" is not supported. Use count (or events, total_events), sum, avg, min, "
      "max, median, unique_users (or users, uniques, distinct_users) or distinct_count.",
      w));
}

namespace {

bool word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string replace_days(std::string_view formula, std::int64_t days) {
  std::string out;
  const std::string with = fmt::format("{}.0", days);
  for (std::size_t i = 0; i < formula.size();) {
    if (formula.substr(i).starts_with("DAYS") && (i == 0 || !word_char(formula[i - 1])) &&
        (i + 4 == formula.size() || !word_char(formula[i + 4]))) {
      out += with;
      i += 4;
    } else {
      out += formula[i++];
    }
  }
  return out;
}

std::expected<spec::FormulaExpr, std::string> parse_formula_with_days(std::string_view formula, std::int64_t days) {
  return spec::parse_formula(replace_days(formula, days));
}

std::string numeric_property_sql(const std::vector<std::string>& columns, std::string_view name) {
  for (const auto& c : columns) {
    if (c == name) return fmt::format("TRY_CAST(e.{} AS DOUBLE)", sqltext::identifier(name));
  }
  return fmt::format("TRY_CAST(json_extract_string(e.\"properties\", {}) AS DOUBLE)",
                     sqltext::literal(sqltext::json_key_path(name)));
}

std::vector<std::string> quote_dotted_name(std::string_view name, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto at = name.find(separator, start);
    out.push_back(sqltext::identifier(name.substr(start, at == std::string_view::npos ? at : at - start)));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

namespace {

using std::chrono::days;
using std::chrono::sys_days;

std::string invalid_date(std::string_view text) {
  return fmt::format("Invalid calendar date \"{}\" (expected YYYY-MM-DD).", text);
}

dates::Date first_of_month(int y, unsigned m) {
  return dates::Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(1)};
}

dates::Date shift(dates::Date d, std::int64_t n) { return dates::Date(sys_days(d) + days(n)); }

std::string text_of(dates::Date d) { return dates::format_date(d); }

// "last_N_days" with N a signed decimal whole number from 1 to 3650.
std::optional<std::int64_t> last_n_days(std::string_view preset) {
  if (!preset.starts_with("last_") || !preset.ends_with("_days") || preset.size() <= 10) return std::nullopt;
  std::string_view n = preset.substr(5, preset.size() - 10);
  bool negative = false;
  if (!n.empty() && (n.front() == '+' || n.front() == '-')) {
    negative = n.front() == '-';
    n.remove_prefix(1);
  }
  if (n.empty()) return std::nullopt;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  if (ec != std::errc() || end != n.data() + n.size()) return std::nullopt;
  if (negative) v = -v;
  if (v < 1 || v > 3650) return std::nullopt;
  return v;
}

std::expected<ResolvedTimeRange, std::string> preset_range(const std::string& preset, dates::Date t) {
  ResolvedTimeRange r;
  r.preset = preset;
  const int y = static_cast<int>(t.year());
  const unsigned m = static_cast<unsigned>(t.month());
  const unsigned quarter_month = ((m - 1) / 3) * 3 + 1;
  auto set = [&](dates::Date from, dates::Date to) {
    r.from = text_of(from);
    r.to = text_of(to);
  };
  if (auto n = last_n_days(preset)) {
    set(shift(t, -(*n - 1)), t);
  } else if (preset == "last_week") {
    const auto weekday = std::chrono::weekday(sys_days(t)).iso_encoding();  // Monday 1
    dates::Date monday = shift(t, -static_cast<std::int64_t>(weekday - 1) - 7);
    set(monday, shift(monday, 6));
  } else if (preset == "this_month") {
    set(first_of_month(y, m), t);
  } else if (preset == "last_month") {
    dates::Date first = m == 1 ? first_of_month(y - 1, 12) : first_of_month(y, m - 1);
    set(first, shift(first_of_month(y, m), -1));
  } else if (preset == "this_quarter") {
    set(first_of_month(y, quarter_month), t);
  } else if (preset == "last_quarter") {
    dates::Date begins = first_of_month(y, quarter_month);
    dates::Date first = quarter_month == 1 ? first_of_month(y - 1, 10) : first_of_month(y, quarter_month - 3);
    set(first, shift(begins, -1));
  } else if (preset == "year_to_date" || preset == "this_year") {
    set(first_of_month(y, 1), t);
  } else if (preset == "last_year") {
    set(first_of_month(y - 1, 1), shift(first_of_month(y, 1), -1));
  } else if (preset == "last_12_months") {
    set(shift(t, -364), t);
  } else if (preset == "all_time") {
    set(first_of_month(2000, 1), t);
    r.all_time = true;
  } else {
    return std::unexpected(fmt::format(
        "Unsupported time_range preset \"{}\". Use last_N_days, last_week, this_month, last_month, this_quarter, "
        "last_quarter, year_to_date, this_year, last_year, last_12_months, all_time, or {{\"from\", \"to\"}}.",
        preset));
  }
  return r;
}

}  // namespace

std::expected<dates::Date, std::string> parse_strict_date(std::string_view text) {
  bool shaped = text.size() == 10 && text[4] == '-' && text[7] == '-';
  for (std::size_t i = 0; shaped && i < text.size(); ++i) {
    if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) shaped = false;
  }
  if (!shaped) return std::unexpected(invalid_date(text));
  auto d = dates::parse_date(text);
  if (!d) return std::unexpected(invalid_date(text));
  return *d;
}

std::expected<ResolvedTimeRange, std::string> resolve_time_range(const std::optional<decode::Node>& time_range,
                                                                 dates::Date today) {
  if (!time_range || time_range->is_null()) return std::unexpected("`time_range` is required for governed queries.");
  const decode::Node& v = *time_range;
  if (v.kind == decode::Kind::String) return preset_range(std::string(v.text()), today);
  if (v.kind != decode::Kind::Mapping)
    return std::unexpected("`time_range` must be a preset string or {\"from\", \"to\"} object.");
  auto from = text_member(v, "from");
  if (!from) return std::unexpected("`time_range.from` must be a YYYY-MM-DD date.");
  auto to = text_member(v, "to");
  if (!to) return std::unexpected("`time_range.to` must be a YYYY-MM-DD date.");
  auto f = parse_strict_date(*from);
  if (!f) return std::unexpected(std::move(f.error()));
  auto t = parse_strict_date(*to);
  if (!t) return std::unexpected(std::move(t.error()));
  if (sys_days(*t) < sys_days(*f))
    return std::unexpected(
        fmt::format("`time_range.from` ({}) must be on or before `time_range.to` ({}).", *from, *to));
  ResolvedTimeRange r;
  r.from = text_of(*f);
  r.to = text_of(*t);
  return r;
}

std::expected<dates::ComparisonMode, std::string> comparison_mode(const std::optional<std::string>& compare,
                                                                  const ResolvedTimeRange& period) {
  if (!compare) return dates::ComparisonMode::Off;
  if (period.all_time) return std::unexpected("`all_time` has no previous period to compare.");
  return dates::parse_comparison_mode(*compare);
}

}  // namespace tarvo_engine::metrics::query_data
