// The fixture folder of the fictional shop provider: its three files load,
// the base set and the busy set serve what they should, and a scenario's
// data changes give the records each should serve.
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/template/templates.hpp"
#include "testkit/records/records.hpp"
#include "testkit/rules/rules.hpp"
#include "testkit/sheet/sheet.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvo_testkit;
using Json = nlohmann::ordered_json;

fs::path shop() {
  const char* src = std::getenv("TARVO_SOURCE_DIR");
  return fs::path(src ? src : ".") / "tarvo-testkit/tests/fixtures/acme_shop";
}

records::Instant started() { return *tarvo_ingest::template_::parse_rfc3339("2026-03-05T08:30:00Z"); }

std::vector<std::string> served_dumps(const records::Records& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& rec : r.get(name)) out.push_back(records::served(rec).dump());
  return out;
}

// Midnight in Berlin of the day n days before 2026-03-05, as Unix seconds.
std::int64_t berlin_midnight(int n) { return 1772665200 - n * 86400; }

TEST(ShopFixtures, SheetAndRulesLoad) {
  auto sheet = sheet::Sheet::load(shop() / "provider.yaml");
  ASSERT_TRUE(sheet) << sheet.error().chain();
  EXPECT_EQ(sheet->provider, "acme_shop");
  ASSERT_EQ(sheet->endpoints.size(), 4u);
  const auto& customers = sheet->endpoints[0].second;
  EXPECT_EQ(customers.paging->param, "starting_after");
  EXPECT_EQ(customers.kind, sheet::Kind::List);
  EXPECT_TRUE(customers.takes("limit"));
  EXPECT_EQ(sheet->endpoints[1].second.missing->status, 404);
  auto rules = rules::RulesFile::load(shop() / "rules.yaml");
  ASSERT_TRUE(rules) << rules.error().chain();
  EXPECT_EQ(rules->expect.size(), 2u);
  ASSERT_NE(rules->scenario("rate_limited"), nullptr);
  EXPECT_EQ(rules->scenario("rate_limited")->rules.at(0).times, 2u);
}

TEST(ShopFixtures, BaseSetServesItsRecords) {
  auto r = records::Records::load(shop(), std::nullopt, started());
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->zone_name(), "Europe/Berlin");
  EXPECT_EQ(r->page_size(), 2u);
  std::vector<std::string> names;
  for (const auto& [n, f] : r->fixtures()) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"customers", "daily_stats", "orders", "order_lines"}));
  EXPECT_EQ(served_dumps(*r, "customers"),
            (std::vector<std::string>{
                fmt::format(R"({{"id":"cus_1","name":"Ada","created":{}}})", berlin_midnight(3)),
                fmt::format(R"({{"id":"cus_2","name":"Brook","created":{}}})", berlin_midnight(2)),
                fmt::format(R"({{"id":"cus_3","name":"Cato","created":{}}})", berlin_midnight(1)),
            }));
  // The stored record keeps its annotation; the served one does not.
  EXPECT_EQ(r->get("customers").at(0)["$note"], "the oldest customer");
  EXPECT_EQ(served_dumps(*r, "daily_stats"),
            (std::vector<std::string>{
                R"({"day":"2026-03-03","channel":"web","visits":10,"at":"2026-03-03T08:00:00Z"})",
                R"({"day":"2026-03-03","channel":"app","visits":10,"at":"2026-03-03T08:00:00Z"})",
                R"({"day":"2026-03-04","channel":"web","visits":10,"at":"2026-03-04T08:00:00Z"})",
                R"({"day":"2026-03-04","channel":"app","visits":10,"at":"2026-03-04T08:00:00Z"})",
                R"({"day":"2026-03-05","channel":"web","visits":10,"at":"2026-03-05T08:00:00Z"})",
                R"({"day":"2026-03-05","channel":"app","visits":10,"at":"2026-03-05T08:00:00Z"})",
            }));
  EXPECT_EQ(served_dumps(*r, "order_lines"), (std::vector<std::string>{
                                                 R"({"id":"ord_1-1","order_id":"ord_1","quantity":1})",
                                                 R"({"id":"ord_1-2","order_id":"ord_1","quantity":2})",
                                                 R"({"id":"ord_2-1","order_id":"ord_2","quantity":1})",
                                                 R"({"id":"ord_2-2","order_id":"ord_2","quantity":2})",
                                             }));
}

TEST(ShopFixtures, BusySetReplacesOrdersAndPageSize) {
  auto r = records::Records::load(shop(), "busy", started());
  ASSERT_TRUE(r) << r.error().chain();
  // The set's own set file replaces the base one whole: no zone given, UTC.
  EXPECT_EQ(r->zone_name(), "UTC");
  EXPECT_EQ(r->page_size(), 5u);
  EXPECT_EQ(r->get("orders").size(), 3u);
  EXPECT_EQ(r->get("order_lines").size(), 6u);
  EXPECT_EQ(r->get("orders").at(2)["created"], 1772668800);  // 2026-03-05T00:00:00Z
}

TEST(ShopFixtures, ScenarioUpsertsAndRemovals) {
  auto r = records::Records::load(shop(), std::nullopt, started());
  auto rules = rules::RulesFile::load(shop() / "rules.yaml");
  ASSERT_TRUE(r && rules);
  const rules::DataChange& data = *rules->scenario("new_order")->data;
  // The switch sets `now`, builds the context once, evaluates every upsert
  // against it, then removes.
  records::Instant later = *tarvo_ingest::template_::parse_rfc3339("2026-03-06T10:00:00Z");
  r->set_now(later);
  tarvo_ingest::template_::Templates env;
  records::Scope ctx = r->scope();
  for (const auto& [fixture, list] : data.upsert) {
    for (const auto& tmpl : list) {
      auto v = records::eval(env, *tmpl, ctx);
      ASSERT_TRUE(v) << v.error();
      r->upsert(fixture, std::move(*v));
    }
  }
  for (const auto& [fixture, ids] : data.remove)
    for (const auto& id : ids) r->remove(fixture, id);
  EXPECT_EQ(served_dumps(*r, "orders"),
            (std::vector<std::string>{
                fmt::format(R"({{"id":"ord_1","customer":"cus_1","status":"paid","total":2500,"created":{}}})",
                            berlin_midnight(2)),
                R"({"id":"ord_2","customer":"cus_1","status":"refunded","total":1200,"created":1772791200})",
                fmt::format(R"({{"id":"ord_9","customer":"cus_3","status":"paid","total":450,"created":{}}})",
                            berlin_midnight(-1)),
            }));
  EXPECT_EQ(r->get("customers").size(), 2u);
  EXPECT_EQ(r->get("customers").at(1)["id"], "cus_3");
}

}  // namespace
