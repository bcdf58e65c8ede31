// The semantic-mapping routes through the served engine: a CSV source synced
// into a raw table, its page, mappings of it and of a model made, changed and
// removed, the refusals that store nothing, and the models the mappings feed
// following later syncs of the table.
#include <barrier>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canonical/services.hpp"
#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/models/keep.hpp"
#include "engine/models/store.hpp"
#include "engine/semantic_mappings/contract.hpp"
#include "slog/slog.hpp"
#include "sqltext/quote.hpp"
#include "support/built_workspace.hpp"
#include "support/clock_race.hpp"

namespace {

using Json = nlohmann::ordered_json;

const std::vector<std::string> kViewKeys = {
    "id",       "inputType", "sourceId",      "modelId",       "tableSchema",       "tableName",
    "name",     "dataType",  "aggregateKind", "columnMapping", "keySystem",         "userSystem",
    "identity", "isActive",  "driftError",    "driftAt",       "legacyUserMapping", "ownerName"};

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

class SemanticMappingRoutes : public test::BuiltWorkspace {
 protected:
  void SetUp() override {
    BuiltWorkspace::SetUp();
    open();
  }

  // A CSV source whose one raw table holds three events.
  std::string synced_source() {
    return add_csv_source(
        "event,happened_at,email,amount\n"
        "purchase,2026-01-02T10:00:00Z,ada@shop.test,12.5\n"
        "signup,2026-01-03T11:00:00Z,ben@shop.test,\n"
        "purchase,2026-01-04T12:00:00Z,cleo@shop.test,7\n");
  }

  Json page_of_source(const std::string& id) {
    auto r = call("GET", "/v1/sources/" + id + "/semantic-mappings");
    EXPECT_EQ(r.status, 200u) << r.body;
    return Json::parse(r.body);
  }

  Json events_body(const std::string& source, const std::string& table) {
    return Json{{"inputType", "source"},
                {"sourceId", source},
                {"tableName", table},
                {"name", "  Shop events "},
                {"dataType", "event"},
                {"columnMapping",
                 {{"event_name", "event"}, {"timestamp", "happened_at"}, {"user_id", "  "}, {"properties", "*"}}}};
  }

  void warehouse(const std::string& sql) {
    auto conn = state_->workspace().warehouse();
    auto r = conn->query(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().chain();
  }

  void control_exec(const std::string& sql) {
    auto r = state_->control().with([&](sqlite::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().chain();
  }

  // Rows of a warehouse relation; -1 when it cannot be read.
  std::int64_t count_of(const std::string& relation) {
    auto conn = state_->workspace().reader();
    if (!conn) return -1;
    auto r = conn->query("SELECT count(*) FROM " + relation);
    if (!r) return -1;
    auto n = r->int64(0, 0);
    return n && *n ? **n : -1;
  }

  std::size_t stored() { return Json::parse(call("GET", "/v1/semantic-mappings").body)["data"].size(); }

  // The engine started again on the workspace, with the upkeep that serving
  // starts with; it is not served again.
  void restart() {
    served.reset();
    start();
    auto kept = tarvo_engine::models::keep_after_start(*state_);
    ASSERT_TRUE(kept) << kept.error().chain();
  }

  // A warehouse answer of text cells, its rows on lines and its cells after "|".
  std::string answer(const std::string& sql) {
    auto conn = state_->workspace().reader();
    if (!conn) return "no reader: " + conn.error().chain();
    auto r = conn->query(sql);
    if (!r) return "failed: " + r.error().chain();
    std::string out;
    for (std::size_t row = 0; row < r->row_count(); ++row) {
      for (std::size_t col = 0; col < r->column_count(); ++col) {
        auto v = r->text(row, col);
        out += (col > 0 ? "|" : "") + (v && *v ? **v : std::string("NULL"));
      }
      out += "\n";
    }
    return out;
  }
};

TEST_F(SemanticMappingRoutes, ASyncedSourceIsMappedAsEventsThenPausedRenamedAndRemoved) {
  auto source = synced_source();
  auto page = page_of_source(source);
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"mappings", "tables", "schemas", "idSystems"}));
  ASSERT_EQ(page["tables"].size(), 1u);
  const auto& table = page["tables"][0];
  EXPECT_EQ(table["schema"], "raw");
  EXPECT_EQ(table["stream"], "records");
  std::vector<std::string> paths;
  for (const auto& c : table["columns"]) paths.push_back(c["path"]);
  for (const char* column : {"event", "happened_at", "email", "amount"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), column), paths.end()) << column << " in " << table.dump();
  }
  EXPECT_EQ(page["schemas"].size(), 3u);
  EXPECT_EQ(page["idSystems"][0]["key"], "email");
  EXPECT_EQ(page["idSystems"].back()["key"], "tarvo_id");

  auto created = call("POST", "/v1/semantic-mappings", events_body(source, table["name"]).dump());
  ASSERT_EQ(created.status, 201u) << created.body;
  auto view = Json::parse(created.body);
  EXPECT_EQ(keys_of(view), kViewKeys);
  EXPECT_EQ(view["name"], "Shop events");
  EXPECT_EQ(view["tableSchema"], "raw");
  EXPECT_EQ(view["columnMapping"], (Json{{"event_name", "event"}, {"timestamp", "happened_at"}, {"properties", "*"}}));
  EXPECT_EQ(view["isActive"], true);
  EXPECT_EQ(view["identity"], Json::array());
  EXPECT_EQ(view["aggregateKind"], nullptr);
  EXPECT_EQ(view["legacyUserMapping"], false);
  EXPECT_EQ(view["ownerName"], Json::parse(call("GET", "/v1/sources/" + source).body)["name"]);
  std::string id = view["id"];
  EXPECT_EQ(page_of_source(source)["mappings"][0]["id"], id);
  // The registry lists the mapped raw table as the source's.
  auto registry = Json::parse(call("GET", "/v1/semantic/registry").body);
  auto tables = registry["document"]["tables"];
  ASSERT_TRUE(tables.contains("raw." + table["name"].get<std::string>())) << tables.dump();
  EXPECT_EQ(tables["raw." + table["name"].get<std::string>()]["owner"], source);

  // The built-in Events model takes the mapped rows; the registry lists one
  // event per (source, event name) over it.
  EXPECT_EQ(count_of("models.events"), 3);
  auto document = Json::parse(call("GET", "/v1/semantic/registry").body)["document"];
  EXPECT_TRUE(document["tables"].contains("models.events")) << document["tables"].dump();
  std::vector<std::string> names;
  for (const auto& [key, event] : document["events"].items()) {
    EXPECT_EQ(event["owner"], source);
    EXPECT_EQ(event["table"], "models.events");
    names.push_back(event["name"]);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"purchase", "signup"}));
  auto paused = call("PATCH", "/v1/semantic-mappings/" + id, R"({"isActive":false,"name":"   "})");
  ASSERT_EQ(paused.status, 200u) << paused.body;
  EXPECT_EQ(Json::parse(paused.body)["isActive"], false);
  EXPECT_EQ(Json::parse(paused.body)["name"], nullptr);
  EXPECT_LE(count_of("models.events"), 0) << "pausing takes the mapping's rows out (no rows, or no view)";
  auto unchanged = call("PATCH", "/v1/semantic-mappings/" + id, "{}");
  ASSERT_EQ(unchanged.status, 200u) << unchanged.body;
  EXPECT_EQ(Json::parse(unchanged.body)["isActive"], false);

  // A replace keeps the paused state when the body says nothing of it.
  auto body = events_body(source, table["name"]);
  body["columnMapping"] = {{"event_name", "=order"}, {"timestamp", "happened_at"}};
  auto replaced = call("PUT", "/v1/semantic-mappings/" + id, body.dump());
  ASSERT_EQ(replaced.status, 200u) << replaced.body;
  EXPECT_EQ(Json::parse(replaced.body)["isActive"], false);
  EXPECT_EQ(Json::parse(replaced.body)["columnMapping"]["event_name"], "=order");

  auto listed = Json::parse(call("GET", "/v1/semantic-mappings").body);
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(keys_of(listed["data"][0]), kViewKeys);

  auto removed = call("DELETE", "/v1/semantic-mappings/" + id);
  EXPECT_EQ(removed.status, 204u);
  EXPECT_TRUE(removed.body.empty());
  auto again = call("DELETE", "/v1/semantic-mappings/" + id);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(Json::parse(again.body), (Json{{"error", "No semantic mapping with this id."}}));
  auto patch_gone = call("PATCH", "/v1/semantic-mappings/" + id, R"({"name":"x"})");
  EXPECT_EQ(patch_gone.status, 400u);
  EXPECT_EQ(Json::parse(patch_gone.body)["error"], "No semantic mapping with this id.");
}

