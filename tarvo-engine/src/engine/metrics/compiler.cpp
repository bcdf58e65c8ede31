#include "engine/metrics/compiler.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>

#include <date/tz.h>
#include <fmt/format.h>

#include "engine/control/metrics.hpp"
#include "ingest/duckdb/load_sql.hpp"
#include "query/filters/predicate.hpp"
#include "sqltext/quote.hpp"
#include "text/case.hpp"
#include "text/regex.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::metrics {

const std::vector<std::string>* MetricCatalog::columns(std::string_view qualified) const {
  auto it = tables.find(qualified);
  return it == tables.end() ? nullptr : &it->second;
}

std::string_view MetricCatalog::event_name(std::string_view named) const {
  if (events.contains(named)) return named;
  auto it = event_keys.find(named);
  return it == event_keys.end() ? named : std::string_view(it->second);
}

namespace {

using spec::MetricTimeGrain;
using Error = MetricCompileError;
using Unexpected = std::unexpected<MetricCompileError>;
template <class T>
using Result = std::expected<T, MetricCompileError>;

Error failed(std::string m) { return Error{Error::Kind::Failed, std::move(m)}; }
Error not_executable(std::string m) { return Error{Error::Kind::NotExecutable, std::move(m)}; }

bool has(const std::vector<std::string>* cols, std::string_view name) {
  return cols != nullptr && std::find(cols->begin(), cols->end(), name) != cols->end();
}

std::string table_name(std::string_view qualified) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto dot = qualified.find('.', start);
    if (!out.empty()) out += '.';
    out += sqltext::identifier(qualified.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::string json_path_literal(std::string_view name) { return sqltext::literal(sqltext::json_key_path(name)); }

// Shortest decimal that reads back to the same double, never an exponent.
std::string decimal(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string constant_text(double v) {
  std::string s = decimal(v);
  if (std::floor(v) == v && s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::optional<double> number_of(const decode::Node& n) {
  switch (n.kind) {
    case decode::Kind::Integer:
      return n.negative ? static_cast<double>(n.signed_value()) : static_cast<double>(n.unsigned_value());
    case decode::Kind::Float:
      return n.number();
    default:
      return std::nullopt;
  }
}

// A string that reads as a finite number once trimmed.
std::optional<double> numeric_text(std::string_view s) {
  s = text::trim_unicode(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string json_number_text(const decode::Node& n) { return control::metrics::compact_json(n); }

std::string json_value_text(const decode::Node& n) {
  switch (n.kind) {
    case decode::Kind::Null:
    case decode::Kind::Broken:
      return "";
    case decode::Kind::Bool:
      return n.boolean ? "true" : "false";
    case decode::Kind::String:
      return std::string(n.text());
    default:
      return control::metrics::compact_json(n);
  }
}

std::string_view grain_name(MetricTimeGrain g) { return spec::name_of(g); }

// The state one top-level compilation shares with its nested ones: each
// referenced metric is compiled once, whatever number of measures name it.
struct Session {
  std::map<std::string, Result<CompiledMetric>, std::less<>> references;
};

enum class Form { Numeric, Text };

// The decimal places of a currency's smallest unit (ISO 4217): none for
// the yen or the won, three for the dinars of Kuwait or Bahrain, two for
// most.
int minor_units(std::string_view code) {
  static constexpr std::string_view kNone[] = {"BIF", "CLP", "DJF", "GNF", "ISK", "JPY", "KMF", "KRW", "PYG",
                                               "RWF", "UGX", "UYI", "VND", "VUV", "XAF", "XOF", "XPF"};
  static constexpr std::string_view kThree[] = {"BHD", "IQD", "JOD", "KWD", "LYD", "OMR", "TND"};
  if (std::find(std::begin(kNone), std::end(kNone), code) != std::end(kNone)) return 0;
  if (std::find(std::begin(kThree), std::end(kThree), code) != std::end(kThree)) return 3;
  return 2;
}

// The canonical events keep amounts of money in these DECIMAL(38, 9)
// columns; the places their figures are answered to. `value` is in the
// reporting currency and takes its smallest unit. `source_value` holds each
// row's own currency, as `value` does without a reporting currency: those
// are answered in hundredths, as most currencies count them.
std::optional<int> money_places(std::string_view name, const std::vector<std::string>* events,
                                const std::optional<std::string>& currency) {
  if ((name != "value" && name != "source_value") || !has(events, name)) return std::nullopt;
  if (name == "value" && currency && !currency->empty()) return minor_units(*currency);
  return 2;
}

// 10 to the places: the count of smallest units in one unit of money.
long long units_of(int places) {
  long long scale = 1;
  for (int i = 0; i < places; ++i) scale *= 10;
  return scale;
}

// The mean of an amount of money (with its FILTER clause, if any), to its
// smallest unit. DuckDB averages decimals as doubles, so a mean of exactly
// half a cent (34.745) is a hair under it and ROUND takes it down; the mean
// of the cents holds the half exactly, and rounds half away from zero as
// every other money figure does.
std::string money_mean(std::string_view operand, int places, std::string_view filter = {}) {
  return fmt::format("ROUND(AVG(({}) * {}){}) / {}", operand, units_of(places), filter, units_of(places));
}

// The median likewise: of an even count it is the mean of the middle two,
// which can fall on half a smallest unit (a yen median of 12345 and 1000).
std::string money_median(std::string_view operand, int places, std::string_view filter = {}) {
  return fmt::format("ROUND(MEDIAN(({}) * {}){}) / {}", operand, units_of(places), filter, units_of(places));
}

std::string wrap(Form f, const std::string& col) {
  return f == Form::Numeric ? fmt::format("TRY_CAST({} AS DOUBLE)", col) : fmt::format("CAST({} AS VARCHAR)", col);
}

Result<std::string> column_ref(std::string_view alias, std::string_view name, const std::vector<std::string>* cols,
                               Form f) {
  if (has(cols, name)) return wrap(f, fmt::format("{}.{}", alias, sqltext::identifier(name)));
  // DuckDB refuses the path of an empty member name.
  if (name.empty()) return Unexpected(failed("A property name cannot be empty."));
  return wrap(f, fmt::format("json_extract_string({}.\"properties\", {})", alias, json_path_literal(name)));
}

struct Tables {
  const std::vector<std::string>* events = nullptr;
  const std::vector<std::string>* customers = nullptr;
  const std::vector<std::string>* ads = nullptr;
};

struct FieldExpr {
  std::string sql;
  bool uses_customers = false;
};

Result<FieldExpr> event_property_expr(std::string_view name, Form f, const Tables& t) {
  for (std::string_view prefix : {"user.", "users.", "customer."}) {
    if (name.starts_with(prefix)) {
      auto e = column_ref("c", name.substr(prefix.size()), t.customers, f);
      if (!e) return Unexpected(std::move(e.error()));
      return FieldExpr{std::move(*e), true};
    }
  }
  auto e = column_ref("e", name, t.events, f);
  if (!e) return Unexpected(std::move(e.error()));
  return FieldExpr{std::move(*e), false};
}

std::optional<std::string> ads_column(std::string_view name, const std::vector<std::string>* cols) {
  if (cols == nullptr || cols->empty()) return std::nullopt;
  if (has(cols, name)) return std::string(name);
  static const std::vector<std::pair<std::vector<std::string_view>, std::vector<std::string_view>>> aliases{
      {{"date", "v_date"}, {"v_date", "date"}},
      {{"ad_name"}, {"v_ad_name", "ad_name"}},
      {{"ad_group", "adset_name", "ad_group_name"}, {"v_ad_group_name", "ad_group_name"}},
      {{"campaign_id"}, {"v_campaign_id", "campaign_id"}},
      {{"campaign", "campaign_name"}, {"v_campaign_name", "campaign_name", "campaign"}},
      {{"channel", "platform", "ad_platform"}, {"v_ad_platform", "ad_platform", "platform"}},
      {{"conversions"}, {"v_conversions", "conversions"}},
      {{"clicks"}, {"v_clicks", "clicks"}},
      {{"impressions"}, {"v_impressions", "impressions"}},
      {{"spend_local"}, {"v_spend_local", "v_spend"}},
      {{"cost", "spend", "ad_spend", "v_spend_reporting"},
       {"v_spend", "v_spend_reporting", "v_spend_local", "spend", "cost"}},
      {{"revenue", "conversion_value", "v_conversion_value_reporting"},
       {"v_revenue", "v_conversion_value_reporting", "v_conversion_value", "revenue"}},
  };
  std::string lower = text::ascii_lower(name);
  for (const auto& [names, candidates] : aliases) {
    if (std::find(names.begin(), names.end(), lower) == names.end()) continue;
    for (auto c : candidates)
      if (has(cols, c)) return std::string(c);
    return std::nullopt;
  }
  return std::nullopt;
}

// The day after a bound written as a calendar day alone (YYYY-MM-DD).
std::optional<std::string> day_after(std::string_view bound) {
  if (bound.size() != 10 || bound[4] != '-' || bound[7] != '-') return std::nullopt;
  auto day = dates::parse_date(bound);
  if (!day) return std::nullopt;
  return dates::format_date(dates::Date(std::chrono::sys_days(*day) + std::chrono::days(1)));
}

// A bound written as a date and a time, with a zone (Z or an offset) or
// without one, as the text of its UTC instant; none for any other text. A
// time without a zone is the instant as written, as the stored times are.
std::optional<std::string> instant_of(std::string_view bound) {
  if (!tarvo_query::filters::is_timestamp_shape(bound)) return std::nullopt;
  auto digits = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string utc = tarvo_query::filters::utc_time_text(bound);
  if (utc == bound) {
    // No zone was read: only a fraction of a second may follow the clock.
    const std::string_view tail = bound.substr(19);
    if (!tail.empty() && (tail.front() != '.' || !digits(tail.substr(1)))) return std::nullopt;
    utc[10] = ' ';
  }
  const std::string_view u = utc;
  if (!day_after(u.substr(0, 10)) || !digits(u.substr(11, 2)) || !digits(u.substr(14, 2)) || !digits(u.substr(17, 2)) ||
      u.substr(11, 2) > "23" || u.substr(14, 2) > "59" || u.substr(17, 2) > "59")
    return std::nullopt;
  return utc;
}

// How a filter's property field becomes an expression for one table.
using Resolve = std::function<Result<FieldExpr>(const tarvo_query::spec::DefinitionPropertyRef&, Form)>;

// No predicate (the filter does not apply), a predicate, or a failure.
Result<std::optional<std::string>> metric_filter_predicate(const spec::QueryFilterV2& filter, const Resolve& resolve,
                                                           bool& uses_customers) {
  using tarvo_query::spec::AudienceRef;
  using tarvo_query::spec::DefinitionPropertyRef;
  if (std::holds_alternative<tarvo_query::spec::DefinitionTimeRef>(filter.field.ref))
    return std::optional<std::string>();
  if (std::holds_alternative<AudienceRef>(filter.field.ref))
    return Unexpected(failed("Needs Audiences \u2014 audience filters are not set up in this workspace yet."));
  const auto& field = std::get<DefinitionPropertyRef>(filter.field.ref);
  auto x = [&]() -> Result<std::string> {
    auto r = resolve(field, Form::Text);
    if (!r) return Unexpected(std::move(r.error()));
    uses_customers = uses_customers || r->uses_customers;
    return std::move(r->sql);
  };
  auto n = [&]() -> Result<std::string> {
    auto r = resolve(field, Form::Numeric);
    if (!r) return Unexpected(std::move(r.error()));
    uses_customers = uses_customers || r->uses_customers;
    return std::move(r->sql);
  };
  using Out = Result<std::optional<std::string>>;
  auto some = [](std::string s) { return Out(std::optional<std::string>(std::move(s))); };
  const std::string& op = filter.op;
  const decode::Node* v = filter.value ? &*filter.value : nullptr;
  auto kind = v ? v->kind : decode::Kind::Null;
  if (op == "eq" || op == "neq") {
    bool eq = op == "eq";
    if (v == nullptr || kind == decode::Kind::Null) {
      auto e = x();
      if (!e) return Unexpected(std::move(e.error()));
      return some(fmt::format("({} {})", *e, eq ? "IS NULL" : "IS NOT NULL"));
    }
    if (kind == decode::Kind::Bool) {
      auto e = x();
      if (!e) return Unexpected(std::move(e.error()));
      return some(fmt::format("(LOWER({}) {} {})", *e, eq ? "=" : "!=", v->boolean ? "'true'" : "'false'"));
    }
    if (number_of(*v)) {
      auto e = n();
      if (!e) return Unexpected(std::move(e.error()));
      return some(fmt::format("({} {} {})", *e, eq ? "=" : "!=", json_number_text(*v)));
    }
    auto e = x();
    if (!e) return Unexpected(std::move(e.error()));
    // A date and time is the instant it names, as the orderings meet it.
    if (auto instant = kind == decode::Kind::String ? instant_of(v->text()) : std::nullopt)
      return some(fmt::format("({} {} TIMESTAMP {})", tarvo_ingest::duckdb::text_instant(*e),
                              eq ? "=" : "!=", sqltext::literal(*instant)));
    return some(fmt::format("({} {} {})", *e, eq ? "=" : "!=", sqltext::literal(json_value_text(*v))));
  }
  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
    std::string_view cmp = op == "gt" ? ">" : op == "gte" ? ">=" : op == "lt" ? "<" : "<=";
    if (v == nullptr) return std::optional<std::string>();
    std::optional<double> num = number_of(*v);
    if (!num && kind == decode::Kind::String) num = numeric_text(v->text());
    if (num) {
      auto e = n();
      if (!e) return Unexpected(std::move(e.error()));
      return some(fmt::format("({} {} {})", *e, cmp, decimal(*num)));
    }
    if (kind == decode::Kind::String) {
      auto e = x();
      if (!e) return Unexpected(std::move(e.error()));
      // A date and time is met as the instant it names, the field read as
      // the instant it holds: compared letter by letter, a bound's offset
      // was dropped and its "T" stood above every stored time of its day.
      if (auto instant = instant_of(v->text()))
        return some(fmt::format("({} {} TIMESTAMP {})", tarvo_ingest::duckdb::text_instant(*e), cmp,
                                sqltext::literal(*instant)));
      // After a day, or on or before it, is before or from the day after:
      // a time of the day itself is written after the day's text, so after
      // took the day in and on or before left it out.
      if (auto next = day_after(v->text()); next && (op == "gt" || op == "lte"))
        return some(fmt::format("({} {} {})", *e, op == "gt" ? ">=" : "<", sqltext::literal(*next)));
      return some(fmt::format("({} {} {})", *e, cmp, sqltext::literal(v->text())));
    }
    return std::optional<std::string>();
  }
  if (op == "in" || op == "not_in") {
    bool in = op == "in";
    // One value given where a list is asked ("in": "pro", as an AI tool
    // writes it) is the list of that value: left out, the filter would let
    // every row through and answer the whole as the part.
    const bool one = kind == decode::Kind::String || kind == decode::Kind::Integer || kind == decode::Kind::Float ||
                     kind == decode::Kind::Bool;
    if (v == nullptr || (kind != decode::Kind::Sequence && !one)) return std::optional<std::string>();
    if (!one && v->items().empty()) return some(in ? "(1 = 0)" : "(1 = 1)");
    auto e = x();
    if (!e) return Unexpected(std::move(e.error()));
    std::vector<std::string> literals;
    bool null = false;
    if (one) literals.push_back(sqltext::literal(json_value_text(*v)));
    const std::span<const decode::Node> items = one ? std::span<const decode::Node>() : v->items();
    for (const auto& item : items) {
      if (item.is_null())
        null = true;
      else
        literals.push_back(sqltext::literal(json_value_text(item)));
    }
    std::vector<std::string> parts;
    if (!literals.empty())
      parts.push_back(fmt::format("{} {} ({})", *e, in ? "IN" : "NOT IN", fmt::join(literals, ", ")));
    if (null) parts.push_back(fmt::format("{} {}", *e, in ? "IS NULL" : "IS NOT NULL"));
    return some(fmt::format("({})", fmt::join(parts, in ? " OR " : " AND ")));
  }
  if (op == "between") {
    if (v == nullptr || kind != decode::Kind::Sequence || v->items().size() != 2) return std::optional<std::string>();
    const auto& a = v->items()[0];
    const auto& b = v->items()[1];
    auto num = [](const decode::Node& item) {
      auto d = number_of(item);
      if (!d && item.kind == decode::Kind::String) d = numeric_text(item.text());
      return d;
    };
    auto na = num(a);
    auto nb = num(b);
    if (na && nb) {
      auto e = n();
      if (!e) return Unexpected(std::move(e.error()));
      return some(fmt::format("({} BETWEEN {} AND {})", *e, decimal(*na), decimal(*nb)));
    }
    auto e = x();
    if (!e) return Unexpected(std::move(e.error()));
    // Two bounds that are days or dates and times are met as the orderings
    // from the first and on or before the second: the last day is whole, and
    // a time is the instant it names.
    const std::string low = json_value_text(a);
    const std::string high = json_value_text(b);
    const bool texts = a.kind == decode::Kind::String && b.kind == decode::Kind::String;
    const auto low_instant = texts ? instant_of(low) : std::nullopt;
    const auto high_instant = texts ? instant_of(high) : std::nullopt;
    const auto high_next = texts ? day_after(high) : std::nullopt;
    const bool low_day = texts && day_after(low).has_value();
    if ((low_instant || high_instant) && (low_instant || low_day) && (high_instant || high_next)) {
      const std::string t = tarvo_ingest::duckdb::text_instant(*e);
      return some(fmt::format("({0} >= TIMESTAMP {1} AND {0} {2} TIMESTAMP {3})", t,
                              sqltext::literal(low_instant ? *low_instant : low), high_instant ? "<=" : "<",
                              sqltext::literal(high_instant ? *high_instant : *high_next)));
    }
    if (low_day && high_next)
      return some(fmt::format("({0} >= {1} AND {0} < {2})", *e, sqltext::literal(low), sqltext::literal(*high_next)));
    return some(fmt::format("({} BETWEEN {} AND {})", *e, sqltext::literal(low), sqltext::literal(high)));
  }
  if (op == "contains" || op == "not_contains") {
    if (v == nullptr) return std::optional<std::string>();
    auto e = x();
    if (!e) return Unexpected(std::move(e.error()));
    // A value beyond ASCII is lowered by the warehouse too, as the field is:
    // lowered in ASCII alone, a capital such as "Ü" or "É" was never found in
    // the field's lowered text.
    const std::string lowered = sqltext::literal(text::ascii_lower(json_value_text(*v)));
    const bool ascii = std::all_of(lowered.begin(), lowered.end(), [](char c) { return (c & 0x80) == 0; });
    return some(fmt::format("({}CONTAINS(LOWER(COALESCE({}, '')), {}))", op == "contains" ? "" : "NOT ", *e,
                            ascii ? lowered : fmt::format("LOWER({})", lowered)));
  }
  if (op == "regex_contains" || op == "regex_not_contains") {
    if (v == nullptr) return std::optional<std::string>();
    // The warehouse refuses the whole statement over a pattern it cannot
    // read, in words of its own; the definition's mistake is told instead.
    if (auto fault = text::regex_fault(json_value_text(*v)))
      return Unexpected(failed(fmt::format(
          "Filter on \"{}\" has a value that is not a regular expression the warehouse can read{}.", field.property,
          fault->fragment.empty() ? std::string() : fmt::format(" (at \"{}\")", fault->fragment))));
    auto e = x();
    if (!e) return Unexpected(std::move(e.error()));
    return some(fmt::format("({}regexp_matches(COALESCE({}, ''), {}))", op == "regex_contains" ? "" : "NOT ", *e,
                            sqltext::literal(json_value_text(*v))));
  }
  if (op == "is_set" || op == "is_not_set") {
    auto e = x();
    if (!e) return Unexpected(std::move(e.error()));
    return some(op == "is_set" ? fmt::format("({0} IS NOT NULL AND TRIM(CAST({0} AS VARCHAR)) != '')", *e)
                               : fmt::format("({0} IS NULL OR TRIM(CAST({0} AS VARCHAR)) = '')", *e));
  }
  return Unexpected(failed(fmt::format("Unsupported filter operator \"{}\".", op)));
}

// A filter's failure: "Needs " refusals become not executable.
Error promote(Error e) {
  if (e.kind == Error::Kind::Failed && e.message.starts_with("Needs ")) e.kind = Error::Kind::NotExecutable;
  return e;
}

// The measure's own filters, then the definition's, as conditions.
Result<std::vector<std::string>> filter_conditions(const std::vector<spec::QueryFilterV2>& own,
                                                   const std::vector<spec::QueryFilterV2>& top, const Resolve& resolve,
                                                   bool& uses_customers) {
  std::vector<std::string> out;
  for (const auto* list : {&own, &top}) {
    for (const auto& f : *list) {
      auto p = metric_filter_predicate(f, resolve, uses_customers);
      if (!p) return Unexpected(promote(std::move(p.error())));
      if (*p) out.push_back(std::move(**p));
    }
  }
  return out;
}

std::string join_where(const std::vector<std::string>& conditions) {
  if (conditions.empty()) return "TRUE";
  return fmt::format("{}", fmt::join(conditions, " AND "));
}

// The measure by the period of an over-time statistic: its SQL with every
// period's rows bucketed together, so a count of people counts each once in
// the period and a ratio divides the period's sums.
using PeriodSeries = std::function<Result<std::string>(MetricTimeGrain)>;

// `series_by` gives one row per period, which the rollup only keys by its
// period; with `money` (its places) it reads them back as the decimals they
// were.
Result<std::string> over_time_total(const spec::OverTimeSpec& ot, const PeriodSeries& series_by,
                                    const dates::DateRange& range, std::optional<int> money) {
  std::string_view stat;
  if (ot.statistic == "avg")
    stat = "AVG";
  else if (ot.statistic == "max")
    stat = "MAX";
  else if (ot.statistic == "min")
    stat = "MIN";
  else
    return Unexpected(failed(fmt::format("Unsupported overTime statistic \"{}\".", ot.statistic)));
  std::string_view step;
  MetricTimeGrain period = MetricTimeGrain::Day;
  if (ot.period == "day") {
    step = "INTERVAL 1 DAY";
  } else if (ot.period == "week") {
    step = "INTERVAL 1 WEEK";
    period = MetricTimeGrain::Week;
  } else if (ot.period == "month") {
    step = "INTERVAL 1 MONTH";
    period = MetricTimeGrain::Month;
  } else {
    return Unexpected(failed(fmt::format("Unsupported overTime period \"{}\".", ot.period)));
  }
  auto series_sql = series_by(period);
  if (!series_sql) return Unexpected(std::move(series_sql.error()));
  return fmt::format(
      "WITH __periods AS (\nSELECT CAST(gs.p AS DATE) AS date\nFROM generate_series(\ndate_trunc('{0}', DATE {1}),\n"
      "date_trunc('{0}', DATE {2}),\n{3}\n) AS gs(p)\n), __raw AS (\n{4}\n), __rolled AS (\nSELECT "
      "CAST(date_trunc('{0}', date) AS DATE) AS date, {6} AS value\nFROM __raw GROUP BY 1\n)\nSELECT DATE {2} "
      "AS date, CAST({5} AS DOUBLE) AS value\nFROM __periods LEFT JOIN __rolled USING "
      "(date)",
      ot.period, sqltext::literal(range.from), sqltext::literal(range.to), step, *series_sql,
      money && stat == "AVG" ? money_mean("COALESCE(__rolled.value, 0)", *money)
      : money                ? fmt::format("ROUND({}(COALESCE(__rolled.value, 0)), {})", stat, *money)
                             : fmt::format("{}(COALESCE(__rolled.value, 0.0))", stat),
      money ? "SUM(CAST(value AS DECIMAL(38, 9)))" : "SUM(value)");
}

std::optional<std::uint8_t> own_scale(const std::optional<spec::MeasureFormatSpec>& f) {
  return f ? f->percent_scale : std::nullopt;
}

// Fills the placeholders of a fixed template in one pass, so text put in
// place (a property's JSON path, say) is never read as a placeholder.
std::string fill(std::string_view tmpl, const std::vector<std::pair<std::string_view, std::string>>& with) {
  std::string out;
  for (std::size_t i = 0; i < tmpl.size();) {
    bool put = false;
    if (tmpl[i] == '{') {
      for (const auto& [key, value] : with) {
        if (tmpl.substr(i).starts_with(key)) {
          out += value;
          i += key.size();
          put = true;
          break;
        }
      }
    }
    if (!put) out += tmpl[i++];
  }
  return out;
}

// What an event measure reads: its table, the local date of a row, which
// rows (without the range) and its value as a template whose aggregates
// carry a {f} where a grouped statement puts its FILTER clause.
struct EventParts {
  std::string table_key;
  std::string table;
  std::string time_col;
  std::string date;
  std::string uid;
  std::vector<std::string> conditions;
  bool uses_customers = false;
  struct Operand {
    std::string name;
    std::string sql;
  };
  std::vector<Operand> operands;
  std::string value_template;  // with {p}, {t}, {w}, {uid} and {f} in place
  std::string rule;
  std::optional<int> money;  // the value is an amount of the events' own money, to these places

  std::string value(bool inside, std::string_view filter) const {
    std::vector<std::pair<std::string_view, std::string>> with;
    for (const auto& o : operands) {
      std::string_view key = o.name == "__p" ? "{p}" : o.name == "__w" ? "{w}" : "{t}";
      with.emplace_back(key, inside ? "e." + o.name : o.sql);
    }
    with.emplace_back("{uid}", uid);
    with.emplace_back("{f}", std::string(filter));
    return fill(value_template, with);
  }
};

struct AdsParts {
  std::string date;
  std::vector<std::string> conditions;  // the range first
  std::string value;
  std::optional<std::uint8_t> scale;
};

struct Compiler {
  const spec::MetricQuerySpecV2& spec;
  const MetricCompileContext& ctx;
  Session& session;
  dates::Date first;
  dates::Date last;
  // The over-time total reads the measure computed by its own period,
  // whatever the report's grain: days added up would count a person once a
  // day and add a ratio's days, and grain points would not re-bucket into a
  // finer period.
  Result<std::string> over_time(const spec::OverTimeSpec& ot, const PeriodSeries& series_by,
                                std::optional<int> money = std::nullopt) const {
    return over_time_total(ot, series_by, ctx.range, money);
  }

  std::string first_literal() const { return sqltext::literal(ctx.range.from); }
  std::string last_literal() const { return sqltext::literal(ctx.range.to); }

  Result<EventParts> event_parts(const spec::EventMeasure& m) const;
  Result<CompiledMeasure> event(const spec::EventMeasure& m) const;
  Result<AdsParts> ads_parts(const spec::EntityMeasure& m, std::string_view filter) const;
  Result<CompiledMeasure> ads(const spec::EntityMeasure& m) const;
  Result<CompiledMeasure> users(const spec::EntityMeasure& m) const;
  Result<CompiledMeasure> formula(const spec::FormulaMeasure& m, std::size_t position,
                                  const std::map<char, CompiledMeasure>& letters) const;
  Result<CompiledMeasure> reference(const spec::MetricMeasure& m) const;
};

// The filters with the event names they compare with written as names: a
// registry key stands for its event's name.
std::vector<spec::QueryFilterV2> with_event_names(const std::vector<spec::QueryFilterV2>& filters,
                                                  const MetricCatalog& catalog) {
  std::vector<spec::QueryFilterV2> out = filters;
  auto name = [&](decode::Node& n) {
    if (n.kind == decode::Kind::String) n = decode::Node::string(std::string(catalog.event_name(n.text())));
  };
  for (auto& f : out) {
    const auto* p = std::get_if<tarvo_query::spec::DefinitionPropertyRef>(&f.field.ref);
    if (p == nullptr || p->property != "event_name" || !f.value) continue;
    if (f.value->kind == decode::Kind::Sequence) {
      for (auto& item : f.value->items()) name(item);
    } else {
      name(*f.value);
    }
  }
  return out;
}

Result<EventParts> Compiler::event_parts(const spec::EventMeasure& m) const {
  const auto& catalog = *ctx.catalog;
  EventParts p;
  if (catalog.columns("models.events") != nullptr)
    p.table_key = "models.events";
  else if (catalog.columns("tarvo.canonical_events") != nullptr)
    p.table_key = "tarvo.canonical_events";
  else
    return Unexpected(not_executable("No Events table is available yet. Sync or map an Events source first."));
  Tables t{.events = catalog.columns(p.table_key), .customers = catalog.columns("models.customers")};
  p.table = table_name(p.table_key);
  p.time_col = has(t.events, "event_time") ? "e.\"event_time\"" : "e.\"timestamp\"";
  p.date = local_date_expr(p.time_col, ctx.time_zone, first, last);
  const std::string& d = p.date;
  p.uid = has(t.events, "vuid") ? "COALESCE(NULLIF(CAST(e.\"vuid\" AS VARCHAR), ''), CAST(e.\"user_id\" AS VARCHAR))"
                                : "CAST(e.\"user_id\" AS VARCHAR)";
  auto& conditions = p.conditions;
  const std::string_view event_name = catalog.event_name(m.event_name);
  if (event_name != "*" && event_name != "$all")
    conditions.push_back(fmt::format("e.\"event_name\" = {}", sqltext::literal(event_name)));
  if (m.source_ids) {
    if (!m.source_ids->empty() && has(t.events, "source_id")) {
      std::vector<std::string> ids;
      for (const auto& id : *m.source_ids) ids.push_back(sqltext::literal(id));
      conditions.push_back(fmt::format("e.\"source_id\" IN ({})", fmt::join(ids, ", ")));
    }
  } else if (m.source_id && !text::trim_unicode(*m.source_id).empty() && has(t.events, "source_id")) {
    conditions.push_back(fmt::format("e.\"source_id\" = {}", sqltext::literal(*m.source_id)));
  }
  bool& uses_customers = p.uses_customers;
  Resolve resolve = [&](const tarvo_query::spec::DefinitionPropertyRef& f, Form form) -> Result<FieldExpr> {
    if (f.entity_id == "user" || f.entity_id == "users" || f.namespace_name == "user") {
      auto e = column_ref("c", f.property, t.customers, form);
      if (!e) return Unexpected(std::move(e.error()));
      return FieldExpr{std::move(*e), true};
    }
    return event_property_expr(f.property, form, t);
  };
  auto filters = filter_conditions(with_event_names(m.filters, catalog), with_event_names(spec.filters, catalog),
                                   resolve, uses_customers);
  if (!filters) return Unexpected(std::move(filters.error()));
  for (auto& f : *filters) conditions.push_back(std::move(f));

  // The value's operands, each an expression the first-event shape computes
  // inside, where the customer join is in scope.
  std::string agg = text::ascii_lower(m.aggregation);
  auto operand = [&](std::string_view name, Form form, std::string_view placeholder) -> Result<std::string> {
    auto e = event_property_expr(name, form, t);
    if (!e) return Unexpected(std::move(e.error()));
    uses_customers = uses_customers || e->uses_customers;
    // A value DuckDB reads as NaN or infinite ("NaN", "Infinity", "1e400")
    // counts for nothing: one of them made the whole sum or mean NaN, which
    // answers as no figure at all.
    std::string sql =
        form == Form::Numeric ? fmt::format("CASE WHEN isfinite({0}) THEN {0} END", e->sql) : std::move(e->sql);
    p.operands.push_back({std::string(placeholder), sql});
    return sql;
  };
  std::string& value_template = p.value_template;
  const std::string prop = m.property.value_or("value");
  // The events' own amounts are summed as the decimals they are kept as and
  // answered to their currency's smallest unit: a thousand 0.10 make 100,
  // where doubles make 99.9999999999986.
  const std::optional<int> money = money_places(prop, t.events, catalog.currency);
  auto amount = [&](std::string_view placeholder) -> Result<std::string> {
    if (!money) return operand(prop, Form::Numeric, placeholder);
    std::string sql = fmt::format("e.{}", sqltext::identifier(prop));
    p.operands.push_back({std::string(placeholder), sql});
    return sql;
  };
  const EventAggregation kind = event_aggregation(agg);
  if (kind == EventAggregation::Sum) {
    if (m.value_field) {
      if (auto x = operand(prop, Form::Numeric, "__p"); !x) return Unexpected(std::move(x.error()));
      if (auto w = operand(*m.value_field, Form::Numeric, "__w"); !w) return Unexpected(std::move(w.error()));
      value_template = "COALESCE(SUM(({p}) * ({w})){f}, 0.0)";
    } else {
      if (auto x = amount("__p"); !x) return Unexpected(std::move(x.error()));
      value_template =
          money ? fmt::format("ROUND(COALESCE(SUM({{p}}){{f}}, 0), {})", *money) : "COALESCE(SUM({p}){f}, 0.0)";
      p.money = money;
    }
  } else if (kind == EventAggregation::Statistic) {
    if (auto x = amount("__p"); !x) return Unexpected(std::move(x.error()));
    std::string_view fn = agg == "min" ? "MIN" : agg == "max" ? "MAX" : agg == "median" ? "MEDIAN" : "AVG";
    value_template = std::string(fn) + "({p}){f}";
    if (money && fn == "AVG") value_template = money_mean("{p}", *money, "{f}");
    if (money && fn == "MEDIAN") value_template = money_median("{p}", *money, "{f}");
    // A mean, a median or an extreme of amounts is an amount too, and what
    // is read from it over periods is answered to the amounts' places.
    p.money = money;
  } else if (kind == EventAggregation::Count) {
    value_template = "COUNT(*){f}";
  } else if (kind == EventAggregation::Users) {
    value_template = "COUNT(DISTINCT {uid}){f}";
  } else if (kind == EventAggregation::Distinct) {
    if (auto x = operand(m.property.value_or("event_name"), Form::Text, "__t"); !x)
      return Unexpected(std::move(x.error()));
    value_template = "COUNT(DISTINCT {t}){f}";
  } else {
    return Unexpected(failed(fmt::format("Unsupported event aggregation \"{}\".", agg)));
  }
  if (m.member_qualification) {
    if (const auto* r = std::get_if<spec::EventCountRule>(&m.member_qualification->rule)) {
      p.rule = fmt::format("COUNT(*) >= {}", r->minimum);
    } else if (const auto* dc = std::get_if<spec::DistinctCountRule>(&m.member_qualification->rule)) {
      auto x = event_property_expr(m.property.value_or("event_name"), Form::Text, t);
      if (!x) return Unexpected(std::move(x.error()));
      uses_customers = uses_customers || x->uses_customers;
      p.rule = fmt::format("COUNT(DISTINCT {}) >= {}", x->sql, dc->minimum);
    } else {
      const auto& rw = std::get<spec::ReturnWithinRule>(m.member_qualification->rule);
      p.rule = fmt::format("COUNT(*) >= 2 AND DATEDIFF('day', MIN({0}), MAX({0})) <= {1}", d, rw.days);
    }
  }
  if (uses_customers && t.customers == nullptr)
    return Unexpected(
        not_executable("This metric filters by Customer properties, but Customers have not been materialized yet."));
  return p;
}

Result<CompiledMeasure> Compiler::event(const spec::EventMeasure& m) const {
  auto parts = event_parts(m);
  if (!parts) return Unexpected(std::move(parts.error()));
  const EventParts& p = *parts;
  const std::string& d = p.date;
  const std::string join =
      p.uses_customers ? " LEFT JOIN \"models\".\"customers\" AS c ON e.\"vuid\" = c.\"vuid\"" : std::string();
  // The report's local days as bounds on the stored instants, which give
  // the same rows as testing each row's local date.
  const std::string range = instant_bounds(p.time_col, ctx.time_zone, first, last);
  const std::string where = join_where(p.conditions);

  auto shape = [&](const std::string& date_expr, std::string_view tail, std::string_view bucket_first_event,
                   bool whole_range = false) {
    if (m.first_time_only.value_or(false)) {
      // An event that names no person is nobody's first event: partitioned
      // together, such rows made one person whose earliest row counted.
      const std::string persons = fmt::format("{} AND {} IS NOT NULL", where, p.uid);
      std::string inner_values;
      for (const auto& o : p.operands) inner_values += fmt::format(", {} AS {}", o.sql, o.name);
      return fmt::format(
          "WITH __first_events AS (\nSELECT e.*, {} AS __ev_date{},\nROW_NUMBER() OVER (PARTITION BY {} ORDER BY {} "
          "ASC) AS __rn\nFROM {} AS e{}\nWHERE {}\n)\nSELECT {} AS date, CAST({} AS DOUBLE) AS value\nFROM "
          "__first_events AS e\nWHERE e.__rn = 1 AND e.__ev_date BETWEEN DATE {} AND DATE {}{}",
          d, inner_values, p.uid, p.time_col, p.table, join, persons, bucket_first_event, p.value(true, ""),
          first_literal(), last_literal(), tail);
    }
    if (!m.member_qualification) {
      return fmt::format("SELECT {} AS date, CAST({} AS DOUBLE) AS value\nFROM {} AS e{}\nWHERE {} AND {}{}", date_expr,
                         p.value(false, ""), p.table, join, where, range, tail);
    }
    const std::string qualified = fmt::format(
        "WITH __qualified AS (\nSELECT {} AS date, {} AS __uid\nFROM {} AS e{}\nWHERE {} AND {}\nGROUP BY 1, "
        "2\nHAVING {}\n)\n",
        date_expr, p.uid, p.table, join, where, range, p.rule);
    // The range's total is one row, 0 when nobody qualifies over the whole
    // range: with no row the answer's total became the sum of the periods'
    // counts, each person counted in every period it qualified in, and
    // counted too where it qualified in a period but not over the range.
    if (whole_range)
      return qualified +
             fmt::format("SELECT {} AS date, CAST(COUNT(DISTINCT __uid) AS DOUBLE) AS value\nFROM __qualified",
                         date_expr);
    return qualified +
           "SELECT date, CAST(COUNT(DISTINCT __uid) AS DOUBLE) AS value\nFROM __qualified\nGROUP BY 1\nORDER BY 1";
  };
  const std::string total_date = fmt::format("DATE {}", last_literal());
  CompiledMeasure out;
  out.series_sql =
      shape(truncate_to_grain(d, ctx.grain), "\nGROUP BY 1\nORDER BY 1", truncate_to_grain("e.__ev_date", ctx.grain));
  out.total_sql = shape(total_date, "", total_date, true);
  out.percent_scale = own_scale(m.format);
  out.money = p.money;
  if (m.over_time) {
    auto by_period = [&](MetricTimeGrain period) -> Result<std::string> {
      return shape(truncate_to_grain(d, period), "\nGROUP BY 1\nORDER BY 1", truncate_to_grain("e.__ev_date", period));
    };
    auto total = over_time(*m.over_time, by_period, p.money);
    if (!total) return Unexpected(std::move(total.error()));
    out.total_sql = std::move(*total);
  }
  return out;
}

Result<AdsParts> Compiler::ads_parts(const spec::EntityMeasure& m, std::string_view filter) const {
  const auto* cols = ctx.catalog->columns("models.ads");
  if (cols == nullptr)
    return Unexpected(not_executable("No Ads table (models.ads) is available yet. Sync or map an Ads source first."));
  AdsParts p;
  std::string date_col = ads_column(m.date_field.value_or("v_date"), cols).value_or("v_date");
  // The date field may name any column: one whose value is no date leaves
  // its row out, where it had the warehouse refuse the whole statement.
  p.date = fmt::format("TRY_CAST(a.{} AS DATE)", sqltext::identifier(date_col));
  auto& conditions = p.conditions;
  conditions.push_back(fmt::format("{} BETWEEN DATE {} AND DATE {}", p.date, first_literal(), last_literal()));
  if (m.source_id && !text::trim_unicode(*m.source_id).empty() && has(cols, "v_source_id"))
    conditions.push_back(fmt::format("a.\"v_source_id\" = {}", sqltext::literal(*m.source_id)));
  bool unused = false;
  Resolve resolve = [&](const tarvo_query::spec::DefinitionPropertyRef& f, Form form) -> Result<FieldExpr> {
    auto c = ads_column(f.property, cols);
    if (!c) return Unexpected(failed(fmt::format("Column \"{}\" was not found on models.ads.", f.property)));
    return FieldExpr{wrap(form, "a." + sqltext::identifier(*c)), false};
  };
  auto filters = filter_conditions(m.filters, spec.filters, resolve, unused);
  if (!filters) return Unexpected(std::move(filters.error()));
  for (auto& f : *filters) conditions.push_back(std::move(f));

  std::string agg = text::ascii_lower(m.aggregation);
  std::string prop = m.property.value_or("v_spend");
  std::string prop_lower = text::ascii_lower(prop);
  std::string& v = p.value;
  struct Ratio {
    const char* name;
    const char* num;
    const char* den;
    bool per_mille;
  };
  static constexpr Ratio ratios[] = {{"ctr", "v_clicks", "v_impressions", false},
                                     {"cpc", "v_spend", "v_clicks", false},
                                     {"cpm", "v_spend", "v_impressions", true},
                                     {"roas", "v_revenue", "v_spend", false},
                                     {"cpa", "v_spend", "v_conversions", false}};
  for (const auto& r : ratios) {
    if (agg != r.name && prop_lower != r.name) continue;
    std::string den = sqltext::identifier(r.den);
    std::string num = sqltext::identifier(r.num);
    v = r.per_mille ? fmt::format(
                          "CASE WHEN COALESCE(SUM(a.{0}){2}, 0) = 0 THEN NULL ELSE (CAST(SUM(a.{1}){2} AS DOUBLE) / "
                          "CAST(SUM(a.{0}){2} AS DOUBLE)) * 1000.0 END",
                          den, num, filter)
                    : fmt::format(
                          "CASE WHEN COALESCE(SUM(a.{0}){2}, 0) = 0 THEN NULL ELSE CAST(SUM(a.{1}){2} AS DOUBLE) / "
                          "CAST(SUM(a.{0}){2} AS DOUBLE) END",
                          den, num, filter);
    if (std::string_view(r.name) == "ctr") p.scale = 1;
    break;
  }
  if (v.empty()) {
    if (agg == "count" || agg == "total") {
      v = fmt::format("COUNT(*){}", filter);
    } else {
      auto c = ads_column(prop, cols);
      if (!c) return Unexpected(failed(fmt::format("Ad property \"{}\" was not found on models.ads.", prop)));
      std::string n = fmt::format("TRY_CAST(a.{} AS DOUBLE)", sqltext::identifier(*c));
      std::string x = fmt::format("CAST(a.{} AS VARCHAR)", sqltext::identifier(*c));
      if (agg == "sum")
        v = fmt::format("COALESCE(SUM({}){}, 0.0)", n, filter);
      else if (agg == "avg" || agg == "average")
        v = fmt::format("AVG({}){}", n, filter);
      else if (agg == "min")
        v = fmt::format("MIN({}){}", n, filter);
      else if (agg == "max")
        v = fmt::format("MAX({}){}", n, filter);
      else if (agg == "median")
        v = fmt::format("MEDIAN({}){}", n, filter);
      else if (agg == "distinct_count" || agg == "count_distinct")
        v = fmt::format("COUNT(DISTINCT {}){}", x, filter);
      else
        return Unexpected(failed(fmt::format("Unsupported Ads aggregation \"{}\".", agg)));
    }
  }
  if (m.format && m.format->percent_scale) p.scale = m.format->percent_scale;
  return p;
}

Result<CompiledMeasure> Compiler::ads(const spec::EntityMeasure& m) const {
  auto parts = ads_parts(m, "");
  if (!parts) return Unexpected(std::move(parts.error()));
  const std::string& d = parts->date;
  const std::string& v = parts->value;
  const std::string where = join_where(parts->conditions);
  auto series_at = [&](std::string_view bucket) {
    return fmt::format(
        "SELECT {} AS date, CAST({} AS DOUBLE) AS value\nFROM \"models\".\"ads\" AS a\nWHERE {}\nGROUP BY 1\nORDER BY "
        "1",
        bucket, v, where);
  };
  CompiledMeasure out;
  out.series_sql = series_at(truncate_to_grain(d, ctx.grain));
  out.total_sql =
      fmt::format("SELECT DATE {} AS date, CAST({} AS DOUBLE) AS value\nFROM \"models\".\"ads\" AS a\nWHERE {}",
                  last_literal(), v, where);
  out.percent_scale = parts->scale;
  if (m.over_time) {
    auto total = over_time(*m.over_time, [&](MetricTimeGrain period) -> Result<std::string> {
      return series_at(truncate_to_grain(d, period));
    });
    if (!total) return Unexpected(std::move(total.error()));
    out.total_sql = std::move(*total);
  }
  return out;
}

Result<CompiledMeasure> Compiler::users(const spec::EntityMeasure& m) const {
  const auto* cols = ctx.catalog->columns("models.customers");
  if (cols == nullptr)
    return Unexpected(
        not_executable("No Customers table (models.customers) is available yet. Enable Identity "
                       "Resolution or map a People source first."));
  bool unused = false;
  Resolve resolve = [&](const tarvo_query::spec::DefinitionPropertyRef& f, Form form) -> Result<FieldExpr> {
    auto e = column_ref("c", f.property, cols, form);
    if (!e) return Unexpected(std::move(e.error()));
    return FieldExpr{std::move(*e), false};
  };
  auto conditions = filter_conditions(m.filters, spec.filters, resolve, unused);
  if (!conditions) return Unexpected(std::move(conditions.error()));

  std::string agg = text::ascii_lower(m.aggregation);
  std::string v;
  auto numeric = [&](std::string_view fn) -> Result<std::string> {
    if (!m.property)
      return Unexpected(failed(fmt::format("Users {} requires a property.", agg == "average" ? "avg" : agg)));
    auto p = column_ref("c", *m.property, cols, Form::Numeric);
    if (!p) return Unexpected(std::move(p.error()));
    return fmt::vformat(fn, fmt::make_format_args(*p));
  };
  Result<std::string> value = std::string();
  if (agg == "sum")
    value = numeric("COALESCE(SUM({}), 0.0)");
  else if (agg == "avg" || agg == "average")
    value = numeric("AVG({})");
  else if (agg == "min")
    value = numeric("MIN({})");
  else if (agg == "max")
    value = numeric("MAX({})");
  else if (agg == "median")
    value = numeric("MEDIAN({})");
  else if (agg == "count" || agg == "total" || agg == "users" || agg == "unique" || agg == "unique_users")
    value = std::string("COUNT(DISTINCT c.\"vuid\")");
  else if (agg == "distinct_count" || agg == "count_distinct") {
    auto x = column_ref("c", m.property.value_or("vuid"), cols, Form::Text);
    if (!x) return Unexpected(std::move(x.error()));
    value = fmt::format("COUNT(DISTINCT {})", *x);
  } else {
    return Unexpected(failed(fmt::format("Unsupported Users aggregation \"{}\".", agg)));
  }
  if (!value) return Unexpected(std::move(value.error()));
  v = std::move(*value);

  CompiledMeasure out;
  out.percent_scale = own_scale(m.format);
  if (!m.date_field || *m.date_field == "none") {
    out.series_sql =
        fmt::format("SELECT DATE {} AS date, CAST({} AS DOUBLE) AS value\nFROM \"models\".\"customers\" AS c\nWHERE {}",
                    last_literal(), v, join_where(*conditions));
    out.total_sql = out.series_sql;
    return out;
  }
  const std::string& df = *m.date_field;
  std::string t;
  // A column of dates (a feature's first order day, say) holds calendar
  // days, which no zone moves: shifted as an instant at midnight UTC, each
  // customer fell on the day before west of Greenwich.
  std::optional<std::string> calendar_day;
  // A time written as a text with a UTC offset is the instant it names, as
  // the warehouse load reads one: DuckDB's cast to TIMESTAMP kept its wall
  // clock, hours off its local day.
  if (has(cols, df)) {
    // A column is read as an instant where it holds one, as a property is:
    // a customer whose column holds no date falls out of the series, where
    // one such value had the warehouse refuse the whole statement.
    const auto column = "c." + sqltext::identifier(df);
    t = fmt::format("CASE WHEN typeof({0}) = 'VARCHAR' THEN {1} ELSE TRY_CAST({0} AS TIMESTAMP) END", column,
                    tarvo_ingest::duckdb::text_instant(fmt::format("CAST({} AS VARCHAR)", column)));
    calendar_day = fmt::format("CASE WHEN typeof({0}) = 'DATE' THEN TRY_CAST({0} AS DATE) END", column);
  } else {
    if (df.empty()) return Unexpected(failed("A property name cannot be empty."));
    t = tarvo_ingest::duckdb::text_instant(
        fmt::format("json_extract_string(c.\"properties\", {})", json_path_literal(df)));
  }
  const std::string d =
      calendar_day ? fmt::format("COALESCE({}, {})", *calendar_day, local_date_expr(t, ctx.time_zone, first, last))
                   : local_date_expr(t, ctx.time_zone, first, last);
  conditions->push_back(fmt::format("{} BETWEEN DATE {} AND DATE {}", d, first_literal(), last_literal()));
  const std::string where = join_where(*conditions);
  auto series_at = [&](std::string_view bucket) {
    return fmt::format(
        "SELECT {} AS date, CAST({} AS DOUBLE) AS value\nFROM \"models\".\"customers\" AS c\nWHERE {}\nGROUP BY "
        "1\nORDER BY 1",
        bucket, v, where);
  };
  out.series_sql = series_at(truncate_to_grain(d, ctx.grain));
  out.total_sql =
      fmt::format("SELECT DATE {} AS date, CAST({} AS DOUBLE) AS value\nFROM \"models\".\"customers\" AS c\nWHERE {}",
                  last_literal(), v, where);
  if (m.over_time) {
    auto total = over_time(*m.over_time, [&](MetricTimeGrain period) -> Result<std::string> {
      return series_at(truncate_to_grain(d, period));
    });
    if (!total) return Unexpected(std::move(total.error()));
    out.total_sql = std::move(*total);
  }
  return out;
}

void collect_letters(const spec::FormulaExpr& e, std::vector<char>& out) {
  using E = spec::FormulaExpr;
  if (const auto* m = std::get_if<E::Measure>(&e.node)) {
    out.push_back(spec::letter_of(*m));
  } else if (const auto* n = std::get_if<E::Neg>(&e.node)) {
    collect_letters(*n->operand, out);
  } else if (const auto* o = std::get_if<E::Operation>(&e.node)) {
    collect_letters(*o->left, out);
    collect_letters(*o->right, out);
  }
}

std::string formula_sql(const spec::FormulaExpr& e, bool zero) {
  return spec::formula_sql(e, constant_text, [zero](std::size_t position) {
    std::string ref = fmt::format("__m_{}.value", static_cast<char>('a' + position));
    return zero ? fmt::format("COALESCE({}, 0.0)", ref) : ref;
  });
}

Result<CompiledMeasure> Compiler::formula(const spec::FormulaMeasure& m, std::size_t position,
                                          const std::map<char, CompiledMeasure>& letters) const {
  auto tree = spec::validate_metric_formula(m.expression, position);
  if (!tree) return Unexpected(failed(std::move(tree.error())));
  bool zero = m.missing_value_policy == "zero";
  std::vector<char> refs;
  collect_letters(*tree, refs);
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  for (char l : refs)
    if (!letters.contains(l))
      return Unexpected(failed(fmt::format("Formula references unknown preceding measure \"{}\".", l)));
  const std::string value = formula_sql(*tree, zero);
  CompiledMeasure out;
  out.percent_scale = own_scale(m.format);
  if (!out.percent_scale && spec::formula_has_ratio(*tree)) out.percent_scale = 1;
  if (refs.empty()) {
    out.series_sql = fmt::format("SELECT DATE {} AS date, CAST({} AS DOUBLE) AS value", last_literal(), value);
    out.total_sql = out.series_sql;
    return out;
  }
  auto build = [&](bool series) {
    std::vector<std::string> ctes;
    std::vector<std::pair<const std::string*, char>> seen;
    std::vector<std::string> dates_parts;
    std::string joins;
    for (char l : refs) {
      const CompiledMeasure& cm = letters.at(l);
      const std::string& sql = series ? cm.series_sql : cm.total_sql;
      char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(l)));
      std::string name = fmt::format("__m_{}", lower);
      // A measure whose SQL another letter already holds reads that CTE, so
      // a metric that names one measure twice does not double its SQL.
      std::string body = sql;
      for (const auto& [text, other] : seen) {
        if (*text == sql) {
          body =
              fmt::format("SELECT * FROM __m_{}", static_cast<char>(std::tolower(static_cast<unsigned char>(other))));
          break;
        }
      }
      seen.emplace_back(&sql, l);
      ctes.push_back(fmt::format("{} AS (\n{}\n)", name, body));
      dates_parts.push_back(fmt::format("SELECT date FROM {}", name));
      joins += series ? fmt::format("\nLEFT JOIN {0} ON __dates.date = {0}.date", name)
                      : fmt::format("\nLEFT JOIN {} ON TRUE", name);
    }
    std::string dates_cte = series ? fmt::format("__dates AS (\n  {}\n)", fmt::join(dates_parts, "\n  UNION\n  "))
                                   : fmt::format("__dates AS (\n  SELECT DATE {} AS date\n)", last_literal());
    ctes.push_back(std::move(dates_cte));
    return fmt::format("WITH {}\nSELECT __dates.date AS date, CAST({} AS DOUBLE) AS value\nFROM __dates{}\nORDER BY 1",
                       fmt::join(ctes, ",\n"), value, joins);
  };
  out.series_sql = build(true);
  out.total_sql = build(false);
  return out;
}

Result<CompiledMetric> compile_in(const spec::MetricQuerySpecV2& definition, const MetricCompileContext& ctx,
                                  Session& session);

Result<CompiledMeasure> Compiler::reference(const spec::MetricMeasure& m) const {
  if (m.calendar_average)
    return Unexpected(not_executable(
        "Needs Groups \u2014 calendar-average metrics depend on a Group eligibility property not set up in this "
        "workspace yet. Definition is preserved unchanged."));
  if (std::find(ctx.visiting.begin(), ctx.visiting.end(), m.metric_id) != ctx.visiting.end())
    return Unexpected(failed(fmt::format("Metric contains a circular reference to \"{}\".", m.metric_id)));
  auto compile_at = [&](MetricTimeGrain grain) -> const Result<CompiledMetric>& {
    std::string key = fmt::format("{}\n{}", grain_name(grain), m.metric_id);
    auto cached = session.references.find(key);
    if (cached != session.references.end()) return cached->second;
    Result<CompiledMetric> compiled = [&]() -> Result<CompiledMetric> {
      if (ctx.visiting.size() >= kMaxReferenceDepth)
        return Unexpected(failed(fmt::format("Metric references nest deeper than {} levels; \"{}\" is not compiled.",
                                             kMaxReferenceDepth, m.metric_id)));
      const auto* all = ctx.saved_metrics;
      auto it = all == nullptr ? SavedMetricsById::const_iterator() : all->find(m.metric_id);
      if (all == nullptr || it == all->end())
        return Unexpected(
            not_executable(fmt::format("Referenced metric \"{}\" was not found in this workspace.", m.metric_id)));
      if (!it->second.definition)
        return Unexpected(not_executable(fmt::format("Referenced metric \"{}\" has no definition.", it->second.name)));
      auto parsed = spec::parse_metric_spec_text(*it->second.definition);
      if (!parsed) return Unexpected(failed(std::move(parsed.error())));
      MetricCompileContext nested = ctx;
      nested.visiting.push_back(m.metric_id);
      nested.grain = grain;
      return compile_in(*parsed, nested, session);
    }();
    return session.references.emplace(std::move(key), std::move(compiled)).first->second;
  };
  const auto& at_grain = compile_at(ctx.grain);
  if (!at_grain) return Unexpected(at_grain.error());
  const CompiledMetric& ref = *at_grain;
  CompiledMeasure out;
  out.series_sql = ref.series_sql;
  out.total_sql = ref.total_sql;
  if (m.aggregation) {
    const auto& a = *m.aggregation;
    std::string_view fn = a == "sum"      ? "SUM"
                          : a == "avg"    ? "AVG"
                          : a == "min"    ? "MIN"
                          : a == "max"    ? "MAX"
                          : a == "median" ? "MEDIAN"
                                          : "";
    const std::string value = ref.money && fn == "AVG"      ? money_mean("value", *ref.money)
                              : ref.money && fn == "MEDIAN" ? money_median("value", *ref.money)
                                                            : fmt::format("{}(value)", fn);
    if (!fn.empty())
      out.total_sql = fmt::format("SELECT DATE {} AS date, CAST({} AS DOUBLE) AS value FROM ({}) AS __m",
                                  last_literal(), value, ref.series_sql);
  }
  out.money = ref.money;
  out.percent_scale = own_scale(m.format) ? own_scale(m.format) : ref.percent_scale;
  if (m.over_time) {
    auto by_period = [&](MetricTimeGrain period) -> Result<std::string> {
      const auto& referenced = compile_at(period);
      if (!referenced) return Unexpected(referenced.error());
      return referenced->series_sql;
    };
    auto total = over_time(*m.over_time, by_period, ref.money);
    if (!total) return Unexpected(std::move(total.error()));
    out.total_sql = std::move(*total);
  }
  return out;
}

// Only segmentations compile; a funnel's or a retention's measures mean
// something of their own report, never their plain counts.
std::optional<Error> report_type_refusal(const spec::MetricQuerySpecV2& definition) {
  if (definition.report_type == "segmentation") return std::nullopt;
  return not_executable(fmt::format(
      "Report type \"{}\" metrics are preserved unchanged but not yet executable locally.", definition.report_type));
}

Result<CompiledMetric> compile_in(const spec::MetricQuerySpecV2& definition, const MetricCompileContext& ctx,
                                  Session& session) {
  auto first = dates::parse_date(ctx.range.from);
  if (!first) return Unexpected(failed(std::move(first.error())));
  auto last = dates::parse_date(ctx.range.to);
  if (!last) return Unexpected(failed(std::move(last.error())));
  if (auto refused = report_type_refusal(definition)) return Unexpected(std::move(*refused));
  const auto* output = std::get_if<spec::MeasureOutput>(&definition.metric_output.output);
  if (output == nullptr)
    return Unexpected(not_executable("Only measure-output saved metrics are executable locally today."));
  const spec::SeriesKind kind = spec::classify_series_kind(definition);
  static const MetricCatalog empty_catalog;
  MetricCompileContext local = ctx;
  if (local.catalog == nullptr) local.catalog = &empty_catalog;
  // The report's own days, trimmed, are what the SQL names.
  local.range = {dates::format_date(*first), dates::format_date(*last)};
  Compiler c{definition, local, session, *first, *last};

  std::map<std::string, CompiledMeasure, std::less<>> by_id;
  std::map<char, CompiledMeasure> by_letter;
  for (std::size_t i = 0; i < definition.measures.size(); ++i) {
    const auto& measure = definition.measures[i].measure;
    Result<CompiledMeasure> compiled = std::visit(
        [&](const auto& m) -> Result<CompiledMeasure> {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, spec::EventMeasure>) {
            return c.event(m);
          } else if constexpr (std::is_same_v<M, spec::EntityMeasure>) {
            if (m.data_type == "ads" || m.data_type == "aggregate") return c.ads(m);
            if (m.data_type == "users") return c.users(m);
            if (m.data_type == "groups")
              return Unexpected(
                  not_executable("Needs Groups \u2014 Groups are not set up in this workspace yet. Definition is "
                                 "preserved unchanged."));
            if (m.data_type == "search_console")
              return Unexpected(
                  not_executable("Needs Search Console data \u2014 not connected in this workspace yet. "
                                 "Definition is preserved unchanged."));
            return Unexpected(
                not_executable(fmt::format("Entity type \"{}\" is not yet executable locally.", m.data_type)));
          } else if constexpr (std::is_same_v<M, spec::AudienceMeasure>) {
            return Unexpected(
                not_executable("Needs Audiences \u2014 Audiences are not set up in this workspace yet. "
                               "Definition is preserved unchanged."));
          } else if constexpr (std::is_same_v<M, spec::MetricMeasure>) {
            return c.reference(m);
          } else {
            return c.formula(m, i, by_letter);
          }
        },
        measure);
    if (!compiled) return Unexpected(std::move(compiled.error()));
    if (compiled->series_sql.size() + compiled->total_sql.size() > kMaxSqlBytes)
      return Unexpected(
          failed(fmt::format("The SQL of measure \"{}\" exceeds {} bytes; simplify its formulas or "
                             "references.",
                             definition.measures[i].id(), kMaxSqlBytes)));
    char letter = static_cast<char>('A' + std::min<std::size_t>(i, 25));
    by_letter[letter] = *compiled;
    by_id[definition.measures[i].id()] = std::move(*compiled);
  }
  auto found = by_id.find(output->measure_id);
  if (found == by_id.end())
    return Unexpected(failed(fmt::format("metricOutput measureId \"{}\" was not found.", output->measure_id)));
  CompiledMetric out{found->second.series_sql, found->second.total_sql, found->second.percent_scale, kind,
                     found->second.money};
  return out;
}

}  // namespace

std::string truncate_to_grain(std::string_view expr, MetricTimeGrain grain) {
  if (grain == MetricTimeGrain::Day) return std::string(expr);
  return fmt::format("CAST(date_trunc('{}', {}) AS DATE)", grain_name(grain), expr);
}

EventAggregation event_aggregation(std::string_view aggregation) {
  const std::string a = text::ascii_lower(aggregation);
  auto any = [&](std::initializer_list<std::string_view> names) {
    return std::ranges::find(names, std::string_view(a)) != names.end();
  };
  if (any({"sum", "revenue"})) return EventAggregation::Sum;
  if (any({"avg", "average", "min", "max", "median"})) return EventAggregation::Statistic;
  if (any({"count", "total", "totals", "events"})) return EventAggregation::Count;
  if (any({"users", "unique", "uniques", "unique_users", "distinct_users"})) return EventAggregation::Users;
  if (any({"distinct", "distinct_count", "count_distinct"})) return EventAggregation::Distinct;
  return EventAggregation::Unknown;
}

std::string local_date_expr(std::string_view expr, std::string_view time_zone, dates::Date first, dates::Date last) {
  const date::time_zone* zone = nullptr;
  if (!time_zone.empty() && time_zone != "localtime") {
    try {
      zone = date::locate_zone(time_zone);
    } catch (const std::exception&) {
      zone = nullptr;
    }
  }
  if (zone == nullptr) return fmt::format("CAST({} AS DATE)", expr);
  using namespace std::chrono;
  // The offsets in force from a day before the first day to a day after the
  // last, so every event whose local day is in the range is shifted by the
  // offset of its own instant.
  sys_seconds from = sys_days(first) - days(1) + hours(12);
  if (last < first) last = first;
  sys_seconds until = sys_days(last) + days(2);
  struct Segment {
    sys_seconds begin;
    std::int64_t seconds;
  };
  std::vector<Segment> segments;
  for (sys_seconds at = from; at < until;) {
    auto info = zone->get_info(at);
    auto seconds = duration_cast<std::chrono::seconds>(info.offset).count();
    if (segments.empty() || segments.back().seconds != seconds) segments.push_back({at, seconds});
    if (info.end <= at) break;
    at = info.end;
  }
  // An old local mean time keeps its seconds (Monrovia was 44:30 behind
  // until 1972): cut to minutes, the last seconds of a day fell on the next.
  auto shift = [](std::int64_t seconds) {
    if (seconds % 60 == 0) return fmt::format("INTERVAL '{} minutes'", seconds / 60);
    return fmt::format("INTERVAL '{} seconds'", seconds);
  };
  if (segments.size() == 1) {
    // One offset for the whole range: the plain form.
    if (segments[0].seconds == 0) return fmt::format("CAST({} AS DATE)", expr);
    return fmt::format("CAST((CAST({} AS TIMESTAMP) + {}) AS DATE)", expr, shift(segments[0].seconds));
  }
  // Every offset of the range, however long, chosen by halves: a range of
  // decades holds a hundred changes, and each instant meets only as many
  // comparisons as halvings.
  std::function<std::string(std::size_t, std::size_t)> pick = [&](std::size_t lo, std::size_t hi) -> std::string {
    if (hi - lo == 1) return shift(segments[lo].seconds);
    const std::size_t mid = lo + (hi - lo) / 2;
    return fmt::format("CASE WHEN CAST({} AS TIMESTAMP) < TIMESTAMP '{}' THEN {} ELSE {} END", expr,
                       date::format("%Y-%m-%d %H:%M:%S", segments[mid].begin), pick(lo, mid), pick(mid, hi));
  };
  return fmt::format("CAST((CAST({} AS TIMESTAMP) + {}) AS DATE)", expr, pick(0, segments.size()));
}

std::string instant_bounds(std::string_view expr, std::string_view time_zone, dates::Date first, dates::Date last) {
  using namespace std::chrono;
  if (last < first) last = first;
  const date::time_zone* zone = nullptr;
  if (!time_zone.empty() && time_zone != "localtime") {
    try {
      zone = date::locate_zone(time_zone);
    } catch (const std::exception&) {
      zone = nullptr;
    }
  }
  // A day's first instant in the zone; a midnight the zone skips begins
  // the day at the change. Names that are no zone read as UTC, as the
  // local date does.
  auto start = [&](dates::Date day) -> sys_seconds {
    if (zone == nullptr) return sys_days(day);
    return zone->to_sys(date::local_seconds(duration_cast<seconds>(sys_days(day).time_since_epoch())),
                        date::choose::earliest);
  };
  const auto begin = start(first);
  const auto end = start(dates::Date(sys_days(last) + days(1)));
  return fmt::format("{0} >= TIMESTAMP '{1}' AND {0} < TIMESTAMP '{2}'", expr, date::format("%Y-%m-%d %H:%M:%S", begin),
                     date::format("%Y-%m-%d %H:%M:%S", end));
}

std::expected<CompiledMetric, MetricCompileError> compile_metric_spec(const spec::MetricQuerySpecV2& definition,
                                                                      const MetricCompileContext& context) {
  Session session;
  auto out = compile_in(definition, context, session);
  if (!out) return out;
  // DuckDB's C API ends a statement at its first NUL byte, so a name or value
  // holding one would run as a different statement.
  if (sqltext::has_nul(out->series_sql) || sqltext::has_nul(out->total_sql))
    return Unexpected(failed("The metric definition holds a NUL byte, which SQL text cannot carry."));
  return out;
}

std::expected<GroupedMeasure, MetricCompileError> compile_grouped_measure(const spec::MetricQuerySpecV2& definition,
                                                                          const spec::QueryMeasureV2& measure,
                                                                          const MetricCompileContext& context) {
  auto first = dates::parse_date(context.range.from);
  if (!first) return Unexpected(failed(std::move(first.error())));
  auto last = dates::parse_date(context.range.to);
  if (!last) return Unexpected(failed(std::move(last.error())));
  // As the series and the total refuse it.
  if (auto refused = report_type_refusal(definition)) return Unexpected(std::move(*refused));
  static const MetricCatalog empty_catalog;
  MetricCompileContext local = context;
  if (local.catalog == nullptr) local.catalog = &empty_catalog;
  local.range = {dates::format_date(*first), dates::format_date(*last)};
  Session session;
  Compiler c{definition, local, session, *first, *last};
  const std::string range_tail =
      fmt::format(" BETWEEN DATE {} AND DATE {}", sqltext::literal(local.range.from), sqltext::literal(local.range.to));
  auto filter_of = [](const std::string& condition) { return fmt::format(" FILTER (WHERE {})", condition); };
  auto unsupported = [] {
    return Unexpected(failed("Breakdowns currently support Event, Ads, and Event/Ads Saved Metrics."));
  };
  Result<GroupedMeasure> out = std::visit(
      [&](const auto& m) -> Result<GroupedMeasure> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, spec::EventMeasure>) {
          if (m.first_time_only.value_or(false))
            return Unexpected(failed(
                "Breakdowns cannot count only each person's first event; ask for this measure without breakdowns."));
          if (m.member_qualification)
            return Unexpected(failed(
                "Breakdowns cannot apply a measure's qualification rule; ask for this measure without breakdowns."));
          if (m.over_time)
            return Unexpected(
                failed("Breakdowns cannot apply an over-time statistic; ask for this measure without breakdowns."));
          auto p = c.event_parts(m);
          if (!p) return Unexpected(std::move(p.error()));
          std::vector<std::string> conditions = p->conditions;
          conditions.push_back(std::string("e.") + kGroupedDateColumn + range_tail);
          GroupedMeasure g;
          g.table = GroupedMeasure::Table::Events;
          g.relation = p->table;
          g.date = p->date;
          g.condition = join_where(conditions);
          g.value = p->value(false, filter_of(g.condition));
          g.uses_customers = p->uses_customers;
          g.percent_scale = own_scale(m.format);
          return g;
        } else if constexpr (std::is_same_v<M, spec::EntityMeasure>) {
          if (m.data_type != "ads" && m.data_type != "aggregate") return unsupported();
          if (m.over_time)
            return Unexpected(
                failed("Breakdowns cannot apply an over-time statistic; ask for this measure without breakdowns."));
          auto rows = c.ads_parts(m, "");
          if (!rows) return Unexpected(std::move(rows.error()));
          GroupedMeasure g;
          g.table = GroupedMeasure::Table::Ads;
          g.relation = "\"models\".\"ads\"";
          g.date = rows->date;
          g.condition = join_where(rows->conditions);
          auto p = c.ads_parts(m, filter_of(g.condition));
          if (!p) return Unexpected(std::move(p.error()));
          g.value = std::move(p->value);
          g.percent_scale = p->scale;
          return g;
        } else {
          return unsupported();
        }
      },
      measure.measure);
  if (out && (sqltext::has_nul(out->value) || sqltext::has_nul(out->condition)))
    return Unexpected(failed("The metric definition holds a NUL byte, which SQL text cannot carry."));
  return out;
}

}  // namespace tarvo_engine::metrics
