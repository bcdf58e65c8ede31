// Stored models, the models reading them, the graph and the table listings
// on the raw tables the engine builds from uploaded CSV files: each answer
// is held against the same question written by hand in DuckDB SQL over the
// same warehouse, before and after a later upload that adds, changes and
// takes away rows and changes a file's columns, in workspaces whose zone is
// far from UTC or not set at all.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sqltext/quote.hpp"
#include "support/built_workspace.hpp"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kCustomers =
    "customer,region\n"
    "c1,north\n"
    "c2,south\n"
    "c3,east\n";
// Orders at 00:30 on the local change days of the zones under test and
// around them.
constexpr const char* kOrders =
    "order_id,customer,amount,placed_at\n"
    "1,c1,10.50,2024-03-10T07:30:00Z\n"
    "2,c1,5.25,2024-03-10T08:30:00Z\n"
    "3,c2,7.00,2024-11-03T04:30:00Z\n"
    "4,c2,1.10,2024-11-03T05:30:00Z\n";
// Order 1 changed, order 4 taken away, order 5 new, and a column more.
constexpr const char* kOrdersLater =
    "order_id,customer,amount,placed_at,coupon\n"
    "1,c1,12.00,2024-03-10T07:30:00Z,SPRING\n"
    "2,c1,5.25,2024-03-10T08:30:00Z,\n"
    "3,c2,7.00,2024-11-03T04:30:00Z,\n"
    "5,c3,3.33,2024-11-04T03:30:00Z,FALL\n";