TEST_F(SemanticMappingRoutes, RecordedDriftShowsUntilTheMappingIsSavedAgain) {
  auto source = synced_source();
  auto table = raw_table(source);
  auto created = call("POST", "/v1/semantic-mappings", events_body(source, table).dump());
  ASSERT_EQ(created.status, 201u) << created.body;
  std::string id = Json::parse(created.body)["id"];
  // As the model upkeep records it when the mapped relation stops building.
  ASSERT_TRUE(tarvo_engine::control::set_semantic_mapping_drift(state_->control(), id,
                                                                std::string("Referenced column \"event\" not found")));
  auto listed = Json::parse(call("GET", "/v1/semantic-mappings").body)["data"][0];
  EXPECT_EQ(listed["driftError"], "Referenced column \"event\" not found");
  EXPECT_TRUE(listed["driftAt"].is_string());
  auto problems = [&] {
    auto registry = Json::parse(call("GET", "/v1/semantic/registry").body);
    return registry["document"]["problems"].dump();
  };
  EXPECT_NE(problems().find("semantic_mapping:" + id), std::string::npos) << problems();

  auto saved = call("PUT", "/v1/semantic-mappings/" + id, events_body(source, table).dump());
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(Json::parse(saved.body)["driftError"], nullptr);
  EXPECT_EQ(Json::parse(saved.body)["driftAt"], nullptr);
  EXPECT_EQ(problems().find("semantic_mapping:" + id), std::string::npos) << problems();
}

TEST_F(SemanticMappingRoutes, AModelMappedAsAggregateDataBringsTheAdsModel) {
  warehouse(
      "CREATE VIEW models.spend AS SELECT * FROM (VALUES (DATE '2026-01-01', 'Brand', 12.5, 100, 7), "
      "(DATE '2026-01-02', 'Brand', 10.0, 80, 5)) AS t(day, campaign, cost, shown, clicks)");
  control_exec(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES "
      "('ads1', 'Spend', 'spend', 'SELECT 1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  auto created = call("POST", "/v1/semantic-mappings",
                      Json{{"inputType", "model"},
                           {"modelId", "ads1"},
                           {"dataType", "ad_data"},
                           {"aggregateKind", "  "},
                           {"columnMapping",
                            {{"v_date", "day"},
                             {"v_ad_platform", "=offline"},
                             {"v_campaign_name", "campaign"},
                             {"v_spend", "cost"},
                             {"v_impressions", "shown"},
                             {"v_clicks", "clicks"}}}}
                          .dump());
  ASSERT_EQ(created.status, 201u) << created.body;
  EXPECT_EQ(Json::parse(created.body)["aggregateKind"], "ads");
  EXPECT_EQ(count_of("models.ads"), 2);
  auto document = Json::parse(call("GET", "/v1/semantic/registry").body)["document"];
  EXPECT_TRUE(document["tables"].contains("models.ads"));
  const auto& ads = document["ads"];
  EXPECT_EQ(ads["id"], "a4e006d3ab7e39049c3b8a4545b1b49c");
  EXPECT_EQ(ads["header"]["mapping"]["table"], "models.ads");
  EXPECT_FALSE(ads["bindings"].empty()) << ads["bindings"].dump();
}

TEST_F(SemanticMappingRoutes, AModelEditedToLoseAMappedColumnRecordsDriftUntilSavedAgain) {
  auto source = synced_source();
  auto model = tarvo_engine::models::insert_model_view(
      *state_, "Signups", std::nullopt,
      "SELECT 'signup' AS what, TIMESTAMP '2026-01-01 00:00:00' AS seen, 'ada@shop.test' AS mail",
      tarvo_engine::models::ModelOwner::user());
  ASSERT_TRUE(model) << model.error().text();
  auto body = Json{{"inputType", "model"},
                   {"modelId", model->id},
                   {"sourceId", source},
                   {"dataType", "event"},
                   {"columnMapping", {{"event_name", "what"}, {"timestamp", "seen"}}}};
  auto created = call("POST", "/v1/semantic-mappings", body.dump());
  ASSERT_EQ(created.status, 201u) << created.body;
  std::string id = Json::parse(created.body)["id"];
  EXPECT_EQ(Json::parse(created.body)["driftError"], nullptr);

  auto edited = tarvo_engine::models::update(*state_, model->id, std::nullopt, std::nullopt,
                                             std::string("SELECT 'signup' AS what, 'ada@shop.test' AS mail"));
  ASSERT_TRUE(edited) << edited.error().text();
  auto listed = Json::parse(call("GET", "/v1/semantic-mappings").body)["data"][0];
  ASSERT_TRUE(listed["driftError"].is_string()) << listed.dump();
  EXPECT_NE(listed["driftError"].get<std::string>().find("seen"), std::string::npos) << listed.dump();
  auto problems = Json::parse(call("GET", "/v1/semantic/registry").body)["document"]["problems"].dump();
  EXPECT_NE(problems.find("semantic_mapping:" + id), std::string::npos) << problems;

  // Saving the mapping again, to what the model now has, clears it.
  body["columnMapping"] = {{"event_name", "what"}, {"timestamp", "=2026-01-01"}};
  auto refused = call("PUT", "/v1/semantic-mappings/" + id, body.dump());
  EXPECT_EQ(refused.status, 400u) << refused.body;  // a constant fits no time field: nothing changes
  ASSERT_TRUE(tarvo_engine::models::update(*state_, model->id, std::nullopt, std::nullopt,
                                           std::string("SELECT 'signup' AS what, TIMESTAMP '2026-01-02 00:00:00' AS "
                                                       "seen")));
  body["columnMapping"] = {{"event_name", "what"}, {"timestamp", "seen"}};
  auto saved = call("PUT", "/v1/semantic-mappings/" + id, body.dump());
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(Json::parse(saved.body)["driftError"], nullptr);
  EXPECT_EQ(Json::parse(saved.body)["driftAt"], nullptr);
}

