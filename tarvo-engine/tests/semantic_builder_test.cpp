// The registry build over small workspaces: the control database's records
// are given directly, the warehouse is a real one, so relation lookups,
// entity steps, joins, revisions and the final check run as they do in the
// engine.
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/semantic/builder.hpp"
#include "engine/semantic/contract.hpp"
#include "engine/semantic/relations.hpp"
#include "support/warehouse_fixture.hpp"

namespace {

namespace sem = tarvo_engine::semantic;
namespace c = tarvo_engine::semantic::contract;
namespace control = tarvo_engine::control;
namespace catalog = tarvo_engine::catalog;
using Json = nlohmann::ordered_json;

template <class T>
using R = std::expected<T, errs::Error>;

// The records one build reads, held in memory; a read named in `failing`
// fails with "<name> failed".
class FakeInputs : public sem::Inputs {
 public:
  explicit FakeInputs(duck::Connection& warehouse) : warehouse_(warehouse) {}

  std::map<std::string, std::string> settings;
  std::optional<std::string> system_zone;
  std::vector<control::sources::Source> source_list;
  std::vector<control::Model> model_list;
  std::vector<control::SemanticMapping> mappings;
  std::vector<catalog::CatalogEvent> events;
  std::vector<catalog::CatalogProperty> properties;
  control::Definitions defs;
  std::vector<sem::UserFeature> features;
  std::vector<sem::CustomerProperty> customer_props;
  std::map<std::string, control::UserMapping> user_mappings;
  std::vector<control::ComputedProperty> computed;
  std::vector<sem::AttributionModel> attribution;
  std::optional<sem::AttributionSettings> settings_version;
  std::map<std::string, sem::AttributionModelVersion> versions;
  std::vector<control::metrics::SavedMetric> metrics;
  std::set<std::string> failing;
  std::vector<std::string> calls;

  R<duck::Connection> reader() override {
    if (auto f = fail("reader")) return std::unexpected(*f);
    return warehouse_.clone();
  }
  std::string workspace_id() override { return "ws-1"; }
  R<std::optional<std::string>> setting(std::string_view key) override {
    if (auto f = fail("setting")) return std::unexpected(*f);
    auto it = settings.find(std::string(key));
    return it == settings.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::optional<std::string> system_time_zone() override { return system_zone; }
  R<std::vector<control::sources::Source>> sources() override { return give("sources", source_list); }
  R<std::vector<control::Model>> models() override { return give("models", model_list); }
  R<std::vector<control::SemanticMapping>> semantic_mappings() override { return give("mappings", mappings); }
  R<std::vector<catalog::CatalogEvent>> catalog_events() override { return give("events", events); }
  R<std::vector<catalog::CatalogProperty>> catalog_properties() override { return give("properties", properties); }
  R<control::Definitions> definitions() override { return give("definitions", defs); }
  R<std::vector<sem::UserFeature>> active_user_features() override { return give("features", features); }
  R<std::vector<sem::CustomerProperty>> customer_properties() override {
    return give("customer_properties", customer_props);
  }
  R<std::optional<control::UserMapping>> user_mapping(std::string_view model_id) override {
    if (auto f = fail("user_mapping:" + std::string(model_id))) return std::unexpected(*f);
    auto it = user_mappings.find(std::string(model_id));
    return it == user_mappings.end() ? std::nullopt : std::optional<control::UserMapping>(it->second);
  }
  R<std::vector<control::ComputedProperty>> computed_properties() override { return give("computed", computed); }
  R<std::vector<sem::AttributionModel>> attribution_models() override { return give("attribution", attribution); }
  R<std::optional<sem::AttributionSettings>> attribution_settings() override {
    return give("attribution_settings", settings_version);
  }
  R<std::optional<sem::AttributionModelVersion>> attribution_model_version(std::string_view id) override {
    if (auto f = fail("version:" + std::string(id))) return std::unexpected(*f);
    auto it = versions.find(std::string(id));
    return it == versions.end() ? std::nullopt : std::optional<sem::AttributionModelVersion>(it->second);
  }
  R<std::vector<control::metrics::SavedMetric>> saved_metrics() override { return give("metrics", metrics); }
  bool valid_metric_definition(std::string_view definition) override {
    return Json::parse(definition, nullptr, false).contains("version");
  }

 private:
  std::optional<errs::Error> fail(const std::string& name) {
    calls.push_back(name);
    if (failing.contains(name)) return errs::Error(name + " failed");
    return std::nullopt;
  }
  template <class T>
  R<T> give(const std::string& name, const T& value) {
    if (auto f = fail(name)) return std::unexpected(*f);
    return value;
  }
  duck::Connection& warehouse_;
};

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

control::SemanticMapping mapping(std::string id, std::string type, std::string schema, std::string table,
                                 std::optional<std::string> source = "s1") {
  control::SemanticMapping m;
  m.id = std::move(id);
  m.input_type = source ? "source" : "model";
  m.source_id = std::move(source);
  if (!m.source_id) m.model_id = "m9";
  m.table_schema = std::move(schema);
  m.table_name = std::move(table);
  m.data_type = std::move(type);
  return m;
}

control::Model model(std::string id, std::string slug) {
  control::Model m;
  m.id = std::move(id);
  m.name = m.id;
  m.slug = std::move(slug);
  return m;
}

catalog::CatalogEvent event(std::string source, std::string name) {
  catalog::CatalogEvent e;
  e.event_name = std::move(name);
  e.source_id = std::move(source);
  e.subject_id = "event:" + e.event_name;
  return e;
}

catalog::CatalogProperty property(std::string source, std::string event_name, std::string key) {
  catalog::CatalogProperty p;
  p.source_id = std::move(source);
  p.event_name = std::move(event_name);
  p.property = std::move(key);
  p.subject_id = "event:" + p.event_name + "/prop:" + p.property;
  return p;
}

class RegistryBuild : public test::WarehouseFixture {
 protected:
  void SetUp() override {
    WarehouseFixture::SetUp();
    in_.emplace(conn());
  }
  FakeInputs& in() { return *in_; }
  c::WorkspaceSemanticRegistry build() {
    auto r = sem::builder::build(*in_);
    EXPECT_TRUE(r) << r.error().chain();
    return r ? std::move(*r) : c::WorkspaceSemanticRegistry{};
  }
  void events_view() {
    run("CREATE SCHEMA IF NOT EXISTS models;"
        "CREATE VIEW models.events AS SELECT 'a' AS event_name, TIMESTAMP '2026-01-01' AS \"timestamp\"");
  }
  std::optional<FakeInputs> in_;
};

TEST_F(RegistryBuild, EmptyWorkspace) {
  auto first = build();
  Json doc = first.document.serialize();
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"schema_version", "workspace_id", "revision", "workspace", "sources",
                                                 "order", "tables", "events", "users", "groups", "ads", "entities",
                                                 "computed_properties", "integrations", "problems"}));
  EXPECT_EQ(doc["schema_version"], 3);
  EXPECT_EQ(doc["workspace_id"], "ws-1");
  EXPECT_EQ(doc["workspace"].dump(), R"({"timezone":"UTC"})");
  EXPECT_EQ(doc["users"], Json::object());
  EXPECT_EQ(doc["ads"], Json::object());
  EXPECT_EQ(doc["order"], Json::array());
  EXPECT_TRUE(first.joins.empty());
  EXPECT_EQ(first.serialize().dump().substr(0, 12), R"({"document":)");
  // Built again from the same workspace: the same revision.
  auto second = build();
  EXPECT_EQ(first.document.revision, second.document.revision);
  EXPECT_TRUE(c::is_opaque_identity(first.document.revision.substr(0, 32)));
}

