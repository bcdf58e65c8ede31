// The memory budget of a run on a prepared funnel: the 4-step, 7-day funnel
// of bench_query_run over more raw rows than 1 MiB holds answers in full
// under the default budget and stops with the budget's sentence under 1 MiB.
#include <gtest/gtest.h>

#include "query/bridge/execute.hpp"
#include "query/bridge/prepare.hpp"
#include "query/execute/options.hpp"
#include "query/result/value.hpp"
#include "query/runtime/ir.hpp"
#include "support/warehouse.hpp"

namespace tarvo_query::bridge {
namespace {

using error::QueryError;
using namespace std::chrono;

// 40,000 people, each visiting, signing up, filling a cart and buying an
// hour apart on a September day: 160,000 funnel rows.
struct Warehouse {
  duck::Connection conn = test::warehouse({
      "CREATE SCHEMA gold",
      "CREATE TABLE gold.events AS SELECT 'u' || (range // 4) AS vuid, range // 4 AS person_key, "
      "['visit', 'signup', 'cart', 'purchase'][range % 4 + 1] AS event_name, "
      "TIMESTAMP '2024-09-10 12:00:00' + to_hours(range % 4) + to_seconds(range // 4) AS event_time, "
      "'{}' AS properties, false AS is_deleted FROM range(160000)",
  });
};

TEST(FunnelBudget, OneMebibyteStopsTheBenchFunnelWithTheSentence) {
  Warehouse w;
  auto spec = spec::read_query_spec(R"({"version": 2, "id": "fun",
      "timeRange": {"start": "2024-09-01", "end": "2024-11-29"}, "reportType": "funnel",
      "config": {"steps": [{"id": "a", "eventName": "visit"}, {"id": "b", "eventName": "signup"},
        {"id": "c", "eventName": "cart"}, {"id": "d", "eventName": "purchase"}],
        "conversionWindow": {"value": 7, "unit": "day"}, "counting": "unique_users"}})");
  ASSERT_TRUE(spec) << spec.error().detail();
  auto catalog = catalog::CatalogSnapshot::from_connection(w.conn);
  ASSERT_TRUE(catalog);
  const QueryContext context{std::nullopt, "America/New_York", std::move(*catalog), {}, {}, sys_days(2025y / 1 / 15),
                             false};
  auto prepared = prepare(*spec, context);
  ASSERT_TRUE(prepared) << prepared.error().display();
  const auto runner = [](std::uint64_t budget) -> PlanRunner {
    return [budget](duck::Connection& c, const registry::SemanticRegistry& r, const ir::LogicalQuery& q) {
      return runtime::execute_ir(c, r, q, {.memory_budget_bytes = budget});
    };
  };

  auto whole = execute(*prepared, w.conn, std::nullopt, runner(execute::kDefaultMemoryBudgetBytes));
  ASSERT_TRUE(whole) << whole.error().display();
  const auto& rows = std::get<result::QueryRunSuccess>(*whole).rows;
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].find("users")->number(), 40000.0);

  auto small = execute(*prepared, w.conn, std::nullopt, runner(std::uint64_t{1} << 20));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), QueryError::unsupported("This report needs more than 1 MiB to count its events; shorten "
                                                   "the date range or add filters."));

  // The connection serves the next run once the budget stopped one.
  auto again = execute(*prepared, w.conn, std::nullopt, runner(execute::kDefaultMemoryBudgetBytes));
  ASSERT_TRUE(again) << again.error().display();
}

}  // namespace
}  // namespace tarvo_query::bridge
