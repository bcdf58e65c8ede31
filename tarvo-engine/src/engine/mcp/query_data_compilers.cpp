#include "engine/mcp/query_data_compilers.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/query_data.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::mcp::query_data {

namespace {

using Json = nlohmann::ordered_json;

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The trimmed text of a value; none when absent, not a text or blank.
std::optional<std::string> word_of(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view trimmed = text::trim_unicode(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> word(const Json& arguments, std::string_view key) { return word_of(member(arguments, key)); }

// The value of the first of two keys that is present.
const Json* first_present(const Json& arguments, std::string_view first, std::string_view second) {
  const Json* value = member(arguments, first);
  return value ? value : member(arguments, second);
}

// A range of whole days on a time column: from the first day's midnight to
// before the midnight after the last.
std::vector<std::string> day_bounds(std::string_view column, std::string_view from, std::string_view to) {
  return {fmt::format("{} >= TIMESTAMP {}", column, day_start(from)),
          fmt::format("{} < TIMESTAMP {} + INTERVAL 1 DAY", column, day_start(to))};
}

std::string where(const std::vector<std::string>& conditions, std::string_view separator) {
  return fmt::format("{}", fmt::join(conditions, separator));
}

Json sql_spec(std::string_view from, std::string_view to, const std::string& sql) {
  return Json{{"analysisType", "sql"}, {"from", from}, {"to", to}, {"customSql", sql}};
}

// A non-negative JSON integer, or none.
std::optional<std::uint64_t> whole(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  auto n = value->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// --- segmentation -----------------------------------------------------------

// A path into a JSON column (properties.plan) reads as JSON: a property held
// as JSON null is no SQL NULL, and its text keeps the JSON quotes. Counts
// and breakdowns read such a path as the property's own value and text; a
// struct field or a plain column reads as it stands.
bool may_be_json(const std::string& column) { return column.find('.') != std::string::npos; }

std::string counted_value(const std::string& column) {
  if (!may_be_json(column)) return column;
  return fmt::format("CASE WHEN typeof({0}) = 'JSON' AND CAST({0} AS VARCHAR) = 'null' THEN NULL ELSE {0} END", column);
}

std::string label_text(const std::string& column) {
  if (!may_be_json(column)) return fmt::format("CAST({} AS VARCHAR)", column);
  return fmt::format(
      "CASE WHEN typeof({0}) = 'JSON' THEN json_extract_string(CAST({0} AS VARCHAR), '$') ELSE CAST({0} AS VARCHAR) "
      "END",
      column);
}

struct Column {
  std::string sql;
  std::string alias;
};

std::expected<std::string, std::string> segmentation_table(const Json& arguments) {
  const Json* value = member(arguments, "table");
  if (!value || !value->is_string()) {
    return std::unexpected(
        std::string("Segmentation query requires `table` (e.g. `models.ads`, `models.events`, or `raw.<table>`)."));
  }
  std::string_view table = text::trim_unicode(value->get_ref<const std::string&>());
  auto dot = table.find('.');
  if (dot == std::string_view::npos) {
    return std::unexpected(fmt::format(
        "Invalid table \"{}\". Use a schema-qualified table like `models.ads`, `models.events`, or `raw.<table>`.",
        table));
  }
  std::string_view schema = table.substr(0, dot);
  std::string_view name = table.substr(dot + 1);
  if ((schema != "models" && schema != "raw") || !is_identifier(name)) {
    return std::unexpected(
        fmt::format("Invalid table \"{}\". Only `models.<view>` and `raw.<table>` identifiers are allowed.", table));
  }
  return fmt::format("{}.{}", schema, name);
}

std::expected<Column, std::string> breakdown_column(std::string_view written) {
  auto sql = column_sql(written, "breakdown column");
  if (!sql) return std::unexpected(sql.error());
  std::string_view trimmed = text::trim_unicode(written);
  auto dot = trimmed.rfind('.');
  auto alias = check_alias(dot == std::string_view::npos ? trimmed : trimmed.substr(dot + 1));
  if (!alias) return std::unexpected(alias.error());
  return Column{std::move(*sql), std::move(*alias)};
}

std::expected<std::vector<Column>, std::string> segmentation_breakdowns(const Json& arguments) {
  std::vector<Column> out;
  const Json* list = member(arguments, "breakdowns");
  if (list && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_string()) return std::unexpected(std::string("`breakdowns` items must be column name strings."));
      auto column = breakdown_column(item.get_ref<const std::string&>());
      if (!column) return std::unexpected(column.error());
      out.push_back(std::move(*column));
    }
    return out;
  }
  auto single = word(arguments, "breakdown");
  if (single && *single != "none") {
    auto column = breakdown_column(*single);
    if (!column) return std::unexpected(column.error());
    out.push_back(std::move(*column));
  }
  return out;
}

std::expected<Column, std::string> segmentation_measure(const Json& measure, std::size_t position) {
  if (!measure.is_object()) {
    return std::unexpected(
        std::string("Each measure must be an object with `aggregation` and optional `column`/`alias`."));
  }
  const Json* written = member(measure, "aggregation");
  std::string aggregation = written && written->is_string()
                                ? text::ascii_lower(text::trim_unicode(written->get_ref<const std::string&>()))
                                : std::string("count");
  auto column = word_of(member(measure, "column"));
  auto named = [&]() {
    std::string name = column.value_or("");
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
  };
  std::string expression;
  std::string alias;
  if (aggregation == "sum" || aggregation == "avg" || aggregation == "min" || aggregation == "max") {
    if (!column) return std::unexpected(fmt::format("{} measure requires `column`.", aggregation));
    auto sql = column_sql(*column, "measure column");
    if (!sql) return std::unexpected(sql.error());
    std::string upper = aggregation;
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    expression = fmt::format("COALESCE({}(CAST({} AS DOUBLE)), 0)", upper, *sql);
    alias = fmt::format("{}_{}", aggregation, named());
  } else if (aggregation == "count") {
    if (!column || *column == "*") {
      expression = "COUNT(*)";
      alias = "row_count";
    } else {
      auto sql = column_sql(*column, "measure column");
      if (!sql) return std::unexpected(sql.error());
      expression = fmt::format("COUNT({})", counted_value(*sql));
      alias = fmt::format("count_{}", named());
    }
  } else if (aggregation == "count_distinct") {
    if (!column) return std::unexpected(std::string("count_distinct measure requires `column`."));
    auto sql = column_sql(*column, "measure column");
    if (!sql) return std::unexpected(sql.error());
    expression = fmt::format("COUNT(DISTINCT {})", counted_value(*sql));
    alias = fmt::format("unique_{}", named());
  } else {
    return std::unexpected(fmt::format(
        "Unsupported measure aggregation \"{}\". Expected: count, count_distinct, sum, avg, min, max.", aggregation));
  }
  if (auto given = word_of(member(measure, "alias"))) {
    auto checked = check_alias(*given);
    if (!checked) return std::unexpected(checked.error());
    alias = std::move(*checked);
  } else if (!check_alias(alias)) {
    alias = fmt::format("metric_{}", position);
  }
  return Column{fmt::format("{} AS {}", expression, alias), alias};
}

std::expected<std::vector<Column>, std::string> segmentation_measures(const Json& arguments) {
  const Json* list = member(arguments, "measures");
  if (!list || !list->is_array()) return std::vector<Column>{{"COUNT(*) AS row_count", "row_count"}};
  if (list->empty()) return std::unexpected(std::string("`measures` cannot be empty."));
  std::vector<Column> out;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto measure = segmentation_measure((*list)[i], i);
    if (!measure) return std::unexpected(measure.error());
    out.push_back(std::move(*measure));
  }
  return out;
}

struct TimeBucket {
  std::string column;
  std::string grain;
};

std::expected<std::string, std::string> segmentation_order(const Json& arguments, bool timed, std::size_t keys) {
  const Json* order = member(arguments, "orderBy");
  if (!order || !order->is_object()) {
    if (timed) return std::string("\nORDER BY 1 ASC");
    if (keys > 0) return fmt::format("\nORDER BY {} DESC", keys + 1);
    return std::string();
  }
  const Json* column = member(*order, "column");
  if (!column || !column->is_string()) return std::unexpected(std::string("orderBy requires `column`."));
  auto alias = check_alias(column->get_ref<const std::string&>());
  if (!alias) return std::unexpected(alias.error());
  const Json* direction = member(*order, "direction");
  std::string dir = direction && direction->is_string() ? text::ascii_lower(direction->get_ref<const std::string&>())
                                                        : std::string("desc");
  if (dir != "asc" && dir != "desc") {
    return std::unexpected(fmt::format("Invalid orderBy direction \"{}\". Use asc or desc.", dir));
  }
  return fmt::format("\nORDER BY {} {}", *alias, dir == "asc" ? "ASC" : "DESC");
}

std::expected<std::string, std::string> segmentation_sql(const std::string& table,
                                                         const std::optional<TimeBucket>& time,
                                                         const std::vector<Column>& breakdowns,
                                                         const std::vector<Column>& measures, const Conditions& filters,
                                                         const Json& arguments, std::string_view from,
                                                         std::string_view to) {
  std::vector<std::string> items;
  std::vector<std::string> keys;
  std::vector<std::string> conditions;
  if (time) {
    items.push_back(fmt::format("STRFTIME(DATE_TRUNC({}, {}), '%Y-%m-%d') AS period",
                                *text_literal(time->grain, "timeGrain"), time->column));
    keys.push_back("1");
    conditions = day_bounds(time->column, from, to);
  }
  for (const auto& b : breakdowns) {
    items.push_back(fmt::format("COALESCE({}, '(unknown)') AS {}", label_text(b.sql), b.alias));
    keys.push_back(std::to_string(items.size()));
  }
  for (const auto& m : measures) items.push_back(m.sql);
  conditions.insert(conditions.end(), filters.begin(), filters.end());
  auto order = segmentation_order(arguments, time.has_value(), keys.size());
  if (!order) return std::unexpected(order.error());
  std::string sql = fmt::format("SELECT\n  {}\nFROM {}", fmt::join(items, ",\n  "), table);
  if (!conditions.empty()) sql += "\nWHERE " + where(conditions, "\n  AND ");
  if (!keys.empty()) sql += fmt::format("\nGROUP BY {}", fmt::join(keys, ", "));
  return sql + *order;
}

Json aliases(const std::vector<Column>& columns) {
  Json out = Json::array();
  for (const auto& c : columns) out.push_back(c.alias);
  return out;
}

// --- events and ads -----------------------------------------------------------

struct Vocabulary {
  std::string_view word;
  std::string_view sql;
};

constexpr std::array<Vocabulary, 4> kEventAggregations = {{
    {"count", "COUNT(*)"},
    {"unique_users", "COUNT(DISTINCT COALESCE(vuid, user_id))"},
    {"sum_value", "COALESCE(SUM(CAST(value AS DOUBLE)), 0)"},
    {"avg_value", "COALESCE(AVG(CAST(value AS DOUBLE)), 0)"},
}};

constexpr std::array<Vocabulary, 7> kEventBreakdowns = {{
    {"none", ""},
    {"event_name", "COALESCE(event_name, '(unknown)') AS breakdown"},
    {"source_name", "COALESCE(source_name, '(unknown)') AS breakdown"},
    {"utm_source", "COALESCE(NULLIF(marketing.utm_source, ''), '(direct)') AS breakdown"},
    {"utm_campaign", "COALESCE(NULLIF(marketing.utm_campaign, ''), '(none)') AS breakdown"},
    {"country", "COALESCE(NULLIF(context.geo.country_code, ''), '(unknown)') AS breakdown"},
    {"device", "COALESCE(NULLIF(context.device.device, ''), '(unknown)') AS breakdown"},
}};

constexpr std::array<Vocabulary, 8> kAdsMetrics = {{
    {"spend", "COALESCE(SUM(v_spend), 0)"},
    {"revenue", "COALESCE(SUM(v_revenue), 0)"},
    {"clicks", "COALESCE(SUM(v_clicks), 0)"},
    {"impressions", "COALESCE(SUM(v_impressions), 0)"},
    {"conversions", "COALESCE(SUM(v_conversions), 0)"},
    {"roas",
     "CASE WHEN COALESCE(SUM(v_spend), 0) > 0 THEN ROUND(COALESCE(SUM(v_revenue), 0) / SUM(v_spend), 4) ELSE 0 END"},
    {"ctr",
     "CASE WHEN COALESCE(SUM(v_impressions), 0) > 0 THEN ROUND(CAST(COALESCE(SUM(v_clicks), 0) AS DOUBLE) / "
     "SUM(v_impressions), 6) ELSE 0 END"},
    {"cpc",
     "CASE WHEN COALESCE(SUM(v_clicks), 0) > 0 THEN ROUND(COALESCE(SUM(v_spend), 0) / SUM(v_clicks), 4) ELSE 0 "
     "END"},
}};

constexpr std::array<std::string_view, 5> kAdsBreakdowns = {"v_ad_platform", "v_account_name", "v_campaign_name",
                                                            "v_country", "v_device_category"};

template <std::size_t N>
const Vocabulary* lookup(const std::array<Vocabulary, N>& table, std::string_view word) {
  for (const auto& v : table) {
    if (v.word == word) return &v;
  }
  return nullptr;
}

// The SQL of one range and, with a previous range, of that one too.
template <class Build>
std::expected<std::pair<std::string, std::optional<std::string>>, std::string> both_ranges(
    std::string_view from, std::string_view to, const std::optional<DayRange>& previous, Build build) {
  auto sql = build(from, to);
  if (!sql) return std::unexpected(sql.error());
  std::optional<std::string> previous_sql;
  if (previous) {
    auto p = build(previous->first, previous->second);
    if (!p) return std::unexpected(p.error());
    previous_sql = std::move(*p);
  }
  return std::pair{std::move(*sql), std::move(previous_sql)};
}

// --- retention --------------------------------------------------------------

constexpr std::string_view kRetentionSql =
    "WITH\n"
    "births AS (\n"
    "  SELECT\n"
    "    COALESCE(vuid, user_id) AS actor_id,\n"
    "    DATE_TRUNC({G}, MIN(\"timestamp\")) AS cohort_date\n"
    "  FROM models.events\n"
    "  WHERE COALESCE(vuid, user_id) IS NOT NULL\n"
    "    AND event_name = {B}\n"
    "    AND \"timestamp\" >= TIMESTAMP {F}\n"
    "    AND \"timestamp\" < TIMESTAMP {T} + INTERVAL 1 DAY{W}\n"
    "  GROUP BY 1\n"
    "),\n"
    "cohort_sizes AS (\n"
    "  SELECT cohort_date, COUNT(*) AS cohort_size\n"
    "  FROM births\n"
    "  GROUP BY 1\n"
    "),\n"
    "returns AS (\n"
    "  SELECT DISTINCT\n"
    "    COALESCE(vuid, user_id) AS actor_id,\n"
    "    DATE_TRUNC({G}, \"timestamp\") AS return_date\n"
    "  FROM models.events\n"
    "  WHERE COALESCE(vuid, user_id) IS NOT NULL\n"
    "    AND event_name = {R}\n"
    "    AND \"timestamp\" >= TIMESTAMP {F}\n"
    "),\n"
    "retained AS (\n"
    "  SELECT\n"
    "    b.cohort_date,\n"
    "    {E} AS period_num,\n"
    "    COUNT(DISTINCT b.actor_id) AS retained_users\n"
    "  FROM births b\n"
    "  JOIN returns r ON r.actor_id = b.actor_id\n"
    "  WHERE r.return_date >= b.cohort_date\n"
    "    AND {E} BETWEEN 0 AND {N}\n"
    "  GROUP BY 1, 2\n"
    "),\n"
    "grid AS (\n"
    "  SELECT\n"
    "    cs.cohort_date,\n"
    "    cs.cohort_size,\n"
    "    p.period_num\n"
    "  FROM cohort_sizes cs\n"
    "  CROSS JOIN GENERATE_SERIES(0, {N}) AS p(period_num)\n"
    "  WHERE cs.cohort_date + (p.period_num * INTERVAL 1 {U}) <= DATE_TRUNC({G}, TIMESTAMP {T})\n"
    ")\n"
    "SELECT\n"
    "  STRFTIME(g.cohort_date, '%Y-%m-%d') AS cohort,\n"
    "  g.cohort_size,\n"
    "  g.period_num AS period,\n"
    "  COALESCE(ret.retained_users, 0) AS retained_users,\n"
    "  CASE\n"
    "    WHEN g.period_num = 0 THEN 100.0\n"
    "    WHEN g.cohort_size > 0 THEN ROUND(100.0 * COALESCE(ret.retained_users, 0) / g.cohort_size, 2)\n"
    "    ELSE 0.0\n"
    "  END AS retention_rate\n"
    "FROM grid g\n"
    "LEFT JOIN retained ret\n"
    "  ON ret.cohort_date = g.cohort_date AND ret.period_num = g.period_num\n"
    "ORDER BY g.cohort_date ASC, g.period_num ASC";

}  // namespace

