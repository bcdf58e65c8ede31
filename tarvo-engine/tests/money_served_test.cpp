// Amounts summed over the events the engine builds itself: a WooCommerce
// shop synced against the connector test kit, then its orders' amounts in
// the shop's currency asked of the governed query, held against DuckDB's own
// SUM over the DECIMAL column.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/catalog/catalog.hpp"
#include "served_fixture.hpp"
#include "testkit/kit/kit.hpp"

namespace {

using Json = nlohmann::ordered_json;

std::filesystem::path kit_folder() {
  const char* src = std::getenv("TARVO_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tarvo-testkit/tests/fixtures/builtin/woocommerce";
}

class MoneyServed : public test::ServedFixture {
 protected:
  void SetUp() override {
    ServedFixture::SetUp();
    auto entry = tarvo_ingest::catalog::find("woocommerce");
    ASSERT_TRUE(entry);
    auto manifest = std::shared_ptr<const tarvo_ingest::manifest::Manifest>(entry, &entry->manifest);
    auto started = tarvo_testkit::KitBuilder(kit_folder(), manifest).start(*runtime_);
    ASSERT_TRUE(started) << started.error().chain();
    kit = std::move(started->kit);
    test::EngineOptions options;
    options.overrides.connector_bases["woocommerce"] = kit->url() + "/wp-json/wc/v3";
    start(options);
    serve();
  }
  void TearDown() override {
    ServedFixture::TearDown();
    kit.reset();
  }
  std::string one(const std::string& sql) {
    auto reader = state_->workspace().reader();
    auto r = reader->query(sql);
    EXPECT_TRUE(r) << r.error().chain() << "\n" << sql;
    if (!r || r->row_count() == 0) return "";
    auto v = r->text(0, 0);
    return v && *v ? **v : "NULL";
  }

  std::unique_ptr<tarvo_testkit::Kit> kit;
};

TEST_F(MoneyServed, TheShopsOrderValueIsTheSumOfItsEvents) {
  auto added = call("POST", "/v1/sources",
                    Json{{"connector", "woocommerce"},
                         {"name", "Shop"},
                         {"values",
                          {{"store_url", "https://shop.example.com"},
                           {"consumer_key", kit->issue_key()},
                           {"consumer_secret", kit->issue_key()}}}}
                        .dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  ASSERT_EQ(job_ended(body["source"]["id"], body["jobId"]), "completed");

  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::string from = fmt::format("{:%F}", today - std::chrono::days(90));
  const std::string to = fmt::format("{:%F}", today + std::chrono::days(1));
  const std::string where =
      fmt::format("event_name = 'purchase' AND CAST(\"timestamp\" AS DATE) BETWEEN DATE '{}' AND DATE '{}'", from, to);
  struct Case {
    const char* agg;
    std::string by_hand;
  } cases[] = {
      {"sum", one(fmt::format("SELECT CAST(SUM(source_value) AS VARCHAR) FROM models.events WHERE {}", where))},
      {"avg",
       one(fmt::format("SELECT CAST(ROUND(SUM(source_value) / COUNT(source_value), 2) AS VARCHAR) FROM models.events "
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
