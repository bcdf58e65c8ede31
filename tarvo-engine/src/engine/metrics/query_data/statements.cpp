#include "engine/metrics/query_data/statements.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <date/date.h>
#include <fmt/format.h>

#include "duck/duck.hpp"
#include "engine/metrics/query_data/request.hpp"
#include "engine/studio/deadline.hpp"
#include "sqltext/quote.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::metrics::query_data {
namespace {

using Unexpected = std::unexpected<std::string>;

bool has(const std::vector<std::string>* cols, std::string_view name) {
  return cols != nullptr && std::find(cols->begin(), cols->end(), name) != cols->end();
}

std::string number_sql(double v) {
  if (std::isfinite(v) && std::floor(v) == v) return fmt::format("{:.1f}", v);
  return fmt::format("{}", v);
}

// The formula over the value expressions of the measures before it; a
// reference to itself or a later measure reads NULL.
std::string formula_sql(const spec::FormulaExpr& e, const std::vector<std::string>& before) {
  return spec::formula_sql(e, number_sql, [&](std::size_t position) {
    return position < before.size() ? before[position] : std::string("NULL");
  });
}

struct Range {
  dates::Date first;
  dates::Date last;
  std::string from;
  std::string to;
  std::int64_t days = 0;  // from `from` to `to`, 0 when equal
};

std::expected<Range, std::string> read_range(std::string_view from, std::string_view to) {
  auto f = dates::parse_date(from);
  if (!f) return Unexpected(std::move(f.error()));
  auto t = dates::parse_date(to);
  if (!t) return Unexpected(std::move(t.error()));
  Range r{*f, *t, dates::format_date(*f), dates::format_date(*t)};
  r.days = (std::chrono::sys_days(*t) - std::chrono::sys_days(*f)).count();
  return r;
}

// About how long the formula's text over `before` is, counted before it is
// written: a formula reading a formula before it writes that one's text at
// each reference, so a chain of them multiplies the text at every step.
std::size_t formula_length(const spec::FormulaExpr& e, const std::vector<std::string>& before) {
  using E = spec::FormulaExpr;
  if (const auto* m = std::get_if<E::Measure>(&e.node))
    return m->position < before.size() ? before[m->position].size() : 4;
  if (const auto* n = std::get_if<E::Neg>(&e.node)) return 8 + formula_length(*n->operand, before);
  if (const auto* o = std::get_if<E::Operation>(&e.node))
    return 96 + formula_length(*o->left, before) + formula_length(*o->right, before);
  return 32;
}

// The most text one formula may be written as: far past any formula a
// person writes, and short of a statement the warehouse would take long
// to read, or of one too long to be held at all.
constexpr std::size_t kMostFormulaText = std::size_t{1} << 20;

std::expected<std::string, std::string> formula_value(const GovernedMeasure::Formula& f, const Range& range,
                                                      const std::vector<std::string>& before) {
  auto tree = parse_formula_with_days(f.expression, range.days + 1);
  if (!tree) return Unexpected(std::move(tree.error()));
  if (formula_length(*tree, before) > kMostFormulaText)
    return Unexpected(
        "A formula reads the formulas before it too many times over to be written as one statement: refer to each "
        "of them fewer times, or to the measures they read.");
  const double multiplier = f.format == "percentage" && spec::formula_has_ratio(*tree) ? 100.0 : 1.0;
  return fmt::format("(({}) * {:.1f})", formula_sql(*tree, before), multiplier);
}

std::string compile_message(MetricCompileError e) {
  if (e.kind == MetricCompileError::Kind::NotExecutable) return "NOT_EXPRESSIBLE: " + e.message;
  return std::move(e.message);
}

std::expected<std::string, std::string> no_nul(std::string sql) {
  if (sqltext::has_nul(sql)) return Unexpected("The query holds a NUL byte, which SQL text cannot carry.");
  return sql;
}

}  // namespace

