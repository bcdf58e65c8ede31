// The semantic registry through its route, over the engine's own control
// database, warehouse and event catalog.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "decode/json_reader.hpp"
#include "duck/duck.hpp"
#include "engine/control/computed.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/metrics.hpp"
#include "engine/control/sources.hpp"
#include "engine/platform/time_zone.hpp"
#include "engine/semantic/contract.hpp"
#include "engine/semantic/inputs.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace cm = tarvo_engine::control::metrics;

constexpr const char* kValidDefinition =
    R"({"version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e",)"
    R"("eventName":"signup","aggregation":"count"}],"metricOutput":{"kind":"measure","measureId":"m1"}})";

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

class RegistryRoute : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
  }
  Json get(const std::string& target, unsigned status = 200) {
    auto r = ask("GET", target);
    EXPECT_EQ(r.status, status) << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  void sql(const std::string& text) {
    auto conn = state_->workspace().warehouse();
    auto r = conn->query(text);
    ASSERT_TRUE(r) << r.error().chain();
  }
  void control_sql(const std::string& text) {
    auto r = state_->control().with([&](sqlite::Connection& c) { return c.exec(text); });
    ASSERT_TRUE(r) << r.error().chain();
  }
  void metric(std::string id, std::string status, const char* definition) {
    cm::SavedMetricInput in{.id = std::move(id), .name = "Signups"};
    in.status = std::move(status);
    auto node = decode::read_json(definition);
    ASSERT_TRUE(node);
    in.definition = std::move(*node);
    auto made = cm::create_saved_metric(state_->control(), in);
    ASSERT_TRUE(made) << made.error().error.chain();
  }
};

TEST_F(RegistryRoute, EmptyWorkspaceInBothForms) {
  Json v3 = get("/v1/semantic/registry");
  EXPECT_EQ(keys(v3), (std::vector<std::string>{"document", "joins"}));
  EXPECT_EQ(v3["document"].size(), 15u);
  EXPECT_FALSE(v3["document"].contains("attribution"));
  EXPECT_FALSE(v3["document"].contains("shared_event_properties"));
  EXPECT_EQ(v3["document"]["workspace_id"], state_->workspace_info().id);
  EXPECT_EQ(v3["joins"], Json::array());
  // One revision for two builds of the same workspace; "v3" and any other
  // text but the exact "v2" answer the same form.
  for (auto target : {"/v1/semantic/registry", "/v1/semantic/registry?format=v3", "/v1/semantic/registry?format=V2",
                      "/v1/semantic/registry?format=", "/v1/semantic/registry?other=1"}) {
    EXPECT_EQ(get(target), v3) << target;
  }
  Json v2 = get("/v1/semantic/registry?format=v2");
  EXPECT_EQ(keys(v2), (std::vector<std::string>{"document", "joins"}));
  EXPECT_EQ(keys(v2["document"]),
            (std::vector<std::string>{"schema_version", "revision", "workspace_id", "context", "sources", "tables",
                                      "entities", "unavailable_events", "unavailable"}));
  EXPECT_EQ(v2["document"]["schema_version"], 2);
  EXPECT_NE(v2["document"]["revision"], v3["document"]["revision"]);
}

TEST_F(RegistryRoute, AQueryStringThatDoesNotDecodeIsRefused) {
  auto r = ask("GET", "/v1/semantic/registry?format=v2&format=v3");
  EXPECT_EQ(r.status, 400u) << r.body;
}

