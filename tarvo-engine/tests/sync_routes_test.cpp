// The syncs of a destination driven by a destination file, served: create,
// change, preview, runs, rejected rows and delete, and the refusals that
// store nothing.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/models.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/syncs.hpp"
#include "engine/destinations/push.hpp"
#include "engine/models/builtin.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/workspace/workspace.hpp"
#include "fake_provider.hpp"
#include "ingest/destination/bookkeeping.hpp"
#include "slog/slog.hpp"
#include "support/held_removal.hpp"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kTable = "shopify_s1_events";

class SyncRoutes : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
    exec_control(R"sql(
INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES
 ('s1', 'Shop', 'shopify', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');
INSERT INTO destinations (id, name, connector, config, created_at, updated_at) VALUES
 ('d1', 'Product analytics', 'mixpanel', '{"project_id":"123","region":"US"}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),
 ('d2', 'Other analytics', 'mixpanel', '{}', '2026-01-02T00:00:00Z', '2026-01-02T00:00:00Z'),
 ('bq', 'Warehouse copy', 'bigquery', '{}', '2026-01-03T00:00:00Z', '2026-01-03T00:00:00Z'),
 ('meta', 'Ads', 'meta_ads', '{"ad_account_id":"act_1"}', '2026-01-04T00:00:00Z', '2026-01-04T00:00:00Z');
)sql");
    warehouse(
        fmt::format("CREATE TABLE raw.\"{}\" (event_name VARCHAR, user_id VARCHAR, ts TIMESTAMP, id VARCHAR);"
                    "INSERT INTO raw.\"{}\" VALUES ('Order', 'u1', TIMESTAMP '2026-12-01 10:00:00', 'e1'),"
                    " ('Refund', 'u2', TIMESTAMP '2026-12-02 11:00:00', 'e2');",
                    kTable, kTable));
  }

  void exec_control(const std::string& sql) {
    auto done = state_->control().with([&](sqlite::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << done.error().chain();
  }
  void warehouse(const std::string& sql) {
    auto main = state_->workspace().warehouse();
    auto done = main->query(sql);
    ASSERT_TRUE(done) << done.error().chain();
  }
  std::int64_t stored_syncs() {
    return state_->control().with([](sqlite::Connection& c) -> std::int64_t {
      auto st = c.prepare("SELECT count(*) FROM destination_syncs");
      return st && st->step().value_or(false) ? st->column_int64(0).value_or(-1) : -1;
    });
  }

  rt::http::Response send(const std::string& method, const std::string& target, const std::string& body = {}) {
    if (body.empty()) return ask(method, target);
    return ask(method, target, body, {{"Content-Type", "application/json"}});
  }

  static Json input(const std::string& table = kTable) {
    return Json{{"kind", "source"}, {"id", "s1"}, {"table", table}};
  }
  static Json settings() {
    return Json{{"object", "events"},
                {"mode", "full_refresh"},
                {"mapping",
                 {{"event", {{"column", "event_name"}}},
                  {"distinct_id", {{"column", "user_id"}}},
                  {"time", {{"column", "ts"}}},
                  {"$insert_id", {{"column", "id"}}}}}};
  }
  Json created(const std::string& destination = "d1", Json extra = Json::object()) {
    Json body{{"input", input()}, {"settings", settings()}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    auto r = send("POST", "/v1/destinations/" + destination + "/syncs", body.dump());
    EXPECT_EQ(r.status, 201u) << r.body;
    return Json::parse(r.body);
  }
};

TEST_F(SyncRoutes, ASyncIsNamedAfterItsInputAndObjectAndReadsBack) {
  auto sync = created();
  EXPECT_EQ(sync["name"], std::string(kTable) + " \u2192 Events");
  EXPECT_EQ(sync["destinationId"], "d1");
  EXPECT_EQ(sync["state"], "active");
  EXPECT_EQ(sync["input"], input());
  EXPECT_EQ(sync["settings"]["object"], "events");
  EXPECT_EQ(sync["settings"]["sendNulls"], false);
  EXPECT_TRUE(sync["lastRun"].is_null());
  EXPECT_EQ(sync["id"].get<std::string>().size(), 36u);

  auto spaces = created("d1", Json{{"name", "   "}});
  EXPECT_EQ(spaces["name"], std::string(kTable) + " \u2192 Events");
  auto named = created("d1", Json{{"name", "  Orders out "}});
  EXPECT_EQ(named["name"], "Orders out");

  auto list = send("GET", "/v1/destinations/d1/syncs");
  ASSERT_EQ(list.status, 200u) << list.body;
  auto data = Json::parse(list.body)["data"];
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0], sync);

  const std::string id = sync["id"];
  auto runs = send("GET", "/v1/destinations/d1/syncs/" + id + "/runs");
  EXPECT_EQ(runs.status, 200u);
  EXPECT_EQ(runs.body, R"({"data":[]})");
  auto rejected = send("GET", "/v1/destinations/d1/syncs/" + id + "/rejected");
  EXPECT_EQ(rejected.status, 200u) << rejected.body;
  EXPECT_EQ(rejected.body, R"({"data":[]})");
}

TEST_F(SyncRoutes, TheDestinationRecordCarriesItsSyncsInOrder) {
  auto first = created();
  auto second = created("d1", Json{{"name", "Orders out"}});
  auto paused =
      send("PATCH", "/v1/destinations/d1/syncs/" + second["id"].get<std::string>(), Json{{"state", "paused"}}.dump());
  ASSERT_EQ(paused.status, 200u) << paused.body;
  auto listed = Json::parse(send("GET", "/v1/destinations/d1/syncs").body)["data"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], first["id"]);
  EXPECT_EQ(listed[1]["state"], "paused");

  auto one = send("GET", "/v1/destinations/d1");
  ASSERT_EQ(one.status, 200u) << one.body;
  EXPECT_EQ(Json::parse(one.body)["syncs"], listed);

  auto all = send("GET", "/v1/destinations");
  ASSERT_EQ(all.status, 200u) << all.body;
  Json listing = Json::parse(all.body);
  for (const auto& d : listing["data"]) {
    if (d["id"] == "d1") {
      EXPECT_EQ(d["syncs"], listed);
    } else {
      EXPECT_EQ(d["syncs"], Json::array()) << d["id"];
    }
  }

  auto renamed = send("PATCH", "/v1/destinations/d1", Json{{"name", "Analytics"}}.dump());
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_EQ(Json::parse(renamed.body)["syncs"], listed);
  // It sends its syncs: inputs would be stored, shown and never sent.
  auto inputs = send("PATCH", "/v1/destinations/d1",
                     Json{{"inputs", Json::array({Json{{"kind", "source"}, {"id", "s1"}}})}}.dump());
  EXPECT_EQ(inputs.status, 400u) << inputs.body;
  EXPECT_EQ(Json::parse(inputs.body)["error"], "Analytics sends syncs, not whole sources and models.");
  auto made = send("POST", "/v1/destinations",
                   Json{{"connector", "mixpanel"},
                        {"values", Json::object()},
                        {"inputs", Json::array({Json{{"kind", "source"}, {"id", "s1"}}})}}
                       .dump());
  EXPECT_EQ(made.status, 400u) << made.body;
  EXPECT_EQ(Json::parse(made.body)["error"], "Mixpanel sends syncs, not whole sources and models.");
  auto kept = send("GET", "/v1/destinations/d1");
  ASSERT_EQ(kept.status, 200u) << kept.body;
  EXPECT_EQ(Json::parse(kept.body)["inputs"], Json::array()) << kept.body;
  // None is no input: inputs stored before are cleared so.
  exec_control("INSERT INTO destination_inputs (destination_id, source_id) VALUES ('d1', 's1')");
  EXPECT_EQ(Json::parse(send("GET", "/v1/destinations/d1").body)["inputs"].size(), 1u);
  auto cleared = send("PATCH", "/v1/destinations/d1", Json{{"inputs", Json::array()}}.dump());
  ASSERT_EQ(cleared.status, 200u) << cleared.body;
  EXPECT_EQ(Json::parse(cleared.body)["inputs"], Json::array()) << cleared.body;
}

