#include "ingest/duckdb/archive.hpp"

#include <cstdint>
#include <map>
#include <string>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "ingest/duckdb/load_sql.hpp"
#include "ingest/duckdb/table_growth.hpp"
#include "ingest/schema/quote.hpp"

namespace tarvo_ingest::duckdb {

namespace {

constexpr std::string_view kToArchive = "len(\"_misfit\") > 0 OR \"_unknown\" IS NOT NULL";
constexpr std::string_view kHeld = "\"_held_archive\"";

std::string archive_schema_sql(const Place& place) {
  if (!place.named) return fmt::format("CREATE SCHEMA IF NOT EXISTS {};", schema::quote("archive"));
  return fmt::format("CREATE SCHEMA IF NOT EXISTS {}.{};", schema::quote(place.named->database),
                     schema::quote("archive"));
}

// The record as received: the schema columns with their staged texts, then
// the unknown fields spliced in as text. A JSON merge patch would drop every
// unknown field (and nested member) whose value is null.
std::string record_sql(std::span<const schema::Column> columns) {
  std::string object = "json_object(";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) object += ", ";
    object += fmt::format("{}, s.{}", literal(columns[i].name), schema::quote(columns[i].name));
  }
  object += ")::VARCHAR";
  return fmt::format(
      "CAST(CASE WHEN c.\"_unknown\" IS NULL THEN {0} WHEN {1} THEN c.\"_unknown\" "
      "ELSE substr({0}, 1, length({0}) - 1) || ',' || substr(c.\"_unknown\", 2) END AS JSON)",
      object, columns.empty() ? "true" : "false");
}

// The rows of `checked` to archive, with their staged texts from the staging
// table.
std::string rows_sql(std::span<const schema::Column> columns, std::string_view stage) {
  return fmt::format(
      "SELECT c.\"_misfit\", CASE WHEN c.\"_unknown\" IS NULL THEN []::VARCHAR[] ELSE "
      "json_keys(CAST(c.\"_unknown\" AS JSON)) END, {} FROM checked AS c JOIN {} AS s ON s.\"_seq\" = c.\"_seq\" "
      "WHERE len(c.\"_misfit\") > 0 OR c.\"_unknown\" IS NOT NULL",
      record_sql(columns), stage);
}

std::expected<std::int64_t, errs::Error> count(duck::Connection& connection, const std::string& sql) {
  auto result = connection.query(sql);
  if (!result) return std::unexpected(result.error());
  auto n = result->int64(0, 0);
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

std::expected<void, errs::Error> add_counts(duck::Connection& connection, const std::string& sql,
                                            std::map<std::string, std::uint64_t>& into) {
  auto result = connection.query(sql);
  if (!result) return std::unexpected(result.error());
  for (std::size_t r = 0; r < result->row_count(); ++r) {
    auto name = result->text(r, 0);
    if (!name) return std::unexpected(name.error());
    auto n = result->int64(r, 1);
    if (!n) return std::unexpected(n.error());
    if (*name && *n) into[**name] += static_cast<std::uint64_t>(**n);
  }
  return {};
}

// The counts of the rows of `checked`, per misfit column and per unknown field.
std::expected<events::Drift, errs::Error> checked_drift(duck::Connection& connection) {
  events::Drift drift;
  if (auto r = add_counts(connection,
                          "SELECT name, count(*) FROM (SELECT unnest(\"_misfit\") AS name FROM checked) GROUP BY name",
                          drift.values);
      !r) {
    return std::unexpected(r.error());
  }
  if (auto r = add_counts(connection,
                          "SELECT name, count(*) FROM (SELECT unnest(json_keys(CAST(\"_unknown\" AS JSON))) AS name "
                          "FROM checked WHERE \"_unknown\" IS NOT NULL) GROUP BY name",
                          drift.fields);
      !r) {
    return std::unexpected(r.error());
  }
  return drift;
}

std::string create_archive_sql(const Place& place, std::string_view table) {
  return fmt::format(
      "{} CREATE TABLE IF NOT EXISTS {} (archived_at TIMESTAMP, misfit_columns VARCHAR[], unknown_fields VARCHAR[], "
      "record JSON);",
      archive_schema_sql(place), place.archive(table));
}

}  // namespace

std::expected<events::Drift, errs::Error> archive_checked(duck::Connection& connection,
                                                          std::span<const schema::Column> columns,
                                                          std::string_view stage, const Place& place,
                                                          std::string_view table) {
  auto n = count(connection, fmt::format("SELECT count(*) FROM checked WHERE {}", kToArchive));
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return events::Drift{};
  auto sql = fmt::format("{} INSERT INTO {} SELECT CAST(get_current_timestamp() AS TIMESTAMP), * FROM ({});",
                         create_archive_sql(place, table), place.archive(table), rows_sql(columns, stage));
  if (auto r = connection.query(sql); !r) return std::unexpected(r.error());
  return checked_drift(connection);
}

std::expected<void, errs::Error> start_held(duck::Connection& connection) {
  auto sql = fmt::format(
      "CREATE OR REPLACE TEMP TABLE {} (misfit_columns VARCHAR[], unknown_fields VARCHAR[], record JSON);", kHeld);
  if (auto r = connection.query(sql); !r) return std::unexpected(r.error());
  return {};
}

std::expected<events::Drift, errs::Error> hold_checked(duck::Connection& connection,
                                                       std::span<const schema::Column> columns,
                                                       std::string_view stage) {
  auto n = count(connection, fmt::format("SELECT count(*) FROM checked WHERE {}", kToArchive));
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return events::Drift{};
  if (auto r = connection.query(fmt::format("INSERT INTO {} {};", kHeld, rows_sql(columns, stage))); !r) {
    return std::unexpected(r.error());
  }
  return checked_drift(connection);
}

std::expected<void, errs::Error> archive_held(duck::Connection& connection, const Place& place,
                                              std::string_view table) {
  auto n = count(connection, fmt::format("SELECT count(*) FROM {}", kHeld));
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return {};
  auto sql = fmt::format("{} INSERT INTO {} SELECT CAST(get_current_timestamp() AS TIMESTAMP), * FROM {};",
                         create_archive_sql(place, table), place.archive(table), kHeld);
  if (auto r = connection.query(sql); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, errs::Error> drop_held(duck::Connection& connection) {
  if (auto r = connection.query(fmt::format("DROP TABLE IF EXISTS temp.main.{};", kHeld)); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

std::expected<void, errs::Error> expire_archive_in(duck::Connection& connection, const Place& place,
                                                   std::string_view table) {
  auto exists = table_exists_in(connection, place, "archive", table);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  auto sql =
      fmt::format("DELETE FROM {} WHERE archived_at < CAST(get_current_timestamp() AS TIMESTAMP) - INTERVAL 90 DAY;",
                  place.archive(table));
  if (auto r = connection.query(sql); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, errs::Error> expire_archive(duck::Connection& connection, std::string_view table) {
  return expire_archive_in(connection, Place{}, table);
}

}  // namespace tarvo_ingest::duckdb