std::expected<std::string, std::string> series_sql(const std::vector<GovernedMeasure>& measures, std::string_view from,
                                                   std::string_view to, std::optional<spec::MetricTimeGrain> grain,
                                                   const MetricCatalog& catalog, const SavedMetricsById& saved) {
  auto range = read_range(from, to);
  if (!range) return Unexpected(std::move(range.error()));
  std::vector<std::string> values, ctes, spine, joins, columns;
  if (grain) columns.emplace_back("CAST(__spine.date AS VARCHAR) AS \"date\"");
  for (std::size_t i = 0; i < measures.size(); ++i) {
    const auto& m = measures[i];
    std::string value;
    if (const auto* f = std::get_if<GovernedMeasure::Formula>(&m.kind)) {
      auto v = formula_value(*f, *range, values);
      if (!v) return Unexpected(std::move(v.error()));
      value = std::move(*v);
    } else {
      const auto& d = std::get<GovernedMeasure::Definition>(m.kind);
      auto parsed = spec::parse_metric_spec(d.spec);
      if (!parsed) return Unexpected(std::move(parsed.error()));
      MetricCompileContext ctx;
      if (d.metric_id) ctx.visiting.push_back(*d.metric_id);
      ctx.catalog = &catalog;
      ctx.saved_metrics = &saved;
      ctx.range = {range->from, range->to};
      ctx.time_zone = catalog.time_zone;
      ctx.grain = grain.value_or(spec::MetricTimeGrain::Day);
      auto compiled = compile_metric_spec(*parsed, ctx);
      if (!compiled) return Unexpected(compile_message(std::move(compiled.error())));
      const double multiplier = d.format == "percentage" && compiled->percent_scale == 1 ? 100.0 : 1.0;
      std::string name = fmt::format("__m_{}", i);
      ctes.push_back(fmt::format("{} AS (\n{}\n)", name, grain ? compiled->series_sql : compiled->total_sql));
      if (grain) {
        spine.push_back(fmt::format("SELECT date FROM {}", name));
        joins.push_back(fmt::format("\nLEFT JOIN {0} ON __spine.date = {0}.date", name));
      } else {
        joins.push_back(fmt::format("\nLEFT JOIN {} ON TRUE", name));
      }
      value = fmt::format("({}.value * {:.1f})", name, multiplier);
    }
    columns.push_back(fmt::format("CAST({} AS DOUBLE) AS {}", value, sqltext::identifier(m.label())));
    values.push_back(std::move(value));
  }
  std::string spine_sql = grain && !spine.empty() ? fmt::format("{}", fmt::join(spine, "\n  UNION\n  "))
                                                  : fmt::format("SELECT DATE {} AS date", sqltext::literal(range->to));
  ctes.push_back(fmt::format("__spine AS (\n  {}\n)", spine_sql));
  std::string sql = fmt::format("WITH {}\nSELECT {}\nFROM __spine{}{}", fmt::join(ctes, ",\n"),
                                fmt::join(columns, ", "), fmt::join(joins, ""), grain ? "\nORDER BY 1 ASC" : "");
  return no_nul(std::move(sql));
}

