// Studio's model routes asked as the app asks them: a model made, stored as
// a merged table, run, shown in its lineage and the graph, and removed; the
// view of each kind of model; run policies, table settings, runs and edits
// refused or accepted with their sentences, and nothing stored or run when
// a request is refused.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/control/model_tables.hpp"
#include "engine/studio/analyze.hpp"
#include "engine/usage/queue.hpp"
#include "sqltext/quote.hpp"
#include "studio_support.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace control = tarvo_engine::control;

class StudioModels : public test::StudioServed {
 protected:
  void SetUp() override {
    StudioServed::SetUp();
    add_source("s1");
    orders = "raw." + sqltext::identifier(raw_table("s1", "orders"));
    warehouse(
        fmt::format("CREATE TABLE {0} (id INTEGER, amount DOUBLE, day DATE, seen TIMESTAMPTZ, note VARCHAR);"
                    "INSERT INTO {0} VALUES (1, 10, DATE '2026-12-01', TIMESTAMPTZ '2026-12-01 10:00:00+00', 'a'), "
                    "(2, 20, DATE '2026-12-02', TIMESTAMPTZ '2026-12-02 10:00:00+00', 'b'), "
                    "(3, 30, DATE '2026-12-03', TIMESTAMPTZ '2026-12-03 10:00:00+00', 'c')",
                    orders));
  }

  // A model made through the route; its id.
  std::string made(const std::string& name, const std::string& sql) {
    auto r = send("POST", "/v1/models", Json{{"name", name}, {"sql", sql}}.dump());
    EXPECT_EQ(r.status, 201u) << r.text;
    return r.body.value("id", "");
  }
  std::string table_of(const std::string& id, const Json& settings) {
    auto r = send("POST", "/v1/models/" + id + "/table", settings.dump());
    EXPECT_EQ(r.status, 200u) << r.text;
    auto row = control::active_model_job(state_->control(), id);
    if (!row || !*row) return {};
    ended((*row)->first);
    return (*row)->first;
  }
  std::int64_t control_count(const std::string& sql) {
    std::int64_t n = -1;
    (void)state_->control().with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
      auto st = c.prepare(sql);
      if (!st) return std::unexpected(st.error());
      auto row = st->step();
      if (row && *row) n = st->column_int64(0).value_or(-1);
      return {};
    });
    return n;
  }

  std::string orders;
};

TEST_F(StudioModels, AModelBecomesAMergedTableRunsAndLeavesTheGraph) {
  auto created = send("POST", "/v1/models",
                      Json{{"name", " Big orders "}, {"sql", fmt::format("SELECT id, amount FROM {}", orders)}}.dump());
  ASSERT_EQ(created.status, 201u) << created.text;
  std::vector<std::string> keys;
  for (const auto& [k, v] : created.body.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "slug", "description", "sql", "materialization", "status", "error",
                                      "lastValidatedAt", "createdAt", "updatedAt", "inputs", "enabled", "trigger"}));
  const std::string id = created.body["id"];
  EXPECT_EQ(created.body["name"], "Big orders");
  EXPECT_EQ(created.body["slug"], "big_orders");
  EXPECT_EQ(created.body["status"], "valid");
  EXPECT_EQ(created.body["trigger"], "live_query");
  EXPECT_EQ(created.body["inputs"],
            Json::parse(fmt::format(R"([{{"schema":"raw","table":"{}"}}])", raw_table("s1", "orders"))));

  auto table = send("POST", "/v1/models/" + id + "/table", R"({"writeMode":"merge","uniqueKeys":["id"]})");
  ASSERT_EQ(table.status, 200u) << table.text;
  EXPECT_EQ(table.body["materialization"], "table");
  EXPECT_EQ(table.body["trigger"], "on_source_update");
  EXPECT_EQ(table.body["table"]["outputConfig"].dump(),
            R"({"materialization":"table","write_mode":"merge","unique_keys":["id"]})");
  EXPECT_EQ(table.body["table"]["runPolicy"].dump(), R"({"kind":"upstream_any"})");
  auto first = control::active_model_job(state_->control(), id);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(ended((*first)->first), "completed");

  // A changed row and a new one: the run merges them by id.
  warehouse(
      fmt::format("UPDATE {0} SET amount = 25 WHERE id = 2; INSERT INTO {0} (id, amount) VALUES (4, 40)", orders));
  auto run = send("POST", "/v1/models/" + id + "/run");
  ASSERT_EQ(run.status, 202u) << run.text;
  ASSERT_EQ(run.body.size(), 1u);
  const std::string job = run.body["jobId"];
  EXPECT_EQ(ended(job), "completed");
  auto listed = send("GET", "/v1/jobs/" + job);
  EXPECT_EQ(listed.body["status"], "completed") << listed.text;
  EXPECT_EQ(rows("SELECT id, amount FROM models.big_orders ORDER BY id"),
            rows(fmt::format("SELECT id, amount FROM {} ORDER BY id", orders)));
  EXPECT_EQ(rows("SELECT id, amount FROM models.big_orders ORDER BY id"),
            (std::vector<std::string>{"1|10.0", "2|25.0", "3|30.0", "4|40.0"}));
  auto read = send("GET", "/v1/models/" + id);
  EXPECT_EQ(read.body["output"]["rows"], 4) << read.text;
  EXPECT_TRUE(read.body["output"]["bytes"].is_number_integer());
  EXPECT_EQ(read.body["table"]["lastRunStatus"], "completed");
  EXPECT_EQ(read.body["table"]["lastRunJobId"], job);

  auto lineage = send("GET", "/v1/models/" + id + "/lineage");
  EXPECT_EQ(lineage.body.dump(), fmt::format(R"({{"upstream":[{{"schema":"raw","table":"{}","kind":"source",)"
                                             R"("id":"s1","name":"Shop s1"}}],"downstream":[]}})",
                                             raw_table("s1", "orders")));
  auto graph = send("GET", "/v1/graph");
  EXPECT_EQ(graph.body.dump(), fmt::format(R"({{"nodes":[{{"kind":"source","id":"s1","name":"Shop s1"}},)"
                                           R"({{"kind":"model","id":"{0}","name":"Big orders"}}],)"
                                           R"("edges":[{{"from":{{"kind":"source","id":"s1"}},)"
                                           R"("to":{{"kind":"model","id":"{0}"}}}}]}})",
                                           id));

  auto removed = call("DELETE", "/v1/models/" + id);
  EXPECT_EQ(removed.status, 204u) << removed.body;
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(kind_of("big_orders"), "none");
  for (auto [method, target] : std::vector<std::pair<const char*, std::string>>{
           {"DELETE", "/v1/models/" + id}, {"GET", "/v1/models/" + id}, {"GET", "/v1/models/" + id + "/lineage"}}) {
    auto again = send(method, target);
    EXPECT_EQ(again.status, 404u) << target;
    EXPECT_EQ(again.body["error"], "No model with this id.");
  }
  EXPECT_EQ(send("GET", "/v1/graph").body["nodes"].size(), 1u);
}