class BuiltModels : public test::BuiltWorkspace, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    BuiltWorkspace::SetUp();
    const std::string zone = GetParam();
    if (zone.empty()) {
      open();
    } else {
      open({{"time_zone", zone}});
    }
  }

  // A model of `sql` made through the models route; its id and slug.
  std::pair<std::string, std::string> model(const std::string& name, const std::string& sql) {
    auto made = call("POST", "/v1/models", Json{{"name", name}, {"sql", sql}}.dump());
    EXPECT_EQ(made.status, 201u) << made.body;
    if (made.status != 201u) return {};
    auto body = Json::parse(made.body);
    return {body["id"].get<std::string>(), body["slug"].get<std::string>()};
  }

  // The model's sql_model jobs as "trigger status", sorted.
  std::vector<std::string> model_jobs(const std::string& id) {
    std::vector<std::string> out;
    auto listed = call("GET", "/v1/jobs?kind=sql_model");
    EXPECT_EQ(listed.status, 200u) << listed.body;
    const auto body = Json::parse(listed.body);
    for (const auto& j : body["data"]) {
      if (j.value("modelId", std::string()) != id && j.value("model_id", std::string()) != id) continue;
      out.push_back(j["trigger"].get<std::string>() + " " + j["status"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Waits until the model has `n` jobs and none of them is queued or
  // running; its jobs then.
  std::vector<std::string> jobs_settled(const std::string& id, std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      auto jobs = model_jobs(id);
      bool busy = std::any_of(jobs.begin(), jobs.end(), [](const std::string& j) {
        return j.ends_with(" queued") || j.ends_with(" running") || j.ends_with(" pending");
      });
      if ((jobs.size() >= n && !busy) || std::chrono::steady_clock::now() > until) return jobs;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

TEST_P(BuiltModels, AStoredJoinAndItsReadersFollowALaterUploadAsTheSqlByHand) {
  const auto customers = add_csv_source(kCustomers, "Customers", "customers");
  const auto orders = add_csv_source(kOrders, "Orders", "orders");
  ASSERT_FALSE(customers.empty());
  ASSERT_FALSE(orders.empty());
  const auto c = sqltext::qualified("raw", raw_table(customers));
  const auto o = sqltext::qualified("raw", raw_table(orders));

  // One row per customer: the orders counted, summed, the first and the
  // last, and those of the customer's first local day.
  const auto per_customer = fmt::format(
      "SELECT c.customer, c.region, count(o.order_id) AS orders, round(sum(CAST(o.amount AS DECIMAL(12, 2))), 2) "
      "AS spent, min(CAST(o.placed_at AS TIMESTAMP)) AS first_order, max(CAST(o.placed_at AS TIMESTAMP)) AS "
      "last_order FROM {} AS c LEFT JOIN {} AS o ON o.customer = c.customer GROUP BY c.customer, c.region",
      c, o);
  const auto [joined, joined_slug] = model("Customer orders", per_customer);
  ASSERT_FALSE(joined.empty());
  auto stored = call("POST", "/v1/models/" + joined + "/table",
                     Json{{"writeMode", "merge"}, {"uniqueKeys", {"customer"}}}.dump());
  ASSERT_EQ(stored.status, 200u) << stored.body;
  EXPECT_EQ(jobs_settled(joined, 1), std::vector<std::string>{"manual completed"});

  // A view over the stored table, and one counting orders by day.
  const auto table = sqltext::qualified("models", joined_slug);
  const auto [regions, regions_slug] =
      model("Regions",
            fmt::format("SELECT region, sum(orders) AS orders, sum(spent) AS spent FROM {} GROUP BY region", table));
  const auto [daily, daily_slug] =
      model("Daily orders",
            fmt::format(
                "SELECT CAST(CAST(placed_at AS TIMESTAMP) AS DATE) AS day, count(*) AS orders FROM {} GROUP BY 1", o));
  ASSERT_FALSE(regions.empty());
  ASSERT_FALSE(daily.empty());

  auto same = [&](const std::string& what) {
    const auto ordered = [](const std::string& sql) { return fmt::format("SELECT * FROM ({}) ORDER BY ALL", sql); };
    EXPECT_EQ(hand(ordered("SELECT * FROM " + table)), hand(ordered(per_customer))) << what;
    EXPECT_EQ(
        hand(ordered("SELECT * FROM " + sqltext::qualified("models", regions_slug))),
        hand(ordered(fmt::format("SELECT region, sum(orders), sum(spent) FROM ({}) GROUP BY region", per_customer))))
        << what;
    auto query = call(
        "POST", "/v1/query",
        Json{{"sql", fmt::format("SELECT * FROM {} ORDER BY day", sqltext::qualified("models", daily_slug))}}.dump());
    ASSERT_EQ(query.status, 200u) << query.body;
    std::vector<std::string> answered;
    const auto page = Json::parse(query.body);
    for (const auto& row : page["rows"])
      answered.push_back(row[0].get<std::string>() + "|" + row[1].get<std::string>());
    EXPECT_EQ(answered, hand(fmt::format("SELECT CAST(placed_at AS TIMESTAMP)::DATE AS d, count(*) FROM {} GROUP BY "
                                         "d ORDER BY d",
                                         o)))
        << what;
  };
  same("first upload");
  EXPECT_EQ(hand(fmt::format("SELECT customer, orders, spent FROM {} ORDER BY customer", table)),
            (std::vector<std::string>{"c1|2|15.75", "c2|2|8.10", "c3|0|NULL"}));

  sync_csv(orders, kOrdersLater);
  EXPECT_EQ(jobs_settled(joined, 2), (std::vector<std::string>{"manual completed", "upstream completed"}));
  same("later upload");
  EXPECT_EQ(hand(fmt::format("SELECT customer, orders, spent FROM {} ORDER BY customer", table)),
            (std::vector<std::string>{"c1|2|17.25", "c2|1|7.00", "c3|1|3.33"}));

  // The graph: both sources feed the stored join, which the regions read.
  auto graph = call("GET", "/v1/graph");
  ASSERT_EQ(graph.status, 200u) << graph.body;
  const auto drawn = Json::parse(graph.body);
  std::vector<std::string> edges;
  for (const auto& e : drawn["edges"]) {
    edges.push_back(e["from"]["kind"].get<std::string>() + ":" + e["from"]["id"].get<std::string>() + ">" +
                    e["to"]["kind"].get<std::string>() + ":" + e["to"]["id"].get<std::string>());
  }
  std::vector<std::string> expected{"model:" + joined + ">model:" + regions, "source:" + customers + ">model:" + joined,
                                    "source:" + orders + ">model:" + joined, "source:" + orders + ">model:" + daily};
  std::sort(expected.begin(), expected.end());
  std::sort(edges.begin(), edges.end());
  EXPECT_EQ(edges, expected) << graph.body;
  std::vector<std::string> nodes;
  for (const auto& n : drawn["nodes"]) nodes.push_back(n["kind"].get<std::string>());
  EXPECT_EQ(nodes, (std::vector<std::string>{"source", "source", "model", "model", "model"})) << graph.body;

  // The stored join's lineage names both sources by their raw tables, in
  // the order of schema and table, and the one model reading it.
  auto lineage = call("GET", "/v1/models/" + joined + "/lineage");
  ASSERT_EQ(lineage.status, 200u) << lineage.body;
  const auto ends = Json::parse(lineage.body);
  std::vector<std::string> upstream;
  for (const auto& u : ends["upstream"]) {
    upstream.push_back(u["table"].get<std::string>() + " " + u["kind"].get<std::string>() + " " +
                       u["name"].get<std::string>());
  }
  std::vector<std::string> inputs{raw_table(customers) + " source Customers", raw_table(orders) + " source Orders"};
  std::sort(inputs.begin(), inputs.end());
  EXPECT_EQ(upstream, inputs) << lineage.body;
  ASSERT_EQ(ends["downstream"].size(), 1u) << lineage.body;
  EXPECT_EQ(ends["downstream"][0]["id"], regions);

  // The listings follow the file's new column and the rows it now holds.
  auto detail = call("GET", "/v1/tables/raw/" + raw_table(orders));
  ASSERT_EQ(detail.status, 200u) << detail.body;
  const auto shown = Json::parse(detail.body);
  std::vector<std::string> columns;
  for (const auto& col : shown["columns"]) {
    columns.push_back(col["name"].get<std::string>() + " " + col["type"].get<std::string>());
  }
  EXPECT_EQ(columns, hand(fmt::format("SELECT column_name || ' ' || data_type FROM information_schema.columns WHERE "
                                      "table_schema = 'raw' AND table_name = {} ORDER BY ordinal_position",
                                      sqltext::literal(raw_table(orders)))));
  EXPECT_NE(std::find_if(columns.begin(), columns.end(), [](const std::string& s) { return s.starts_with("coupon "); }),
            columns.end());
  auto listed = call("GET", "/v1/tables");
  ASSERT_EQ(listed.status, 200u) << listed.body;
  const auto tables = Json::parse(listed.body);
  for (const auto& t : tables["data"]) {
    if (t["kind"] != "table") continue;
    const auto name = sqltext::qualified(t["schema"].get<std::string>(), t["name"].get<std::string>());
    EXPECT_EQ(std::to_string(t["rows"].get<std::uint64_t>()), hand_one("SELECT count(*) FROM " + name)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, BuiltModels,
                         ::testing::Values("", "Pacific/Kiritimati", "Pacific/Pago_Pago", "America/St_Johns"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '/', '_');
                           return name.empty() ? std::string("Unset") : name;
                         });

}  // namespace