TEST_F(RegistryBuild, TimeZoneFromTheSettingElseTheSystemElseUtc) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> system;
    std::string zone;
  } cases[] = {
      {std::nullopt, "Europe/Berlin", "Europe/Berlin"},
      {"   ", "Europe/Berlin", "Europe/Berlin"},
      {"   ", std::nullopt, "UTC"},
      {" Asia/Tokyo ", "Europe/Berlin", "Asia/Tokyo"},
      {"Not/AZone", std::nullopt, "Not/AZone"},
  };
  for (const auto& k : cases) {
    in().settings.erase("time_zone");
    if (k.setting) in().settings["time_zone"] = *k.setting;
    in().system_zone = k.system;
    EXPECT_EQ(build().document.workspace.timezone, k.zone);
  }
}

TEST_F(RegistryBuild, OnlyListedCurrenciesExactlyAsWritten) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<std::string> currency;
  } cases[] = {{"USD", "USD"},        {"usd", std::nullopt},  {"ZAR", "ZAR"},
               {"XYZ", std::nullopt}, {" EUR", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& k : cases) {
    in().settings.erase("reporting_currency");
    if (k.setting) in().settings["reporting_currency"] = *k.setting;
    Json workspace = build().document.serialize()["workspace"];
    EXPECT_EQ(workspace.contains("currency"), k.currency.has_value()) << k.setting.value_or("none");
    if (k.currency) {
      EXPECT_EQ(workspace["currency"], *k.currency);
    }
  }
}

TEST_F(RegistryBuild, SourcesAndOneIntegrationPerConnector) {
  in().source_list = {{.id = "s2", .name = "Shop EU", .connector = "shopify", .state = "paused"},
                      {.id = "s1", .name = "Shop", .connector = "shopify", .state = "active"},
                      {.id = "s0", .name = "Ads", .connector = "google_ads", .state = "active"}};
  Json doc = build().document.serialize();
  EXPECT_EQ(doc["sources"].dump(), R"({"s0":{"id":"s0","name":"Ads","connector":"google_ads","state":"active"},)"
                                   R"("s1":{"id":"s1","name":"Shop","connector":"shopify","state":"active"},)"
                                   R"("s2":{"id":"s2","name":"Shop EU","connector":"shopify","state":"paused"}})");
  EXPECT_EQ(
      doc["integrations"].dump(),
      R"({"google_ads":{"connector":"google_ads","connected":true},"shopify":{"connector":"shopify","connected":true}})");
}