TEST_F(StudioModels, BadInputsAreRefusedWithTheirSentenceAndNothingIsStoredOrRun) {
  const std::string live = made("Live orders", fmt::format("SELECT id, note FROM {}", orders));
  const std::string stored = made("Stored orders", fmt::format("SELECT id, day FROM {}", orders));
  table_of(stored, Json{{"writeMode", "replace"}});
  // The refusal of the checker that Studio queries pass, for the same text.
  auto checker = [&](const std::string& sql) {
    auto reader = state_->workspace().reader();
    auto a = tarvo_engine::studio::analyze_with(*reader, sql);
    EXPECT_FALSE(a) << sql;
    return a ? std::string("passed") : a.error().text();
  };
  auto model = [](const std::string& name, const std::string& sql) {
    return Json{{"name", name}, {"sql", sql}}.dump();
  };
  const std::string self = fmt::format(R"({{"sql":"SELECT * FROM models.live_orders"}})");
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"POST", "/v1/models", model("!!!", "SELECT 1 AS x"), 400, "The name needs a letter or a digit."},
      {"POST", "/v1/models", model("   ", "SELECT 1 AS x"), 400, "Name is required."},
      {"POST", "/v1/models", model(std::string(101, 'n'), "SELECT 1 AS x"), 400, "Name can be at most 100 characters."},
      {"POST", "/v1/models",
       Json{{"name", "Long"}, {"sql", "SELECT 1 AS x"}, {"description", std::string(501, 'd')}}.dump(), 400,
       "Description can be at most 500 characters."},
      {"POST", "/v1/models", model("Empty", " ;; "), 400, "Write a SELECT statement first."},
      {"POST", "/v1/models", model("Two", "SELECT 1; SELECT 2"), 400, "Run one SELECT statement at a time."},
      {"POST", "/v1/models", model("Gone", "DELETE FROM " + orders), 400, "Only SELECT statements are allowed."},
      {"POST", "/v1/models", model("Other", "SELECT * FROM other.t"), 400,
       "Table other.t does not exist. Studio reads the raw and models tables."},
      {"POST", "/v1/models", model("Memory", "SELECT * FROM memory.raw.t"), 400,
       "Only the raw and models tables can be read (memory.raw.t)."},
      {"POST", "/v1/models", model("Text", "SELECT * FROM query('SELECT 1')"), 400,
       checker("SELECT * FROM query('SELECT 1')")},
      {"POST", "/v1/models", model("Credits", "SELECT * FROM attribution_credits('m', 'purchase')"), 400,
       "attribution_credits runs in a query; a saved model cannot use it."},
      {"POST", "/v1/models", model("Live  orders!", "SELECT 1 AS x"), 409,
       "A model saved as \u201clive_orders\u201d already exists. Choose another name."},
      {"PATCH", "/v1/models/" + live, R"({"name":""})", 400, "Name is required."},
      {"PATCH", "/v1/models/" + live, self, 400, "A model cannot read itself."},
      {"PATCH", "/v1/models/" + live, R"({"sql":"SELECT * FROM other.t"})", 400,
       "Table other.t does not exist. Studio reads the raw and models tables."},
      {"PATCH", "/v1/models/nope", R"({"name":"x"})", 404, "No model with this id."},
      {"PUT", "/v1/models/" + stored + "/run-policy",
       R"({"kind":"schedule","spec":{"interval":{"value":14,"unit":"minutes"}}})", 400,
       "A schedule runs at most every 15 minutes."},
      {"PUT", "/v1/models/" + live + "/run-policy", R"({"kind":"manual"})", 409,
       "A live view always reads current data and has no run policy."},
      {"POST", "/v1/models/" + live + "/table", R"({"writeMode":"merge"})", 400,
       "Incremental merge needs at least one unique key."},
      {"POST", "/v1/models/" + live + "/run", "", 409,
       "Only an enabled table runs. A live view always reads current data."},
      {"POST", "/v1/models/nope/run", "", 404, "No model with this id."},
      {"PUT", "/v1/models/nope/availability", R"({"enabled":false})", 404, "No model with this id."},
      {"POST", "/v1/computed-properties", R"({"name":"Nothing","config":null})", 400,
       "Only a Formula or an Event aggregate can be made here so far."},
      {"PATCH", "/v1/catalog/definitions", R"({"subjectId":"user:42","displayName":"Someone"})", 400,
       "Only events and their properties have definitions."},
  };
  const auto jobs = control_count("SELECT count(*) FROM jobs");
  for (const auto& c : cases) {
    auto r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.text;
    EXPECT_EQ(r.body.value("error", r.text), c.error) << c.method << " " << c.target << " " << c.body;
  }
  // Bodies that do not read are refused in plain text before any work.
  struct Unread {
    std::string method, target, body, detail;
  } unread[] = {
      {"POST", "/v1/models", R"({"name":"No SQL"})", "missing field `sql`"},
      {"POST", "/v1/models", R"({"name":"x","sql":"SELECT 1","enabled":null})", "enabled"},
      {"POST", "/v1/models/" + live + "/table", R"({"writeMode":"upsert"})", "unknown variant `upsert`"},
      {"POST", "/v1/models/" + live + "/table", R"({"writeMode":"merge","uniqueKeys":null})", "uniqueKeys"},
      {"PUT", "/v1/models/" + stored + "/run-policy", R"({"kind":"hourly"})", "unknown variant `hourly`"},
      {"PUT", "/v1/models/" + live + "/availability", R"({})", "missing field `enabled`"},
  };
  for (const auto& u : unread) {
    auto r = call(u.method, u.target, u.body);
    EXPECT_EQ(r.status, 422u) << u.target << " " << u.body << ": " << r.body;
    EXPECT_NE(r.body.find(u.detail), std::string::npos) << r.body;
  }

  auto all = send("GET", "/v1/models");
  ASSERT_EQ(all.body["data"].size(), 2u) << all.text;
  EXPECT_EQ(control_count("SELECT count(*) FROM jobs"), jobs) << "nothing ran";
  EXPECT_EQ(control_count("SELECT count(*) FROM computed_properties"), 0);
  EXPECT_EQ(control_count("SELECT count(*) FROM data_definitions"), 0);
  EXPECT_EQ(rows("SELECT table_name FROM information_schema.tables WHERE table_schema = 'models' ORDER BY 1"),
            (std::vector<std::string>{"live_orders", "stored_orders"}));
  auto kept = send("GET", "/v1/models/" + live);
  EXPECT_EQ(kept.body["name"], "Live orders");
  EXPECT_EQ(kept.body["sql"], fmt::format("SELECT id, note FROM {}", orders));
  EXPECT_EQ(table_row(stored)->trigger.dump(), R"({"kind":"upstream_any"})");
  EXPECT_FALSE(table_row(live));
}