Compiled compile_segmentation_query(const Json& arguments, std::string_view from, std::string_view to,
                                    const std::optional<DayRange>& previous, const Conditions& filters) {
  auto table = segmentation_table(arguments);
  if (!table) return std::unexpected(table.error());
  std::optional<TimeBucket> time;
  if (auto written = word(arguments, "timeColumn")) {
    auto column = column_sql(*written, "timeColumn");
    if (!column) return std::unexpected(column.error());
    auto grain = time_grain(member(arguments, "timeGrain"), "day");
    if (!grain) return std::unexpected(grain.error());
    time = TimeBucket{std::move(*column), std::move(*grain)};
  }
  auto breakdowns = segmentation_breakdowns(arguments);
  if (!breakdowns) return std::unexpected(breakdowns.error());
  auto measures = segmentation_measures(arguments);
  if (!measures) return std::unexpected(measures.error());
  auto sql = segmentation_sql(*table, time, *breakdowns, *measures, filters, arguments, from, to);
  if (!sql) return std::unexpected(sql.error());

  CompiledLocalQuery q;
  q.analysis_type = "segmentation";
  if (previous && time) {
    q.previous_sql =
        *segmentation_sql(*table, time, *breakdowns, *measures, filters, arguments, previous->first, previous->second);
  }
  q.description =
      fmt::format("Segmentation on {}{}", *table, time ? fmt::format(" ({} to {})", from, to) : std::string());
  q.query_spec = sql_spec(from, to, *sql);
  Json mapping = Json::object();
  if (time && !breakdowns->empty()) {
    q.recommended_chart_type = "stacked_bar";
    mapping = {{"xColumn", "period"},
               {"seriesColumn", breakdowns->front().alias},
               {"yColumns", Json::array({measures->front().alias})}};
  } else if (time) {
    q.recommended_chart_type = "line";
    mapping = {{"xColumn", "period"}, {"yColumns", aliases(*measures)}};
  } else if (!breakdowns->empty()) {
    q.recommended_chart_type = "grouped_bar";
    mapping = {{"xColumn", breakdowns->front().alias}, {"yColumns", aliases(*measures)}};
  } else {
    q.recommended_chart_type = "number";
    mapping = {{"yColumns", aliases(*measures)}};
  }
  q.column_mapping = JsonValue(std::move(mapping));
  q.sql = std::move(*sql);
  return q;
}

