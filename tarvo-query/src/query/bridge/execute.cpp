#include "query/bridge/execute.hpp"

#include <chrono>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "query/bridge/prepare.hpp"
#include "query/execute/compiled.hpp"
#include "query/execute/values.hpp"
#include "query/kernels/attribution.hpp"
#include "query/kernels/retention.hpp"
#include "query/runtime/fetch.hpp"
#include "query/runtime/ir.hpp"

namespace tarvo_query::bridge {
namespace {

using error::QueryError;
template <class T>
using Result = std::expected<T, QueryError>;

// The statement prepared, bound and streamed; DuckDB's failures classified.
Result<duck::Stream> stream_of(duck::Connection& connection, std::string_view sql,
                               const std::vector<ir::SqlParam>& params) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(execute::classified(statement.error()));
  if (auto bound = bind_parameters(*statement, params); !bound)
    return std::unexpected(QueryError::execution(bound.error().message()));
  auto stream = statement->stream();
  if (!stream) return std::unexpected(execute::classified(stream.error()));
  return std::move(*stream);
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

Result<result::QueryRunResult> run_retention(const PreparedQuery::Retention& r, duck::Connection& connection,
                                             execute::MemoryBudget& budget) {
  const auto start = std::chrono::steady_clock::now();
  auto stream = stream_of(connection, r.compiled.sql, r.params);
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto events = runtime::fetch_retention_rows(*stream, budget);
  if (!events) return std::unexpected(std::move(events.error()));
  auto table = kernels::evaluate_retention(*events, r.cohort_labels, r.periods, r.retention_type == 1,
                                           static_cast<std::int32_t>(r.today_bucket_index));
  return finished(std::move(table), r.compiled, start);
}

Result<result::QueryRunResult> run_attribution(const PreparedQuery::Attribution& a, duck::Connection& connection,
                                               execute::MemoryBudget& budget) {
  const auto start = std::chrono::steady_clock::now();
  // A value without a value column is the literal 0.0, a DECIMAL: read every value as a DOUBLE.
  const std::string reading = fmt::format(
      "SELECT entity_key, time_us, is_conversion, CAST(conversion_value AS DOUBLE) AS conversion_value, channel_val "
      "FROM (\n{}\n) AS raw",
      a.compiled.sql);
  auto stream = stream_of(connection, reading, a.params);
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto events = runtime::fetch_attribution_rows(*stream, budget);
  if (!events) return std::unexpected(std::move(events.error()));
  // The kernel weighs by the report's models; version ids name saved models elsewhere.
  auto table = kernels::evaluate_attribution(events->rows, events->channels, a.models, a.window_start_us, a.lookback_us,
                                             a.group_by);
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
    // As a compiled statement is cut: by the cap given, else by the query's own row limit.
    result::apply_row_limit(*out, row_cap ? row_cap : plan->compiled.result_row_limit);
    return out;
  }
  execute::MemoryBudget budget(execute::kDefaultMemoryBudgetBytes);
  if (const auto* retention = std::get_if<PreparedQuery::Retention>(&prepared.form))
    return run_retention(*retention, connection, budget);
  return run_attribution(std::get<PreparedQuery::Attribution>(prepared.form), connection, budget);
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
