#include "engine/studio/catalog.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "engine/studio/table_ref.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_engine::studio {

namespace {

StudioError not_found() { return StudioError::not_found(std::string(kNoSuchTable)); }

template <class T>
std::expected<T, StudioError> cell(std::expected<T, errs::Error> read) {
  if (!read) return std::unexpected(StudioError::engine(read.error()));
  return std::move(*read);
}

std::expected<TableSummary, StudioError> table_summary(duck::Connection& conn, const std::string& schema,
                                                       const std::string& table, std::string_view type) {
  TableSummary out{schema, table, "view", std::nullopt};
  if (type == "VIEW") return out;
  out.kind = "table";
  auto r = conn.query(fmt::format("SELECT count(*) FROM {}", TableRef::make(schema, table).qualified()));
  if (!r) return std::unexpected(StudioError::from_duck(r.error()));
  auto n = cell(r->int64(0, 0));
  if (!n) return std::unexpected(std::move(n.error()));
  out.rows = static_cast<std::uint64_t>(n->value_or(0));
  return out;
}

// SUMMARIZE writes a column's null percentage with two decimals: from this
// many rows on, one step of it is a row or more, and the count it gives is
// not the column's (one null in 300,000 rows read as none, a full column).
constexpr std::int64_t kCountedFrom = 10000;

}  // namespace

bool shown_schema(std::string_view schema) { return schema == "raw" || schema == "models"; }

std::expected<std::vector<TableSummary>, StudioError> catalog(duck::Connection& conn) {
  auto st = conn.prepare(
      "SELECT table_schema, table_name, table_type FROM information_schema.tables "
      "WHERE table_schema IN (?, ?) ORDER BY table_schema, table_name");
  if (!st) return std::unexpected(StudioError::from_duck(st.error()));
  auto r = st->bind_text(1, "raw").bind_text(2, "models").execute();
  if (!r) return std::unexpected(StudioError::from_duck(r.error()));
  std::vector<TableSummary> out;
  for (std::size_t row = 0; row < r->row_count(); ++row) {
    auto schema = cell(r->text(row, 0));
    auto name = cell(r->text(row, 1));
    auto type = cell(r->text(row, 2));
    if (!schema || !name || !type)
      return std::unexpected(!schema ? schema.error() : !name ? name.error() : type.error());
    auto summary = table_summary(conn, schema->value_or(""), name->value_or(""), type->value_or(""));
    if (!summary) return std::unexpected(std::move(summary.error()));
    out.push_back(std::move(*summary));
  }
  return out;
}

std::expected<TableDetail, StudioError> table_detail(duck::Connection& conn, std::string_view schema,
                                                     std::string_view table) {
  if (!shown_schema(schema)) return std::unexpected(not_found());
  auto st = conn.prepare("SELECT table_type FROM information_schema.tables WHERE table_schema = ? AND table_name = ?");
  if (!st) return std::unexpected(StudioError::from_duck(st.error()));
  auto r = st->bind_text(1, schema).bind_text(2, table).execute();
  if (!r) return std::unexpected(StudioError::from_duck(r.error()));
  if (r->row_count() == 0) return std::unexpected(not_found());
  auto type = cell(r->text(0, 0));
  if (!type) return std::unexpected(std::move(type.error()));
  if (!*type) return std::unexpected(not_found());
  auto summary = table_summary(conn, std::string(schema), std::string(table), **type);
  if (!summary) return std::unexpected(std::move(summary.error()));
  auto cols = conn.prepare(
      "SELECT column_name, data_type FROM information_schema.columns "
      "WHERE table_schema = ? AND table_name = ? ORDER BY ordinal_position");
  if (!cols) return std::unexpected(StudioError::from_duck(cols.error()));
  auto c = cols->bind_text(1, schema).bind_text(2, table).execute();
  if (!c) return std::unexpected(StudioError::from_duck(c.error()));
  TableDetail out{std::move(*summary), {}};
  for (std::size_t row = 0; row < c->row_count(); ++row) {
    auto name = cell(c->text(row, 0));
    auto data_type = cell(c->text(row, 1));
    if (!name || !data_type) return std::unexpected(!name ? name.error() : data_type.error());
    out.columns.push_back({name->value_or(""), data_type->value_or("")});
  }
  return out;
}

