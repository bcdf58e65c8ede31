#include "engine/studio/catalog.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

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

// Halves away from zero, as the profile's null counts are rounded.
std::uint64_t rounded(double v) { return v <= 0 ? 0 : static_cast<std::uint64_t>(std::round(v)); }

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

// The cells the profile reads of SUMMARIZE, in its columns and order,
// computed column by column: SUMMARIZE also takes every numeric column's
// mean, deviation and quantiles, and fails on a column holding infinity or
// NaN (a ratio over a zero), which the profile never shows.
std::string profile_cells_sql(const TableDetail& detail, const std::string& table) {
  std::vector<std::string> rows;
  for (const auto& c : detail.columns) {
    const std::string column = sqltext::identifier(c.name);
    rows.push_back(fmt::format(
        "SELECT {} AS column_name, {} AS column_type, CAST(min({}) AS VARCHAR), approx_count_distinct({}), "
        "count(*), CASE WHEN count(*) = 0 THEN NULL ELSE 100.0 * (count(*) - count({})) / count(*) END FROM {}",
        sqltext::literal(c.name), sqltext::literal(c.type), column, column, column, table));
  }
  return fmt::format("{}", fmt::join(rows, " UNION ALL "));
}

// DuckDB's statistics of a column, as `stats` writes them, end in the
// column's validity and at most the estimate of distinct values after it:
// "...[Has Null: false, Has No Null: true][Approx Unique: 42]". A column whose
// statistics say it holds no null is the one DuckDB itself counts as
// count(*). Its least and greatest values come before and never reach the end.
bool never_null(std::string_view stats) {
  constexpr std::string_view kNoNull = "[Has Null: false, Has No Null: true]";
  constexpr std::string_view kDistinct = "[Approx Unique: ";
  const auto at = stats.rfind(kNoNull);
  if (at == std::string_view::npos) return false;
  std::string_view rest = stats.substr(at + kNoNull.size());
  if (rest.empty()) return true;
  if (!rest.starts_with(kDistinct) || !rest.ends_with(']')) return false;
  rest = rest.substr(kDistinct.size(), rest.size() - kDistinct.size() - 1);
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Which of the columns DuckDB's statistics show without a null, from the
// cells of `stats` at `first` on in the row; none where no row was read.
std::vector<bool> without_null(const duck::Result& r, std::size_t first, std::size_t columns) {
  std::vector<bool> out(columns, false);
  if (r.row_count() == 0) return out;
  for (std::size_t i = 0; i < columns; ++i) {
    auto text = r.text(0, first + i);
    out[i] = text && *text && never_null(**text);
  }
  return out;
}

}  // namespace