namespace {

// The aggregations a grouped statement writes for an event measure.
bool grouped_event_aggregation(std::string_view agg) {
  static constexpr std::string_view words[] = {"count",  "total",        "totals", "events",  "total_events",
                                               "unique", "unique_users", "users",  "uniques", "distinct_users",
                                               "sum",    "revenue",      "avg",    "average"};
  return std::find(std::begin(words), std::end(words), agg) != std::end(words);
}

constexpr const char* kBreakdownKinds = "Breakdowns currently support Event, Ads, and Event/Ads Saved Metrics.";
constexpr const char* kNoAdsTable =
    "NOT_EXPRESSIBLE: No Ads table (models.ads) is available yet. Sync or map an Ads source first.";

// The definition's output measure as one aggregate.
std::expected<GroupedMeasure, std::string> grouped(const GovernedMeasure::Definition& d, std::size_t index,
                                                   const Range& range, const MetricCatalog& catalog) {
  auto parsed = spec::parse_metric_spec(d.spec);
  if (!parsed) return Unexpected(std::move(parsed.error()));
  if (parsed->measures.empty()) return Unexpected(fmt::format("Measure {} has no definition.", index));
  const auto* output = std::get_if<spec::MeasureOutput>(&parsed->metric_output.output);
  if (output == nullptr)
    return Unexpected("NOT_EXPRESSIBLE: Only measure-output saved metrics are executable locally today.");
  const spec::QueryMeasureV2* chosen = nullptr;
  for (const auto& m : parsed->measures) {
    if (m.id() == output->measure_id) chosen = &m;
  }
  if (chosen == nullptr)
    return Unexpected(fmt::format("metricOutput measureId \"{}\" was not found.", output->measure_id));
  if (const auto* e = std::get_if<spec::EventMeasure>(&chosen->measure)) {
    std::string agg = text::ascii_lower(e->aggregation);
    if (!grouped_event_aggregation(agg))
      return Unexpected(fmt::format("Breakdown aggregation \"{}\" is not supported.", agg));
  } else if (const auto* n = std::get_if<spec::EntityMeasure>(&chosen->measure)) {
    if (n->data_type != "ads" && n->data_type != "aggregate") return Unexpected(kBreakdownKinds);
  } else {
    return Unexpected(kBreakdownKinds);
  }
  MetricCompileContext ctx;
  if (d.metric_id) ctx.visiting.push_back(*d.metric_id);
  ctx.catalog = &catalog;
  ctx.range = {range.from, range.to};
  ctx.time_zone = catalog.time_zone;
  auto g = compile_grouped_measure(*parsed, *chosen, ctx);
  if (!g) return Unexpected(compile_message(std::move(g.error())));
  if (d.format == "percentage" && g->percent_scale == 1) g->value = fmt::format("(({}) * 100.0)", g->value);
  return std::move(*g);
}

// The events of the range with each row's local date computed once, then
// customers. The range's local days are first bounds on the stored
// instants, which keep the same rows and spare the rows outside it the
// local date.
std::string events_rows(std::string_view key, const std::vector<std::string>* cols, std::string_view zone,
                        dates::Date first, dates::Date last, bool join_customers) {
  const std::string time = has(cols, "event_time") ? "e.\"event_time\"" : "e.\"timestamp\"";
  std::string relation;
  for (const auto& part : quote_dotted_name(key, '.')) relation += (relation.empty() ? "" : ".") + part;
  return fmt::format("(SELECT e.*, {} AS {} FROM {} AS e WHERE {}) AS e{}", local_date_expr(time, zone, first, last),
                     kGroupedDateColumn, relation, instant_bounds(time, zone, first, last),
                     join_customers ? " LEFT JOIN \"models\".\"customers\" AS c ON e.\"vuid\" = c.\"vuid\"" : "");
}

std::string unknown_or(std::string_view expr) { return fmt::format("COALESCE({}, '(unknown)')", expr); }

std::string json_text(std::string_view alias, std::string_view key) {
  return fmt::format("json_extract_string({}.\"properties\", {})", alias,
                     sqltext::literal(sqltext::json_key_path(key)));
}

}  // namespace