Compiled compile_events_query(const Json& arguments, std::string_view from, std::string_view to,
                              const std::optional<DayRange>& previous, const Conditions& filters) {
  auto aggregation_word = word(arguments, "aggregation").value_or("count");
  const Vocabulary* aggregation = lookup(kEventAggregations, aggregation_word);
  if (!aggregation) {
    return std::unexpected(
        fmt::format("Unsupported events aggregation \"{}\". Expected: count, unique_users, sum_value, avg_value.",
                    aggregation_word));
  }
  auto event = word(arguments, "eventName");
  if (event && *event == "__all__") event.reset();
  std::optional<std::string> event_literal;
  if (event) {
    auto literal = text_literal(*event, "eventName");
    if (!literal) return std::unexpected(literal.error());
    event_literal = std::move(*literal);
  }
  auto breakdown_word = word(arguments, "breakdown").value_or("none");
  const Vocabulary* breakdown = lookup(kEventBreakdowns, breakdown_word);
  if (!breakdown) {
    return std::unexpected(fmt::format(
        "Unsupported events breakdown \"{}\". Expected: none, event_name, source_name, utm_source, utm_campaign, "
        "country, device.",
        breakdown_word));
  }
  auto grain = time_grain(member(arguments, "timeGrain"), "week");
  if (!grain) return std::unexpected(grain.error());

  auto build = [&](std::string_view f, std::string_view t) -> std::expected<std::string, std::string> {
    std::vector<std::string> conditions = day_bounds("\"timestamp\"", f, t);
    if (event_literal) conditions.push_back(fmt::format("event_name = {}", *event_literal));
    conditions.insert(conditions.end(), filters.begin(), filters.end());
    std::string period = fmt::format("STRFTIME(DATE_TRUNC({}, \"timestamp\"), '%Y-%m-%d')", *text_literal(*grain, ""));
    if (breakdown->word != "none") {
      return fmt::format(
          "SELECT\n  {} AS period,\n  {},\n  {} AS value\nFROM models.events\nWHERE {}\nGROUP BY 1, 2\nORDER BY 1 "
          "ASC, 3 DESC",
          period, breakdown->sql, aggregation->sql, where(conditions, "\n  AND "));
    }
    return fmt::format(
        "SELECT\n  {} AS period,\n  'All' AS breakdown,\n  {} AS value\nFROM models.events\nWHERE {}\nGROUP BY "
        "1\nORDER BY 1 ASC",
        period, aggregation->sql, where(conditions, "\n  AND "));
  };
  auto sql = both_ranges(from, to, previous, build);
  if (!sql) return std::unexpected(sql.error());

  CompiledLocalQuery q;
  q.analysis_type = "events";
  q.recommended_chart_type = breakdown->word != "none" ? "stacked_bar" : "line";
  std::string spoken(aggregation->word);
  for (char& c : spoken) c = c == '_' ? ' ' : c;
  q.description =
      fmt::format("{} of {} by {} ({} to {})", spoken, event ? *event : std::string("all events"), *grain, from, to);
  if (filters.empty()) {
    q.query_spec = Json{{"analysisType", "events"},
                        {"from", from},
                        {"to", to},
                        {"timeGrain", *grain},
                        {"eventName", event ? *event : std::string("__all__")},
                        {"aggregation", aggregation->word},
                        {"breakdown", breakdown->word}};
  } else {
    q.query_spec = sql_spec(from, to, sql->first);
  }
  q.column_mapping = JsonValue(Json{{"xColumn", "period"}, {"seriesColumn", "breakdown"}, {"yColumns", {"value"}}});
  q.sql = std::move(sql->first);
  q.previous_sql = std::move(sql->second);
  return q;
}

