#include "query/runtime/ir.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "query/kernels/cohort.hpp"
#include "query/kernels/funnel.hpp"
#include "query/kernels/post.hpp"
#include "query/planner/planner.hpp"
#include "query/render/aggregate.hpp"
#include "query/render/stream.hpp"
#include "query/runtime/fetch.hpp"

namespace tarvo_query::runtime {

namespace {

using error::QueryError;

// The table and SQL a branch gives.
struct Branch {
  kernels::Table table;
  std::string sql;
};

// Prepares, binds the parameters in order and starts streaming; with
// `run_first` the statement runs to its end before its rows are read.
std::expected<duck::Stream, QueryError> start(duck::Connection& conn, const render::RenderedSql& rendered,
                                              bool run_first = false) {
  auto statement = conn.prepare(rendered.sql);
  if (!statement) return std::unexpected(plan_failure(statement.error()));
  for (std::size_t k = 0; k < rendered.params.size(); ++k) {
    const std::size_t index = k + 1;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, ir::SqlParam::Null>)
            statement->bind_null(index);
          else if constexpr (std::is_same_v<T, bool>)
            statement->bind_bool(index, v);
          else if constexpr (std::is_same_v<T, std::int64_t>)
            statement->bind_int64(index, v);
          else if constexpr (std::is_same_v<T, double>)
            statement->bind_double(index, v);
          else
            statement->bind_text(index, v);
        },
        rendered.params[k].value);
  }
  auto stream = run_first ? statement->stream_after_run() : statement->stream();
  if (!stream) return std::unexpected(plan_failure(stream.error()));
  return std::move(*stream);
}

std::int64_t saturating_micros(std::uint64_t window_ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (window_ms > kMax / 1000) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(window_ms * 1000);
}

kernels::BlendOperation blend_operation(ir::BlendOp op) {
  switch (op) {
    case ir::BlendOp::Ratio:
      return kernels::BlendOperation::Divide;
    case ir::BlendOp::Percent:
      return kernels::BlendOperation::DividePercent;
    case ir::BlendOp::Sum:
      return kernels::BlendOperation::Add;
    case ir::BlendOp::Difference:
      return kernels::BlendOperation::Subtract;
    case ir::BlendOp::Product:
      return kernels::BlendOperation::Multiply;
  }
  return kernels::BlendOperation::Multiply;
}

std::expected<Branch, QueryError> run(duck::Connection& conn, const registry::SemanticRegistry& registry,
                                      const ir::LogicalQuery& query, execute::MemoryBudget& budget);

std::expected<Branch, QueryError> run_aggregate(duck::Connection& conn, const ir::AggregatePlan& plan) {
  auto rendered = render::render_aggregate(plan);
  if (!rendered) return std::unexpected(rendered.error());
  auto stream = start(conn, *rendered);
  if (!stream) return std::unexpected(stream.error());
  auto table = fetch_row_maps(*stream);
  if (!table) return std::unexpected(table.error());
  const auto& q = plan.query;
  if (q.comparison && q.comparison->change_pct) {
    std::vector<std::string> keys;
    for (const auto& m : q.measures) keys.push_back(m.alias);
    kernels::append_compare_change_pct(table->rows, keys);
    for (const auto& key : keys) {
      result::QueryResultColumn c;
      c.key = c.label = fmt::format("{}_change_pct", key);
      c.measure_id = c.key;
      c.role = result::ColumnRole::Measure;
      c.data_type = result::ColumnDataType::Number;
      table->columns.push_back(std::move(c));
    }
  }
  for (std::size_t i = 0; i < table->columns.size(); ++i) {
    auto& c = table->columns[i];
    if (i < q.dimensions.size()) {
      c.role = result::ColumnRole::Dimension;
      c.dimension_id = c.key;
    } else {
      c.role = result::ColumnRole::Measure;
      c.measure_id = c.key;
    }
  }
  return Branch{std::move(*table), std::move(rendered->sql)};
}

std::expected<Branch, QueryError> run_funnel(duck::Connection& conn, const ir::FunnelPlan& plan,
                                             execute::MemoryBudget& budget) {
  const auto& q = plan.query;
  auto rendered = render::render_funnel_stream(plan);
  if (!rendered) return std::unexpected(rendered.error());
  auto time_field = plan.dataset.field(q.time_field);
  if (!time_field) return std::unexpected(time_field.error());
  const bool timestamp = time_field->get().binding.value_type() == registry::ValueType::Timestamp;
  const std::int64_t window =
      timestamp
          ? saturating_micros(q.window_ms)
          : static_cast<std::int64_t>(std::min<std::uint64_t>(q.window_ms, std::numeric_limits<std::int64_t>::max()));
  // The funnel's rows are a filtered scan, which DuckDB would stream on one
  // thread: they are read once the statement has run on all of its threads.
  auto stream = start(conn, *rendered, true);
  if (!stream) return std::unexpected(stream.error());
  auto events = fetch_funnel_events(*stream, q.constant_field.has_value(), q.breakdown_field.has_value(), budget);
  if (!events) return std::unexpected(events.error());
  kernels::FunnelSettings settings{.dataset = plan.dataset.name,
                                   .time_field = q.time_field,
                                   .time_field_known = true,
                                   .time_is_timestamp = timestamp,
                                   .breakdown_field = q.breakdown_field.value_or(""),
                                   .window = window,
                                   .allow_same_time = q.allow_same_time,
                                   .total_entries = q.count_total_entries};
  for (const auto& s : q.steps) settings.step_labels.push_back(s.label);
  auto table = kernels::evaluate_funnel_with_breakdowns(settings, events->events, events->labels);
  if (!table) return std::unexpected(table.error());
  return Branch{std::move(*table), std::move(rendered->sql)};
}