TEST_F(SemanticMappingRoutes, RefusalsStoreNothing) {
  auto source = synced_source();
  auto table = raw_table(source);
  // Another source's own IDs, which these events' values never match.
  auto other = synced_source();
  auto crm = call("POST", "/v1/identity/id-systems",
                  Json{{"name", "CRM"}, {"key", "crm_id"}, {"kind", "record"}, {"sourceId", other}}.dump());
  ASSERT_EQ(crm.status, 201u) << crm.body;
  auto with = [&](auto change) {
    auto body = events_body(source, table);
    change(body);
    return body.dump();
  };
  const std::string name = Json::parse(call("GET", "/v1/sources/" + source).body)["name"];
  const std::string theirs = raw_table(other);
  // A model of no source of its own, mapped for a source that is not there.
  auto model = tarvo_engine::models::insert_model_view(*state_, "Seen", std::nullopt,
                                                       "SELECT * FROM raw." + sqltext::identifier(table),
                                                       tarvo_engine::models::ModelOwner::user());
  ASSERT_TRUE(model) << model.error().text();
  auto of_model = [&](const char* data_type, Json mapping) {
    return Json{{"inputType", "model"},
                {"modelId", model->id},
                {"sourceId", "nope"},
                {"dataType", data_type},
                {"columnMapping", std::move(mapping)}}
        .dump();
  };
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string type;
    unsigned status;
    std::string error;  // the "error" of a JSON answer; empty: the body is the reader's text
  } cases[] = {
      {"POST", "/v1/semantic-mappings", with([](Json&) {}), "text/plain", 415, ""},
      {"POST", "/v1/semantic-mappings", "{not json", "application/json", 400, ""},
      {"POST", "/v1/semantic-mappings", with([](Json& b) { b.erase("columnMapping"); }), "application/json", 422, ""},
      {"POST", "/v1/semantic-mappings", with([](Json& b) { b["extra"] = 1; }), "application/json", 422, ""},
      {"POST", "/v1/semantic-mappings", with([](Json& b) { b["dataType"] = "seo_data"; }), "application/json", 400,
       "Unsupported semantic data type \"seo_data\". Choose People, Events, or Aggregate Data."},
      {"POST", "/v1/semantic-mappings", with([](Json& b) { b["tableName"] = "   "; }), "application/json", 400,
       "Choose a table to map."},
      {"POST", "/v1/semantic-mappings", with([](Json& b) { b["columnMapping"].erase("event_name"); }),
       "application/json", 400, "Events mapping requires: event_name."},
      {"POST", "/v1/semantic-mappings", with([](Json& b) { b["columnMapping"] = Json::object(); }), "application/json",
       400, "Events mapping requires: event_name, timestamp."},
      {"POST", "/v1/semantic-mappings", with([](Json& b) { b["columnMapping"]["timestamp"] = "when"; }),
       "application/json", 400,
       "timestamp: \"when\" is not a column of raw." + table + ". Reload columns before saving."},
      {"POST", "/v1/semantic-mappings", with([](Json& b) { b["columnMapping"]["utm_source"] = "=google"; }),
       "application/json", 400, "utm_source: needs a column"},
      {"POST", "/v1/semantic-mappings", with([](Json& b) { b["inputType"] = "table"; }), "application/json", 400,
       "inputType must be \"model\" or \"source\", got \"table\"."},
      {"POST", "/v1/semantic-mappings", with([](Json& b) { b["sourceId"] = "nope"; }), "application/json", 400,
       "Source ID nope is not connected."},
      {"POST", "/v1/semantic-mappings", of_model("event", {{"event_name", "=seen"}, {"timestamp", "happened_at"}}),
       "application/json", 400, "Source ID nope is not connected."},
      {"POST", "/v1/semantic-mappings", of_model("ad_data", {{"v_date", "happened_at"}}), "application/json", 400,
       "Source ID nope is not connected."},
      {"POST", "/v1/semantic-mappings", with([](Json& b) { b["userSystem"] = "nope"; }), "application/json", 400,
       "Unknown ID system \"nope\" for user_id."},
      {"POST", "/v1/semantic-mappings", with([](Json& b) { b["userSystem"] = "crm_id"; }), "application/json", 400,
       "That ID system belongs to another source. Pick a shared ID system or one of this source."},
      // A table of the source not there yet: not the warehouse's guess at a
      // near name (the source's own table).
      {"POST", "/v1/semantic-mappings", with([&](Json& b) { b["tableName"] = table + "_missing"; }), "application/json",
       400, "Could not read columns from raw." + table + "_missing. Run or sync it before mapping."},
      // Another source's table, or one outside the raw tables, is no table of this source.
      {"POST", "/v1/semantic-mappings", with([&](Json& b) { b["tableName"] = theirs; }), "application/json", 400,
       theirs + " is not a table of " + name + "."},
      {"POST", "/v1/semantic-mappings", with([&](Json& b) {
         b["tableSchema"] = "tarvo";
         b["tableName"] = "canonical_events";
       }),
       "application/json", 400, "canonical_events is not a table of " + name + "."},
      {"PUT", "/v1/semantic-mappings/unknown", with([](Json&) {}), "application/json", 400,
       "No semantic mapping with this id."},
      {"PATCH", "/v1/semantic-mappings/user:m1", R"({"name":"x"})", "application/json", 400,
       "Pause or rename is not supported on a connector's default People mapping. Disable the model instead."},
      {"PATCH", "/v1/semantic-mappings/x", R"({"foo":1})", "application/json", 422, ""},
      {"DELETE", "/v1/semantic-mappings/unknown", "", "", 404, "No semantic mapping with this id."},
      {"GET", "/v1/models/unknown/semantic-mappings", "", "", 400, "No model with this id."},
      {"GET", "/v1/sources/unknown/semantic-mappings", "", "", 400, "No source with this id."},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body << ": " << r.body;
    if (c.error == "*") {
      EXPECT_FALSE(Json::parse(r.body)["error"].get<std::string>().empty()) << r.body;
    } else if (!c.error.empty()) {
      EXPECT_EQ(Json::parse(r.body), (Json{{"error", c.error}})) << c.body;
    } else if (c.status == 415) {
      EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
    }
  }
  EXPECT_EQ(stored(), 0u);
}