TEST_F(RegistryBuild, RelationsOfBuiltInsAndActiveMappings) {
  run("CREATE SCHEMA models; CREATE SCHEMA raw;"
      "CREATE TABLE models.ads (v_date DATE, v_spend DOUBLE, tags VARCHAR[], meta STRUCT(a INTEGER, \"b c\" VARCHAR));"
      "CREATE VIEW models.customers AS SELECT 'x' AS vuid;"
      "CREATE TABLE raw.orders (id BIGINT, total DECIMAL(18, 2));"
      "CREATE TABLE raw.\"we\"\"ird\" (\"col \"\" 1\" MAP(VARCHAR, INTEGER));"
      "CREATE TEMP TABLE events (x INTEGER);");
  auto paused = mapping("m0", "event", "raw", "orders", "s9");
  paused.is_active = false;
  paused.drift_error = "gone";
  auto first = mapping("m1", "event", "raw", "orders", "s1");
  first.drift_error = "Column total is missing.";
  auto second = mapping("m2", "event", "raw", "orders", "s2");
  second.drift_error = "again";
  auto model_owned = mapping("m3", "user", "raw", "we\"ird", std::nullopt);
  auto dropped = mapping("m4", "event", "raw", "dropped");
  in().mappings = {paused, first, second, model_owned, dropped};
  auto doc = build().document;
  Json tables = doc.serialize()["tables"];
  EXPECT_EQ(keys(tables), (std::vector<std::string>{"models.ads", "models.customers", "raw.orders", "raw.we\"ird"}));
  EXPECT_EQ(tables["models.ads"].dump(),
            R"({"owner":"tarvo","canonical":true,"columns":[{"name":"v_date","type":"DATE"},)"
            R"({"name":"v_spend","type":"DOUBLE"},{"name":"tags","type":"VARCHAR[]"},)"
            R"x({"name":"meta","type":"STRUCT(a INTEGER, \"b c\" VARCHAR)"}],"type":"TABLE"})x");
  EXPECT_EQ(tables["models.customers"]["type"], "VIEW");
  EXPECT_EQ(tables["raw.orders"].dump(),
            R"x({"owner":"s1","columns":[{"name":"id","type":"BIGINT"},{"name":"total","type":"DECIMAL(18,2)"}],)x"
            R"("type":"TABLE"})");
  EXPECT_EQ(tables["raw.we\"ird"]["owner"], "m9");
  EXPECT_EQ(tables["raw.we\"ird"]["columns"].dump(), R"x([{"name":"col \" 1","type":"MAP(VARCHAR, INTEGER)"}])x");
  EXPECT_EQ(doc.problems.unavailable,
            (std::vector<c::RegistryV3Unavailable>{{"semantic_mapping:m1", "Column total is missing."},
                                                   {"semantic_mapping:m2", "again"}}));
}

TEST_F(RegistryBuild, BatchedLookupsAnswerAsOneLookupPerRelation) {
  run("CREATE SCHEMA models; CREATE SCHEMA raw; CREATE SCHEMA \"odd\"\"schema\";"
      "CREATE TABLE raw.base (id INTEGER, v DOUBLE, nested STRUCT(a INTEGER[], m MAP(VARCHAR, STRUCT(x DATE))), "
      "e ENUM('a', 'b'), big HUGEINT, ts TIMESTAMPTZ, arr INTEGER[3], u UNION(n INTEGER, s VARCHAR));"
      "CREATE VIEW raw.over AS SELECT id, nested.a AS a, v * 2 AS doubled FROM raw.base;"
      "CREATE TABLE \"odd\"\"schema\".\"t;--\" (\"x\"\"y\" VARCHAR);"
      "CREATE VIEW models.events AS SELECT 1 AS n;"
      "CREATE TEMP VIEW over2 AS SELECT 1 AS n;");
  auto reader = conn().clone();
  ASSERT_TRUE(reader);
  auto batch = sem::read_relations(*reader);
  ASSERT_TRUE(batch) << batch.error().chain();
  struct Case {
    std::string schema, name;
  } cases[] = {{"raw", "base"},   {"raw", "over"}, {"odd\"schema", "t;--"}, {"models", "events"},
               {"main", "over2"}, {"raw", "none"}, {"RAW", "base"}};
  for (const auto& k : cases) {
    auto one = sem::lookup_relation(*reader, k.schema, k.name, false, std::string("o"));
    auto many = batch->lookup(*reader, k.schema, k.name, false, std::string("o"));
    ASSERT_TRUE(one && many) << k.name;
    ASSERT_EQ(one->has_value(), many->has_value()) << k.name;
    if (*one) {
      EXPECT_EQ(c::to_json(**one), c::to_json(**many)) << k.name;
    }
  }
  // A view whose table went away fails its lookup both ways.
  run("CREATE TABLE raw.gone (id INTEGER); CREATE VIEW raw.broken AS SELECT id FROM raw.gone; DROP TABLE raw.gone;");
  auto again = sem::read_relations(*reader);
  ASSERT_TRUE(again);
  EXPECT_FALSE(sem::lookup_relation(*reader, "raw", "broken", false, std::nullopt));
  EXPECT_FALSE(again->lookup(*reader, "raw", "broken", false, std::nullopt));
}