TEST_F(StudioModels, EachKindOfModelShowsItsTriggerTableAndOutput) {
  warehouse(
      "CREATE SCHEMA IF NOT EXISTS tarvo; CREATE TABLE tarvo.ads (n INTEGER); INSERT INTO tarvo.ads VALUES (1), (2);"
      "CREATE SCHEMA IF NOT EXISTS identity; CREATE TABLE identity.customer_list (n INTEGER);"
      "INSERT INTO identity.customer_list VALUES (7)");
  for (const char* role : {"seo", "ads", "events", "customers"}) add_model(role, "SELECT 1 AS x", {}, true, role);
  const std::string stored = made("Stored", fmt::format("SELECT id FROM {}", orders));
  table_of(stored, Json{{"writeMode", "replace"}});
  struct Case {
    std::string id, trigger;
    Json output;  // null: none
  } cases[] = {
      {"seo", "live_query", nullptr},
      {"ads", "on_source_update", Json{{"rows", 2}}},
      {"events", "on_source_update", nullptr},  // no canonical events yet
      {"customers", "on_source_update", Json{{"rows", 1}}},
      {stored, "on_source_update", Json{{"rows", 3}}},
  };
  for (const auto& c : cases) {
    auto one = send("GET", "/v1/models/" + c.id).body;
    EXPECT_EQ(one["trigger"], c.trigger) << c.id;
    EXPECT_EQ(one.contains("output"), !c.output.is_null()) << c.id << one.dump();
    if (!c.output.is_null()) {
      EXPECT_EQ(one["output"]["rows"], c.output["rows"]) << c.id;
    }
    EXPECT_EQ(one.contains("table"), c.id == stored) << c.id;
  }
  // The list never measures; keys that are not set are left out, the others null.
  auto listed = send("GET", "/v1/models");
  for (const auto& view : listed.body["data"]) {
    EXPECT_FALSE(view.contains("output")) << view.dump();
    EXPECT_FALSE(view.contains("sourceId"));
    EXPECT_FALSE(view.contains("sourceModel"));
    EXPECT_EQ(view.contains("tarvoModel"), view["id"] != stored);
    EXPECT_TRUE(view["description"].is_null());
    EXPECT_TRUE(view.contains("lastValidatedAt"));
  }
  // The trigger follows the stored policy; one that does not read is manual.
  for (auto [policy, trigger] : std::vector<std::pair<const char*, const char*>>{
           {R"({"kind":"manual"})", "manual"},
           {R"({"kind":"upstream_all"})", "on_source_update"},
           {R"({"kind":"schedule","spec":{"interval":{"value":1,"unit":"days"},"overlap":"skip"}})", "scheduled"},
           {R"({"kind":"weekly"})", "manual"},
           {"not json", "manual"}}) {
    exec(fmt::format("UPDATE model_tables SET trigger = {} WHERE model_id = {}", sqltext::literal(policy),
                     sqltext::literal(stored)));
    EXPECT_EQ(send("GET", "/v1/models/" + stored).body["trigger"], trigger) << policy;
  }
  EXPECT_EQ(send("GET", "/v1/models/" + stored).body["materialization"], "table");

  // What qel keeps stays as it is.
  struct Refusal {
    std::string method, target, body, error;
  } refusals[] = {
      {"PATCH", "/v1/models/ads", R"({"name":"Mine"})",
       "qel keeps this model. It changes with your sources, so it cannot be changed or deleted."},
      {"DELETE", "/v1/models/ads", "",
       "qel keeps this model. It changes with your sources, so it cannot be changed or deleted."},
      {"PUT", "/v1/models/ads/availability", R"({"enabled":false})",
       "qel keeps this model in step with your sources, so it is always enabled."},
      {"POST", "/v1/models/ads/table", R"({"writeMode":"replace"})",
       "qel keeps this model in step with your sources, so it stays as it is."},
  };
  for (const auto& r : refusals) {
    auto answer = send(r.method, r.target, r.body);
    EXPECT_EQ(answer.status, 409u) << r.method << " " << r.target;
    EXPECT_EQ(answer.body["error"], r.error);
  }
}