Compiled compile_ads_query(const Json& arguments, std::string_view from, std::string_view to,
                           const std::optional<DayRange>& previous, const Conditions& filters) {
  auto metric_word = word_of(first_present(arguments, "adsMetric", "metric")).value_or("spend");
  const Vocabulary* metric = lookup(kAdsMetrics, metric_word);
  if (!metric) {
    return std::unexpected(fmt::format(
        "Unsupported adsMetric \"{}\". Expected: spend, revenue, clicks, impressions, conversions, roas, ctr, cpc.",
        metric_word));
  }
  auto breakdown = word_of(first_present(arguments, "adsBreakdown", "breakdown")).value_or("v_ad_platform");
  bool known = false;
  for (auto b : kAdsBreakdowns) known = known || b == breakdown;
  if (!known) {
    return std::unexpected(fmt::format(
        "Unsupported adsBreakdown \"{}\". Expected: v_ad_platform, v_account_name, v_campaign_name, v_country, "
        "v_device_category.",
        breakdown));
  }
  auto grain = time_grain(member(arguments, "timeGrain"), "week");
  if (!grain) return std::unexpected(grain.error());

  auto build = [&](std::string_view f, std::string_view t) -> std::expected<std::string, std::string> {
    std::vector<std::string> conditions = day_bounds("v_date", f, t);
    conditions.insert(conditions.end(), filters.begin(), filters.end());
    return fmt::format(
        "SELECT\n  STRFTIME(DATE_TRUNC({}, v_date), '%Y-%m-%d') AS period,\n  COALESCE({}, '(unknown)') AS "
        "breakdown,\n  {} AS {}\nFROM models.ads\nWHERE {}\nGROUP BY 1, 2\nORDER BY 1 ASC, 3 DESC",
        *text_literal(*grain, ""), breakdown, metric->sql, metric->word, where(conditions, "\n  AND "));
  };
  auto sql = both_ranges(from, to, previous, build);
  if (!sql) return std::unexpected(sql.error());

  bool ratio = metric->word == "roas" || metric->word == "ctr" || metric->word == "cpc";
  bool structured = filters.empty() && !ratio;
  std::string_view shown = breakdown;
  while (shown.starts_with("v_")) shown.remove_prefix(2);
  CompiledLocalQuery q;
  q.analysis_type = "ads";
  q.recommended_chart_type = ratio ? "line" : "stacked_bar";
  q.description = fmt::format("Ads {} by {} ({}, {} to {})", metric->word, shown, *grain, from, to);
  if (structured) {
    q.query_spec =
        Json{{"analysisType", "ads"},    {"from", from}, {"to", to}, {"timeGrain", *grain}, {"adsMetric", metric->word},
             {"adsBreakdown", breakdown}};
  } else {
    q.query_spec = sql_spec(from, to, sql->first);
  }
  q.column_mapping = JsonValue(Json{{"xColumn", "period"},
                                    {"seriesColumn", "breakdown"},
                                    {"yColumns", {structured ? std::string("value") : std::string(metric->word)}}});
  q.sql = std::move(sql->first);
  q.previous_sql = std::move(sql->second);
  return q;
}

