// model/aggregates/aggregates.cpp: event aggregate definitions and their SQL.
#include "model/aggregates/aggregates.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "decode/decoder.hpp"
#include "duck/duck.hpp"
#include "model/computed/computed.hpp"
#include "model/grouping/sql.hpp"
#include "slog/slog.hpp"
#include "sqltext/quote.hpp"
#include "text/trim.hpp"

namespace tarvo_model::aggregates {

const decode::Struct<EventAggregate>& decode_shape(decode::Tag<EventAggregate>) {
  static const auto shape = decode::Struct<EventAggregate>("EventAggregate")
                                .required("eventName", &EventAggregate::event_name)
                                .optional("sourceIds", &EventAggregate::source_ids)
                                .required("measure", &EventAggregate::measure)
                                .optional("property", &EventAggregate::property);
  return shape;
}

const decode::Struct<AggregateConfig>& decode_shape(decode::Tag<AggregateConfig>) {
  static const auto shape = decode::Struct<AggregateConfig>("AggregateConfig")
                                .required("dimension", &AggregateConfig::dimension)
                                .required("kind", &AggregateConfig::kind)
                                .required("propertySource", &AggregateConfig::property_source)
                                .required("eventAggregate", &AggregateConfig::event_aggregate);
  return shape;
}

namespace {

std::unexpected<errs::Error> refuse(std::string sentence) { return std::unexpected(errs::Error(std::move(sentence))); }

std::string trimmed(std::string_view s) { return std::string(text::trim_unicode(s)); }

std::string target() { return sqltext::qualified("identity", "event_aggregates"); }

}  // namespace

std::expected<AggregateConfig, errs::Error> config(const decode::Node& definition) {
  auto read = decode::from_node<AggregateConfig>(definition, decode::Dialect::Json);
  if (!read) return refuse("Pick an event.");
  AggregateConfig c = std::move(*read);
  auto name = computed::property_name(c.dimension);
  if (!name) return std::unexpected(name.error().error);
  c.dimension = std::move(*name);
  if (c.property_source != "user_profile") return refuse("Event aggregates describe people; use User properties.");
  auto& a = c.event_aggregate;
  bool nul = sqltext::has_nul(a.event_name) || (a.property && sqltext::has_nul(*a.property));
  if (a.source_ids)
    for (const auto& id : *a.source_ids) nul = nul || sqltext::has_nul(id);
  if (nul) return refuse("The Event aggregate holds a NUL byte, which SQL text cannot carry.");
  a.event_name = trimmed(a.event_name);
  if (a.event_name.empty()) return refuse("Pick an event.");
  if (a.source_ids && a.source_ids->empty()) a.source_ids.reset();
  if (a.measure == "count" || a.measure == "first_time" || a.measure == "last_time") {
    a.property.reset();
  } else if (a.measure == "sum") {
    if (a.property) a.property = trimmed(*a.property);
    if (!a.property || a.property->empty()) return refuse("Pick the property to sum.");
  } else {
    return refuse(fmt::format("{} is not a value an Event aggregate gives.", a.measure));
  }
  if (computed::customers_column_taken(c.dimension))
    return refuse(fmt::format("Customers already has a column {}; choose another property name.", c.dimension));
  return c;
}

std::string filter(const EventAggregate& aggregate) {
  auto condition = fmt::format("e.event_name = {}", sqltext::literal(aggregate.event_name));
  if (aggregate.source_ids) {
    std::string ids;
    for (const auto& id : *aggregate.source_ids) ids += (ids.empty() ? "" : ", ") + sqltext::literal(id);
    condition += fmt::format(" AND e.source_id IN ({})", ids);
  }
  return condition;
}

std::string measure_sql(const EventAggregate& aggregate) {
  auto where = filter(aggregate);
  if (aggregate.measure == "count") return fmt::format("count(*) FILTER (WHERE {})", where);
  if (aggregate.measure == "first_time") return fmt::format("min(e.event_time) FILTER (WHERE {})", where);
  if (aggregate.measure == "last_time") return fmt::format("max(e.event_time) FILTER (WHERE {})", where);
  const auto& p = aggregate.property;
  // A property's text reads as a number where it is one: DuckDB also reads
  // "NaN", "Infinity" and "1e400" as doubles, and one of them would make the
  // person's whole sum NaN or infinite.
  auto value = !p || *p == "value" || *p == "v_value"
                   ? std::string("CAST(e.value AS DOUBLE)")
                   : fmt::format("CASE WHEN isfinite(TRY_CAST({0} AS DOUBLE)) THEN TRY_CAST({0} AS DOUBLE) END",
                                 grouping::property_sql(*p));
  return fmt::format("sum({}) FILTER (WHERE {})", value, where);
}

std::string values_sql(const std::vector<AggregateConfig>& definitions) {
  std::string columns;
  std::set<std::string> names;
  for (const auto& d : definitions) {
    columns += fmt::format("{}{} AS {}", columns.empty() ? "" : ", ", measure_sql(d.event_aggregate),
                           sqltext::identifier(d.dimension));
    names.insert(sqltext::literal(d.event_aggregate.event_name));
  }
  std::string in;
  for (const auto& n : names) in += (in.empty() ? "" : ", ") + n;
  return fmt::format(
      "SELECT l.vuid, {}\n"
      "         FROM (SELECT * FROM {}.{} WHERE event_name IN ({})) AS e\n"
      "         JOIN {}.customer_identifiers AS l\n"
      "           ON l.id_system = e.id_system AND l.\"scope\" = e.\"scope\" AND l.identifier_value = "
      "e.identifier_value\n"
      "         GROUP BY l.vuid",
      columns, "tarvo", "canonical_events", in, "identity");
}

std::expected<bool, errs::Error> inputs_ready(duck::Connection& conn) {
  auto ready = conn.prepare(
      "SELECT count(*) FROM duckdb_tables() WHERE NOT temporary AND (\n"
      "           (schema_name = ? AND table_name = ?) OR (schema_name = ? AND table_name = 'customer_identifiers')\n"
      "           OR (schema_name = ? AND table_name = ?))");
  if (!ready) return std::unexpected(std::move(ready.error()));
  auto r = ready->bind_text(1, "tarvo")
               .bind_text(2, "canonical_events")
               .bind_text(3, "identity")
               .bind_text(4, "identity")
               .bind_text(5, "customer_list")
               .execute();
  if (!r) return std::unexpected(std::move(r.error()));
  auto n = r->int64(0, 0);
  if (!n) return std::unexpected(std::move(n.error()));
  return n->value_or(0) == 3;
}

std::pair<std::string, std::string> customer_columns_sql(const std::vector<AggregateConfig>& definitions) {
  std::string columns;
  for (const auto& d : definitions) {
    auto name = sqltext::identifier(d.dimension);
    columns += d.event_aggregate.measure == "count" ? fmt::format(", COALESCE(a.{0}, 0) AS {0}", name)
                                                    : fmt::format(", a.{0} AS {0}", name);
  }
  return {columns, fmt::format(" LEFT JOIN {}.{} AS a ON a.vuid = c.vuid", "identity", "event_aggregates")};
}

std::expected<void, errs::Error> build(duck::Connection& conn, const std::vector<AggregateConfig>& definitions) {
  auto drop = [&]() -> std::expected<void, errs::Error> {
    auto r = conn.query(fmt::format("DROP TABLE IF EXISTS {};", target()));
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  };
  if (definitions.empty()) return drop();
  auto ready = inputs_ready(conn);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return drop();
  auto start = std::chrono::steady_clock::now();
  auto made = conn.query(fmt::format("CREATE OR REPLACE TABLE {} AS {};", target(), values_sql(definitions)));
  if (!made)
    return std::unexpected(errs::Error(fmt::format("making the Event aggregates: {}", made.error().message())));
  slog::info("tarvo_model::aggregates", "event aggregates made",
             {slog::num("properties", static_cast<std::uint64_t>(definitions.size())),
              slog::num("seconds", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count())});
  return {};
}

}  // namespace tarvo_model::aggregates