TEST_F(RegistryBuild, EventsWithStandardAndCatalogProperties) {
  events_view();
  in().events = {event("s1", "purchase"), event("s2", "purchase"), event("s1", "$all"), event("s1", "$user")};
  in().events[0].display_name = "Purchase";
  in().events[1].status = "hidden";
  auto amount = property("s1", "purchase", "amount");
  amount.data_type = "number";
  amount.display_name = "Amount";
  auto secret = property("s1", "purchase", "secret");
  secret.status = "hidden";
  auto value = property("s1", "purchase", "value");
  value.display_name = "Mine";
  value.data_type = "string";
  in().properties = {amount, secret, value, property("s1", "purchase", "amount"), property("s2", "other", "x")};
  in().defs["event:$all/prop:channel"] = {.display_name = "Channel", .status = "active", .data_type = "string"};
  in().defs["event:$all/prop:"] = {.description = "empty key"};
  in().defs["event:$user/prop:plan"] = {.display_name = "Plan"};
  auto doc = build().document;
  std::string id1 = c::registry_identity("event:s1:purchase");
  std::string id2 = c::registry_identity("event:s2:purchase");
  ASSERT_EQ(doc.events.size(), 2u);
  EXPECT_EQ(doc.order, (std::vector<std::string>{id1, id2}));
  Json e1 = c::to_json(doc.events.at(id1));
  EXPECT_EQ(e1["owner"], "s1");
  EXPECT_EQ(e1["mapping"], "canonical:s1");
  EXPECT_EQ(e1["table"], "models.events");
  EXPECT_EQ(e1["label"], "Purchase");
  EXPECT_FALSE(e1.contains("status"));
  EXPECT_EQ(e1["identity"].dump(), R"([{"field":"user_id","column":"user_id"}])");
  EXPECT_EQ(keys(e1["properties"]), (std::vector<std::string>{"amount", "currency", "event_name", "insert_id", "secret",
                                                              "timestamp", "user_id", "value", "vuid"}));
  EXPECT_EQ(e1["properties"]["value"].dump(),
            R"({"column":"value","type":"number","label":"Value","reporting_type":"number"})");
  EXPECT_EQ(e1["properties"]["vuid"].dump(),
            R"({"column":"vuid","type":"string","label":"Tarvo ID","joins":["system:events-to-identity-graph"],)"
            R"("reporting_type":"string"})");
  EXPECT_EQ(e1["properties"]["amount"].dump(),
            R"({"path":{"container":"properties","key":"amount"},"type":"number","label":"Amount",)"
            R"("quality_subject_id":"event:purchase/prop:amount","reporting_type":"number"})");
  EXPECT_EQ(e1["properties"]["secret"]["status"], "hidden");
  EXPECT_EQ(e1["properties"]["secret"]["hidden"], true);
  EXPECT_EQ(c::to_json(doc.events.at(id2))["status"], "hidden");
  ASSERT_TRUE(doc.shared_event_properties);
  Json shared = doc.serialize()["shared_event_properties"];
  EXPECT_EQ(shared.dump(), R"({"":{"description":"empty key"},"channel":{"reporting_type":"string","label":"Channel",)"
                           R"("status":"active"}})");
}

TEST_F(RegistryBuild, EventsReadFromCanonicalEventsWhenThereIsNoModel) {
  run("CREATE SCHEMA tarvo; CREATE TABLE tarvo.canonical_events (event_name VARCHAR)");
  in().events = {event("s1", "purchase")};
  auto doc = build().document;
  EXPECT_EQ(doc.events.begin()->second.table, "tarvo.canonical_events");
  EXPECT_EQ(doc.tables.at("tarvo.canonical_events").owner, "tarvo");
  EXPECT_EQ(doc.tables.at("tarvo.canonical_events").canonical, true);
}

TEST_F(RegistryBuild, EventsWithoutAnyEventsRelationFailTheCheck) {
  in().events = {event("s1", "purchase")};
  auto r = sem::builder::build(in());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Registry table is missing: models.events");
}