Compiled compile_funnel_query(const Json& arguments, std::string_view from, std::string_view to,
                              const Conditions& filters) {
  std::vector<std::string> steps;
  const Json* listed = member(arguments, "funnelSteps");
  if (listed && listed->is_array()) {
    for (const auto& s : *listed) {
      if (auto name = word_of(&s)) steps.push_back(std::move(*name));
    }
  }
  if (steps.size() < 2) {
    return std::unexpected(std::string("Funnel query requires `funnelSteps` with at least 2 event names."));
  }
  if (steps.size() > 12) return std::unexpected(std::string("Funnel query supports at most 12 steps."));
  std::uint64_t window = 30;
  if (auto days = whole(member(arguments, "conversionWindowDays"))) window = std::clamp<std::uint64_t>(*days, 1, 365);

  std::vector<std::string> literals;
  for (const auto& s : steps) {
    auto literal = text_literal(s, "A funnel step");
    if (!literal) return std::unexpected(literal.error());
    literals.push_back(std::move(*literal));
  }
  std::vector<std::string> conditions = {
      "COALESCE(vuid, user_id) IS NOT NULL", fmt::format("\"timestamp\" >= TIMESTAMP {}", day_start(from)),
      fmt::format("\"timestamp\" < TIMESTAMP {} + INTERVAL {} DAY", day_start(to), window + 1),
      fmt::format("event_name IN ({})", fmt::join(literals, ", "))};
  conditions.insert(conditions.end(), filters.begin(), filters.end());
  std::vector<std::string> ctes;
  ctes.push_back(fmt::format(
      "base_events AS (\n  SELECT\n    COALESCE(vuid, user_id) AS actor_id,\n    event_name,\n    \"timestamp\" AS "
      "ts\n  FROM models.events\n  WHERE {}\n)",
      where(conditions, "\n    AND ")));
  ctes.push_back(fmt::format(
      "step_0 AS (\n  SELECT actor_id, MIN(ts) AS ts_0\n  FROM base_events\n  WHERE event_name = {}\n    AND ts < "
      "TIMESTAMP {} + INTERVAL 1 DAY\n  GROUP BY actor_id\n)",
      literals[0], day_start(to)));
  for (std::size_t k = 1; k < steps.size(); ++k) {
    ctes.push_back(fmt::format(
        "step_{0} AS (\n  SELECT p.actor_id, p.ts_0, MIN(e.ts) AS ts_{0}\n  FROM step_{1} p\n  JOIN base_events e\n "
        "   ON e.actor_id = p.actor_id\n   AND e.event_name = {2}\n   AND e.ts >= p.ts_{1}\n   AND e.ts <= p.ts_0 + "
        "INTERVAL {3} DAY\n  GROUP BY p.actor_id, p.ts_0\n)",
        k, k - 1, literals[k], window));
  }
  std::string sql = fmt::format("WITH\n{}\n{}\nORDER BY step_index ASC", fmt::join(ctes, ",\n"),
                                fmt::join(funnel_step_select(steps), "\nUNION ALL\n"));

  CompiledLocalQuery q;
  q.analysis_type = "funnel";
  q.recommended_chart_type = "funnel";
  q.description = fmt::format("{}-step conversion funnel ({}d window, {} to {})", steps.size(), window, from, to);
  if (filters.empty()) {
    q.query_spec = Json{{"analysisType", "funnel"},
                        {"from", from},
                        {"to", to},
                        {"funnelSteps", steps},
                        {"conversionWindowDays", window}};
  } else {
    q.query_spec = sql_spec(from, to, sql);
  }
  q.column_mapping = JsonValue(Json{{"xColumn", "step_name"}, {"yColumns", {"users"}}});
  q.sql = std::move(sql);
  return q;
}