// A NUL byte in a source's or a mapping's name is refused before anything is
// stored: either name is quoted into the events model, which such a name
// would empty. Other characters are names like any.
TEST_F(SemanticMappingRoutes, ANameHoldingANulByteIsRefusedAndTheEventsStay) {
  auto source = synced_source();
  const std::string table = raw_table(source);
  auto created = call("POST", "/v1/semantic-mappings", events_body(source, table).dump());
  ASSERT_EQ(created.status, 201u) << created.body;
  const std::string id = Json::parse(created.body)["id"];
  const std::string source_name = Json::parse(call("GET", "/v1/sources/" + source).body)["name"];
  const auto sources = Json::parse(call("GET", "/v1/sources").body)["data"].size();
  ASSERT_EQ(count_of("models.events"), 3);

  const std::string nul("Lea\0ds", 6);
  auto mapping_named = [&](const std::string& name) {
    auto body = events_body(source, table);
    body["name"] = name;
    return body.dump();
  };
  const std::string kSource = "A source's name cannot hold a NUL byte.";
  const std::string kMapping = "A mapping's name cannot hold a NUL byte.";
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string error;
  } cases[] = {
      {"POST", "/v1/sources",
       Json{{"connector", "csv_upload"}, {"values", {{"table_name", "more"}}}, {"name", nul}}.dump(), kSource},
      {"PATCH", "/v1/sources/" + source, Json{{"name", nul}}.dump(), kSource},
      {"PATCH", "/v1/sources/" + source, Json{{"name", std::string(" \0 ", 3)}}.dump(), kSource},
      {"POST", "/v1/semantic-mappings", mapping_named(nul), kMapping},
      {"PUT", "/v1/semantic-mappings/" + id, mapping_named(nul), kMapping},
      {"PATCH", "/v1/semantic-mappings/" + id, Json{{"name", nul}}.dump(), kMapping},
      {"PATCH", "/v1/semantic-mappings/" + id, Json{{"name", nul}, {"isActive", false}}.dump(), kMapping},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400u) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(Json::parse(r.body), (Json{{"error", c.error}})) << c.method << " " << c.target;
  }
  EXPECT_EQ(Json::parse(call("GET", "/v1/sources").body)["data"].size(), sources) << "no source was added";
  EXPECT_EQ(Json::parse(call("GET", "/v1/sources/" + source).body)["name"], source_name);
  auto listed = Json::parse(call("GET", "/v1/semantic-mappings").body)["data"];
  ASSERT_EQ(listed.size(), 1u) << "no mapping was added";
  EXPECT_EQ(listed[0]["name"], "Shop events");
  EXPECT_EQ(listed[0]["isActive"], true);
  EXPECT_EQ(count_of("models.events"), 3);

  auto renamed = call("PATCH", "/v1/sources/" + source, Json{{"name", "Läden 🛍️"}}.dump());
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_EQ(Json::parse(renamed.body)["name"], "Läden 🛍️");
  auto replaced = call("PUT", "/v1/semantic-mappings/" + id, mapping_named("Événements 🛒"));
  ASSERT_EQ(replaced.status, 200u) << replaced.body;
  EXPECT_EQ(Json::parse(replaced.body)["name"], "Événements 🛒");
  auto patched = call("PATCH", "/v1/semantic-mappings/" + id, Json{{"name", "Käufe ✓"}}.dump());
  ASSERT_EQ(patched.status, 200u) << patched.body;
  EXPECT_EQ(Json::parse(patched.body)["name"], "Käufe ✓");
  EXPECT_EQ(count_of("models.events"), 3);
}

// A replace keeps the mapping's owner: a body that names another source or a
// model is refused, and the mapping and its events stay as they were.
TEST_F(SemanticMappingRoutes, AReplaceCannotMoveAMappingToAnotherOwner) {
  auto web = synced_source();
  auto orders = synced_source();
  auto created = call("POST", "/v1/semantic-mappings", events_body(orders, raw_table(orders)).dump());
  ASSERT_EQ(created.status, 201u) << created.body;
  const Json before = Json::parse(created.body);
  const std::string id = before["id"];
  warehouse("CREATE VIEW models.web_rows AS SELECT * FROM raw." + raw_table(web));
  control_exec(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES "
      "('m1', 'Web rows', 'web_rows', 'SELECT 1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  const std::int64_t events = count_of("models.events");
  ASSERT_EQ(events, 3);

  Json to_model = events_body(orders, "web_rows");
  to_model["inputType"] = "model";
  to_model["modelId"] = "m1";
  to_model["tableSchema"] = "models";
  const Json moves[] = {events_body(web, raw_table(web)), to_model};
  for (const auto& body : moves) {
    auto r = call("PUT", "/v1/semantic-mappings/" + id, body.dump());
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_EQ(Json::parse(r.body),
              (Json{{"error",
                     "Cannot move an existing mapping to another source or model. Remove it and add a new mapping "
                     "instead."}}));
  }
  auto listed = Json::parse(call("GET", "/v1/semantic-mappings").body)["data"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["sourceId"], orders);
  EXPECT_EQ(listed[0]["tableName"], before["tableName"]);
  EXPECT_EQ(listed[0]["ownerName"], before["ownerName"]);
  EXPECT_EQ(count_of("models.events"), events) << "the other owner's rows are not counted twice";

  // The same owner may still be saved again.
  auto kept = call("PUT", "/v1/semantic-mappings/" + id, events_body(orders, raw_table(orders)).dump());
  EXPECT_EQ(kept.status, 200u) << kept.body;
}

// A replace sent with a removal or a pause of the mapping: the replace read
// the mapping before its checks and wrote all of it back after them, so a
// mapping removed meanwhile came back, and a pause was undone.
TEST_F(SemanticMappingRoutes, AReplaceAtOnceWithARemovalOrAPauseKeepsThatChange) {
  auto source = synced_source();
  const std::string table = raw_table(source);
  struct Case {
    const char* method;
    const char* body;
    unsigned status;
    bool listed;  // whether the mapping is there after both
  } cases[] = {
      {"DELETE", "", 204, false},
      {"PATCH", R"({"isActive":false})", 200, true},
  };
  for (int round = 0; round < 24; ++round) {
    for (const auto& c : cases) {
      auto created = call("POST", "/v1/semantic-mappings", events_body(source, table).dump());
      ASSERT_EQ(created.status, 201u) << created.body;
      const std::string id = Json::parse(created.body)["id"];
      auto body = events_body(source, table);
      body["name"] = "Replaced";
      std::barrier start(2);
      rt::http::Response replaced, other;
      std::thread put([&] {
        start.arrive_and_wait();
        replaced = call("PUT", "/v1/semantic-mappings/" + id, body.dump());
      });
      std::thread second([&] {
        start.arrive_and_wait();
        // Sent after a few other requests, more each round, so that over
        // the rounds it lands before, within and after the replace's checks.
        for (int i = 0; i < round % 8; ++i) call("GET", "/v1/status");
        other = call(c.method, "/v1/semantic-mappings/" + id, c.body);
      });
      put.join();
      second.join();
      EXPECT_EQ(other.status, c.status) << c.method << ": " << other.body;
      // A replace that comes after the removal finds no mapping to replace.
      if (replaced.status != 200u) {
        EXPECT_EQ(replaced.status, 400u) << c.method << ": " << replaced.body;
        EXPECT_EQ(Json::parse(replaced.body)["error"], "No semantic mapping with this id.") << c.method;
      }
      Json found;
      const Json listed = Json::parse(call("GET", "/v1/semantic-mappings").body);
      for (const auto& m : listed["data"]) {
        if (m["id"] == id) found = m;
      }
      EXPECT_EQ(!found.is_null(), c.listed) << c.method << ", round " << round << ": " << found.dump();
      if (c.listed && !found.is_null()) {
        EXPECT_EQ(found["isActive"], false) << c.method << ", round " << round;
        EXPECT_EQ(found["name"], "Replaced") << c.method << ", round " << round;
      }
      if (HasFailure()) return;
      if (c.listed) {
        ASSERT_EQ(call("DELETE", "/v1/semantic-mappings/" + id).status, 204u);
      }
    }
  }
  EXPECT_EQ(stored(), 0u);
}

// A pause and a resume of one mapping at once: whichever is stored last,
// the events are those of the state it left, held against the raw rows.
TEST_F(SemanticMappingRoutes, APauseAndAResumeAtOnceLeaveTheEventsOfTheStateStoredLast) {
  auto source = synced_source();
  const std::string table = raw_table(source);
  const std::string raw = "SELECT count(*)::VARCHAR FROM raw." + sqltext::identifier(table);
  struct Case {
    const char* first;  // read as the mapping stands, stored after the other
    const char* other;  // stored in full between the first's read and its write
    bool active_before;
    bool active_after;
  } cases[] = {
      {R"({"isActive":true})", R"({"isActive":false})", true, true},
      {R"({"isActive":false})", R"({"isActive":true})", false, false},
  };
  for (const auto& c : cases) {
    auto created = call("POST", "/v1/semantic-mappings", events_body(source, table).dump());
    ASSERT_EQ(created.status, 201u) << created.body;
    const std::string id = Json::parse(created.body)["id"];
    if (!c.active_before) {
      ASSERT_EQ(call("PATCH", "/v1/semantic-mappings/" + id, R"({"isActive":false})").status, 200u);
    }
    rt::http::Response first, other;
    {
      // The first change reads the clock to stamp its write, once it has
      // read the mapping as it stands.
      test::AtFirstClockRead between(state_->control(),
                                     [&] { other = call("PATCH", "/v1/semantic-mappings/" + id, c.other); });
      first = call("PATCH", "/v1/semantic-mappings/" + id, c.first);
      between.join();
      ASSERT_TRUE(between.fired()) << c.first;
    }
    ASSERT_EQ(other.status, 200u) << other.body;
    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_EQ(Json::parse(first.body)["isActive"], c.active_after) << c.first;
    const std::string events = answer("SELECT count(*)::VARCHAR FROM models.events");
    if (c.active_after) {
      EXPECT_EQ(events, answer(raw)) << c.first;
    } else {
      EXPECT_TRUE(events == "0\n" || events.starts_with("failed")) << c.first << ": " << events;
    }
    ASSERT_EQ(call("DELETE", "/v1/semantic-mappings/" + id).status, 204u);
  }
}

TEST_F(SemanticMappingRoutes, HostileConstantsAndTableNamesAreWrittenAsTheirOwnValues) {
  auto source = synced_source();
  // One of the source's own tables (its name begins as theirs do).
  const std::string table = raw_table(source) + "odd\"; DROP TABLE raw.keep; --";
  warehouse("CREATE TABLE raw.keep AS SELECT 1 AS x");
  warehouse("CREATE TABLE " + sqltext::qualified("raw", table) +
            " AS SELECT 'a' AS event, TIMESTAMP '2026-01-01 00:00:00' AS happened_at");
  auto body = events_body(source, table);
  body["columnMapping"] = {{"event_name", "=it's'); DROP TABLE raw.keep; --"}, {"timestamp", "happened_at"}};
  auto created = call("POST", "/v1/semantic-mappings", body.dump());
  ASSERT_EQ(created.status, 201u) << created.body;
  auto view = Json::parse(created.body);
  EXPECT_EQ(view["tableName"], table);
  EXPECT_EQ(view["columnMapping"]["event_name"], "=it's'); DROP TABLE raw.keep; --");
  auto conn = state_->workspace().reader();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->query("SELECT x FROM raw.keep")) << "the table must still stand";

  body["columnMapping"]["event_name"] = std::string("=a\0b", 4);  // SQL text cannot carry a NUL byte
  auto refused = call("POST", "/v1/semantic-mappings", body.dump());
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(stored(), 1u);
}