TEST_F(SyncRoutes, APreviewShowsIndentedBodiesAndWritesNothing) {
  auto r = send("POST", "/v1/destinations/d1/syncs/preview", Json{{"input", input()}, {"settings", settings()}}.dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  auto p = Json::parse(r.body);
  EXPECT_EQ(p["input"], 2);
  EXPECT_EQ(p["pending"], 2);
  // One body per row: Mixpanel takes each event as its own record.
  ASSERT_EQ(p["bodies"].size(), 2u) << r.body;
  const std::string body = p["bodies"][0];
  EXPECT_NE(body.find("\n  "), std::string::npos) << body;
  EXPECT_NE(body.find("\"Order\""), std::string::npos) << body;
  EXPECT_TRUE(p["skipped"].is_object());
  EXPECT_TRUE(p["leftOut"].is_object());
  EXPECT_EQ(stored_syncs(), 0);

  // Against an existing sync of another destination: not found.
  auto other = created("d2");
  auto wrong = send("POST", "/v1/destinations/d1/syncs/preview",
                    Json{{"input", input()}, {"settings", settings()}, {"syncId", other["id"]}}.dump());
  EXPECT_EQ(wrong.status, 404u);
  EXPECT_EQ(wrong.body, R"({"error":"No sync with this id."})");
}

TEST_F(SyncRoutes, BadInputsAreRefusedWithTheirSentenceAndStoreNothing) {
  auto kept = created("d2");
  const std::string other = kept["id"];
  auto with_settings = [](Json s) { return Json{{"input", input()}, {"settings", std::move(s)}}; };
  auto object = settings();
  object["object"] = "nope";
  auto nul = settings();
  nul["mapping"]["event"] = Json{{"value", std::string("Ord\0er", 6)}};
  struct Case {
    std::string method;
    std::string target;
    Json body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"POST", "/v1/destinations/gone/syncs", with_settings(settings()), 404, "No destination with this id."},
      {"POST", "/v1/destinations/bq/syncs", with_settings(settings()), 400,
       "Warehouse copy sends whole sources and models, not syncs."},
      {"GET", "/v1/destinations/bq/syncs", nullptr, 400, "Warehouse copy sends whole sources and models, not syncs."},
      {"POST", "/v1/destinations/d1/syncs",
       Json{{"input", input()}, {"settings", settings()}, {"name", std::string(121, 'n')}}, 400,
       "Name must be 120 characters or fewer."},
      {"POST", "/v1/destinations/d1/syncs", with_settings(object), 400, "Mixpanel has no object nope."},
      {"POST", "/v1/destinations/d1/syncs", with_settings(nul), 400,
       "Event Name: the value holds a NUL byte, which SQL text cannot carry."},
      {"POST", "/v1/destinations/d1/syncs/preview", with_settings(nul), 400,
       "Event Name: the value holds a NUL byte, which SQL text cannot carry."},
      {"POST", "/v1/destinations/d1/syncs",
       Json{{"input", {{"kind", "source"}, {"id", "gone"}, {"table", kTable}}}, {"settings", settings()}}, 400,
       "The input: its source was removed."},
      {"POST", "/v1/destinations/d1/syncs",
       Json{{"input", {{"kind", "Source"}, {"id", "s1"}}}, {"settings", settings()}}, 400,
       "The input: unknown input kind Source; use source or model."},
      {"POST", "/v1/destinations/d1/syncs", Json{{"input", input("stripe_x_charges")}, {"settings", settings()}}, 400,
       "The input: stripe_x_charges is not a table of Shop."},
      {"POST", "/v1/destinations/d1/syncs", Json{{"input", input("shopify_s1_later")}, {"settings", settings()}}, 400,
       "shopify_s1_later has no data yet: sync its source first."},
      {"POST", "/v1/destinations/d1/syncs",
       Json{{"input", {{"kind", "model"}, {"id", "m-gone"}}}, {"settings", settings()}}, 400,
       "The input: its model was removed."},
      {"POST", "/v1/destinations/d1/syncs",
       Json{{"input", {{"kind", "model"}, {"id", "m-gone"}, {"table", "signups"}}}, {"settings", settings()}}, 400,
       "The input: a model names no table; leave table out."},
      {"PATCH", "/v1/destinations/d1/syncs/" + other, Json{{"name", "X"}}, 404, "No sync with this id."},
      {"PATCH", "/v1/destinations/d2/syncs/" + other, Json{{"state", "stopped"}}, 400,
       "State must be active or paused."},
      {"DELETE", "/v1/destinations/d1/syncs/" + other, nullptr, 404, "No sync with this id."},
      {"GET", "/v1/destinations/d1/syncs/" + other + "/runs", nullptr, 404, "No sync with this id."},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.target, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    EXPECT_EQ(Json::parse(r.body)["error"], c.error) << c.method << " " << c.target;
  }
  EXPECT_EQ(stored_syncs(), 1);
  auto still = send("GET", "/v1/destinations/d2/syncs");
  EXPECT_EQ(Json::parse(still.body)["data"][0], kept);
}