std::expected<Branch, QueryError> run_cohort(duck::Connection& conn, const ir::CohortPlan& plan,
                                             execute::MemoryBudget& budget) {
  auto parts = render::render_cohort_hybrid_parts(plan);
  if (!parts) return std::unexpected(parts.error());
  KeyInterner interner(budget);
  // The people stream closes before the activity statement runs on the connection.
  auto people = [&]() -> std::expected<CohortPeople, QueryError> {
    auto people_stream = start(conn, parts->people_lookup);
    if (!people_stream) return std::unexpected(people_stream.error());
    return fetch_cohort_people(*people_stream, interner, budget);
  }();
  if (!people) return std::unexpected(people.error());
  auto stream = start(conn, parts->activity_pairs);
  if (!stream) return std::unexpected(stream.error());
  auto pairs = fetch_cohort_activity(*stream, interner, budget);
  if (!pairs) return std::unexpected(pairs.error());
  std::vector<kernels::CohortSort> sort;
  for (const auto& s : plan.query.order_by) sort.push_back({s.alias, s.descending});
  auto table = kernels::evaluate_cohort_hybrid(sort, *people, *pairs);
  return Branch{std::move(table), fmt::format("-- Cohort people lookup\n{}\n\n-- Cohort activity pairs\n{}",
                                              parts->people_lookup.sql, parts->activity_pairs.sql)};
}

std::expected<Branch, QueryError> run_blend(duck::Connection& conn, const registry::SemanticRegistry& registry,
                                            const ir::BlendPlan& plan, execute::MemoryBudget& budget) {
  const auto& q = plan.query;
  auto left = run(conn, registry, *q.left, budget);
  if (!left) return left;
  auto right = run(conn, registry, *q.right, budget);
  if (!right) return right;
  kernels::BlendSettings settings{.join_keys = q.keys};
  for (const auto& c : q.columns)
    settings.derived_columns.push_back({c.name, c.left_column, c.right_column, blend_operation(c.op)});
  for (const auto& s : q.order_by) settings.sort_keys.push_back({s.alias, s.descending});
  auto table = kernels::blend_rows(std::move(left->table.rows), std::move(right->table.rows), settings);
  return Branch{std::move(table), fmt::format("-- Left\n{}\n\n-- Right\n{}", left->sql, right->sql)};
}

std::expected<Branch, QueryError> run(duck::Connection& conn, const registry::SemanticRegistry& registry,
                                      const ir::LogicalQuery& query, execute::MemoryBudget& budget) {
  auto plan = planner::plan_query(query, registry);
  if (!plan) return std::unexpected(plan.error());
  return std::visit(
      [&](const auto& p) -> std::expected<Branch, QueryError> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ir::AggregatePlan>)
          return run_aggregate(conn, p);
        else if constexpr (std::is_same_v<P, ir::FunnelPlan>)
          return run_funnel(conn, p, budget);
        else if constexpr (std::is_same_v<P, ir::CohortPlan>)
          return run_cohort(conn, p, budget);
        else
          return run_blend(conn, registry, p, budget);
      },
      plan->plan);
}

}  // namespace

std::expected<result::QueryRunResult, QueryError> execute_ir(duck::Connection& connection,
                                                             const registry::SemanticRegistry& registry,
                                                             const ir::LogicalQuery& query,
                                                             const execute::ExecuteOptions& options) {
  const auto start_time = std::chrono::steady_clock::now();
  execute::MemoryBudget budget(options.memory_budget_bytes);
  auto branch = run(connection, registry, query, budget);
  if (!branch) return std::unexpected(branch.error());
  result::QueryRunSuccess out;
  out.job_stats = result::finished_job_stats(result::elapsed_ms_since(start_time), branch->table.rows.size());
  out.columns = std::move(branch->table.columns);
  out.rows = std::move(branch->table.rows);
  out.sql = std::move(branch->sql);
  out.receipt = result::new_query_receipt();
  return result::QueryRunResult(std::move(out));
}

}  // namespace tarvo_query::runtime