std::expected<std::vector<ColumnProfile>, StudioError> profile(duck::Connection& conn, std::string_view schema,
                                                               std::string_view table,
                                                               std::chrono::milliseconds time_limit) {
  // The detail finds an unknown table before SUMMARIZE would fail on it.
  auto detail = table_detail(conn, schema, table);
  if (!detail) return std::unexpected(std::move(detail.error()));
  auto deadline = Deadline::start(conn, time_limit);
  const std::string qualified = TableRef::make(std::string(schema), std::string(table)).qualified();
  auto r = conn.query(fmt::format(
      "SELECT column_name, column_type, CAST(min AS VARCHAR), approx_unique, count, CAST(null_percentage AS DOUBLE) "
      "FROM (SUMMARIZE {})",
      qualified));
  if (!r && !detail->columns.empty() && r.error().chain().find("Out of Range Error") != std::string::npos) {
    if (auto cells = conn.query(profile_cells_sql(*detail, qualified))) r = std::move(cells);
  }
  if (!r) return std::unexpected(StudioError::from_duck(r.error()));
  std::vector<ColumnProfile> out;
  std::int64_t counted = 0;
  for (std::size_t row = 0; row < r->row_count(); ++row) {
    auto name = cell(r->text(row, 0));
    auto type = cell(r->text(row, 1));
    auto sample = cell(r->text(row, 2));
    auto distinct = cell(r->int64(row, 3));
    auto count = cell(r->int64(row, 4));
    auto nulls = cell(r->float64(row, 5));
    for (const StudioError* e :
         {name ? nullptr : &name.error(), type ? nullptr : &type.error(), sample ? nullptr : &sample.error(),
          distinct ? nullptr : &distinct.error(), count ? nullptr : &count.error(), nulls ? nullptr : &nulls.error()}) {
      if (e) return std::unexpected(*e);
    }
    const double p = nulls->value_or(0);
    const std::uint64_t rows = static_cast<std::uint64_t>(std::max<std::int64_t>(count->value_or(0), 0));
    counted = std::max(counted, count->value_or(0));
    const std::uint64_t missing = std::min(rounded(p * static_cast<double>(rows) / 100), rows);
    // The estimate of distinct values overshoots on a few rows of values
    // all different (21 in 18 rows); a column never holds more distinct
    // values than values.
    const std::uint64_t estimate = static_cast<std::uint64_t>(std::max<std::int64_t>(distinct->value_or(0), 0));
    out.push_back(ColumnProfile{.name = name->value_or(""),
                                .type = type->value_or(""),
                                .fill_percent = 100 - p,
                                .nulls = missing,
                                .distinct = std::min(estimate, rows - missing),
                                .sample = std::move(*sample)});
  }
  if (counted < kCountedFrom || out.empty()) return out;
  // The nulls of every column counted in one pass, under the same limit. A
  // scan reads every column named in it, though DuckDB counts a column that
  // holds no null as count(*): in a base table the columns whose statistics
  // show no null are left out of the pass and hold every row. The same
  // statement reads their statistics again, so that they hold for the rows
  // it counts; should one show a null by then, every column is counted.
  std::vector<std::string> all{"count(*)"};
  for (const auto& c : out) all.push_back(fmt::format("count({})", sqltext::identifier(c.name)));
  const std::string every = fmt::format("SELECT {} FROM {}", fmt::join(all, ", "), qualified);
  std::vector<bool> read(out.size(), true);
  std::string sql = every;
  if (detail->summary.kind == "table") {
    std::vector<std::string> stats;
    for (const auto& c : out) stats.push_back(fmt::format("stats({})", sqltext::identifier(c.name)));
    // Statistics that cannot be read count every column, under the same limit.
    if (auto seen = conn.query(fmt::format("SELECT {} FROM {} LIMIT 1", fmt::join(stats, ", "), qualified))) {
      const auto clean = without_null(*seen, 0, out.size());
      std::vector<std::string> counts{"count(*)"};
      std::vector<std::string> kept;
      for (std::size_t i = 0; i < out.size(); ++i) {
        read[i] = !clean[i];
        if (read[i]) {
          counts.push_back(all[i + 1]);
        } else {
          kept.push_back(stats[i]);
        }
      }
      if (!kept.empty()) {
        sql = fmt::format("SELECT * FROM (SELECT {} FROM {}) AS counted, (SELECT {} FROM {} LIMIT 1) AS held",
                          fmt::join(counts, ", "), qualified, fmt::join(kept, ", "), qualified);
      }
    }
  }
  auto exact = conn.query(sql);
  if (exact && sql != every) {
    const std::size_t counted_columns = static_cast<std::size_t>(std::count(read.begin(), read.end(), true));
    const auto still = without_null(*exact, 1 + counted_columns, out.size() - counted_columns);
    if (exact->row_count() == 0 || std::find(still.begin(), still.end(), false) != still.end()) {
      read.assign(out.size(), true);
      exact = conn.query(every);
    }
  }
  if (!exact) return std::unexpected(StudioError::from_duck(exact.error()));
  auto total = cell(exact->int64(0, 0));
  if (!total) return std::unexpected(std::move(total.error()));
  const std::int64_t rows = total->value_or(0);
  std::size_t next = 1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int64_t held = rows;
    if (read[i]) {
      auto values = cell(exact->int64(0, next++));
      if (!values) return std::unexpected(std::move(values.error()));
      held = std::clamp<std::int64_t>(values->value_or(0), 0, rows);
    }
    out[i].nulls = static_cast<std::uint64_t>(rows - held);
    out[i].distinct = std::min(out[i].distinct, static_cast<std::uint64_t>(held));
    out[i].fill_percent = rows == 0 ? 100 : 100.0 * static_cast<double>(held) / static_cast<double>(rows);
  }
  return out;
}

}  // namespace tarvo_engine::studio
