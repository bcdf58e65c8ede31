#include "query/bridge/execute.hpp"

#include <chrono>
#include <map>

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

// Each person's cohort is the first bucket in 0 … C−1 with a cohort event;
// per cohort, period 0 is its size and period d (1 ≤ d ≤ P) the people with a
// return d buckets after it (`on`), or whose furthest return lies d buckets
// after it, P for any further (`on_or_after`). The raw rows are counted where
// DuckDB reads them: only these few counts come back.
std::string retention_counts_sql(std::string_view raw, std::size_t cohorts, std::uint32_t periods, bool on_or_after) {
  const std::string returns =
      on_or_after ? fmt::format(
                        "SELECT cohort, period, count(*) FROM (\n"
                        "  SELECT f.cohort, least(max(r.bucket_index) - f.cohort, {0}) AS period\n"
                        "  FROM firsts AS f JOIN raw_rows AS r ON r.entity_key = f.entity_key\n"
                        "  WHERE r.role_mask & 2 = 2 AND r.bucket_index > f.cohort\n"
                        "  GROUP BY f.entity_key, f.cohort)\n"
                        "GROUP BY cohort, period",
                        periods)
                  : fmt::format(
                        "SELECT f.cohort, r.bucket_index - f.cohort AS period, count(DISTINCT f.entity_key)\n"
                        "FROM firsts AS f JOIN raw_rows AS r ON r.entity_key = f.entity_key\n"
                        "WHERE r.role_mask & 2 = 2 AND r.bucket_index > f.cohort AND r.bucket_index - f.cohort <= {0}\n"
                        "GROUP BY 1, 2",
                        periods);
  return fmt::format(
      "WITH raw_rows AS (\n{0}\n),\n"
      "firsts AS (SELECT entity_key, min(bucket_index) AS cohort FROM raw_rows\n"
      "  WHERE role_mask & 1 = 1 AND bucket_index >= 0 AND bucket_index < {1} GROUP BY entity_key)\n"
      "SELECT cohort, 0 AS period, count(*) FROM firsts GROUP BY cohort\n"
      "UNION ALL\n{2}",
      raw, cohorts, returns);
}

// The counts of retention_counts_sql, as each cohort's size and retained
// people per period.
Result<std::vector<kernels::RetentionCohort>> read_retention_counts(duck::Stream& stream, std::size_t cohorts,
                                                                    std::uint32_t periods, bool on_or_after) {
  std::map<std::int64_t, kernels::RetentionCohort> entered;
  for (;;) {
    auto more = stream.next();
    if (!more) return std::unexpected(runtime::plan_failure(more.error()));
    if (!*more) break;
    const duck::Vector& cohort = stream.column(0);
    const duck::Vector& period = stream.column(1);
    const duck::Vector& people = stream.column(2);
    for (std::size_t r = 0; r < stream.rows(); ++r) {
      const std::int64_t c = cohort.int64(r);
      const std::int64_t k = period.int64(r);
      if (cohort.is_null(r) || period.is_null(r) || people.is_null(r) || c < 0 ||
          c >= static_cast<std::int64_t>(cohorts) || k < 0 || k > static_cast<std::int64_t>(periods))
        return std::unexpected(QueryError::execution(fmt::format(
            "Retention count of cohort {} and period {} is out of range", cohort.diagnostic(r), period.diagnostic(r))));
      auto& entry = entered[c];
      if (entry.retained.empty())
        entry = {static_cast<std::int32_t>(c), 0, std::vector<std::uint64_t>(std::size_t{periods} + 1, 0)};
      const auto n = static_cast<std::uint64_t>(people.int64(r));
      if (k == 0) entry.size = n;
      entry.retained[static_cast<std::size_t>(k)] = n;
    }
  }
  std::vector<kernels::RetentionCohort> out;
  out.reserve(entered.size());
  for (auto& [c, entry] : entered) {
    // Counted by furthest return: period k retains everyone whose furthest is k or later.
    if (on_or_after)
      for (std::size_t k = periods; k > 1; --k) entry.retained[k - 1] += entry.retained[k];
    out.push_back(std::move(entry));
  }
  return out;
}

Result<result::QueryRunResult> run_retention(const PreparedQuery::Retention& r, duck::Connection& connection) {
  const auto start = std::chrono::steady_clock::now();
  const bool on_or_after = r.retention_type == 1;
  auto stream = stream_of(
      connection, retention_counts_sql(r.compiled.sql, r.cohort_labels.size(), r.periods, on_or_after), r.params);
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto cohorts = read_retention_counts(*stream, r.cohort_labels.size(), r.periods, on_or_after);
  if (!cohorts) return std::unexpected(std::move(cohorts.error()));
  auto table = kernels::retention_table(*cohorts, r.cohort_labels, static_cast<std::int32_t>(r.today_bucket_index));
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
  if (const auto* retention = std::get_if<PreparedQuery::Retention>(&prepared.form))
    return run_retention(*retention, connection);
  execute::MemoryBudget budget(execute::kDefaultMemoryBudgetBytes);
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