std::expected<BreakdownStatement, std::string> breakdown_sql(const std::vector<GovernedMeasure>& measures,
                                                             const std::vector<std::string>& breakdowns,
                                                             std::string_view from, std::string_view to,
                                                             std::optional<spec::MetricTimeGrain> grain,
                                                             const MetricCatalog& catalog) {
  const std::string events_key = catalog.columns("models.events")            ? "models.events"
                                 : catalog.columns("tarvo.canonical_events") ? "tarvo.canonical_events"
                                                                             : "";
  const auto* event_cols = events_key.empty() ? nullptr : catalog.columns(events_key);
  const auto* ads_cols = catalog.columns("models.ads");
  const auto* customer_cols = catalog.columns("models.customers");

  // Which rows: the Ads path when every definition measure reads Ads rows.
  bool ads_path = true;
  for (const auto& m : measures) {
    const auto* d = std::get_if<GovernedMeasure::Definition>(&m.kind);
    if (d == nullptr) continue;
    auto parsed = spec::parse_metric_spec(d->spec);
    bool ads = parsed.has_value() && !parsed->measures.empty();
    for (const auto& x : parsed ? parsed->measures : std::vector<spec::QueryMeasureV2>{}) {
      const auto* n = std::get_if<spec::EntityMeasure>(&x.measure);
      if (n == nullptr || (n->data_type != "ads" && n->data_type != "aggregate")) ads = false;
    }
    if (!ads) ads_path = false;
  }

  std::vector<std::string> names, items;
  bool join_customers = false;
  for (const auto& b : breakdowns) {
    if (b.starts_with("group:"))
      return Unexpected(fmt::format(
          "NOT_EXPRESSIBLE: Breakdown \"{}\" requires Groups, which are not set up in this workspace yet.", b));
    std::string name = b.starts_with("user:") ? b.substr(b.rfind(':') + 1) : b;
    if (name.empty())
      return Unexpected(fmt::format("Breakdown \"{}\" names no property: write one after the last \":\".", b));
    std::string expr;
    if (ads_path) {
      // Formulas alone read Ads rows too, which a workspace without Ads
      // does not have.
      if (ads_cols == nullptr) return Unexpected(kNoAdsTable);
      std::string lower = text::ascii_lower(b);
      std::string column;
      if (lower == "channel" || lower == "platform" || lower == "ad_platform")
        column = "v_ad_platform";
      else if (lower == "campaign" || lower == "campaign_name")
        column = "v_campaign_name";
      else if (has(ads_cols, b))
        column = b;
      else
        return Unexpected(fmt::format("Breakdown \"{}\" was not found on models.ads.", b));
      expr = unknown_or(fmt::format("CAST(a.{} AS VARCHAR)", sqltext::identifier(column)));
    } else if (b.starts_with("user:")) {
      // Without Customers the join names a table that is not there.
      if (customer_cols == nullptr)
        return Unexpected(fmt::format(
            "Breakdown \"{}\" reads Customers, but no Customers table (models.customers) is available yet. Enable "
            "Identity Resolution or map a People source first.",
            b));
      join_customers = true;
      expr = has(customer_cols, name) ? unknown_or(fmt::format("CAST(c.{} AS VARCHAR)", sqltext::identifier(name)))
                                      : unknown_or(json_text("c", name));
    } else {
      expr = has(event_cols, b) ? unknown_or(fmt::format("CAST(e.{} AS VARCHAR)", sqltext::identifier(b)))
                                : unknown_or(json_text("e", b));
    }
    names.push_back(std::move(name));
    items.push_back(std::move(expr));
  }

  auto range = read_range(from, to);
  if (!range) return Unexpected(std::move(range.error()));
  if (!ads_path && event_cols == nullptr) return Unexpected("No Events table is available yet.");

  // The base column of each definition measure, then the formulas over them.
  std::vector<std::string> base_values;  // "__m{i}" or empty for formulas
  std::vector<std::string> conditions;
  std::vector<std::string> outer_values(measures.size());
  // Every definition is read before the rows are chosen, so a measure that
  // cannot be broken down is named as such, not as a mix of Ads and events.
  std::vector<std::optional<GroupedMeasure>> read(measures.size());
  for (std::size_t i = 0; i < measures.size(); ++i) {
    const auto* d = std::get_if<GovernedMeasure::Definition>(&measures[i].kind);
    if (d == nullptr) continue;
    auto g = grouped(*d, i, *range, catalog);
    if (!g) return Unexpected(std::move(g.error()));
    read[i] = std::move(*g);
  }
  for (std::size_t i = 0; i < measures.size(); ++i) {
    if (!read[i]) continue;
    auto& g = read[i];
    if ((g->table == GroupedMeasure::Table::Ads) != ads_path)
      return Unexpected(
          "Breakdowns cannot mix Ads measures with event measures in one query; ask for them separately.");
    join_customers = join_customers || g->uses_customers;
    conditions.push_back(fmt::format("({})", g->condition));
    base_values.push_back(fmt::format("CAST({} AS DOUBLE) AS __m{}", g->value, i));
    outer_values[i] = fmt::format("__base.__m{}", i);
  }
  // A formula reads a definition's base column wherever it stands, and a
  // formula before it as that formula's value; a formula has no base
  // column, so itself and later formulas read NULL.
  std::vector<std::string> refs;
  for (std::size_t i = 0; i < measures.size(); ++i)
    refs.push_back(read[i] ? fmt::format("__base.__m{}", i) : std::string("NULL"));
  for (std::size_t i = 0; i < measures.size(); ++i) {
    const auto* f = std::get_if<GovernedMeasure::Formula>(&measures[i].kind);
    if (f == nullptr) continue;
    auto v = formula_value(*f, *range, refs);
    if (!v) return Unexpected(std::move(v.error()));
    outer_values[i] = fmt::format("CAST({} AS DOUBLE)", *v);
    refs[i] = std::move(*v);
  }

  std::string date;
  std::string from_sql;
  std::string where;
  if (ads_path) {
    date = "CAST(a.\"v_date\" AS DATE)";
    from_sql = "\"models\".\"ads\" AS a";
    where =
        fmt::format("{} BETWEEN DATE {} AND DATE {}", date, sqltext::literal(range->from), sqltext::literal(range->to));
  } else {
    date = std::string("e.") + kGroupedDateColumn;
    from_sql = events_rows(events_key, event_cols, catalog.time_zone, range->first, range->last, join_customers);

    where =
        fmt::format("{} BETWEEN DATE {} AND DATE {}", date, sqltext::literal(range->from), sqltext::literal(range->to));
  }
  // Rows no measure reads are left out before grouping; each measure's
  // conditions hold its range.
  if (!conditions.empty()) where = fmt::format("{}", fmt::join(conditions, " OR "));

  std::vector<std::string> base, group, outer;
  if (grain) {
    base.push_back(fmt::format("CAST({} AS VARCHAR) AS \"date\"", truncate_to_grain(date, *grain)));
    outer.emplace_back("\"date\"");
  }
  // Grouped under names of their own: two breakdowns may answer under one
  // name ("plan" and "user:plan"), or under the date's.
  for (std::size_t i = 0; i < items.size(); ++i) {
    base.push_back(fmt::format("{} AS \"__b{}\"", items[i], i));
    outer.push_back(fmt::format("\"__b{}\" AS {}", i, sqltext::identifier(names[i])));
  }
  for (std::size_t i = 0; i < base.size(); ++i) group.push_back(std::to_string(i + 1));
  for (auto& v : base_values) base.push_back(std::move(v));
  for (std::size_t i = 0; i < measures.size(); ++i)
    outer.push_back(fmt::format("{} AS {}", outer_values[i], sqltext::identifier(measures[i].label())));
  std::string grouping = group.empty() ? "" : fmt::format("\nGROUP BY {}", fmt::join(group, ", "));
  // Ordered by the date, then by every breakdown, so that the rows a cut
  // keeps are the same from one run to the next.
  std::vector<std::string> order;
  for (const auto& g : group) order.push_back(g + " ASC");
  if (order.empty()) order.emplace_back("1 ASC");
  BreakdownStatement out;
  auto sql = no_nul(
      fmt::format("WITH __base AS (\n  SELECT\n  {}\n  FROM {}\n  WHERE {}{}\n)\nSELECT {}\nFROM __base\nORDER BY {}",
                  fmt::join(base, ",\n  "), from_sql, where, grouping, fmt::join(outer, ", "), fmt::join(order, ", ")));
  if (!sql) return Unexpected(std::move(sql.error()));
  out.sql = std::move(*sql);
  out.columns = std::move(names);
  return out;
}