TEST_F(RegistryBuild, UsersExistWithCustomersOrProperties) {
  auto people = mapping("p1", "user", "raw", "people", "s1");
  people.key_system = "tarvo_id";
  auto people2 = mapping("p2", "user", "models", "crm", std::nullopt);
  auto paused = mapping("p3", "user", "raw", "old");
  paused.is_active = false;
  in().mappings = {people, people2, paused};
  auto crm = model("m1", "crm_people");
  auto disabled = model("m2", "off");
  disabled.enabled = false;
  auto built_in = model("m3", "customers");
  built_in.tarvo_model = "user";
  auto failing = model("m4", "broken");
  in().model_list = {crm, disabled, built_in, failing};
  in().user_mappings["m1"] = {.key_system = "email"};
  in().user_mappings["m2"] = {.key_system = "email"};
  in().user_mappings["m3"] = {.key_system = "email"};
  in().failing.insert("user_mapping:m4");

  // Neither the customers relation nor a customer property: no users.
  auto none = build();
  EXPECT_EQ(none.document.serialize()["users"], Json::object());
  EXPECT_TRUE(none.joins.empty());

  run("CREATE SCHEMA models; CREATE VIEW models.customers AS SELECT 'v' AS vuid");
  auto with = build();
  Json users = with.document.serialize()["users"];
  EXPECT_EQ(users["id"], "2d8189d9b92c57fe05c7ae546d0fb2f2");
  EXPECT_EQ(
      users["header"].dump(),
      R"({"kind":"user","name":"Users","mapping":{"table":"models.customers","keyColumn":"vuid"},"properties":{}})");
  EXPECT_EQ(users["bindings"].dump(),
            R"([{"owner":"s1","at":0,"entry":{"mappingId":"p1","inputType":"source","table":"raw.people",)"
            R"("keySystem":"tarvo_id","postIdentityFeature":true}},)"
            R"({"owner":"m9","at":1,"entry":{"mappingId":"p2","inputType":"model","table":"models.crm",)"
            R"("postIdentityFeature":false}},)"
            R"({"owner":"m1","at":2,"entry":{"mappingId":"user_mapping:m1","inputType":"model",)"
            R"("table":"models.crm_people","keySystem":"email","postIdentityFeature":false}}])");
  EXPECT_FALSE(with.document.workspace.property_order);
  EXPECT_EQ(with.document.order, (std::vector<std::string>{c::registry_identity("users")}));
  // No events yet: only the identity contracts.
  std::vector<std::string> ids;
  for (const auto& j : with.joins) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"system:events-to-identity-graph", "system:identity-graph-to-profiles"}));
}

TEST_F(RegistryBuild, CustomerPropertiesGiveThePropertyOrderAndFeaturesTheirJoins) {
  events_view();
  in().customer_props = {
      {.subject_id = "event:$user/prop:ltv",
       .key = "ltv",
       .kind = "feature",
       .type = "number",
       .sources = {"s1"},
       .status = "active",
       .label = "LTV",
       .model_id = "m1"},
      {.subject_id = "event:$user/prop:plan", .key = "plan", .kind = "source", .type = "string", .status = "hidden"},
      {.subject_id = "event:$user/prop:ltv2", .key = "ltv", .kind = "feature", .type = "string", .status = "active"}};
  in().features = {{.mapping_id = "f1", .schema = "models", .table = "ltv", .key_column = "tarvo_id"}};
  auto r = build();
  EXPECT_EQ(r.document.workspace.property_order, (std::vector<std::string>{"ltv", "plan", "ltv"}));
  Json props = r.document.serialize()["users"]["header"]["properties"];
  EXPECT_EQ(props.dump(), R"({"ltv":{"column":"ltv","type":"string","kind":"feature","sources":[],"status":"active",)"
                          R"("subject_id":"event:$user/prop:ltv2"},)"
                          R"("plan":{"column":"plan","type":"string","kind":"source","sources":[],"status":"hidden",)"
                          R"("subject_id":"event:$user/prop:plan"}})");
  std::vector<std::string> ids;
  for (const auto& j : r.joins) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"semantic_mapping:user-feature:f1", "system:events-to-customers-vuid",
                                           "system:events-to-identity-graph", "system:identity-graph-to-profiles"}));
  EXPECT_EQ(r.joins[0].to_relation, "models.ltv");
}

TEST_F(RegistryBuild, AdsWithTheirColumnsAndBindings) {
  run("CREATE SCHEMA models; CREATE VIEW models.ads AS SELECT DATE '2026-01-01' AS v_date, 1.5::DOUBLE AS v_spend, "
      "3::BIGINT AS v_clicks, 'x' AS v_ad_name, [1] AS ids, {'a': 1} AS extra, true AS ok, "
      "TIMESTAMP '2026-01-01' AS at");
  auto a1 = model("a1", "fb_ads");
  a1.source_model = "ads";
  a1.source_id = "s1";
  auto a2 = model("a2", "tt");
  a2.source_model = "tiktok_ad_data_daily";
  auto not1 = model("n1", "n1");
  not1.source_model = "ads_extra";
  auto not2 = model("n2", "n2");
  not2.source_model = "Ads";
  auto not3 = model("n3", "n3");
  not3.source_model = "ads";
  not3.tarvo_model = "ads";
  in().model_list = {a1, a2, not1, not2, not3};
  in().mappings = {mapping("ad1", "ad_data", "raw", "sheet", "s3"), mapping("ev", "event", "raw", "sheet", "s3")};
  auto r = build();
  Json ads = r.document.serialize()["ads"];
  EXPECT_EQ(ads["id"], "a4e006d3ab7e39049c3b8a4545b1b49c");
  EXPECT_EQ(ads["header"]["mapping"].dump(), R"({"table":"models.ads","dateColumn":"v_date"})");
  // Described by the canonical ads schema, the Aggregate Data role's.
  EXPECT_EQ(ads["header"]["properties"]["v_date"].dump(),
            R"({"column":"v_date","type":"date","sql_type":"DATE","description":"Daily grain for the row."})");
  std::vector<std::pair<std::string, std::string>> types;
  for (auto it = ads["header"]["properties"].begin(); it != ads["header"]["properties"].end(); ++it) {
    types.emplace_back(it.key(), (*it)["type"]);
  }
  EXPECT_EQ(types, (std::vector<std::pair<std::string, std::string>>{{"v_date", "date"},
                                                                     {"v_spend", "number"},
                                                                     {"v_clicks", "integer"},
                                                                     {"v_ad_name", "string"},
                                                                     {"ids", "array"},
                                                                     {"extra", "json"},
                                                                     {"ok", "boolean"},
                                                                     {"at", "timestamp"}}));
  EXPECT_EQ(ads["bindings"].dump(),
            R"([{"owner":"s1","at":0,"entry":{"mappingId":"model:a1","inputType":"model","table":"models.fb_ads",)"
            R"("sourceId":"s1"}},{"owner":"a2","at":1,"entry":{"mappingId":"model:a2","inputType":"model",)"
            R"("table":"models.tt"}},{"owner":"s3","at":2,"entry":{"mappingId":"ad1","inputType":"source",)"
            R"("table":"raw.sheet","sourceId":"s3"}}])");
  // Ads without attribution or a channel grouping, and no events: no contract.
  EXPECT_TRUE(r.joins.empty());
}

