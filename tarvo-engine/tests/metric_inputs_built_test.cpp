// The metric builder's inputs of a workspace whose events the engine built
// from uploads, held against hand-written DuckDB SQL over the same
// warehouse: every event of the events table is offered, and every property
// its rows carry.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/built_workspace.hpp"

namespace {

using Json = nlohmann::ordered_json;

class MetricInputsBuilt : public test::BuiltWorkspace {
 protected:
  void SetUp() override {
    BuiltWorkspace::SetUp();
    open({{"time_zone", "America/New_York"}});
  }
  static std::vector<std::string> texts(const Json& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v.get<std::string>());
    return out;
  }
};

// Events and properties whose rows come after many others: a refund and a
// late event behind 12,000 page views, and a coupon of another upload. The
// inputs listed the events and property names of the first 10,000 rows
// alone, so the refund and the late event could not be chosen for a metric.
TEST_F(MetricInputsBuilt, OfferEveryEventAndPropertyHoweverManyRowsComeFirst) {
  std::string views = "user_id,event,happened_at,plan,value\n";
  for (int i = 0; i < 12000; ++i) views += fmt::format("u{},page_view,2024-03-10T12:00:00Z,free,1\n", i);
  views += "u1,refund,2024-03-11T12:00:00Z,,-5\nu2,late,2024-03-11T13:00:00Z,pro,2\n";
  const auto first = add_csv_source(views);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(map_events(first).empty());
  const auto second = add_csv_source(
      "user_id,event,happened_at,coupon,value\nu3,redeem,2024-03-12T09:00:00Z,SPRING,3\n", "Coupons", "coupons");
  ASSERT_FALSE(second.empty());
  ASSERT_FALSE(map_events(second).empty());

  auto answer = call("GET", "/v1/metrics/inputs");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const Json inputs = Json::parse(answer.body);
  EXPECT_EQ(texts(inputs["events"]), hand("SELECT DISTINCT event_name FROM models.events ORDER BY 1"));
  // The four every metric may read, and the columns every registry event
  // has, beside the keys of every row's properties.
  EXPECT_EQ(texts(inputs["eventProperties"]),
            hand("SELECT DISTINCT k FROM (SELECT unnest(json_keys(properties)) AS k FROM models.events UNION ALL "
                 "SELECT unnest(['value', 'currency', 'user_id', 'source_id', 'vuid'])) WHERE k NOT IN "
                 "('event_name', 'timestamp', 'insert_id') ORDER BY 1"));
  EXPECT_TRUE(inputs["hasEvents"].get<bool>());
}

}  // namespace