TEST_F(SemanticMappingRoutes, AMappingWhoseRelationNoLongerBuildsIsRefusedWithDuckDbsSentence) {
  // A save checks the columns before the proof; a stored mapping whose
  // column went meets the proof alone.
  warehouse("CREATE TABLE raw.shaped AS SELECT 'x' AS event, TIMESTAMP '2026-01-01 00:00:00' AS happened_at");
  tarvo_engine::control::SemanticMapping record{.id = "m",
                                                .input_type = "source",
                                                .source_id = "s",
                                                .table_schema = "raw",
                                                .table_name = "shaped",
                                                .data_type = "event",
                                                .column_mapping = {{"event_name", "event"}, {"timestamp", "gone"}}};
  auto refused = tarvo_engine::semantic_mappings::check_view(*state_, record, {}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "This mapping would break its view: Referenced column \"gone\" not found in FROM clause!");
  record.column_mapping = {{"event_name", "event"}, {"timestamp", "happened_at"}};
  EXPECT_TRUE(tarvo_engine::semantic_mappings::check_view(*state_, record, {}, nullptr));
  record.data_type = "ad_data";
  record.column_mapping = {{"v_date", "happened_at"}, {"v_ad_platform", "=meta"}};
  EXPECT_TRUE(tarvo_engine::semantic_mappings::check_view(*state_, record, {}, nullptr));
  record.table_name = "missing";
  refused = tarvo_engine::semantic_mappings::check_view(*state_, record, {}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("This mapping would break its view: Table with name missing"))
      << refused.error().message();
}

// Identity resolution's projections as the proof uses them, written small:
// mapped rows under canonical names, their identity, customer records.
class Projections final : public tarvo_canonical::Services {
 public:
  std::string mapped_column = "event_name";  // what the projection reads of the mapped rows
  mutable std::vector<std::string> seen;     // the producers' model ids and the customer owners

  std::expected<void, errs::Error> install_temp(duck::Connection& conn) const override {
    auto r = conn.query("CREATE OR REPLACE TEMP MACRO bq_trim(x) AS trim(CAST(x AS VARCHAR))");
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::expected<std::string, errs::Error> mapped_select_sql(const tarvo_canonical::events::config::Producer& p,
                                                            std::string_view relation) const override {
    seen.push_back(p.model_id + "|" + p.label);
    return fmt::format("SELECT bq_trim({}) AS event_name, \"timestamp\" AS event_time FROM {} AS mapped", mapped_column,
                       relation);
  }
  std::expected<std::string, errs::Error> mixpanel_select_sql(const tarvo_canonical::events::config::Producer&,
                                                              std::string_view, const std::optional<std::string>&,
                                                              const std::optional<std::string>&) const override {
    return std::unexpected(errs::Error("not here"));
  }
  std::expected<std::string, errs::Error> with_identity(
      std::string_view select, const tarvo_canonical::events::config::Producer&) const override {
    return fmt::format("SELECT *, NULL AS user_key FROM ({}) AS rows", select);
  }
  std::string settle_sql(std::string_view, std::string_view, const std::vector<std::string>&,
                         const std::vector<std::string>&) const override {
    return "";
  }
  tarvo_canonical::IdSystem device_system(const tarvo_canonical::Owner&) const override { return {"device", "exact"}; }
  tarvo_canonical::IdSystem email_system() const override { return {"email", "email"}; }
  tarvo_canonical::IdSystem key_system(const tarvo_canonical::Owner&, std::string_view) const override {
    return {"record", "exact"};
  }
  std::string scope(const tarvo_canonical::IdSystem&, const tarvo_canonical::Owner& o) const override { return o.id; }
  std::string every_attribute() const override { return "to_json(struct_pack(*COLUMNS(*)))"; }
  std::string identifier_column(std::size_t i) const override { return fmt::format("identifier_{}", i); }
  std::expected<std::string, errs::Error> source_records_sql(const tarvo_canonical::CustomerMapping& m,
                                                             std::string_view select) const override {
    seen.push_back(fmt::format("{}|{}|{}", m.owner.id, m.key_system.id, m.identifiers.size()));
    return fmt::format("SELECT * FROM ({}) AS records", select);
  }
};

TEST_F(SemanticMappingRoutes, WithIdentityResolutionTheProofCoversTheCanonicalRows) {
  warehouse(
      "CREATE TABLE raw.shop AS SELECT 'x' AS kind, TIMESTAMP '2026-01-01 00:00:00' AS happened_at, "
      "'ada@shop.test' AS mail");
  Projections services;
  tarvo_engine::semantic_mappings::ProofContext context{
      .owner_name = "Shop",
      .connector = "shopify",
      .systems = {{.key = "email", .name = "Email", .kind = "shared", .normalisation = "email"}},
      .identity = {{.id = "i1",
                    .source_id = "s",
                    .table_schema = "raw",
                    .table_name = "shop",
                    .column_name = "mail",
                    .id_system = "email"}}};
  tarvo_engine::control::SemanticMapping events{
      .id = "e1",
      .input_type = "source",
      .source_id = "s",
      .table_schema = "raw",
      .table_name = "shop",
      .data_type = "event",
      .column_mapping = {{"event_name", "kind"}, {"timestamp", "happened_at"}},
      .user_system = "email"};
  EXPECT_TRUE(tarvo_engine::semantic_mappings::check_view(*state_, events, context, &services));
  EXPECT_EQ(services.seen, (std::vector<std::string>{"mapping:e1|shopify"}));

  services.mapped_column = "no_such_field";  // the canonical rows no longer build
  auto refused = tarvo_engine::semantic_mappings::check_view(*state_, events, context, &services);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("This mapping would break its view: Referenced column"))
      << refused.error().message();