TEST_F(RegistryBuild, ComputedPropertiesBindAndGroupChannels) {
  run("CREATE SCHEMA models; CREATE VIEW models.ads AS SELECT DATE '2026-01-01' AS v_date;"
      "CREATE VIEW models.events AS SELECT 1 AS n;");
  in().events = {event("s1", "b"), event("s1", "a")};
  in().mappings = {mapping("ad1", "ad_data", "raw", "sheet", "s3")};
  Json channel = Json::parse(R"({"kind": "classifier", "propertySource": "events", "dimension": "channel"})");
  Json users = Json::parse(R"({"kind": "classifier", "propertySource": "users", "dimension": "channel"})");
  Json bare = Json::parse(R"({"dimension": 5})");
  in().computed = {{.id = "c1", .name = "Channel", .view_name = "channel_v", .config = channel, .status = "live"},
                   {.id = "c2", .name = "Tier", .view_name = "tier_v", .config = users, .status = "attention"},
                   {.id = "c3",
                    .name = "Bare",
                    .view_name = "bare_v",
                    .config = bare,
                    .status = "attention",
                    .error = "Formula: unknown name"}};
  auto r = build();
  const auto& doc = r.document;
  std::string ea = c::registry_identity("event:s1:a");
  std::string eb = c::registry_identity("event:s1:b");
  Json c1 = doc.computed_properties.at(c::registry_identity("computed:c1"));
  EXPECT_EQ(keys(c1), (std::vector<std::string>{"id", "source_id", "name", "kind", "status", "view_name", "definition",
                                                "bindings", "ad_bindings"}));
  EXPECT_EQ(c1["definition"], channel);
  std::string first = std::min(ea, eb);
  std::string second = std::max(ea, eb);
  EXPECT_EQ(keys(c1["bindings"]), (std::vector<std::string>{first, second}));
  EXPECT_EQ(c1["bindings"][ea].dump(), R"({"view":"models.channel_v","column":"channel"})");
  EXPECT_EQ(c1["ad_bindings"].dump(), R"({"ad1":{"view":"models.channel_v","column":"channel"}})");
  // Users level without a users entity: nothing to bind.
  EXPECT_EQ(doc.computed_properties.at(c::registry_identity("computed:c2"))["bindings"], Json::object());
  Json c3 = doc.computed_properties.at(c::registry_identity("computed:c3"));
  EXPECT_EQ(c3["kind"], "classifier");
  EXPECT_EQ(c3["bindings"][ea]["column"], "");
  EXPECT_EQ(doc.problems.unavailable,
            (std::vector<c::RegistryV3Unavailable>{{"computed:c2", "Computed property needs attention."},
                                                   {"computed:c3", "Formula: unknown name"}}));
  // The grouping reaches attribution's contract but no attribution record exists.
  EXPECT_FALSE(doc.attribution);
  std::vector<std::string> ids;
  for (const auto& j : r.joins) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"system:ads-to-attribution", "system:events-to-ads:v_ad_platform",
                                           "system:events-to-ads:v_campaign_name"}));
}

