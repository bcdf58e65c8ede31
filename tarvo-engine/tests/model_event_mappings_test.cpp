// A model of the user's own mapped as events more than once, one mapping per
// event it holds, on the tables the engine builds from an upload: every
// mapping's events are kept, held against DuckDB over the uploaded rows,
// before and after a second upload.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/models.hpp"
#include "support/built_workspace.hpp"
#include "support/model_runs.hpp"
#include "testkit/kit/kit.hpp"

namespace {

using Json = nlohmann::ordered_json;

class ModelEventMappings : public test::BuiltWorkspace {
 protected:
  // Maps the model as the events `event` (a constant name) of its rows.
  void map_as(const Json& model, const std::string& event) {
    const Json body{{"inputType", "model"},
                    {"modelId", model["id"]},
                    {"tableSchema", "models"},
                    {"tableName", model["slug"]},
                    {"name", "Orders as " + event},
                    {"dataType", "event"},
                    {"columnMapping",
                     {{"event_name", "=" + event},
                      {"timestamp", "happened_at"},
                      {"user_id", "user_id"},
                      {"value", "value"},
                      {"insert_id", "id"}}}};
    auto mapped = call("POST", "/v1/semantic-mappings", body.dump());
    EXPECT_EQ(mapped.status, 201u) << mapped.body;
  }
};

TEST_F(ModelEventMappings, EachMappingOfOneModelKeepsItsOwnEvents) {
  open();
  const std::string head = "id,happened_at,user_id,value\n";
  const std::string first = head +
                            "1,2024-03-10 01:30:00,u1,70\n"
                            "2,2024-03-10 03:30:00,u2,30.5\n"
                            "3,2024-03-11 00:00:00,,5\n";
  const auto source = add_csv_source(first, "Orders", "orders");
  ASSERT_FALSE(source.empty());
  const std::string raw = "raw.\"" + raw_table(source) + "\"";
  auto made = call("POST", "/v1/models", Json{{"name", "Orders"}, {"sql", "SELECT * FROM " + raw}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  const Json model = Json::parse(made.body);
  map_as(model, "purchase");
  map_as(model, "paid");

  // Each event of the uploaded rows once per mapping that names it.
  auto by_hand = [&] {
    return hand(fmt::format(
        "SELECT e, count(*), sum(CAST(value AS DECIMAL(38, 9))), count(DISTINCT id) FROM (SELECT 'paid' AS e, * FROM "
        "{0} UNION ALL SELECT 'purchase' AS e, * FROM {0}) GROUP BY e ORDER BY e",
        raw));
  };
  const std::string kept =
      "SELECT event_name, count(*), sum(value), count(DISTINCT event_key) FROM models.events GROUP BY event_name "
      "ORDER BY event_name";
  const auto expected = by_hand();
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected[0], "paid|3|105.500000000|3");
  EXPECT_EQ(hand(kept), expected);

  // An order changed, one gone and one new: still every mapping's own.
  sync_csv(source, head +
                       "1,2024-03-10 01:30:00,u1,75\n"
                       "3,2024-03-11 00:00:00,,5\n"
                       "4,2024-11-03 01:30:00,u3,12\n");
  const auto later = by_hand();
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[1], "purchase|3|92.000000000|3");
  EXPECT_EQ(hand(kept), later);
}

// A shop's shipped orders model, which the shop's Events read already, mapped
// once more as events of its own: a sync that writes the model writes both.
TEST_F(ModelEventMappings, ASyncOfTheShopWritesEveryMappingOfItsModel) {
  open({}, true);
  const std::string id = add_shop();
  ASSERT_FALSE(id.empty());
  auto shipped = tarvo_engine::control::source_models(state_->control(), id);
  ASSERT_TRUE(shipped);
  std::optional<tarvo_engine::control::Model> orders;
  for (const auto& m : *shipped)
    if (m.slug == "shop_orders") orders = m;
  ASSERT_TRUE(orders);
  const Json body{{"inputType", "model"},
                  {"modelId", orders->id},
                  {"tableSchema", "models"},
                  {"tableName", orders->slug},
                  {"name", "Orders seen"},
                  {"dataType", "event"},
                  {"columnMapping",
                   {{"event_name", "=order_seen"},
                    {"timestamp", "event_time"},
                    {"user_id", "customer_id"},
                    {"value", "total"},
                    {"insert_id", "insert_id"}}}};
  auto mapped = call("POST", "/v1/semantic-mappings", body.dump());
  ASSERT_EQ(mapped.status, 201u) << mapped.body;
  const std::string purchases =
      "SELECT count(*) FROM models.events WHERE event_name = 'purchase' AND json_extract_string(properties, "
      "'$.order_id') = '5004'";
  const std::string seen = "SELECT count(*), sum(value) FROM models.events WHERE event_name = 'order_seen'";
  const std::string by_hand = "SELECT count(*), sum(CAST(total AS DECIMAL(38, 9))) FROM models.shop_orders";
  const auto before = hand(by_hand);
  EXPECT_EQ(hand(seen), before);
  EXPECT_EQ(hand_one(purchases), "0");

  ASSERT_TRUE(kit->scenario("new_order"));
  auto again = call("POST", "/v1/sources/" + id + "/sync");
  ASSERT_EQ(again.status, 202u) << again.body;
  const std::string second = Json::parse(again.body)["jobId"];
  ASSERT_EQ(job_ended(id, second), "completed") << ::testing::PrintToString(job_lines(second));
  EXPECT_EQ(hand_one(purchases), "1");
  const auto after = hand(by_hand);
  EXPECT_NE(after, before) << "the sync brought the new order";
  EXPECT_EQ(hand(seen), after);
}

// A model of the user's own whose rows are its People, keyed by the model's
// own record ID, and its events by the same ID: each event finds the person
// identity made of its row, held against DuckDB over identity's identifiers.
TEST_F(ModelEventMappings, AModelsEventsFindThePeopleOfItsOwnRecordId) {
  open();
  const auto source = add_csv_source(
      "uid,email,happened_at\nu1,a@x.com,2024-03-10 02:30:00\nu2,b@x.com,2024-03-11 02:30:00\n", "Signups", "signups");
  ASSERT_FALSE(source.empty());
  auto made = call("POST", "/v1/models",
                   Json{{"name", "Signups"}, {"sql", "SELECT * FROM raw.\"" + raw_table(source) + "\""}}.dump());
  ASSERT_EQ(made.status, 201u) << made.body;
  const Json model = Json::parse(made.body);
  const std::string id = model["id"];
  const std::string own = "model_" + id.substr(0, 8) + "_user_id";
  auto people = call("PUT", "/v1/models/" + id + "/user-mapping",
                     Json{{"columnMapping", {{"user_id", "uid"}, {"email", "email"}}}, {"keySystem", own}}.dump());
  ASSERT_EQ(people.status, 200u) << people.body;
  const Json body{{"inputType", "model"},
                  {"modelId", id},
                  {"tableSchema", "models"},
                  {"tableName", model["slug"]},
                  {"name", "Signup events"},
                  {"dataType", "event"},
                  {"userSystem", own},
                  {"columnMapping", {{"event_name", "=signup"}, {"timestamp", "happened_at"}, {"user_id", "uid"}}}};
  auto mapped = call("POST", "/v1/semantic-mappings", body.dump());
  ASSERT_EQ(mapped.status, 201u) << mapped.body;
  ASSERT_EQ(call("POST", "/v1/identity/resolve").status, 202u);
  const std::string by_hand = fmt::format(
      "SELECT r.uid, l.vuid FROM raw.\"{}\" AS r LEFT JOIN identity.customer_identifiers AS l ON l.id_system = '{}' "
      "AND l.identifier_value = r.uid ORDER BY 1",
      raw_table(source), own);
  ASSERT_TRUE(test::eventually(
      [&] {
        return hand_one("SELECT count(*) FROM identity.customer_identifiers WHERE id_system = '" + own + "'") == "2";
      },
      std::chrono::seconds(60)));
  const auto people_ids = hand(by_hand);
  ASSERT_EQ(people_ids.size(), 2u);
  EXPECT_TRUE(people_ids[0].starts_with("u1|v_")) << people_ids[0];
  EXPECT_EQ(hand("SELECT user_id, vuid FROM models.events WHERE event_name = 'signup' ORDER BY 1"), people_ids);
}

// A model stored as a table and mapped as events, and a view over its table
// mapped as events too: their events are those of the table its latest run
// made, whether the run followed a sync of what it reads or was asked for.
// The events were kept before the run: after a sync, from the table of the
// run before; after a run asked for, not at all.
TEST_F(ModelEventMappings, AStoredModelsEventsAreThoseOfItsLatestRun) {
  open();
  const std::string head = "id,happened_at,user_id,value\n";
  const auto source =
      add_csv_source(head + "1,2024-03-10 01:30:00,u1,70\n2,2024-03-10 03:30:00,u2,30.5\n", "Orders", "orders");
  ASSERT_FALSE(source.empty());
  const std::string raw = "raw.\"" + raw_table(source) + "\"";
  const std::string kept =
      "SELECT event_name, count(*), sum(value) FROM models.events WHERE event_name IN ('purchase', 'again') GROUP BY "
      "1 ORDER BY 1";
  const std::string by_hand = "SELECT e, count(*), sum(CAST(value AS DECIMAL(38, 9))) FROM " + raw +
                              ", (VALUES ('purchase'), ('again')) AS n(e) GROUP BY 1 ORDER BY 1";
  auto latest_run = [&](const std::string& model, const std::string& awaited = "") {
    return test::latest_model_run([&](const std::string& path) { return call("GET", path).body; }, model, awaited);
  };
  struct Case {
    std::string policy;  // the model's run policy
    bool asked;          // the run after the sync is asked for by the route
  } cases[] = {{"upstream_any", false}, {"manual", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    auto made = call("POST", "/v1/models",
                     Json{{"name", "Orders " + std::to_string(++n)}, {"sql", "SELECT * FROM " + raw}}.dump());
    ASSERT_EQ(made.status, 201u) << made.body;
    const Json model = Json::parse(made.body);
    const std::string id = model["id"];
    auto table = call("POST", "/v1/models/" + id + "/table", R"({"writeMode":"replace"})");
    ASSERT_EQ(table.status, 200u) << table.body;
    const auto first = latest_run(id);
    ASSERT_EQ(call("PUT", "/v1/models/" + id + "/run-policy", Json{{"kind", c.policy}}.dump()).status, 200u);
    map_as(model, "purchase");
    auto view = call("POST", "/v1/models",
                     Json{{"name", "Orders again " + std::to_string(n)},
                          {"sql", "SELECT * FROM models.\"" + model["slug"].get<std::string>() + "\""}}
                         .dump());
    ASSERT_EQ(view.status, 201u) << view.body;
    const Json reader = Json::parse(view.body);
    map_as(reader, "again");
    EXPECT_EQ(hand(kept), hand(by_hand));

    sync_csv(source, head + "1,2024-03-10 01:30:00,u1,75\n2,2024-03-10 03:30:00,u2,30.5\n3,2024-11-03 01:30:00,u3," +
                         std::to_string(12 + n) + ".25\n");
    std::string asked;
    if (c.asked) {
      auto run = call("POST", "/v1/models/" + id + "/run");
      ASSERT_EQ(run.status, 202u) << run.body;
      asked = Json::parse(run.body)["jobId"];
    }
    EXPECT_NE(latest_run(id, asked), first);
    EXPECT_EQ(hand_one("SELECT count(*) FROM models.\"" + model["slug"].get<std::string>() + "\""), "3");
    EXPECT_EQ(hand(kept), hand(by_hand));
    for (const auto& gone : {reader["id"].get<std::string>(), id})
      ASSERT_EQ(call("DELETE", "/v1/models/" + gone).status, 204u);
  }
}

}  // namespace
