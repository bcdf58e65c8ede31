#include "engine/customer_properties/preview.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "engine/customer_properties/columns.hpp"
#include "sqltext/quote.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::customer_properties {
namespace {

// The search text is bound as ?1 at all four places, and found as it is
// written: "%" and "_" in it are characters like any other, not patterns.
// DuckDB lower-cases it as it lower-cases the columns: a full Unicode
// lowering here gives a capital dotted I as "i" and a combining dot, which
// no column lowered by DuckDB (to a plain "i") holds.
constexpr const char* kSearchFilter =
    "WHERE contains(lower(COALESCE(primary_email, '')), lower(?1)) OR contains(lower(COALESCE(full_name, '')), "
    "lower(?1)) OR contains(lower(COALESCE(primary_phone, '')), lower(?1)) OR contains(lower(COALESCE(vuid, '')), "
    "lower(?1))";

std::expected<duck::Prepared, errs::Error> prepared(duck::Connection& reader, const std::string& sql,
                                                    const std::optional<std::string>& pattern) {
  auto statement = reader.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (pattern) statement->bind_text(1, *pattern);
  return statement;
}

}  // namespace

std::expected<CustomerRecordsPage, errs::Error> customer_records_preview(duck::Connection& reader,
                                                                         const std::optional<std::string>& search,
                                                                         std::uint64_t limit, std::uint64_t offset) {
  CustomerRecordsPage page;
  auto exists = model_relation_exists(reader, "customers");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return page;
  auto described = describe_relation(reader, "models", "customers");
  if (!described) return std::unexpected(std::move(described.error()));
  for (const auto& [name, type] : *described) {
    if (name != "properties") page.columns.push_back({name, std::string(display_type_of_duckdb(type))});
  }
  std::uint64_t size = std::clamp<std::uint64_t>(limit, 1, kMostPreviewRows);

  std::optional<std::string> pattern;
  if (search) {
    auto trimmed = text::trim_unicode(*search);
    if (!trimmed.empty()) pattern = std::string(trimmed);
  }
  std::string filter = pattern ? kSearchFilter : "";

  auto count = prepared(reader, fmt::format("SELECT count(*)::BIGINT FROM models.customers {}", filter), pattern);
  if (!count) return std::unexpected(std::move(count.error()));
  auto counted = count->execute();
  if (!counted) return std::unexpected(std::move(counted.error()));
  auto total = counted->int64(0, 0);
  if (!total) return std::unexpected(std::move(total.error()));
  page.total = total->value_or(0);
  if (page.columns.empty()) return page;
  // A page past the last row is empty, however far past: DuckDB refuses
  // an offset beyond its signed 64-bit numbers.
  if (offset >= static_cast<std::uint64_t>(std::max<std::int64_t>(page.total, 0))) return page;

  std::string select;
  for (const auto& c : page.columns) {
    select += fmt::format("{}CAST({} AS VARCHAR)", select.empty() ? "" : ", ", sqltext::identifier(c.name));
  }
  auto rows = prepared(reader,
                       fmt::format("SELECT {} FROM models.customers {} ORDER BY updated_at DESC NULLS LAST, vuid "
                                   "LIMIT {} OFFSET {}",
                                   select, filter, size, offset),
                       pattern);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto result = rows->execute();
  if (!result) return std::unexpected(std::move(result.error()));
  for (std::size_t row = 0; row < result->row_count(); ++row) {
    std::vector<std::optional<std::string>> cells;
    for (std::size_t k = 0; k < page.columns.size(); ++k) {
      auto cell = result->text(row, k);
      if (!cell) return std::unexpected(std::move(cell.error()));
      cells.push_back(std::move(*cell));
    }
    page.rows.push_back(std::move(cells));
  }
  return page;
}

}  // namespace tarvo_engine::customer_properties