  tarvo_engine::control::SemanticMapping people{.id = "p1",
                                                .input_type = "source",
                                                .source_id = "s",
                                                .table_schema = "raw",
                                                .table_name = "shop",
                                                .data_type = "user",
                                                .column_mapping = {{"user_id", "mail"}, {"properties", "*"}},
                                                .key_system = "email"};
  services.seen.clear();
  EXPECT_TRUE(tarvo_engine::semantic_mappings::check_view(*state_, people, context, &services));
  EXPECT_EQ(services.seen, (std::vector<std::string>{"s|email|1"}));  // the key and the one identifier column
}

TEST_F(SemanticMappingRoutes, ModelPagesAndTheLegacyPeopleMapping) {
  auto source = synced_source();
  auto table = raw_table(source);
  warehouse(
      "CREATE VIEW models.leads AS SELECT 'l1' AS lead_id, 'ada@shop.test' AS mail, "
      "TIMESTAMP '2026-01-01 00:00:00' AS seen, 'signup' AS what");
  control_exec(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES "
      "('m1', 'Leads', 'leads', 'SELECT 1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  control_exec(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at, tarvo_model) VALUES "
      "('b1', 'Events', 'events', 'SELECT 1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'events')");

  auto builtin = call("GET", "/v1/models/b1/semantic-mappings");
  EXPECT_EQ(builtin.status, 400u);
  EXPECT_EQ(Json::parse(builtin.body)["error"],
            "qel keeps this model in step with your sources; it has no mapping of its own.");

  // People keyed by an ordinary ID system: the model's User mapping.
  auto people = call("POST", "/v1/semantic-mappings",
                     Json{{"inputType", "model"},
                          {"modelId", "m1"},
                          {"dataType", "user"},
                          {"columnMapping", {{"user_id", "lead_id"}, {"email", "mail"}}},
                          {"keySystem", "email"},
                          {"identity", {{{"column", "mail"}, {"idSystem", "email"}}}}}
                         .dump());
  ASSERT_EQ(people.status, 201u) << people.body;
  auto legacy = Json::parse(people.body);
  EXPECT_EQ(legacy["id"], "user:m1");
  EXPECT_EQ(legacy["legacyUserMapping"], true);
  EXPECT_EQ(legacy["name"], "People");
  EXPECT_EQ(legacy["tableName"], "leads");
  ASSERT_EQ(legacy["identity"].size(), 1u);
  EXPECT_EQ(legacy["identity"][0]["column"], "mail");

  auto events = call("POST", "/v1/semantic-mappings",
                     Json{{"inputType", "model"},
                          {"modelId", "m1"},
                          {"sourceId", source},
                          {"dataType", "event"},
                          {"columnMapping", {{"event_name", "what"}, {"timestamp", "seen"}}}}
                         .dump());
  ASSERT_EQ(events.status, 201u) << events.body;
  EXPECT_EQ(Json::parse(events.body)["sourceId"], source);  // a free model takes the body's source

  auto page = Json::parse(call("GET", "/v1/models/m1/semantic-mappings").body);
  EXPECT_EQ(keys_of(page),
            (std::vector<std::string>{"mappings", "columns", "schemas", "idSystems", "sources", "fixedSourceId"}));
  ASSERT_EQ(page["mappings"].size(), 2u);
  EXPECT_EQ(page["mappings"][0]["id"], "user:m1");  // the legacy view first
  EXPECT_EQ(page["mappings"][1]["dataType"], "event");
  EXPECT_EQ(page["fixedSourceId"], nullptr);
  EXPECT_EQ(page["sources"].size(), 1u);
  std::vector<std::string> keys;
  for (const auto& s : page["idSystems"]) keys.push_back(s["key"]);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "tarvo_id"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "model_m1_user_id"), keys.end());
  for (const auto& s : page["idSystems"]) {
    EXPECT_EQ(s.contains("modelId"), s["key"].get<std::string>().starts_with("model_")) << s.dump();
  }

  // The legacy mapping changes its data type nowhere and goes with DELETE.
  auto retype = call("PUT", "/v1/semantic-mappings/user:m1",
                     Json{{"inputType", "source"},
                          {"sourceId", source},
                          {"tableName", table},
                          {"dataType", "event"},
                          {"columnMapping", {{"event_name", "event"}, {"timestamp", "happened_at"}}}}
                         .dump());
  EXPECT_EQ(retype.status, 400u);
  EXPECT_EQ(Json::parse(retype.body)["error"],
            "Cannot change the data type of an existing People mapping. Remove it and add a new mapping instead.");
  auto feature = call("POST", "/v1/semantic-mappings",
                      Json{{"inputType", "model"},
                           {"modelId", "m1"},
                           {"dataType", "user"},
                           {"columnMapping", {{"user_id", "lead_id"}}},
                           {"keySystem", "tarvo_id"}}
                          .dump());
  // Keyed by the Tarvo ID, the model's People mapping is a User Feature: a
  // semantic mapping of its own beside the legacy one, which it leaves be.
  ASSERT_EQ(feature.status, 201u) << feature.body;
  EXPECT_EQ(Json::parse(feature.body)["legacyUserMapping"], false);
  EXPECT_EQ(Json::parse(feature.body)["keySystem"], "tarvo_id");
  EXPECT_EQ(call("DELETE", "/v1/semantic-mappings/user:m1").status, 204u);
  EXPECT_EQ(call("DELETE", "/v1/semantic-mappings/user:m1").status, 404u);
  auto left = Json::parse(call("GET", "/v1/models/m1/semantic-mappings").body)["mappings"];
  EXPECT_EQ(left.size(), 2u);
  // Listed in creation order, which within one second is that of their ids.
  std::set<std::string> ids;
  for (const auto& m : left) ids.insert(m["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{Json::parse(events.body)["id"], Json::parse(feature.body)["id"]}))
      << left.dump();
}

TEST_F(SemanticMappingRoutes, AModelsPeopleMappingIsCheckedBeforeItIsStored) {
  auto source = synced_source();
  warehouse("CREATE VIEW models.owned AS SELECT 'l1' AS lead_id, 'ada@shop.test' AS mail");
  warehouse("CREATE VIEW models.free AS SELECT 'l1' AS lead_id, 'ada@shop.test' AS mail");
  control_exec(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at, source_id) VALUES "
      "('m2', 'Owned', 'owned', 'SELECT 1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '" +
      source + "')");
  control_exec(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES "
      "('m3', 'Free', 'free', 'SELECT 1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  auto people = [&](std::string model, Json mapping, Json key, Json source_id = nullptr) {
    Json body{{"inputType", "model"}, {"modelId", model}, {"dataType", "user"}, {"columnMapping", mapping}};
    if (!key.is_null()) body["keySystem"] = key;
    if (!source_id.is_null()) body["sourceId"] = source_id;
    return call("POST", "/v1/semantic-mappings", body.dump());
  };
  struct Case {
    std::string model;
    Json mapping;
    Json key;
    Json source_id;
    std::string error;
  } cases[] = {
      {"m3", {{"user_id", "lead_id"}}, nullptr, nullptr, "Choose the Customer key's ID system."},
      {"m3", {{"user_id", "lead_id"}}, "  ", nullptr, "Choose the Customer key's ID system."},
      {"m2",
       {{"user_id", "lead_id"}},
       "email",
       "another",
       "This model comes with its source; its customers are that source's."},
      {"m3", {{"user_id", "lead_id"}}, "email", "nope", "Source ID nope is not connected."},
      {"m3", {{"email", "mail"}, {"bogus", "x"}}, "email", nullptr, "user_id: a user model needs one"},
      {"m3",
       {{"user_id", "lead_id"}, {"created_at", "=now"}},
       "email",
       nullptr,
       "created_at: a constant fits only a text field"},
      {"m3", {{"user_id", "lead_id"}, {"email", "*"}}, "email", nullptr, "email: * fits only a JSON field"},
      // SQL text ends at a NUL byte: the Customers model would leave these
      // people out while the save said it was stored.
      {"m3",
       {{"user_id", "lead_id"}, {"email", std::string("=a\0b", 4)}},
       "email",
       nullptr,
       "email: a mapped value cannot hold a NUL byte, which SQL text cannot carry."},
      {"m3",
       {{"user_id", "gone"}},
       "email",
       nullptr,
       "user_id: \"gone\" is not a column of this model. Reload the columns before saving."},
      {"m3",
       {{"user_id", "lead_id"}},
       "model_m3_device_id",
       nullptr,
       "A customer key can't be a device ID. Pick a shared ID system or a record ID."},
      {"m3", {{"user_id", "lead_id"}}, "missing", nullptr, "Unknown ID system for this workspace."},
      {"nope", {{"user_id", "lead_id"}}, "email", nullptr, "No model with this id."},
  };
  for (const auto& c : cases) {
    auto r = people(c.model, c.mapping, c.key, c.source_id);
    EXPECT_EQ(r.status, 400u) << c.mapping.dump() << ": " << r.body;
    EXPECT_EQ(Json::parse(r.body)["error"], c.error) << c.mapping.dump();
  }
  auto free_page = Json::parse(call("GET", "/v1/models/m3/semantic-mappings").body);
  EXPECT_TRUE(free_page["mappings"].empty()) << free_page["mappings"].dump();
  // A model that comes with its source takes that source when the body names none.
  auto owned = people("m2", {{"user_id", "lead_id"}}, "email");
  ASSERT_EQ(owned.status, 201u) << owned.body;
  EXPECT_EQ(Json::parse(owned.body)["sourceId"], source);
}