TEST_F(RegistryRoute, MetricsCurrencyAndMappingDrift) {
  metric("m-draft", "draft", kValidDefinition);
  metric("m-live", "active", kValidDefinition);
  metric("m-bad", "active", R"({"version":2})");
  ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "reporting_currency", "usd"));
  ASSERT_TRUE(
      tarvo_engine::control::sources::insert_source(state_->control(), "s1", "Shop", "csv", Json::object(), 60));
  sql("CREATE SCHEMA IF NOT EXISTS raw; CREATE TABLE raw.orders (id BIGINT, \"total\" DOUBLE)");
  control_sql(
      "INSERT INTO semantic_mappings (id, input_type, source_id, table_schema, table_name, data_type, column_mapping, "
      "is_active, drift_error, created_at, updated_at) VALUES ('sm1', 'source', 's1', 'raw', 'orders', 'event', "
      "'{\"event_name\":\"=order\"}', 1, 'Column \"total\" is not in the table.', '2026-01-01', '2026-01-01')");

  Json doc = get("/v1/semantic/registry")["document"];
  EXPECT_FALSE(doc["workspace"].contains("currency"));
  auto entity = [&](const std::string& id) {
    return doc["entities"][tarvo_engine::semantic::contract::registry_identity("metric:" + id)];
  };
  EXPECT_EQ(entity("m-draft")["availability"].dump(), R"({"executable":false,"reason":"Metric status is draft."})");
  EXPECT_EQ(entity("m-draft")["definition"]["version"], 2);
  EXPECT_EQ(entity("m-live")["availability"].dump(), R"({"executable":true,"reason":null})");
  EXPECT_EQ(entity("m-bad")["availability"]["reason"], "Metric does not have a valid QuerySpec v2 definition.");
  EXPECT_EQ(doc["problems"]["unavailable"].dump(),
            R"([{"subject":"semantic_mapping:sm1","reason":"Column \"total\" is not in the table."}])");
  EXPECT_EQ(
      doc["tables"]["raw.orders"].dump(),
      R"({"owner":"s1","columns":[{"name":"id","type":"BIGINT"},{"name":"total","type":"DOUBLE"}],"type":"TABLE"})");
  EXPECT_EQ(doc["sources"]["s1"].dump(), R"({"id":"s1","name":"Shop","connector":"csv","state":"active"})");

  ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "reporting_currency", "USD"));
  EXPECT_EQ(get("/v1/semantic/registry")["document"]["workspace"]["currency"], "USD");
}

TEST_F(RegistryRoute, CatalogEventsBecomeEventEntities) {
  ASSERT_TRUE(
      tarvo_engine::control::sources::insert_source(state_->control(), "s1", "Shop", "shopify", Json::object(), 60));
  sql("CREATE SCHEMA IF NOT EXISTS tarvo;"
      "CREATE TABLE tarvo.canonical_events (event_name VARCHAR, source_id VARCHAR, event_time TIMESTAMP, "
      "properties JSON);"
      "CREATE TABLE tarvo.canonical_event_producers (model_id VARCHAR, source_id VARCHAR, recipe VARCHAR, "
      "built_at TIMESTAMP);"
      "INSERT INTO tarvo.canonical_event_producers VALUES ('m1', 's1', 'r', TIMESTAMP '2026-01-01 00:00:00');"
      "INSERT INTO tarvo.canonical_events VALUES ('Order Completed', 's1', TIMESTAMP '2026-03-01 10:00:00', "
      "'{\"amount\": 5}')");
  Json body = get("/v1/semantic/registry");
  Json doc = body["document"];
  std::string id = tarvo_engine::semantic::contract::registry_identity("event:s1:Order Completed");
  ASSERT_TRUE(doc["events"].contains(id)) << doc["events"].dump();
  Json e = doc["events"][id];
  EXPECT_EQ(e["table"], "tarvo.canonical_events");
  EXPECT_EQ(e["owner"], "s1");
  EXPECT_EQ(e["properties"]["amount"]["path"].dump(), R"({"container":"properties","key":"amount"})");
  EXPECT_EQ(doc["tables"]["tarvo.canonical_events"]["owner"], "tarvo");
  EXPECT_EQ(doc["order"], Json::array({id}));
  Json v2 = get("/v1/semantic/registry?format=v2")["document"];
  ASSERT_EQ(v2["entities"].size(), 1u);
  EXPECT_EQ(v2["entities"][0]["kind"], "event");
  EXPECT_EQ(v2["entities"][0]["mapping"]["table"], "tarvo.canonical_events");
}

