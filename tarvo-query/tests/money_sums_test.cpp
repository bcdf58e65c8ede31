// Sums of DECIMAL amounts on the native road: exact, as DuckDB's own SUM
// over the column, where a sum of doubles would carry binary noise.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/bridge/execute.hpp"
#include "query/bridge/prepare.hpp"
#include "query/result/value.hpp"
#include "support/query_context.hpp"
#include "support/warehouse.hpp"

namespace tarvo_query::bridge {
namespace {

using namespace std::chrono;

// A thousand ad rows of 0.10 spent on one day, kept as DECIMAL(38, 9) and,
// beside it, as a DOUBLE.
struct Warehouse {
  duck::Connection conn = test::warehouse({
      "CREATE SCHEMA gold",
      "CREATE TABLE gold.ad_data(v_date DATE, v_campaign_id VARCHAR, v_spend DECIMAL(38, 9), v_spend_double DOUBLE, "
      "v_clicks BIGINT)",
      "INSERT INTO gold.ad_data SELECT DATE '2024-03-01', 'c1', 0.10, 0.1, 1 FROM range(1000)",
  });
  compile::QueryContext context() { return test::context_of(conn, 1000, "UTC", sys_days(2024y / 3 / 20) + 15h); }
  std::string hand(const std::string& expr) {
    return test::scalar(conn, fmt::format("(SELECT {} FROM gold.ad_data)", expr)).value_or("NULL");
  }
};

std::string answered(const std::string& measure, Warehouse& w) {
  auto spec = spec::read_query_spec(fmt::format(
      R"({{"version": 2, "id": "q", "timeRange": {{"start": "2024-03-01", "end": "2024-03-01"}},
          "reportType": "segmentation", "config": {{}}, "entities": [{{"id": "ads", "kind": "ads", "label": "Ads"}}],
          "measures": [{}]}})",
      measure));
  EXPECT_TRUE(spec) << spec.error().detail();
  if (!spec) return {};
  auto prepared = prepare(*spec, w.context());
  EXPECT_TRUE(prepared) << prepared.error().message();
  if (!prepared) return {};
  auto run = execute(*prepared, w.conn, std::nullopt);
  EXPECT_TRUE(run) << run.error().message();
  if (!run) return {};
  const auto& rows = std::get<result::QueryRunSuccess>(*run).rows;
  EXPECT_EQ(rows.size(), 1u);
  return rows.empty() ? std::string() : result::compact_json(rows[0]);
}

TEST(MoneySums, DecimalAmountsSumExactlyOnTheNativeRoad) {
  Warehouse w;
  struct Case {
    const char* measure;
    const char* answer;
    const char* by_hand;
    const char* hand_answer;
  } cases[] = {
      {R"({"kind": "entity", "id": "spend", "dataType": "ads", "entityId": "ads", "aggregation": "sum",
          "property": "v_spend", "format": {"unit": "currency"}})",
       R"({"measure_0":100.0})", "SUM(v_spend)", "100.000000000"},
      {R"({"kind": "entity", "id": "spend", "dataType": "aggregate", "entityId": "aggregate:ads:ad_data",
          "aggregation": "sum", "property": "v_spend"})",
       R"({"measure_0":100.0})", "SUM(v_spend)", "100.000000000"},
      {R"({"kind": "entity", "id": "spend", "dataType": "ads", "entityId": "ads", "aggregation": "avg",
          "property": "v_spend"})",
       R"({"measure_0":0.1})", "AVG(v_spend)", "0.1"},
      // A DOUBLE column is summed as the double it is, as by hand.
      {R"({"kind": "entity", "id": "spend", "dataType": "ads", "entityId": "ads", "aggregation": "sum",
          "property": "v_spend_double"})",
       R"({"measure_0":99.9999999999986})", "SUM(v_spend_double)", "99.9999999999986"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answered(c.measure, w), c.answer) << c.measure;
    EXPECT_EQ(w.hand(c.by_hand), c.hand_answer) << c.by_hand;
  }
}

}  // namespace
}  // namespace tarvo_query::bridge