// A model's rows that the Customers model could not read (a column that
// does not convert to its field, or a value that does not) would leave the
// model's people out after the save was taken: such a save is refused and
// the model keeps the mapping it had.
TEST_F(SemanticMappingRoutes, AModelsPeopleMappingWhoseRowsDoNotReadIsRefused) {
  warehouse("CREATE VIEW models.leads AS SELECT 'l1' AS lead_id, 'ada@shop.test' AS mail, true AS flag");
  control_exec(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES "
      "('m5', 'Leads', 'leads', 'SELECT 1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  auto people = [&](Json mapping) {
    return call("POST", "/v1/semantic-mappings",
                Json{{"inputType", "model"},
                     {"modelId", "m5"},
                     {"dataType", "user"},
                     {"columnMapping", mapping},
                     {"keySystem", "email"}}
                    .dump());
  };
  auto saved = people({{"user_id", "lead_id"}, {"email", "mail"}});
  ASSERT_EQ(saved.status, 201u) << saved.body;
  const std::string customers = "SELECT record_key || '|' || email FROM models.customer_source_records";
  ASSERT_EQ(answer(customers), "l1|ada@shop.test\n");
  struct Case {
    Json mapping;
    std::string error;
  } cases[] = {
      {{{"user_id", "lead_id"}, {"created_at", "flag"}},
       "This mapping would break its view: Unimplemented type for cast (BOOLEAN -> TIMESTAMP) when casting from "
       "source column flag"},
      {{{"user_id", "lead_id"}, {"created_at", "mail"}},
       "This mapping would break its view: invalid timestamp field format: \"ada@shop.test\", expected format is "
       "(YYYY-MM-DD HH:MM:SS[.US][\u00b1HH[:MM[:SS]]| ZONE]) when casting from source column mail"},
      {{{"user_id", "lead_id"}, {"properties", "mail"}},
       "This mapping would break its view: Malformed JSON at byte 0 of input: unexpected character.  Input: "
       "\"ada@shop.test\" when casting from source column mail"},
  };
  for (const auto& c : cases) {
    auto r = people(c.mapping);
    EXPECT_EQ(r.status, 400u) << c.mapping.dump() << ": " << r.body;
    EXPECT_EQ(Json::parse(r.body)["error"], c.error) << r.body;
    auto page = Json::parse(call("GET", "/v1/models/m5/semantic-mappings").body);
    EXPECT_EQ(page["mappings"][0]["columnMapping"], (Json{{"user_id", "lead_id"}, {"email", "mail"}}))
        << c.mapping.dump();
    EXPECT_EQ(answer(customers), "l1|ada@shop.test\n") << c.mapping.dump();
  }
}

// A model's People times are read as the instants they name, also where
// the text names its zone: the save's check of the rows reads them as the
// Customers model does, so a time at America/New_York is taken, where the
// check read it without its zone, failed on it, and refused the save.
TEST_F(SemanticMappingRoutes, AModelsPeopleTimesWithAZoneAreTaken) {
  warehouse(
      "CREATE VIEW models.leads AS SELECT * FROM (VALUES ('l1', 'ada@shop.test', '2024-03-10 09:00:00 "
      "America/New_York'), ('l2', 'bo@shop.test', '2024-03-10T00:00:00+14:00'), ('l3', 'cy@shop.test', "
      "'2024-03-10 09:00:00')) AS t(lead_id, mail, joined)");
  control_exec(
      "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES "
      "('m6', 'Leads', 'leads', 'SELECT 1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  auto saved = call("POST", "/v1/semantic-mappings",
                    Json{{"inputType", "model"},
                         {"modelId", "m6"},
                         {"dataType", "user"},
                         {"columnMapping", {{"user_id", "lead_id"}, {"email", "mail"}, {"created_at", "joined"}}},
                         {"keySystem", "email"}}
                        .dump());
  ASSERT_EQ(saved.status, 201u) << saved.body;
  EXPECT_EQ(answer("SELECT record_key || '|' || email FROM models.customer_source_records ORDER BY 1"),
            "l1|ada@shop.test\nl2|bo@shop.test\nl3|cy@shop.test\n");
}