TEST_F(SyncRoutes, WhileTheDestinationSyncsOnlyNameAndStateChange) {
  auto sync = created();
  const std::string path = "/v1/destinations/d1/syncs/" + std::string(sync["id"]);
  ASSERT_TRUE(state_->running().claim("d1"));
  auto moved = settings();
  moved["mode"] = "hash_diff";
  auto refused = send("PATCH", path, Json{{"settings", moved}}.dump());
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(Json::parse(refused.body)["error"], "This destination is syncing. Change the sync when it ends.");
  auto input_too = send("PATCH", path, Json{{"input", input()}}.dump());
  EXPECT_EQ(input_too.status, 409u);
  auto removed = send("DELETE", path);
  EXPECT_EQ(removed.status, 409u);
  EXPECT_EQ(Json::parse(removed.body)["error"], "This destination is syncing. Delete the sync when it ends.");
  auto renamed = send("PATCH", path, Json{{"name", " New "}, {"state", "paused"}}.dump());
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  auto after = Json::parse(renamed.body);
  EXPECT_EQ(after["name"], "New");
  EXPECT_EQ(after["state"], "paused");
  EXPECT_EQ(after["settings"], sync["settings"]);
  state_->running().release("d1");

  auto changed = send("PATCH", path, Json{{"settings", moved}}.dump());
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(Json::parse(changed.body)["settings"]["mode"], "hash_diff");
  // A change of the input alone is checked too.
  auto empty = send("PATCH", path, Json{{"input", input("shopify_s1_later")}}.dump());
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(Json::parse(empty.body)["error"], "shopify_s1_later has no data yet: sync its source first.");
}