TEST_F(RegistryRoute, ComputedPropertiesAndAttributionFromTheirTables) {
  tarvo_engine::control::ComputedProperty grouping{
      .id = "cp1",
      .name = "Channel",
      .view_name = "channel_grouping",
      .config = Json::parse(R"({"kind":"classifier","propertySource":"events","dimension":"channel"})"),
      .status = "attention",
      .error = "Its view could not be built."};
  ASSERT_TRUE(tarvo_engine::control::save_computed_property(state_->control(), grouping));
  control_sql(
      "INSERT INTO attribution_models (id, name, is_default, current_version_id, created_at, updated_at) VALUES "
      "('am1', 'Last click', 1, 'v1', '2026-01-01', '2026-01-02'), ('am0', 'Draft', 0, NULL, '2026-01-01', "
      "'2026-01-03');"
      "INSERT INTO attribution_model_versions (id, model_id, version_number, channel_grouping_id, definition, "
      "created_at) VALUES ('v1', 'am1', 1, 'cp1', '{\"window\": 30}', '2026-01-01');"
      "INSERT INTO attribution_settings_versions (id, version_number, definition, created_at) VALUES "
      "('set1', 1, '{\"old\": true}', '2026-01-01'), ('set2', 2, 'not json', '2026-01-02')");
  Json doc = get("/v1/semantic/registry")["document"];
  namespace c = tarvo_engine::semantic::contract;
  Json cp = doc["computed_properties"][c::registry_identity("computed:cp1")];
  EXPECT_EQ(cp["view_name"], "channel_grouping");
  EXPECT_EQ(cp["bindings"], Json::object());
  EXPECT_EQ(doc["problems"]["unavailable"].dump(),
            R"([{"subject":"computed:cp1","reason":"Its view could not be built."}])");
  EXPECT_EQ(doc["attribution"].dump(), R"({"default_model_id":"am1","model_versions":[{"id":"v1","model_id":"am1"}]})");
  Json entity = doc["entities"][c::registry_identity("attribution")];
  EXPECT_EQ(entity["models"].dump(), R"([{"id":"am1","name":"Last click","current_version_id":"v1"}])");
  EXPECT_EQ(entity["versions"][0]["definition"].dump(), R"({"window":30})");
  EXPECT_EQ(entity["settings"].dump(),
            R"({"versionId":"set2","definition":null,"readPath":"canonical","emailActivitySourceIds":[]})");
  EXPECT_EQ(entity["groupings"].dump(),
            R"([{"modelId":"cp1","property":"channel","label":"Channel","description":null,)"
            R"("classificationVersionId":"cp1"}])");
}

TEST(SystemTimeZone, TzFirstThenTheSystemsOwn) {
  const char* before = std::getenv("TZ");
  std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
  struct Case {
    const char* tz;
    const char* zone;
  } cases[] = {{"Asia/Tokyo", "Asia/Tokyo"},
               {":Europe/Paris", "Europe/Paris"},
               {"/usr/share/zoneinfo/America/New_York", "America/New_York"}};
  for (const auto& k : cases) {
    ::setenv("TZ", k.tz, 1);
    EXPECT_EQ(tarvo_engine::platform::machine_time_zone(), std::optional<std::string>(k.zone)) << k.tz;
  }
  // A TZ that names no zone leaves the choice to the system's own setting.
  ::unsetenv("TZ");
  auto own = tarvo_engine::platform::machine_time_zone();
  ::setenv("TZ", "Nowhere/Atlantis", 1);
  EXPECT_EQ(tarvo_engine::platform::machine_time_zone(), own);
  if (kept) {
    ::setenv("TZ", kept->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

}  // namespace