TEST_F(RegistryBuild, AttributionFromModelsAndSettings) {
  Json settings = Json::parse(R"({"lookbackDays": 30})");
  in().settings_version = sem::AttributionSettings{.id = "set1", .definition = settings};
  auto settings_only = build().document;
  ASSERT_TRUE(settings_only.attribution);
  Json meta = c::to_json(*settings_only.attribution);
  EXPECT_EQ(meta.dump(), R"({"default_model_id":null,"model_versions":[]})");
  std::string id = "9216d2d8c69f4a28d13e01be824e3e1d";
  EXPECT_EQ(settings_only.entities.at(id).dump(),
            R"({"id":"9216d2d8c69f4a28d13e01be824e3e1d","kind":"attribution","models":[],"versions":[],)"
            R"("settings":{"versionId":"set1","definition":{"lookbackDays":30},"readPath":"canonical",)"
            R"("emailActivitySourceIds":[]},"groupings":[]})");
  EXPECT_EQ(settings_only.order, (std::vector<std::string>{id}));

  in().settings_version.reset();
  in().attribution = {{.id = "am1", .name = "Last click", .is_default = true, .current_version_id = "v1"},
                      {.id = "am2", .name = "Broken", .current_version_id = "v2"}};
  in().versions["v1"] = {.id = "v1", .model_id = "am1", .channel_grouping_id = "g1", .definition = Json::object()};
  in().failing.insert("version:v2");
  auto doc = build().document;
  EXPECT_EQ(c::to_json(*doc.attribution).dump(),
            R"({"default_model_id":"am1","model_versions":[{"id":"v1","model_id":"am1"}]})");
  Json entity = doc.entities.at(id);
  EXPECT_EQ(entity["models"].dump(), R"([{"id":"am1","name":"Last click","current_version_id":"v1"},)"
                                     R"({"id":"am2","name":"Broken","current_version_id":"v2"}])");
  EXPECT_EQ(entity["versions"].dump(),
            R"([{"id":"v1","model_id":"am1","classification_version_id":"g1","definition":{}}])");
  EXPECT_EQ(entity["settings"], nullptr);
}

TEST_F(RegistryBuild, MetricsWithTheirAvailability) {
  auto metric = [](std::string id, std::string status, std::optional<std::string> definition) {
    control::metrics::SavedMetric m;
    m.id = std::move(id);
    m.name = "revenue_" + m.id;
    m.status = std::move(status);
    m.format = "currency";
    m.definition = std::move(definition);
    m.tags = {"money"};
    m.updated_at = "2026-12-01T00:00:00Z";
    return m;
  };
  auto draft = metric("5f0c2a4b-1d2e-4f60-8a9b-0c1d2e3f4a5b", "draft", R"({"version":2})");
  draft.display_name = "Revenue";
  in().metrics = {draft, metric("m2", "active", R"({"nope":1})"), metric("m3", "active", std::nullopt),
                  metric("m4", "active", R"({"version":2,"measures":[]})")};
  auto doc = build().document;
  ASSERT_EQ(doc.order.size(), 4u);
  EXPECT_EQ(doc.order[0], "5f0c2a4b1d2e4f608a9b0c1d2e3f4a5b");
  Json d = doc.entities.at(doc.order[0]);
  EXPECT_EQ(d.dump(),
            R"({"id":"5f0c2a4b1d2e4f608a9b0c1d2e3f4a5b","source_id":"5f0c2a4b-1d2e-4f60-8a9b-0c1d2e3f4a5b",)"
            R"("kind":"metric","canonical_name":"revenue_5f0c2a4b-1d2e-4f60-8a9b-0c1d2e3f4a5b",)"
            R"("display_name":"Revenue","description":null,"tags":["money"],"status":"draft",)"
            R"("definition":{"version":2},"availability":{"executable":false,"reason":"Metric status is draft."},)"
            R"("display":{"format":"currency","unit":null,"higher_is_better":true,"icon_name":null,)"
            R"("icon_color":null,"designated_breakdowns":[]},"owner_user_id":null,"verified_at":null,)"
            R"("updated_at":"2026-12-01T00:00:00Z"})");
  for (auto id : {"m2", "m3"}) {
    Json m = doc.entities.at(c::registry_identity(std::string("metric:") + id));
    EXPECT_EQ(m["definition"], nullptr) << id;
    EXPECT_EQ(m["availability"].dump(),
              R"({"executable":false,"reason":"Metric does not have a valid QuerySpec v2 definition."})");
    EXPECT_EQ(m["display_name"], std::string("revenue_") + id);
  }
  EXPECT_EQ(doc.entities.at(c::registry_identity("metric:m4"))["availability"].dump(),
            R"({"executable":true,"reason":null})");
}

TEST_F(RegistryBuild, AFailingReadFailsTheBuildWithItsError) {
  for (auto read : {"reader", "setting", "sources", "models", "mappings", "events", "properties", "definitions",
                    "features", "customer_properties", "computed", "attribution", "attribution_settings", "metrics"}) {
    in().failing = {read};
    auto r = sem::builder::build(in());
    ASSERT_FALSE(r) << read;
    EXPECT_EQ(r.error().message(), std::string(read) + " failed");
  }
}

TEST_F(RegistryBuild, ReadsRunInTheOrderOfTheSteps) {
  run("CREATE SCHEMA models; CREATE VIEW models.customers AS SELECT 'v' AS vuid");
  in().model_list = {model("m1", "one")};
  in().attribution = {{.id = "am1", .name = "x", .current_version_id = "v1"}};
  build();
  EXPECT_EQ(in().calls,
            (std::vector<std::string>{"reader", "setting", "setting", "sources", "models", "mappings", "events",
                                      "properties", "definitions", "features", "customer_properties", "user_mapping:m1",
                                      "computed", "attribution", "attribution_settings", "version:v1", "metrics"}));
}