TEST_F(StudioModels, AnAiToolsModelIsCountedAsOneAndAModelMayStartSwitchedOff) {
  test::EngineOptions options;
  options.settings = {{"usage_sharing", "on"}};
  options.usage_endpoint = "http://127.0.0.1:1";
  served.reset();
  start(options);
  auto sent = [&](const std::string& name, bool ai_tool, const std::string& extra = "") {
    std::vector<rt::http::Header> headers{{"Content-Type", "application/json"}};
    if (ai_tool) headers.push_back({"x-qel-client", "anything"});
    return ask("POST", "/v1/models", R"({"name":")" + name + R"(","sql":"SELECT 1 AS x")" + extra + "}", headers);
  };
  auto by_tool = sent("By tool", true);
  EXPECT_EQ(by_tool.status, 201u) << by_tool.body;
  auto by_app = sent("By app", false, R"(,"enabled":false,"description":null)");
  ASSERT_EQ(by_app.status, 201u) << by_app.body;
  auto off = Json::parse(by_app.body);
  EXPECT_EQ(off["enabled"], false);
  EXPECT_TRUE(off["description"].is_null());
  EXPECT_EQ(kind_of("by_app"), "none") << "a switched-off model has no view";
  EXPECT_EQ(Json::parse(sent("On", false).body)["enabled"], true);
  std::vector<std::string> saved;
  auto q = state_->usage().queue();
  ASSERT_TRUE(q);
  auto st = (*q)->prepare("SELECT properties FROM events WHERE name = 'Model Saved' ORDER BY time, rowid");
  ASSERT_TRUE(st);
  while (*st->step()) saved.push_back(Json::parse(*st->column_text(0)).value("created_by", "?"));
  EXPECT_EQ(saved, (std::vector<std::string>{"ai_tool", "app", "app"}));

  // Its current state again changes nothing; switching answers the new view.
  const std::string id = off["id"];
  auto same =
      ask("PUT", "/v1/models/" + id + "/availability", R"({"enabled":false})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(same.status, 200u);
  EXPECT_EQ(Json::parse(same.body)["updatedAt"], off["updatedAt"]);
  auto on =
      ask("PUT", "/v1/models/" + id + "/availability", R"({"enabled":true})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(Json::parse(on.body)["enabled"], true) << on.body;
  EXPECT_EQ(kind_of("by_app"), "VIEW");
}

TEST_F(StudioModels, RunPoliciesAreCheckedThenStoredOnlyForTables) {
  const std::string stored = made("Stored", fmt::format("SELECT id FROM {}", orders));
  table_of(stored, Json{{"writeMode", "replace"}});
  auto schedule = [&](int value, const char* unit, const char* rest = "") {
    return fmt::format(R"({{"kind":"schedule","spec":{{"interval":{{"value":{},"unit":"{}"}}{}}}}})", value, unit,
                       rest);
  };
  struct Case {
    std::string id, body;
    unsigned status;
    std::string answer;  // the stored policy, or the refusal
  } cases[] = {
      {stored, R"({"kind":"manual"})", 200, R"({"kind":"manual"})"},
      {stored, R"({"kind":"manual","spec":{"interval":{"value":1,"unit":"days"}}})", 400,
       "Only a scheduled model has a frequency."},
      {stored, R"({"kind":"upstream_all","spec":null})", 200, R"({"kind":"upstream_all"})"},
      {stored, R"({"kind":"schedule"})", 400, "A scheduled model needs a frequency."},
      {stored, schedule(15, "minutes"), 200,
       R"({"kind":"schedule","spec":{"interval":{"value":15,"unit":"minutes"},"overlap":"skip"}})"},
      {stored, schedule(14, "minutes"), 400, "A schedule runs at most every 15 minutes."},
      {stored, schedule(0, "days"), 400, "A schedule runs at most every 15 minutes."},
      {stored, schedule(1, "hours", R"(,"overlap":"buffer_one")"), 200,
       R"({"kind":"schedule","spec":{"interval":{"value":1,"unit":"hours"},"overlap":"buffer_one"}})"},
      {stored, schedule(1, "hours", R"(,"at":"07:30")"), 400, "A time of day needs a frequency in days."},
      {stored, schedule(30, "minutes", R"(,"at":"07:30")"), 400, "A time of day needs a frequency in days."},
      {stored, schedule(1, "days", R"(,"at":"7:30pm")"), 400, "The time of day is HH:MM."},
      {stored, schedule(1, "days", R"(,"at":"24:00")"), 400, "The time of day is HH:MM."},
      {"nope", schedule(14, "minutes"), 400, "A schedule runs at most every 15 minutes."},
      {"nope", R"({"kind":"manual"})", 409, "A live view always reads current data and has no run policy."},
      {stored, schedule(1, "days", R"(,"at":"07:30")"), 200,
       R"({"kind":"schedule","spec":{"interval":{"value":1,"unit":"days"},"overlap":"skip","at":"07:30"}})"},
  };
  for (const auto& c : cases) {
    const auto before = table_row(stored)->trigger;
    auto r = send("PUT", "/v1/models/" + c.id + "/run-policy", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.text;
    if (c.status == 200) {
      EXPECT_EQ(r.body["table"]["runPolicy"].dump(), c.answer) << c.body;
      EXPECT_EQ(table_row(stored)->trigger.dump(), c.answer);
    } else {
      EXPECT_EQ(r.body["error"], c.answer) << c.body;
      EXPECT_EQ(table_row(stored)->trigger, before) << c.body;
    }
  }
  EXPECT_EQ(send("GET", "/v1/models/" + stored).body["trigger"], "scheduled");
  // Settings given again keep the policy; the run they ask for is a manual one.
  table_of(stored, Json{{"writeMode", "replace"}});
  EXPECT_EQ(table_row(stored)->trigger["kind"], "schedule");
  EXPECT_EQ(jobs_of(stored), (std::vector<std::string>{"manual completed", "manual completed"}));
}

// A table's SQL that names the time of its last run is read with that time
// standing as the epoch when it is switched on again, as when it is saved.
TEST_F(StudioModels, AnIncrementalTableSwitchedOffComesBackOn) {
  add_model("since", fmt::format("SELECT id, seen FROM {} WHERE seen > {{INCREMENTAL_SINCE}}", orders),
            {{"raw", raw_table("s1", "orders")}});
  auto made =
      send("POST", "/v1/models/since/table", R"({"writeMode":"merge","uniqueKeys":["id"],"incrementalColumn":"seen"})");
  ASSERT_EQ(made.status, 200u) << made.text;
  if (auto job = control::active_model_job(state_->control(), "since"); job && *job) {
    ASSERT_EQ(ended((*job)->first), "completed");
  }
  auto off = send("PUT", "/v1/models/since/availability", R"({"enabled":false})");
  ASSERT_EQ(off.status, 200u) << off.text;
  auto on = send("PUT", "/v1/models/since/availability", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200u) << on.text;
  EXPECT_TRUE(control::model(state_->control(), "since").value()->enabled);
}

TEST_F(StudioModels, TableSettingsMustFitTheModelsColumns) {
  const std::string all = made("All", fmt::format("SELECT id, amount, day, seen, note FROM {}", orders));
  const std::string none = made("None", "SELECT 1 AS x");
  const std::string off = made("Off", fmt::format("SELECT id FROM {}", orders));
  ASSERT_EQ(send("PUT", "/v1/models/" + off + "/availability", R"({"enabled":false})").status, 200u);
  add_model("since", fmt::format("SELECT id, seen FROM {} WHERE seen > {{INCREMENTAL_SINCE}}", orders),
            {{"raw", raw_table("s1", "orders")}});
  const std::string since_refusal = "{INCREMENTAL_SINCE} needs Incremental merge with an incremental column.";
  struct Case {
    std::string id, body;
    unsigned status;
    std::string answer;  // the stored output settings, or the refusal
  } cases[] = {
      {all, R"({"writeMode":"merge","uniqueKeys":["ID"]})", 400, "ID is not a column of this model."},
      {all, R"({"writeMode":"merge"})", 400, "Incremental merge needs at least one unique key."},
      {all, R"({"writeMode":"partition_replace"})", 400, "Replace returned dates needs a date partition column."},
      {all, R"({"writeMode":"partition_replace","partitionField":"note"})", 400,
       "note is not a DATE column of this model."},
      {all, R"({"writeMode":"partition_replace","partitionField":"seen"})", 400,
       "seen is not a DATE column of this model."},
      {all, R"({"writeMode":"replace","incrementalColumn":"seen"})", 400,
       "An incremental column is only for Incremental merge."},
      {all, R"({"writeMode":"merge","uniqueKeys":["id"],"incrementalColumn":"note"})", 400,
       "note is not a DATE or TIMESTAMP column of this model."},
      {none, R"({"writeMode":"replace"})", 400, "A table must read at least one source."},
      {off, R"({"writeMode":"replace"})", 409, "Enable the model before changing it to a table."},
      {"nope", R"({"writeMode":"replace"})", 404, "No model with this id."},
      {"since", R"({"writeMode":"replace"})", 400, since_refusal},
      {"since", R"({"writeMode":"merge","uniqueKeys":["id"]})", 400, since_refusal},
      {"since", R"({"writeMode":"merge","uniqueKeys":["id"],"incrementalColumn":"seen"})", 200,
       R"({"materialization":"table","write_mode":"merge","unique_keys":["id"]})"},
      {all, R"({"writeMode":"replace","uniqueKeys":["id"],"partitionField":"day","incrementalColumn":null})", 200,
       R"({"materialization":"table","write_mode":"replace"})"},
      {all, R"({"writeMode":"partition_replace","partitionField":"day","uniqueKeys":["id"]})", 200,
       R"({"materialization":"table","write_mode":"partition_replace","partition_field":"day"})"},
      {all, R"({"writeMode":"merge","uniqueKeys":["id"],"partitionField":"day","incrementalColumn":"seen"})", 200,
       R"({"materialization":"table","write_mode":"merge","unique_keys":["id"]})"},
  };
  for (const auto& c : cases) {
    const auto before = *control::model_table(state_->control(), c.id);
    auto r = send("POST", "/v1/models/" + c.id + "/table", c.body);
    EXPECT_EQ(r.status, c.status) << c.id << " " << c.body << ": " << r.text;
    if (c.status == 200) {
      EXPECT_EQ(r.body["table"]["outputConfig"].dump(), c.answer) << c.body;
      auto job = control::active_model_job(state_->control(), c.id);
      if (job && *job) {
        EXPECT_EQ(ended((*job)->first), "completed") << c.body;
      }
    } else {
      EXPECT_EQ(r.body["error"], c.answer) << c.id << " " << c.body;
      EXPECT_EQ(*control::model_table(state_->control(), c.id), before) << "nothing stored";
    }
  }
  EXPECT_EQ(table_row(all)->incremental_column, "seen");
  EXPECT_EQ(rows("SELECT count(*) FROM models.since"), std::vector<std::string>{"3"});
  EXPECT_TRUE(jobs_of(none).empty());
  EXPECT_TRUE(jobs_of(off).empty());
}

TEST_F(StudioModels, ARunStartsOnlyWhenNoJobOfTheModelIsUnderWay) {
  const std::string stored = made("Stored", fmt::format("SELECT id FROM {}", orders));
  table_of(stored, Json{{"writeMode", "replace"}});
  ASSERT_TRUE(control::create_model_job(state_->control(), "waiting", stored, "manual"));
  for (const char* status : {"queued", "pending", "running"}) {
    exec(fmt::format("UPDATE jobs SET status = '{}' WHERE id = 'waiting'", status));
    auto busy = send("POST", "/v1/models/" + stored + "/run");
    EXPECT_EQ(busy.status, 409u) << status << ": " << busy.text;
    EXPECT_EQ(busy.body["error"], "This model is already running.");
    // A change of its table, which runs it at once, waits for that job too.
    const auto before = *control::model_table(state_->control(), stored);
    auto changed = send("POST", "/v1/models/" + stored + "/table", R"({"writeMode":"merge","uniqueKeys":["id"]})");
    EXPECT_EQ(changed.status, 409u) << status << ": " << changed.text;
    EXPECT_EQ(changed.body["error"], "This model is running. Change its table when the run ends.");
    EXPECT_EQ(*control::model_table(state_->control(), stored), before) << "nothing stored";
  }
  exec("UPDATE jobs SET status = 'canceled' WHERE id = 'waiting'");
  std::vector<std::string> started;
  for (int i = 0; i < 2; ++i) {
    auto run = send("POST", "/v1/models/" + stored + "/run");
    ASSERT_EQ(run.status, 202u) << run.text;
    started.push_back(run.body["jobId"]);
    EXPECT_EQ(ended(started.back()), "completed");
  }
  EXPECT_NE(started[0], started[1]);
  EXPECT_EQ(jobs_of(stored),
            (std::vector<std::string>{"manual completed", "manual canceled", "manual completed", "manual completed"}));
}

TEST_F(StudioModels, EditsRerunTheTablesReadingALiveViewOnlyWhenItsSqlChanged) {
  const std::string live = made("Live", fmt::format("SELECT id FROM {} WHERE id < 3", orders));
  const std::string reader = made("Reader", "SELECT count(*) AS n FROM models.live");
  table_of(reader, Json{{"writeMode", "replace"}});
  ASSERT_EQ(rows("SELECT n FROM models.reader"), std::vector<std::string>{"2"});
  const auto before = send("GET", "/v1/models/" + live).body;

  auto same = send("PATCH", "/v1/models/" + live, "{}");
  ASSERT_EQ(same.status, 200u) << same.text;
  for (const char* key : {"name", "description", "sql", "inputs"}) EXPECT_EQ(same.body[key], before[key]) << key;
  EXPECT_EQ(send("PATCH", "/v1/models/" + live, R"({"name":"Live ones","description":null})").body["name"],
            "Live ones");
  auto changed = send("PATCH", "/v1/models/" + live,
                      Json{{"sql", fmt::format("SELECT id FROM {}", orders)}, {"description", "All"}}.dump());
  ASSERT_EQ(changed.status, 200u) << changed.text;
  EXPECT_EQ(changed.body["description"], "All");
  // A null keeps what is stored, an empty text clears it.
  EXPECT_EQ(send("PATCH", "/v1/models/" + live, R"({"description":null,"sql":null})").body["description"], "All");
  EXPECT_TRUE(send("PATCH", "/v1/models/" + live, R"({"description":""})").body["description"].is_null());
  // Only the change of SQL reran the reader.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (jobs_of(reader).size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto jobs = control::active_model_job(state_->control(), reader);
  if (jobs && *jobs) ended((*jobs)->first);
  EXPECT_EQ(jobs_of(reader), (std::vector<std::string>{"manual completed", "upstream completed"}));
  EXPECT_EQ(rows("SELECT n FROM models.reader"), std::vector<std::string>{"3"});

  // A stored table's new SQL queues its own run; a switched-off model's starts none.
  auto own = send("PATCH", "/v1/models/" + reader, R"({"sql":"SELECT count(*) + 1 AS n FROM models.live"})");
  ASSERT_EQ(own.status, 200u) << own.text;
  EXPECT_EQ(jobs_of(reader).back(), "manual queued");
  const std::string off = made("Off", fmt::format("SELECT id FROM {}", orders));
  ASSERT_EQ(send("PUT", "/v1/models/" + off + "/availability", R"({"enabled":false})").status, 200u);
  auto quiet = send("PATCH", "/v1/models/" + off, R"({"sql":"SELECT 2 AS y"})");
  EXPECT_EQ(quiet.status, 200u) << quiet.text;
  EXPECT_EQ(quiet.body["sql"], "SELECT 2 AS y");
  EXPECT_EQ(jobs_of(reader).size(), 3u);
}

TEST_F(StudioModels, TheLineageOfARemovedSourcesTableNamesTheTable) {
  add_source("s2");
  const std::string table = raw_table("s2", "leads");
  warehouse(fmt::format("CREATE TABLE raw.{} (id INTEGER)", sqltext::identifier(table)));
  const std::string id = made("Leads", fmt::format("SELECT id FROM raw.{}", sqltext::identifier(table)));
  const std::string reader = made("Lead count", "SELECT count(*) AS n FROM models.leads");
  auto lineage = send("GET", "/v1/models/" + id + "/lineage").body;
  EXPECT_EQ(lineage["upstream"][0]["kind"], "source");
  EXPECT_EQ(lineage["downstream"].dump(),
            fmt::format(R"([{{"schema":"models","table":"lead_count","kind":"model","id":"{}","name":"Lead count"}}])",
                        reader));
  exec("DELETE FROM sources WHERE id = 's2'");
  EXPECT_EQ(send("GET", "/v1/models/" + id + "/lineage").body["upstream"].dump(),
            fmt::format(R"([{{"schema":"raw","table":"{0}","kind":"table","id":null,"name":"{0}"}}])", table));
}

// The run of a stored table reading a model that a failing blocking check
// guards is accepted and fails with the block's sentence, leaving the table
// as it was.
TEST_F(StudioModels, AGuardedModelsReaderRunsIntoTheBlock) {
  const std::string guarded = made("Guarded orders", fmt::format("SELECT id FROM {}", orders));
  const std::string reader = made("Reader", "SELECT count(*) AS n FROM models.guarded_orders");
  table_of(reader, Json{{"writeMode", "replace"}});
  const std::string config = R"({"min":1,"on_failure":"block"})";
  exec(fmt::format(
      "INSERT INTO data_quality_checks (id, model_id, stream, subject_id, check_name, check_kind, check_config, "
      "created_at, updated_at) VALUES ('c1', {0}, 'guarded_orders', 'models.guarded_orders', 'Enough orders', "
      "'row_count', {1}, '2026-12-01T00:00:00Z', '2026-12-01T00:00:00Z'); "
      "INSERT INTO data_quality_results (check_id, status, started_at, finished_at, result) VALUES ('c1', 'failed', "
      "'2026-12-01T00:00:00Z', '2026-12-01T00:00:01Z', {2})",
      sqltext::literal(guarded), sqltext::literal(config),
      sqltext::literal(R"({"message":"too few","metadata":{"check_policy":{"on_failure":"block"}}})")));
  warehouse(fmt::format("INSERT INTO {} (id) VALUES (9)", orders));
  auto run = send("POST", "/v1/models/" + reader + "/run");
  ASSERT_EQ(run.status, 202u) << run.text;
  EXPECT_EQ(ended(run.body["jobId"]), "failed");
  EXPECT_EQ(send("GET", "/v1/jobs/" + std::string(run.body["jobId"])).body["error"],
            "Model \"Guarded orders\" is blocked by check \"Enough orders\". A passing check restores access.");
  EXPECT_EQ(rows("SELECT n FROM models.reader"), std::vector<std::string>{"3"});
}

TEST_F(StudioModels, ASourcesModelTakesANewNameOnlyAndGoesWithItsSource) {
  const std::string id = made("Shipped", fmt::format("SELECT id FROM {}", orders));
  exec(fmt::format("UPDATE models SET source_id = 's1', source_model = 'orders', source_model_sql = sql WHERE id = {}",
                   sqltext::literal(id)));
  auto view = send("GET", "/v1/models/" + id).body;
  EXPECT_EQ(view["sourceId"], "s1");
  EXPECT_EQ(view["sourceModel"], "orders");
  EXPECT_FALSE(view.contains("tarvoModel"));
  struct Case {
    std::string method, body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"PATCH", R"({"sql":"SELECT 1 AS x"})", 409,
       "Templates are protected. Save as a new model to change its SQL or description."},
      {"PATCH", R"({"description":"Mine"})", 409,
       "Templates are protected. Save as a new model to change its SQL or description."},
      {"DELETE", "", 409, "This model comes with Shop s1. Remove the source to remove it."},
      {"PATCH", R"({"name":"Renamed"})", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, "/v1/models/" + id, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body << ": " << r.text;
    if (c.status != 200) {
      EXPECT_EQ(r.body["error"], c.error);
    }
  }
  EXPECT_EQ(send("GET", "/v1/models/" + id).body["name"], "Renamed");
  exec("DELETE FROM sources WHERE id = 's1'");
  EXPECT_EQ(send("DELETE", "/v1/models/" + id).body["error"],
            "This model comes with its source. Remove the source to remove it.");
}

}  // namespace