namespace {

// The cells the profile reads of SUMMARIZE, written as SUMMARIZE writes
// them, for every column in one pass over the table: the row count, then
// each column's type, least value as text, estimate of distinct values,
// count of values and null percentage (to two decimals). SUMMARIZE itself
// also takes every numeric column's mean, deviation and quantiles, which the
// profile never shows (the most of its time), and fails on a column holding
// infinity or NaN (a ratio over a zero).
constexpr std::size_t kCellsPerColumn = 5;

std::string profile_sql(const TableDetail& detail, const std::string& table) {
  std::vector<std::string> cells{"count(*)"};
  for (const auto& c : detail.columns) {
    cells.push_back(fmt::format(
        "typeof(min({0})), CAST(min({0}) AS VARCHAR), approx_count_distinct({0}), count({0}), "
        "CAST(CAST(CASE WHEN count(*) > 0 THEN (1.0 - CAST(count({0}) AS DOUBLE) / CAST(count(*) AS DOUBLE)) * 100.0 "
        "ELSE NULL END AS DECIMAL(9,2)) AS DOUBLE)",
        sqltext::identifier(c.name)));
  }
  return fmt::format("SELECT {} FROM {}", fmt::join(cells, ", "), table);
}

}  // namespace

std::expected<std::vector<ColumnProfile>, StudioError> profile(duck::Connection& conn, std::string_view schema,
                                                               std::string_view table,
                                                               std::chrono::milliseconds time_limit) {
  // The detail finds an unknown table before its values are read.
  auto detail = table_detail(conn, schema, table);
  if (!detail) return std::unexpected(std::move(detail.error()));
  auto deadline = Deadline::start(conn, time_limit);
  const std::string qualified = TableRef::make(std::string(schema), std::string(table)).qualified();
  auto r = conn.query(profile_sql(*detail, qualified));
  if (!r) return std::unexpected(StudioError::from_duck(r.error()));
  if (r->row_count() != 1 || r->column_count() != 1 + kCellsPerColumn * detail->columns.size()) {
    return std::unexpected(
        StudioError::engine(errs::Error("The profile's statement did not answer one row of its cells.")));
  }
  auto total = cell(r->int64(0, 0));
  if (!total) return std::unexpected(std::move(total.error()));
  const std::int64_t rows = std::max<std::int64_t>(total->value_or(0), 0);
  std::vector<ColumnProfile> out;
  for (std::size_t i = 0; i < detail->columns.size(); ++i) {
    const std::size_t at = 1 + kCellsPerColumn * i;
    auto type = cell(r->text(0, at));
    auto sample = cell(r->text(0, at + 1));
    auto distinct = cell(r->int64(0, at + 2));
    auto values = cell(r->int64(0, at + 3));
    auto nulls = cell(r->float64(0, at + 4));
    for (const StudioError* e :
         {type ? nullptr : &type.error(), sample ? nullptr : &sample.error(), distinct ? nullptr : &distinct.error(),
          values ? nullptr : &values.error(), nulls ? nullptr : &nulls.error()}) {
      if (e) return std::unexpected(*e);
    }
    const std::int64_t held = std::clamp<std::int64_t>(values->value_or(0), 0, rows);
    // Below kCountedFrom rows the fill is 100 minus SUMMARIZE's percentage,
    // whose step is less than half a row (so the nulls it names are the
    // counted ones); from there on it is the column's own share of values.
    const double p = nulls->value_or(0);
    const double fill = rows < kCountedFrom ? 100 - p : 100.0 * static_cast<double>(held) / static_cast<double>(rows);
    // The estimate of distinct values overshoots on a few rows of values
    // all different (21 in 18 rows); a column never holds more distinct
    // values than values.
    const std::uint64_t estimate = static_cast<std::uint64_t>(std::max<std::int64_t>(distinct->value_or(0), 0));
    out.push_back(ColumnProfile{.name = detail->columns[i].name,
                                .type = type->value_or(""),
                                .fill_percent = fill,
                                .nulls = static_cast<std::uint64_t>(rows - held),
                                .distinct = std::min(estimate, static_cast<std::uint64_t>(held)),
                                .sample = std::move(*sample)});
  }
  return out;
}

}  // namespace tarvo_engine::studio