// A push under way would go on sending what the source's removal forgets:
// the source stays while a destination sends its rows, and no push starts
// while it goes.
TEST_F(SyncRoutes, WhileADestinationSendsItsRowsTheSourceStays) {
  created();
  ASSERT_TRUE(state_->running().claim("d1"));
  auto refused = send("DELETE", "/v1/sources/s1");
  EXPECT_EQ(refused.status, 409u) << refused.body;
  EXPECT_EQ(Json::parse(refused.body)["error"], "A destination is sending its rows. Remove it when the sync ends.");
  EXPECT_EQ(stored_syncs(), 1);
  EXPECT_EQ(send("GET", "/v1/sources/s1").status, 200u);
  EXPECT_TRUE(state_->running().claim("s1")) << "the refusal let the source go";
  state_->running().release("s1");
  state_->running().release("d1");
  // Another destination's push does not hold the source.
  ASSERT_TRUE(state_->running().claim("d2"));
  auto removed = send("DELETE", "/v1/sources/s1");
  EXPECT_EQ(removed.status, 204u) << removed.body;
  EXPECT_EQ(stored_syncs(), 0);
  state_->running().release("d2");
  EXPECT_FALSE(state_->running().is_running("d1")) << "the removal let its destinations go";
}

// A push an import asks for while a source's removal holds a destination
// that sends the source's rows is owed to the destination, as one asked
// behind a push is: it runs once the removal lets the destination go, where
// the note stayed behind and nothing sent the import's rows until some later
// push of the destination ended.
TEST_F(SyncRoutes, APushAskedWhileASourceIsRemovedRunsAfterTheRemoval) {
  created();
  test::HeldRemoval removal(state_->workspace(), [&] { return send("DELETE", "/v1/sources/s1"); });
  ASSERT_TRUE(removal.started()) << "nothing else holds the warehouse";
  ASSERT_TRUE(removal.holds(state_->running(), "d1")) << "the removal holds the destination";
  auto started = tarvo_engine::destinations::start_push(*state_, "d1", "upstream");
  EXPECT_FALSE(started) << "started " << (started ? *started : "");
  auto removed = removal.finish();
  EXPECT_EQ(removed.status, 204u) << removed.body;
  std::vector<tarvo_engine::control::JobRow> pushes;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    auto jobs = tarvo_engine::control::jobs(state_->control(), std::string_view("d1"), 10);
    ASSERT_TRUE(jobs);
    pushes = *jobs;
    if (pushes.size() == 1 && pushes[0].finished_at && !state_->running().is_running("d1")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(pushes.size(), 1u) << "the owed push runs";
  EXPECT_EQ(pushes[0].trigger, "upstream");
  EXPECT_TRUE(pushes[0].finished_at);
  EXPECT_FALSE(state_->running().take_again("d1")) << "no push is left owed";
}

TEST_F(SyncRoutes, DeletingRemovesTheRowEvenWhenTheBookkeepingCannotBeCleared) {
  auto sync = created();
  const std::string id = sync["id"];
  // A bookkeeping table the delete cannot clear: it has no sync column.
  warehouse(fmt::format("CREATE SCHEMA IF NOT EXISTS {0}; CREATE TABLE {0}.sent (other VARCHAR);",
                        tarvo_ingest::destination::rows::kStateSchema));
  auto r = send("DELETE", "/v1/destinations/d1/syncs/" + id);
  EXPECT_EQ(r.status, 204u) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(stored_syncs(), 0);
  auto again = send("DELETE", "/v1/destinations/d1/syncs/" + id);
  EXPECT_EQ(again.status, 404u);
}

TEST_F(SyncRoutes, OnlyARealChangeForgetsWhatWasSent) {
  auto sync = created();
  const std::string id = sync["id"];
  const std::string path = "/v1/destinations/d1/syncs/" + id;
  namespace rows = tarvo_ingest::destination::rows;
  auto sent = [&]() -> std::int64_t {
    auto reader = state_->workspace().reader();
    EXPECT_TRUE(reader);
    auto n = rows::sent_count(*reader, id);
    EXPECT_TRUE(n) << n.error().chain();
    return n ? *n : -1;
  };
  {
    auto reader = state_->workspace().reader();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(rows::ensure_state(*reader));
    auto done = rows::commit(*reader, id, "j0", rows::SentChange::Record, {{"e1", "h1", ""}, {"e2", "h2", ""}}, {},
                             std::nullopt);
    ASSERT_TRUE(done) << done.error().chain();
  }
  ASSERT_EQ(sent(), 2);
  slog::Capture log(slog::Level::Info);

  // The same settings again: nothing changes, no event.
  auto same = send("PATCH", path, Json{{"settings", settings()}, {"input", input()}}.dump());
  ASSERT_EQ(same.status, 200u) << same.body;
  EXPECT_EQ(log.count("sync changed; it keeps what it sent to the same list"), 0u);
  EXPECT_EQ(log.count("sync changed; its next run sends every row"), 0u);

  // Another mapping of an object that keeps no lists: what was sent is
  // forgotten, so the next run sends every row with the new mapping.
  auto remapped = settings();
  remapped["mapping"]["distinct_id"] = Json{{"column", "event_name"}};
  auto changed = send("PATCH", path, Json{{"settings", remapped}}.dump());
  ASSERT_EQ(changed.status, 200u) << changed.body;
  EXPECT_EQ(Json::parse(changed.body)["settings"]["mapping"]["distinct_id"]["column"], "event_name");
  EXPECT_EQ(sent(), 0);
  EXPECT_EQ(log.count("sync changed; its next run sends every row"), 1u);
}

// A sync of one of qel's own models goes with the model when the model's
// last source goes: what it sent goes with it too, where its kept keys stayed
// in the warehouse with no sync to own them.
TEST_F(SyncRoutes, ASyncOfAModelRemovedWithItsLastSourceForgetsWhatItSent) {
  namespace control = tarvo_engine::control;
  namespace rows = tarvo_ingest::destination::rows;
  ASSERT_TRUE(
      control::sources::insert_source(state_->control(), "ads1", "Ads", "csv_upload", Json::object(), std::nullopt));
  warehouse(
      "CREATE TABLE raw.ads_ads1 AS SELECT * FROM (VALUES (DATE '2026-01-01', 10.0, 3, 'EUR')) "
      "AS t(day, cost, clicks, currency)");
  control::SemanticMapping mapping;
  mapping.id = "map-ads1";
  mapping.input_type = "source";
  mapping.source_id = "ads1";
  mapping.table_schema = "raw";
  mapping.table_name = "ads_ads1";
  mapping.data_type = "ad_data";
  mapping.column_mapping = {
      {"v_date", "day"}, {"v_spend", "cost"}, {"v_clicks", "clicks"}, {"v_currency_source", "currency"}};
  ASSERT_TRUE(control::upsert_semantic_mapping(state_->control(), mapping, {}, {}));
  auto made = tarvo_engine::models::ensure_tarvo_models_for(*state_, tarvo_engine::models::ModelScope::nothing());
  ASSERT_TRUE(made) << made.error().chain();
  auto ads = control::tarvo_model(state_->control(), "ads");
  ASSERT_TRUE(ads && *ads) << "qel's Ads model is made";

  Json constant{{"object", "events"},
                {"mode", "full_refresh"},
                {"mapping",
                 {{"event", {{"value", "Ad day"}}},
                  {"distinct_id", {{"value", "ads"}}},
                  {"time", {{"value", "2026-01-01T00:00:00Z"}}},
                  {"$insert_id", {{"value", "a1"}}}}}};
  auto added = send("POST", "/v1/destinations/d1/syncs",
                    Json{{"input", {{"kind", "model"}, {"id", (*ads)->id}}}, {"settings", constant}}.dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  const std::string id = Json::parse(added.body)["id"];
  {
    auto reader = state_->workspace().reader();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(rows::ensure_state(*reader));
    auto done = rows::commit(*reader, id, "j0", rows::SentChange::Record, {{"a1", "h1", ""}}, {}, std::nullopt);
    ASSERT_TRUE(done) << done.error().chain();
  }

  auto removed = send("DELETE", "/v1/sources/ads1");
  ASSERT_EQ(removed.status, 204u) << removed.body;
  auto gone = control::tarvo_model(state_->control(), "ads");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone) << "the model went with its last source";
  EXPECT_EQ(Json::parse(send("GET", "/v1/destinations/d1/syncs").body)["data"], Json::array());
  auto reader = state_->workspace().reader();
  ASSERT_TRUE(reader);
  auto sent = rows::sent_count(*reader, id);
  ASSERT_TRUE(sent) << sent.error().chain();
  EXPECT_EQ(*sent, 0);
}

TEST_F(SyncRoutes, APickedListIsStoredAsItIsWithoutAskingTheDestination) {
  warehouse(
      "CREATE TABLE raw.shopify_s1_buyers (email VARCHAR); INSERT INTO raw.shopify_s1_buyers VALUES ('a@x.test')");
  Json body{{"input", input("shopify_s1_buyers")},
            {"settings",
             {{"object", "audience_members"},
              {"mode", "hash_diff"},
              {"mapping", {{"email", {{"column", "email"}}}}},
              {"target", {{"id", "7"}, {"name", "VIP"}}}}}};
  auto r = send("POST", "/v1/destinations/meta/syncs", body.dump());
  ASSERT_EQ(r.status, 201u) << r.body;
  auto sync = Json::parse(r.body);
  EXPECT_EQ(sync["settings"]["target"], (Json{{"id", "7"}, {"name", "VIP"}}));
  EXPECT_EQ(sync["name"], "shopify_s1_buyers \u2192 Audience");
}

// A change of a list sync that sends the same object to the same list keeps
// the rows it sent there and clears only its refusals and cursor; another
// list starts again from nothing.
TEST_F(SyncRoutes, AListSyncChangedForTheSameListKeepsWhatItSent) {
  namespace rows = tarvo_ingest::destination::rows;
  warehouse(
      "CREATE TABLE raw.shopify_s1_buyers (email VARCHAR); INSERT INTO raw.shopify_s1_buyers VALUES ('a@x.test')");
  auto audience = [](const Json& transforms, const std::string& list) {
    return Json{{"object", "audience_members"},
                {"mode", "hash_diff"},
                {"mapping", {{"email", {{"column", "email"}, {"transforms", transforms}}}}},
                {"target", {{"id", list}}}};
  };
  auto added = send("POST", "/v1/destinations/meta/syncs",
                    Json{{"input", input("shopify_s1_buyers")}, {"settings", audience(Json::array(), "7")}}.dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  const std::string id = Json::parse(added.body)["id"];
  struct Case {
    const char* change;
    Json settings;
    std::int64_t sent;
    const char* event;
  } cases[] = {
      {"another mapping, the same list", audience(Json::array({Json{{"op", "trim"}}}), "7"), 1,
       "sync changed; it keeps what it sent to the same list"},
      {"another list", audience(Json::array({Json{{"op", "trim"}}}), "8"), 0,
       "sync changed; its next run sends every row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    {
      auto reader = state_->workspace().reader();
      ASSERT_TRUE(reader);
      ASSERT_TRUE(rows::ensure_state(*reader));
      auto done = rows::commit(*reader, id, "j0", rows::SentChange::Record, {{"k1", "h1", ""}},
                               {{"k2", "h2", "data", "refused", std::nullopt, std::nullopt}}, std::string("c1"));
      ASSERT_TRUE(done) << done.error().chain();
    }
    slog::Capture log(slog::Level::Info);
    auto changed = send("PATCH", "/v1/destinations/meta/syncs/" + id, Json{{"settings", c.settings}}.dump());
    ASSERT_EQ(changed.status, 200u) << changed.body;
    EXPECT_EQ(Json::parse(changed.body)["settings"]["target"]["id"], c.settings["target"]["id"]);
    EXPECT_EQ(log.count(c.event), 1u);
    auto reader = state_->workspace().reader();
    ASSERT_TRUE(reader);
    auto sent = rows::sent_count(*reader, id);
    ASSERT_TRUE(sent) << sent.error().chain();
    EXPECT_EQ(*sent, c.sent);
    auto refused = rows::rejected(*reader, id, 10);
    ASSERT_TRUE(refused) << refused.error().chain();
    EXPECT_TRUE(refused->empty());
    auto cursor = rows::saved_cursor(*reader, id);
    ASSERT_TRUE(cursor) << cursor.error().chain();
    EXPECT_FALSE(*cursor);
  }
  auto rejected = send("GET", "/v1/destinations/meta/syncs/" + id + "/rejected");
  EXPECT_EQ(rejected.body, R"({"data":[]})");
}

// A destination whose lists are made on it: a sync that names a new list
// makes it there before the sync is stored.
const char* const kListy =
    "destination: listy\n"
    "version: 1\n"
    "display_name: Listy\n"
    "hosts: [api.listy.test]\n"
    "http: {base_url: 'https://api.listy.test'}\n"
    "auth: {type: oauth2, service: listy}\n"
    "setup:\n"
    "  sections: []\n"
    "  fields: []\n"
    "  options:\n"
    "    lists:\n"
    "      request: {url: /lists}\n"
    "      records: {path: data}\n"
    "      value: '{{ record.id }}'\n"
    "      label: '{{ record.name }}'\n"
    "check: {request: {url: /me}}\n"
    "objects:\n"
    "  members:\n"
    "    label: Members\n"
    "    modes: [full_refresh]\n"
    "    resend: safe\n"
    "    fields: {email: {label: Email}}\n"
    "    batch: {rows: 10}\n"
    "    request: {method: POST, url: '/lists/{{ target.id }}/members'}\n"
    "    body: {rows_at: rows, row: {email: {field: email}}}\n"
    "    target:\n"
    "      label: List\n"
    "      options: lists\n"
    "      create:\n"
    "        request: {method: POST, url: /lists, json: {name: '{{ target.name }}'}}\n"
    "        id: id\n";

class SyncRoutesMakingLists : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    test::EngineOptions options;
    options.overrides.connector_bases["listy"] = provider_.base_url();
    start(options);
    auto saved = ask("PUT", "/v1/custom-destinations/listy", Json{{"yaml", kListy}}.dump(),
                     {{"Content-Type", "application/json"}});
    ASSERT_EQ(saved.status, 200u) << saved.body;
    ASSERT_TRUE(state_->secrets()->save(
        "destination:d1",
        Json{{"access_token", "tok"}, {"refresh_token", "rt"}, {"expires_at", "2099-01-01T00:00:00Z"}}));
  }

  // The shop source s1, the Listy destination d1 and the source's table of
  // one buyer; again after a removal, what was removed comes back.
  void shop_and_listy() {
    auto made = state_->control().with([](sqlite::Connection& conn) {
      return conn.exec(
          "INSERT OR IGNORE INTO sources (id, name, connector, created_at, updated_at) VALUES "
          "('s1', 'Shop', 'shopify', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');"
          "INSERT OR IGNORE INTO destinations (id, name, connector, created_at, updated_at) VALUES "
          "('d1', 'Our Listy', 'listy', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');");
    });
    ASSERT_TRUE(made) << made.error().chain();
    auto table = state_->workspace().warehouse()->query(
        "CREATE OR REPLACE TABLE raw.shopify_s1_buyers (email VARCHAR); "
        "INSERT INTO raw.shopify_s1_buyers VALUES ('a@x.test')");
    ASSERT_TRUE(table) << table.error().chain();
  }

  test_support::FakeProvider provider_;
};

