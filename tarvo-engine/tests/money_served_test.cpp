// Amounts summed over the events the engine builds itself: a WooCommerce
// shop synced against the connector test kit, then its orders' amounts in
// the shop's currency asked of the governed query, held against DuckDB's own
// SUM over the DECIMAL column.
#include <chrono>
#include <string>

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/built_workspace.hpp"

namespace {

using Json = nlohmann::ordered_json;

class MoneyServed : public test::BuiltWorkspace {};

TEST_F(MoneyServed, TheShopsOrderValueIsTheSumOfItsEvents) {
  open({}, true);
  ASSERT_FALSE(add_shop().empty());

  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::string from = date::format("%F", today - std::chrono::days(90));
  const std::string to = date::format("%F", today + std::chrono::days(1));
  const std::string where =
      fmt::format("event_name = 'purchase' AND CAST(\"timestamp\" AS DATE) BETWEEN DATE '{}' AND DATE '{}'", from, to);
  struct Case {
    const char* agg;
    std::string by_hand;
  } cases[] = {
      {"sum", hand_one(fmt::format("SELECT CAST(SUM(source_value) AS VARCHAR) FROM models.events WHERE {}", where))},
      {"avg", hand_one(fmt::format(
                  "SELECT CAST(ROUND(SUM(source_value) / COUNT(source_value), 2) AS VARCHAR) FROM models.events "
                  "WHERE {}",
                  where))},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.by_hand, "NULL") << c.agg;
    auto answer = call("POST", "/v1/metrics/query-data",
                       Json{{"measures", {{{"event", "purchase"}, {"agg", c.agg}, {"property", "source_value"}}}},
                            {"time_range", {{"from", from}, {"to", to}}}}
                           .dump());
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const auto rows = Json::parse(answer.body)["rows"];
    ASSERT_EQ(rows.size(), 1u) << answer.body;
    ASSERT_TRUE(rows[0][0].is_number()) << answer.body;
    EXPECT_EQ(rows[0][0].get<double>(), std::stod(c.by_hand)) << c.agg << " " << c.by_hand << " " << answer.body;
  }
}

}  // namespace