std::optional<std::string> combined_totals_sql(const std::vector<GovernedMeasure>& measures,
                                               const std::vector<dates::DateRange>& periods,
                                               const MetricCatalog& catalog) {
  std::optional<GroupedMeasure::Table> table;
  std::string relation;
  std::vector<std::string> parts;
  for (std::size_t p = 0; p < periods.size(); ++p) {
    auto range = read_range(periods[p].from, periods[p].to);
    if (!range) return std::nullopt;
    bool join_customers = false;
    // A formula reads the measures before it as the series does: their
    // values, NULL for itself and later ones.
    std::vector<std::string> base, conditions, outer, values;
    for (std::size_t i = 0; i < measures.size(); ++i) {
      const std::string column = fmt::format("__p{}_m{}", p, i);
      if (const auto* f = std::get_if<GovernedMeasure::Formula>(&measures[i].kind)) {
        auto v = formula_value(*f, *range, values);
        if (!v) return std::nullopt;
        outer.push_back(fmt::format("CAST({} AS DOUBLE) AS {}", *v, column));
        values.push_back(std::move(*v));
        continue;
      }
      auto g = grouped(std::get<GovernedMeasure::Definition>(measures[i].kind), i, *range, catalog);
      if (!g || (table && *table != g->table) || (!relation.empty() && relation != g->relation)) return std::nullopt;
      table = g->table;
      relation = g->relation;
      join_customers = join_customers || g->uses_customers;
      conditions.push_back(fmt::format("({})", g->condition));
      base.push_back(fmt::format("CAST({} AS DOUBLE) AS __m{}", g->value, i));
      outer.push_back(fmt::format("__base.__m{} AS {}", i, column));
      values.push_back(fmt::format("__base.__m{}", i));
    }
    if (!table) return std::nullopt;
    std::string from;
    if (*table == GroupedMeasure::Table::Ads) {
      from = relation + " AS a";
    } else {
      const std::string key = catalog.columns("models.events") ? "models.events" : "tarvo.canonical_events";
      from = events_rows(key, catalog.columns(key), catalog.time_zone, range->first, range->last, join_customers);
    }
    parts.push_back(
        fmt::format("(WITH __base AS (\n  SELECT\n  {}\n  FROM {}\n  WHERE {}\n)\nSELECT {}\nFROM __base) AS __t{}",
                    fmt::join(base, ",\n  "), from, fmt::join(conditions, " OR "), fmt::join(outer, ", "), p));
  }
  if (parts.empty()) return std::nullopt;
  auto sql = no_nul(fmt::format("SELECT *\nFROM {}", fmt::join(parts, "\nCROSS JOIN ")));
  if (!sql) return std::nullopt;
  return std::move(*sql);
}