TEST_F(SemanticMappingRoutes, APeopleMappingOfASourceTableRegistersItsIdentifierColumns) {
  auto source = synced_source();
  auto table = raw_table(source);
  auto page = page_of_source(source);
  std::string record_system;
  for (const auto& s : page["idSystems"]) {
    if (s["kind"] == "record" && s["sourceId"] == source && s["name"].get<std::string>().ends_with("record ID")) {
      record_system = s["key"];
    }
  }
  ASSERT_FALSE(record_system.empty()) << page["idSystems"].dump();
  auto body = Json{{"inputType", "source"},
                   {"sourceId", source},
                   {"tableName", table},
                   {"dataType", "user"},
                   {"columnMapping", {{"user_id", "email"}, {"email", "email"}}},
                   {"keySystem", record_system},
                   {"identity", {{{"column", "email"}, {"idSystem", "email"}}}}};
  auto created = call("POST", "/v1/semantic-mappings", body.dump());
  ASSERT_EQ(created.status, 201u) << created.body;
  auto view = Json::parse(created.body);
  ASSERT_EQ(view["identity"].size(), 1u);
  EXPECT_EQ(view["identity"][0]["idSystem"], "email");
  std::string id = view["id"];

  body["identity"] = {{{"column", "email"}, {"idSystem", "email"}}, {{"column", "email"}, {"idSystem", "phone"}}};
  auto twice = call("PUT", "/v1/semantic-mappings/" + id, body.dump());
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(Json::parse(twice.body)["error"],
            "Column \"email\" is mapped twice. Each column may map to only one identifier type.");
  body["keySystem"] = "nope";
  EXPECT_EQ(Json::parse(call("PUT", "/v1/semantic-mappings/" + id, body.dump()).body)["error"],
            "Unknown ID system for this workspace.");

  auto rows = [&] {
    auto r = state_->control().with([](sqlite::Connection& c) -> std::int64_t {
      auto st = c.prepare("SELECT COUNT(*) FROM identity_mappings");
      (void)st->step();
      return st->column_int64(0).value_or(-1);
    });
    return r;
  };
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(call("DELETE", "/v1/semantic-mappings/" + id).status, 204u);
  EXPECT_EQ(rows(), 0);
}

TEST_F(SemanticMappingRoutes, EverySyncOfAMappedTableReachesTheModelsThatMappingFeeds) {
  auto source = synced_source();
  auto table = raw_table(source);
  const auto raw = "raw." + sqltext::identifier(table);
  ASSERT_EQ(call("POST", "/v1/semantic-mappings", events_body(source, table).dump()).status, 201u);
  // A Studio model over the same table, mapped as Events of its own.
  auto model = tarvo_engine::models::insert_model_view(*state_, "Seen", std::nullopt, "SELECT * FROM " + raw,
                                                       tarvo_engine::models::ModelOwner::user());
  ASSERT_TRUE(model) << model.error().text();
  auto seen = Json{{"inputType", "model"},
                   {"modelId", model->id},
                   {"sourceId", source},
                   {"dataType", "event"},
                   {"columnMapping", {{"event_name", "=seen"}, {"timestamp", "happened_at"}}}};
  ASSERT_EQ(call("POST", "/v1/semantic-mappings", seen.dump()).status, 201u);
  std::string record_system;
  const auto systems = page_of_source(source)["idSystems"];
  for (const auto& s : systems) {
    if (s["kind"] == "record" && s["sourceId"] == source && s["name"].get<std::string>().ends_with("record ID")) {
      record_system = s["key"];
    }
  }
  ASSERT_FALSE(record_system.empty()) << systems.dump();
  auto people = Json{{"inputType", "source"},
                     {"sourceId", source},
                     {"tableName", table},
                     {"dataType", "user"},
                     {"columnMapping", {{"user_id", "email"}, {"email", "email"}}},
                     {"keySystem", record_system}};
  ASSERT_EQ(call("POST", "/v1/semantic-mappings", people.dump()).status, 201u);

  // What each kept model must hold, asked of the raw table by hand.
  struct Case {
    const char* what;
    std::string kept;
    std::string by_hand;
  };
  const std::vector<Case> cases = {
      {"the mapped table's events",
       "SELECT event_name, count(*)::VARCHAR FROM models.events WHERE event_name <> 'seen' GROUP BY 1 ORDER BY 1",
       fmt::format("SELECT event, count(*)::VARCHAR FROM {} GROUP BY 1 ORDER BY 1", raw)},
      {"the mapped model's events", "SELECT count(*)::VARCHAR FROM models.events WHERE event_name = 'seen'",
       fmt::format("SELECT count(*)::VARCHAR FROM {}", raw)},
      {"the mapped table's people", "SELECT count(*)::VARCHAR FROM models.customer_source_records",
       fmt::format("SELECT count(DISTINCT email)::VARCHAR FROM {}", raw)},
  };
  auto check = [&](const char* step) {
    for (const auto& c : cases) EXPECT_EQ(answer(c.kept), answer(c.by_hand)) << c.what << " " << step;
  };
  check("after mapping");
  EXPECT_EQ(answer(fmt::format("SELECT count(*)::VARCHAR FROM {}", raw)), "3\n");

  sync_csv(source,
           "event,happened_at,email,amount\n"
           "purchase,2026-01-02T10:00:00Z,ada@shop.test,12.5\n"
           "signup,2026-01-03T11:00:00Z,ben@shop.test,\n"
           "purchase,2026-01-04T12:00:00Z,cleo@shop.test,7\n"
           "purchase,2026-01-05T09:00:00Z,dan@shop.test,3\n"
           "signup,2026-01-06T08:00:00Z,eve@shop.test,\n");
  EXPECT_EQ(answer(fmt::format("SELECT count(*)::VARCHAR FROM {}", raw)), "5\n");
  check("after a sync that added rows");

  sync_csv(source,
           "event,happened_at,email,amount\n"
           "refund,2026-01-07T10:00:00Z,ada@shop.test,12.5\n");
  check("after a sync that replaced them");
  restart();
  check("after a restart");
}

TEST_F(SemanticMappingRoutes, AStartBringsInStepTheEventsOfASyncWhoseUpkeepNeverRan) {
  auto source = synced_source();
  auto table = raw_table(source);
  const auto raw = "raw." + sqltext::identifier(table);
  ASSERT_EQ(call("POST", "/v1/semantic-mappings", events_body(source, table).dump()).status, 201u);
  const auto kept = std::string("SELECT event_name, count(*)::VARCHAR FROM models.events GROUP BY 1 ORDER BY 1");
  const auto by_hand = fmt::format("SELECT event, count(*)::VARCHAR FROM {} GROUP BY 1 ORDER BY 1", raw);
  ASSERT_EQ(answer(kept), answer(by_hand));

  // A sync wrote the table, and the engine stopped before its upkeep ran.
  control_exec(fmt::format(
      "INSERT INTO jobs (id, source_id, kind, status, trigger, created_at, started_at) VALUES "
      "('stopped', '{}', 'source_sync', 'running', 'manual', '2099-01-01T00:00:00Z', '2099-01-01T00:00:00Z')",
      source));
  warehouse(fmt::format("INSERT INTO {0} SELECT * REPLACE ('refund' AS event) FROM {0}", raw));
  ASSERT_EQ(answer(by_hand), "purchase|2\nrefund|3\nsignup|1\n");
  restart();
  EXPECT_EQ(answer(kept), answer(by_hand));

  // A start with nothing written since builds nothing.
  slog::Capture capture(slog::Level::Info);
  restart();
  EXPECT_EQ(capture.count("canonical events kept in step"), 0u);
  EXPECT_EQ(answer(kept), answer(by_hand));
}

}  // namespace