Compiled compile_retention_query(const Json& arguments, std::string_view from, std::string_view to,
                                 const Conditions& filters) {
  auto birth = word(arguments, "birthEvent");
  if (!birth) return std::unexpected(std::string("Retention query requires `birthEvent`."));
  std::string back = word(arguments, "returnEvent").value_or(*birth);
  // The grain key is chosen by presence, so a null retentionGrain means month.
  const Json* grain_value = member(arguments, "retentionGrain");
  if (!grain_value) grain_value = member(arguments, "timeGrain");
  std::string grain = word_of(grain_value).value_or("month");
  if (grain != "week" && grain != "month") {
    return std::unexpected(fmt::format("Unsupported retentionGrain \"{}\". Expected: week or month.", grain));
  }
  std::uint64_t periods = 6;
  if (auto n = whole(member(arguments, "retentionPeriods"))) periods = std::clamp<std::uint64_t>(*n, 2, 12);
  auto b = text_literal(*birth, "birthEvent");
  if (!b) return std::unexpected(b.error());
  auto r = text_literal(back, "returnEvent");
  if (!r) return std::unexpected(r.error());
  std::string period = grain == "week" ? "CAST(FLOOR(DATEDIFF('day', b.cohort_date, r.return_date) / 7) AS INTEGER)"
                                       : "DATEDIFF('month', b.cohort_date, r.return_date)";
  std::string filter_clause;
  for (const auto& f : filters) filter_clause += "\n    AND " + f;
  std::string sql = fmt::format(fmt::runtime(kRetentionSql), fmt::arg("G", *text_literal(grain, "")), fmt::arg("B", *b),
                                fmt::arg("R", *r), fmt::arg("F", day_start(from)), fmt::arg("T", day_start(to)),
                                fmt::arg("E", period), fmt::arg("N", periods),
                                fmt::arg("U", grain == "week" ? "WEEK" : "MONTH"), fmt::arg("W", filter_clause));

  CompiledLocalQuery q;
  q.analysis_type = "retention";
  q.recommended_chart_type = "retention_triangle";
  q.description = fmt::format("{}ly retention: {} -> {} (0..{}, {} to {})", grain, *birth, back, periods, from, to);
  if (filters.empty()) {
    q.query_spec = Json{{"analysisType", "retention"}, {"from", from},        {"to", to},
                        {"birthEvent", *birth},        {"returnEvent", back}, {"retentionGrain", grain},
                        {"retentionPeriods", periods}};
  } else {
    q.query_spec = sql_spec(from, to, sql);
  }
  q.sql = std::move(sql);
  return q;
}

}  // namespace tarvo_engine::mcp::query_data