namespace {

std::string time_text(std::int64_t count, duck::Type type) {
  using namespace std::chrono;
  sys_time<microseconds> at;
  switch (type) {
    case duck::Type::TimestampS:
      at = sys_seconds(seconds(count));
      break;
    case duck::Type::TimestampMs:
      at = sys_time<microseconds>(milliseconds(count));
      break;
    case duck::Type::TimestampNs:
      at = sys_time<microseconds>(duration_cast<microseconds>(nanoseconds(count)));
      break;
    default:
      at = sys_time<microseconds>(microseconds(count));
  }
  std::string out = at == floor<seconds>(at) ? date::format("%F %T", floor<seconds>(at)) : date::format("%F %T", at);
  if (type == duck::Type::TimestampTz) out += "+00";
  return out;
}

decode::Node cell(const duck::Vector& v, std::size_t row) {
  using duck::Type;
  if (v.is_null(row)) return decode::Node::null();
  switch (v.type()) {
    case Type::Boolean:
      return decode::Node::boolean_value(v.boolean(row));
    case Type::TinyInt:
    case Type::SmallInt:
    case Type::Integer:
    case Type::BigInt:
      return decode::Node::integer(v.int64(row));
    case Type::Float:
    case Type::Double: {
      double d = v.float64(row);
      return std::isfinite(d) ? decode::Node::floating(d) : decode::Node::null();
    }
    case Type::Varchar:
      return decode::Node::string(v.bytes(row));
    case Type::UTinyInt:
    case Type::USmallInt:
    case Type::UInteger:
    case Type::UBigInt:
      return decode::Node::string(std::to_string(v.uint64(row)));
    case Type::Decimal:
      return decode::Node::string(v.decimal_text(row));
    case Type::Date:
      return decode::Node::string(
          dates::format_date(dates::Date(std::chrono::sys_days(std::chrono::days(v.days(row))))));
    case Type::Timestamp:
    case Type::TimestampS:
    case Type::TimestampMs:
    case Type::TimestampNs:
    case Type::TimestampTz:
      return decode::Node::string(time_text(v.count(row), v.type()));
    default:
      return decode::Node::string(v.diagnostic(row));
  }
}

MetricError statement_error(const errs::Error& e, const studio::Deadline& deadline) {
  auto k = duck::kind(e);
  if (k == duck::ErrorKind::OutOfMemory) return errs::failure(MetricErrorKind::OutOfMemory, e);
  if (k == duck::ErrorKind::Interrupted || deadline.expired())
    return errs::failure(MetricErrorKind::Timeout,
                         errs::Error(std::string(studio::message(studio::StudioError::Interrupted))).caused_by(e));
  return errs::failure(MetricErrorKind::Invalid, e.message());
}

}  // namespace

