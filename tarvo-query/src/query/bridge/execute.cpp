#include "query/bridge/execute.hpp"

#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "query/bridge/prepare.hpp"
#include "query/execute/compiled.hpp"
#include "query/execute/values.hpp"
#include "query/kernels/attribution.hpp"
#include "query/kernels/retention.hpp"
#include "query/runtime/ir.hpp"
#include "text/trim.hpp"

namespace tarvo_query::bridge {
namespace {

using error::QueryError;
template <class T>
using Result = std::expected<T, QueryError>;

// Keys numbered 0, 1, 2 … (or from 1) in order of first appearance.
class Numbering {
 public:
  explicit Numbering(std::int64_t first) : next_(first) {}
  std::int64_t of(const std::string& key) {
    auto [at, added] = ids_.try_emplace(key, next_);
    if (added) {
      ++next_;
      keys_.push_back(key);
    }
    return at->second;
  }
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  std::int64_t next_;
  std::unordered_map<std::string, std::int64_t> ids_;
  std::vector<std::string> keys_;
};

QueryError row_error(const errs::Error& e) { return QueryError::execution(e.message()); }

Result<duck::Result> run(duck::Connection& connection, std::string_view sql, const std::vector<ir::SqlParam>& params) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(execute::classified(statement.error()));
  if (auto bound = bind_parameters(*statement, params); !bound)
    return std::unexpected(QueryError::execution(bound.error().message()));
  auto rows = statement->execute();
  if (!rows) return std::unexpected(execute::classified(rows.error()));
  return std::move(*rows);
}

Result<std::string> text_cell(const duck::Result& rows, std::size_t row, std::size_t column) {
  auto cell = rows.text(row, column);
  if (!cell) return std::unexpected(row_error(cell.error()));
  if (!*cell)
    return std::unexpected(QueryError::execution(fmt::format("Row {} has no {}.", row + 1, rows.columns()[column])));
  return std::move(**cell);
}

Result<std::int64_t> int_cell(const duck::Result& rows, std::size_t row, std::size_t column) {
  auto cell = rows.int64(row, column);
  if (!cell) return std::unexpected(row_error(cell.error()));
  return cell->value_or(0);
}

Result<double> number_cell(const duck::Result& rows, std::size_t row, std::size_t column) {
  auto cell = rows.float64(row, column);
  if (!cell) return std::unexpected(row_error(cell.error()));
  return cell->value_or(0.0);
}

result::QueryRunResult finished(kernels::Table table, const CompiledQuery& compiled,
                                std::chrono::steady_clock::time_point start) {
  result::QueryRunSuccess out;
  const auto count = table.rows.size();
  out.columns = std::move(table.columns);
  out.rows = std::move(table.rows);
  out.sql = compiled.sql;
  out.job_stats = result::finished_job_stats(result::elapsed_ms_since(start), count);
  out.receipt = result::new_query_receipt();
  return out;
}

Result<result::QueryRunResult> run_retention(const PreparedQuery::Retention& r, duck::Connection& connection) {
  const auto start = std::chrono::steady_clock::now();
  auto rows = run(connection, r.compiled.sql, r.params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  Numbering people(0);
  std::vector<kernels::RetentionEventRow> events;
  events.reserve(4096);
  for (std::size_t i = 0; i < rows->row_count(); ++i) {
    auto key = text_cell(*rows, i, 0);
    if (!key) return std::unexpected(std::move(key.error()));
    auto bucket = int_cell(*rows, i, 1);
    if (!bucket) return std::unexpected(std::move(bucket.error()));
    auto mask = int_cell(*rows, i, 2);
    if (!mask) return std::unexpected(std::move(mask.error()));
    events.push_back({people.of(*key), static_cast<std::int32_t>(*bucket), static_cast<std::uint8_t>(*mask)});
  }
  auto table = kernels::evaluate_retention(events, r.cohort_labels, r.periods, r.retention_type == 1,
                                           static_cast<std::int32_t>(r.today_bucket_index));
  return finished(std::move(table), r.compiled, start);
}

Result<result::QueryRunResult> run_attribution(const PreparedQuery::Attribution& a, duck::Connection& connection) {
  const auto start = std::chrono::steady_clock::now();
  // A value without a value column is the literal 0.0, a DECIMAL: read every value as a DOUBLE.
  const std::string reading = fmt::format(
      "SELECT entity_key, time_us, is_conversion, CAST(conversion_value AS DOUBLE), channel_val FROM (\n{}\n) AS raw",
      a.compiled.sql);
  auto rows = run(connection, reading, a.params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  Numbering people(0), channels(1);
  std::vector<kernels::AttributionEventRow> events;
  events.reserve(4096);
  for (std::size_t i = 0; i < rows->row_count(); ++i) {
    auto key = text_cell(*rows, i, 0);
    if (!key) return std::unexpected(std::move(key.error()));
    auto time = int_cell(*rows, i, 1);
    if (!time) return std::unexpected(std::move(time.error()));
    auto conversion = rows->boolean(i, 2);
    if (!conversion) return std::unexpected(row_error(conversion.error()));
    auto value = number_cell(*rows, i, 3);
    if (!value) return std::unexpected(std::move(value.error()));
    auto channel = rows->text(i, 4);
    if (!channel) return std::unexpected(row_error(channel.error()));
    std::int32_t channel_index = 0;
    // A blank channel is no channel, as NULL is.
    if (*channel && !text::trim_ascii(**channel).empty())
      channel_index = static_cast<std::int32_t>(channels.of(**channel));
    events.push_back({people.of(*key), *time, *value, channel_index, conversion->value_or(false)});
  }
  // The kernel weighs by the report's models; version ids name saved models elsewhere.
  auto table =
      kernels::evaluate_attribution(events, channels.keys(), a.models, a.window_start_us, a.lookback_us, a.group_by);
  if (!table) return std::unexpected(std::move(table.error()));
  return finished(std::move(*table), a.compiled, start);
}

}  // namespace

std::expected<result::QueryRunResult, QueryError> execute(const PreparedQuery& prepared, duck::Connection& connection,
                                                          std::optional<std::uint64_t> row_cap,
                                                          const PlanRunner& run_plan) {
  if (const auto* native = std::get_if<PreparedQuery::Native>(&prepared.form)) {
    const auto& c = native->compiled;
    return execute::execute_compiled(connection, {c.sql, c.columns, c.resolution, c.result_row_limit},
                                     execute::ExecuteOptions{row_cap});
  }
  if (const auto* plan = std::get_if<PreparedQuery::Plan>(&prepared.form)) {
    if (!run_plan) return std::unexpected(QueryError::unsupported("Plan queries need the execution layer to run."));
    auto out = run_plan(connection, plan->registry, *plan->query);
    if (!out) return out;
    result::apply_row_limit(*out, row_cap);
    return out;
  }
  if (const auto* retention = std::get_if<PreparedQuery::Retention>(&prepared.form))
    return run_retention(*retention, connection);
  return run_attribution(std::get<PreparedQuery::Attribution>(prepared.form), connection);
}

std::expected<result::QueryRunResult, QueryError> execute(const PreparedQuery& prepared, duck::Connection& connection,
                                                          std::optional<std::uint64_t> row_cap) {
  return execute(prepared, connection, row_cap,
                 [](duck::Connection& c, const registry::SemanticRegistry& r, const ir::LogicalQuery& q) {
                   return runtime::execute_ir(c, r, q);
                 });
}

CompiledQuery into_compiled(PreparedQuery&& prepared) {
  return std::visit([](auto&& form) { return std::move(form.compiled); }, std::move(prepared.form));
}

std::expected<CompiledQuery, QueryError> compile(const spec::QuerySpecV2& spec, const QueryContext& context) {
  auto prepared = prepare(spec, context);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return into_compiled(std::move(*prepared));
}

}  // namespace tarvo_query::bridge