// A new list's name is sent trimmed, and its id is read from the create
// answer: a text as it stands, a number as its decimal text; an answer
// without a usable id stores no sync.
TEST_F(SyncRoutesMakingLists, ANewListTakesItsIdFromTheCreateAnswer) {
  ASSERT_NO_FATAL_FAILURE(shop_and_listy());
  const std::string no_id = "The engine failed: Listy made the list but its answer has no id at id.";
  struct Case {
    std::string answer;
    unsigned status;
    std::string id_or_error;
  } cases[] = {
      {R"({"id":"L9"})", 201, "L9"},  {R"({"id":42})", 201, "42"},    {R"({"id":""})", 500, no_id},
      {R"({"id":null})", 500, no_id}, {R"({"id":true})", 500, no_id}, {R"({"list":{"id":"L9"}})", 500, no_id},
      {"made it", 500, no_id},
  };
  const Json body{{"input", {{"kind", "source"}, {"id", "s1"}, {"table", "shopify_s1_buyers"}}},
                  {"settings",
                   {{"object", "members"},
                    {"mode", "full_refresh"},
                    {"mapping", {{"email", {{"column", "email"}}}}},
                    {"target", {{"id", "  "}, {"name", "VIP buyers "}}}}}};
  std::int64_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    provider_.script([&c](const test_support::Call&) { return test_support::Reply::json(200, c.answer); });
    const auto before = provider_.call_count();
    auto answer = ask("POST", "/v1/destinations/d1/syncs", body.dump(), {{"Content-Type", "application/json"}});
    ASSERT_EQ(answer.status, c.status) << answer.body;
    ASSERT_EQ(provider_.call_count(), before + 1) << "the list is made once";
    auto made = provider_.calls().back();
    EXPECT_EQ(made.path, "/lists");
    EXPECT_EQ(Json::parse(made.body), (Json{{"name", "VIP buyers"}}));
    if (c.status == 201) {
      ++stored;
      EXPECT_EQ(Json::parse(answer.body)["settings"]["target"], (Json{{"id", c.id_or_error}, {"name", "VIP buyers"}}));
    } else {
      EXPECT_EQ(Json::parse(answer.body)["error"], c.id_or_error);
    }
    auto syncs = Json::parse(ask("GET", "/v1/destinations/d1/syncs").body)["data"];
    EXPECT_EQ(static_cast<std::int64_t>(syncs.size()), stored);
  }
}