std::expected<ReadRows, MetricError> query_rows(MetricsEnv& env, const std::string& sql, std::size_t column_count,
                                                const RowWindow& window) {
  auto reader = env.reader();
  if (!reader) return std::unexpected(errs::failure(MetricErrorKind::Warehouse, std::move(reader.error())));
  if (auto refused = held_back(env, *reader, sql)) return std::unexpected(std::move(*refused));
  auto deadline = studio::Deadline::start(*reader, env.statement_limit);
  auto prepared = reader->prepare(sql);
  if (!prepared) return std::unexpected(statement_error(prepared.error(), deadline));
  auto stream = prepared->stream();
  if (!stream) return std::unexpected(statement_error(stream.error(), deadline));
  if (stream->column_count() < column_count)
    return std::unexpected(errs::failure(
        MetricErrorKind::Invalid,
        fmt::format("The statement gave {} columns where {} were expected.", stream->column_count(), column_count)));
  ReadRows out;
  const std::size_t keep = window.keep.value_or(0);
  auto compact = [&] {
    std::stable_sort(out.rows.begin(), out.rows.end(), window.order);
    if (window.keep && out.rows.size() > keep) out.rows.resize(keep);
  };
  for (;;) {
    auto more = stream->next();
    if (!more) return std::unexpected(statement_error(more.error(), deadline));
    if (!*more) break;
    const std::size_t n = stream->rows();
    for (std::size_t r = 0; r < n; ++r) {
      ++out.total;
      if (window.keep && !window.order && out.rows.size() >= keep) continue;
      Row row;
      row.reserve(column_count);
      for (std::size_t c = 0; c < column_count; ++c) row.push_back(cell(stream->column(c), r));
      out.rows.push_back(std::move(row));
      // The rows kept so far stay ahead of later ones that sort equal, so
      // cutting now and again keeps what one stable sort of all would.
      if (window.keep && window.order && out.rows.size() >= 2 * keep + 1024) compact();
    }
  }
  if (window.order) compact();
  return out;
}

}  // namespace tarvo_engine::metrics::query_data