TEST_F(RegistryBuild, OrderListsEachEntityOnceInStepOrder) {
  events_view();
  run("CREATE VIEW models.customers AS SELECT 'v' AS vuid; CREATE VIEW models.ads AS SELECT DATE '2026-01-01' AS "
      "v_date");
  in().events = {event("s1", "z"), event("s1", "a"), event("s1", "z")};
  in().settings_version = sem::AttributionSettings{.id = "set1", .definition = nullptr};
  control::metrics::SavedMetric m;
  m.id = "m1";
  m.status = "active";
  in().metrics = {m};
  auto r = build();
  EXPECT_EQ(r.document.order,
            (std::vector<std::string>{c::registry_identity("event:s1:z"), c::registry_identity("event:s1:a"),
                                      c::registry_identity("users"), c::registry_identity("ads"),
                                      c::registry_identity("attribution"), c::registry_identity("metric:m1")}));
  auto flat = c::expand_v3(r.document);
  std::vector<std::string> kinds;
  for (const auto& e : flat.entities) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"event", "event", "user", "ads", "attribution", "metric"}));
  std::vector<std::string> ids;
  for (const auto& j : r.joins) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"system:ads-to-attribution", "system:events-to-ads:v_ad_platform",
                                           "system:events-to-ads:v_campaign_name", "system:events-to-customers-vuid",
                                           "system:events-to-identity-graph", "system:identity-graph-to-profiles"}));
}

TEST_F(RegistryBuild, RevisionsAreTheDigestsOfTheDocumentsCanonicalText) {
  events_view();
  run("CREATE VIEW models.customers AS SELECT 'v' AS vuid; CREATE VIEW models.ads AS SELECT DATE '2026-01-01' AS "
      "v_date;"
      "CREATE SCHEMA raw; CREATE TABLE raw.\"odd \"\" name\" (\"x\ty\" STRUCT(a DOUBLE))");
  in().settings["reporting_currency"] = "EUR";
  in().source_list = {
      {.id = "s1", .name = std::string("Caf\xc3\xa9 \x01 \xff"), .connector = "csv", .state = "active"}};
  auto odd = mapping("m1", "ad_data", "raw", "odd \" name", "s1");
  odd.drift_error = "line\nbreak \"quoted\" \\ slash";
  in().mappings = {odd, mapping("m2", "user", "raw", "odd \" name", std::nullopt)};
  in().events = {event("s1", "Z\u00e9"), event("s1", "a")};
  auto p = property("s1", "a", "\x7f\x1f");
  p.status = "hidden";
  in().properties = {p};
  in().defs["event:$all/prop:k"] = {.display_name = "K"};
  in().customer_props = {{.subject_id = "x", .key = "ltv", .kind = "f", .type = "number", .status = "active"}};
  in().computed = {{.id = "c1",
                    .name = "Channel",
                    .view_name = "ch",
                    .config = Json::parse(R"({"kind":"classifier","dimension":"channel","weight":0.1,"big":1e300,)"
                                          R"("n":-3,"u":18446744073709551615,"nested":{"b":[true,null],"a":1.5}})"),
                    .status = "live"}};
  in().attribution = {{.id = "am1", .name = "m", .is_default = true, .current_version_id = "v1"}};
  in().versions["v1"] = {
      .id = "v1", .model_id = "am1", .channel_grouping_id = "g", .definition = Json::parse("[1,2.25]")};
  control::metrics::SavedMetric m;
  m.id = "m1";
  m.status = "active";
  m.definition = R"({"version":2,"x":[1,{"b":2,"a":1}]})";
  in().metrics = {m};
  auto r = build();
  ASSERT_TRUE(r.document.attribution);
  c::RegistryV3Document blank = r.document;
  blank.revision.clear();
  EXPECT_EQ(r.document.revision, c::sha256_hex(c::canonical_text(blank.serialize())));
  auto flat = c::expand_v3(r.document);
  c::CurrentRegistryDocument flat_blank = flat;
  flat_blank.revision.clear();
  EXPECT_EQ(flat.revision, c::sha256_hex(c::canonical_text(flat_blank.serialize())));
}

TEST(DisplayTypes, WarehouseTypesAsTheRegistryShowsThem) {
  struct Case {
    const char* type;
    const char* shown;
  } cases[] = {{"VARCHAR", "string"},
               {"BIGINT", "integer"},
               {"UHUGEINT", "integer"},
               {"DOUBLE", "number"},
               {"DECIMAL(18,2)", "number"},
               {"BOOLEAN", "boolean"},
               {"DATE", "date"},
               {"TIMESTAMP WITH TIME ZONE", "timestamp"},
               {"INTEGER[]", "array"},
               {"VARCHAR[3]", "array"},
               {"STRUCT(a INTEGER)", "json"},
               {"MAP(VARCHAR, INTEGER)", "json"},
               {"JSON", "json"},
               {"UUID", "string"},
               {"TIME", "string"}};
  for (const auto& k : cases) EXPECT_EQ(sem::builder::display_type_of_duckdb(k.type), k.shown) << k.type;
}

}  // namespace