// A destination or an input removed while the sync's new list was being made
// on the destination: the sync is not stored and the answer says what is
// gone, as it does when that was gone at the first check, where the insert
// failed on its key and answered 500 with SQLite's sentence.
TEST_F(SyncRoutesMakingLists, ADestinationOrInputRemovedWhileItsListIsMadeStoresNoSync) {
  struct Making {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool answer = false;
  };
  auto making = std::make_shared<Making>();
  provider_.script([making](const test_support::Call& c) {
    if (c.path != "/lists") return test_support::Reply{.status = 404};
    std::unique_lock lock(making->mutex);
    making->asked = true;
    making->changed.notify_all();
    making->changed.wait_for(lock, std::chrono::seconds(30), [&] { return making->answer; });
    return test_support::Reply::json(200, R"({"id":"L1"})");
  });
  struct Case {
    const char* removed;
    const char* removal;
    unsigned status;
    std::string error;
  } cases[] = {
      {"the destination", "DELETE FROM destinations WHERE id = 'd1'", 404, "No destination with this id."},
      {"the input's source", "DELETE FROM sources WHERE id = 's1'", 400, "The input: its source was removed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removed);
    {
      std::lock_guard lock(making->mutex);
      making->asked = false;
      making->answer = false;
    }
    ASSERT_NO_FATAL_FAILURE(shop_and_listy());
    const Json body{{"input", {{"kind", "source"}, {"id", "s1"}, {"table", "shopify_s1_buyers"}}},
                    {"settings",
                     {{"object", "members"},
                      {"mode", "full_refresh"},
                      {"mapping", {{"email", {{"column", "email"}}}}},
                      {"target", {{"name", "VIP"}}}}}};
    rt::http::Response answer;
    std::thread adding([&] {
      answer = ask("POST", "/v1/destinations/d1/syncs", body.dump(), {{"Content-Type", "application/json"}});
    });
    {
      std::unique_lock lock(making->mutex);
      making->changed.wait_for(lock, std::chrono::seconds(30), [&] { return making->asked; });
      EXPECT_TRUE(making->asked) << "the list is made";
    }
    auto removed = state_->control().with([&](sqlite::Connection& conn) { return conn.exec(c.removal); });
    ASSERT_TRUE(removed) << removed.error().chain();
    {
      std::lock_guard lock(making->mutex);
      making->answer = true;
    }
    making->changed.notify_all();
    adding.join();
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(Json::parse(answer.body).value("error", ""), c.error) << answer.body;
    auto syncs = state_->control().with([](sqlite::Connection& conn) -> std::int64_t {
      auto st = conn.prepare("SELECT count(*) FROM destination_syncs");
      return st && st->step().value_or(false) ? st->column_int64(0).value_or(-1) : -1;
    });
    EXPECT_EQ(syncs, 0);
  }
}

// A change of what a sync sends holds its destination from the check to the
// end, through the making of its new list: a push asked for meanwhile is
// refused, where it read the old settings and noted its rows as sent to the
// list the change had just forgotten them for; a push an import asks for
// meanwhile runs once the change is stored, to the new list.
TEST_F(SyncRoutesMakingLists, APushAskedWhileASyncsNewListIsMadeWaitsForTheChange) {
  struct Making {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool answer = false;
    std::vector<std::string> members;  // the paths rows were sent to
  };
  auto making = std::make_shared<Making>();
  provider_.script([making](const test_support::Call& c) {
    std::unique_lock lock(making->mutex);
    if (c.path != "/lists") {
      making->members.push_back(c.path);
      return test_support::Reply::json(200, "{}");
    }
    making->asked = true;
    making->changed.notify_all();
    making->changed.wait_for(lock, std::chrono::seconds(30), [&] { return making->answer; });
    return test_support::Reply::json(200, R"({"id":"L1"})");
  });
  ASSERT_NO_FATAL_FAILURE(shop_and_listy());
  auto settings = [](const Json& target) {
    return Json{{"object", "members"},
                {"mode", "full_refresh"},
                {"mapping", {{"email", {{"column", "email"}}}}},
                {"target", target}};
  };
  const Json body{{"input", {{"kind", "source"}, {"id", "s1"}, {"table", "shopify_s1_buyers"}}},
                  {"settings", settings(Json{{"id", "L0"}, {"name", "Old"}})}};
  auto added = ask("POST", "/v1/destinations/d1/syncs", body.dump(), {{"Content-Type", "application/json"}});
  ASSERT_EQ(added.status, 201u) << added.body;
  const std::string path = "/v1/destinations/d1/syncs/" + Json::parse(added.body)["id"].get<std::string>();

  rt::http::Response answer;
  std::thread changing([&] {
    answer = ask("PATCH", path, Json{{"settings", settings(Json{{"name", "VIP"}})}}.dump(),
                 {{"Content-Type", "application/json"}});
  });
  {
    std::unique_lock lock(making->mutex);
    making->changed.wait_for(lock, std::chrono::seconds(30), [&] { return making->asked; });
    EXPECT_TRUE(making->asked) << "the list is made";
  }
  for (const char* trigger : {"manual", "upstream"}) {
    auto started = tarvo_engine::destinations::start_push(*state_, "d1", trigger);
    EXPECT_FALSE(started) << trigger << " started " << (started ? *started : "");
    if (!started) {
      EXPECT_EQ(started.error().status, 409) << trigger;
    }
  }
  {
    std::lock_guard lock(making->mutex);
    making->answer = true;
  }
  making->changed.notify_all();
  changing.join();
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(Json::parse(answer.body)["settings"]["target"]["id"], "L1");

  // The import's push comes after the change and sends to the new list.
  std::optional<tarvo_engine::control::JobRow> push;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    auto jobs = tarvo_engine::control::jobs(state_->control(), std::string_view("d1"), 10);
    ASSERT_TRUE(jobs);
    if (jobs->size() == 1 && (*jobs)[0].finished_at && !state_->running().is_running("d1")) {
      push = (*jobs)[0];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(push) << "one push follows the change";
  EXPECT_EQ(push->trigger, "upstream");
  EXPECT_EQ(push->status, "completed") << push->error.value_or("");
  std::lock_guard lock(making->mutex);
  EXPECT_EQ(making->members, std::vector<std::string>{"/lists/L1/members"});
}

// A sync's removal holds its destination until the sync and what it sent are
// gone (here kept waiting for the warehouse): a push asked for meanwhile is
// refused, where it could read the sync, send its rows and note them again.
TEST_F(SyncRoutesMakingLists, APushAskedWhileASyncIsRemovedIsRefused) {
  ASSERT_NO_FATAL_FAILURE(shop_and_listy());
  const Json body{{"input", {{"kind", "source"}, {"id", "s1"}, {"table", "shopify_s1_buyers"}}},
                  {"settings",
                   {{"object", "members"},
                    {"mode", "full_refresh"},
                    {"mapping", {{"email", {{"column", "email"}}}}},
                    {"target", {{"id", "L0"}, {"name", "Old"}}}}}};
  auto added = ask("POST", "/v1/destinations/d1/syncs", body.dump(), {{"Content-Type", "application/json"}});
  ASSERT_EQ(added.status, 201u) << added.body;
  const std::string path = "/v1/destinations/d1/syncs/" + Json::parse(added.body)["id"].get<std::string>();
  provider_.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });

  test::HeldRemoval removal(state_->workspace(), [&] { return ask("DELETE", path); });
  ASSERT_TRUE(removal.started()) << "nothing else holds the warehouse";
  EXPECT_TRUE(removal.holds(state_->running(), "d1")) << "the removal holds the destination";
  auto started = tarvo_engine::destinations::start_push(*state_, "d1", "manual");
  EXPECT_FALSE(started) << "started " << (started ? *started : "");
  auto removed = removal.finish();
  EXPECT_EQ(removed.status, 204u) << removed.body;
  EXPECT_FALSE(state_->running().is_running("d1")) << "the removal gives the slot back";
  auto jobs = tarvo_engine::control::jobs(state_->control(), std::string_view("d1"), 10);
  ASSERT_TRUE(jobs);
  EXPECT_TRUE(jobs->empty()) << "no push ran";
  EXPECT_TRUE(provider_.calls().empty());
}

}  // namespace
