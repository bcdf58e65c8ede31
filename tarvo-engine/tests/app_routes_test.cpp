// The app routes: summaries, operations under the agent access, dry runs,
// the approval the syncs need, the tables of an app's connector, and a new
// source made from an app with its credentials.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "duck/duck.hpp"
#include "engine/control/destinations.hpp"
#include "engine/control/sources.hpp"
#include "engine/secrets/secret_store.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace control = tarvo_engine::control;

class AppRoutes : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
    ASSERT_TRUE(control::sources::insert_source(state_->control(), "s1", "Stripe", "stripe", Json{{"account", "a"}},
                                                std::nullopt));
  }
  rt::http::Response send(std::string method, std::string target, std::optional<Json> body = {},
                          std::vector<rt::http::Header> headers = {}) {
    std::string text;
    if (body) {
      text = body->dump();
      headers.push_back({"Content-Type", "application/json"});
    }
    return ask(std::move(method), std::move(target), std::move(text), std::move(headers));
  }
  std::vector<rt::http::Header> person() { return {{"x-qel-approval-key", state_->approval_key()}}; }
  void set_access(const std::string& access) {
    auto r = send("PATCH", "/v1/apps/s1", Json{{"agentAccess", access}}, person());
    ASSERT_EQ(r.status, 200u) << r.body;
  }
  void warehouse(const std::string& sql) {
    auto conn = state_->workspace().warehouse();
    auto r = conn->query(sql);
    ASSERT_TRUE(r) << r.error().chain();
  }
};

TEST_F(AppRoutes, EverySourceHasAnAppWithItsBuiltInOperations) {
  Json listed = Json::parse(send("GET", "/v1/apps").body)["data"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "app-src-s1");
  EXPECT_EQ(listed[0]["agentAccess"], "read");
  EXPECT_EQ(listed[0]["capabilities"], Json::array({"source"}));
  EXPECT_EQ(listed[0]["operationsCount"], 2);
  auto shown = send("GET", "/v1/apps/s1");
  ASSERT_EQ(shown.status, 200u);
  Json one = Json::parse(shown.body);
  EXPECT_EQ(one["app"], listed[0]);
  EXPECT_EQ(one["operations"][0]["name"], "list_tables");
  EXPECT_EQ(one["operations"][1], Json::parse(R"({"name": "sync_source", "label": "Sync source now",
      "description": "Trigger an immediate data import for this app's source.", "kind": "source",
      "mutating": true, "requiresApproval": true})"));
  Json ops = Json::parse(send("GET", "/v1/apps/app-src-s1/operations").body);
  EXPECT_EQ(ops["appName"], "Stripe");
  EXPECT_EQ(ops["operations"], one["operations"]);
  EXPECT_EQ(send("GET", "/v1/apps/nope").body, R"({"error":"App not found."})");
}

TEST_F(AppRoutes, OperationsRunUnderTheAgentAccessAndTheSyncsNeedApproval) {
  const std::string read_only =
      "Stripe is set to Read only. Switch Agent Access to Read + Write in Data ▸ Apps to allow `sync_source`.";
  const std::string off = "Agent access is turned off for Stripe. Enable Read or Read + Write in Data ▸ Apps.";
  const std::string approval = "Action `sync_source` (mutating) requires explicit approval (`approved: true`).";
  struct Case {
    const char* access;
    Json body;
    unsigned status;
    std::string error;  // empty: no error
  } cases[] = {
      {"read", {{"operation", "list_tables"}}, 200, ""},
      {"read", {{"operation", "sync_source"}}, 403, read_only},
      {"read", {{"operation", "sync_source"}, {"approved", true}}, 403, read_only},
      {"read", {{"operation", " sync_source "}, {"dryRun", true}}, 200, ""},
      {"read", {{"operation", "SYNC_SOURCE"}}, 404, "Stripe has no operation `SYNC_SOURCE`."},
      {"read", {{"operation", "sync_destination"}}, 404, "Stripe has no operation `sync_destination`."},
      {"off", {{"operation", "list_tables"}}, 403, off},
      {"off", {{"operation", "sync_source"}, {"dryRun", true}}, 403, off},
      {"read_write", {{"operation", "sync_source"}}, 422, approval},
      {"read_write", {{"operation", "sync_source"}, {"approved", false}}, 422, approval},
      {"read_write", {{"operation", "sync_source"}, {"dryRun", true}}, 200, ""},
  };
  for (const auto& c : cases) {
    set_access(c.access);
    auto r = send("POST", "/v1/apps/s1/execute", c.body);
    EXPECT_EQ(r.status, c.status) << c.access << " " << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Json::parse(r.body)["error"], c.error) << c.access << " " << c.body;
    }
  }
  set_access("read");
  Json preview =
      Json::parse(send("POST", "/v1/apps/s1/execute", Json{{"operation", "sync_source"}, {"dryRun", true}}).body);
  EXPECT_EQ(preview, (Json{{"dryRun", true},
                           {"operation", "sync_source"},
                           {"sourceId", "s1"},
                           {"message", "Would start an import sync for Stripe."}}));
  // No job was started by any of these.
  EXPECT_EQ(Json::parse(send("GET", "/v1/sources/s1").body)["lastJobId"], nullptr);
}

TEST_F(AppRoutes, OnlyThePersonAtTheAppChangesTheAgentAccess) {
  struct Case {
    const char* what;
    std::vector<rt::http::Header> headers;
  } cases[] = {
      {"an agent", {{"x-qel-actor", "agent:Claude"}, {"x-qel-approval-key", ""}}},
      {"the MCP client", {{"x-qel-client", "qel-mcp"}}},
      {"no key", {}},
  };
  for (const auto& c : cases) {
    auto r = send("PATCH", "/v1/apps/s1", Json{{"agentAccess", "read_write"}}, c.headers);
    EXPECT_EQ(r.status, 403u) << c.what;
    EXPECT_EQ(r.body, R"({"error":"Only the person at the qel app can change what AI tools may do with an app."})");
  }
  EXPECT_EQ(Json::parse(send("GET", "/v1/apps/s1").body)["app"]["agentAccess"], "read");
  // A rename alone is anyone's.
  auto renamed = send("PATCH", "/v1/apps/s1", Json{{"name", "  Stripe EU "}}, {{"x-qel-actor", "agent:Claude"}});
  EXPECT_EQ(Json::parse(renamed.body)["name"], "Stripe EU");

  auto bogus = send("PATCH", "/v1/apps/s1", Json{{"agentAccess", " Bogus "}}, person());
  EXPECT_EQ(bogus.status, 400u);
  EXPECT_EQ(bogus.body, R"({"error":"Invalid agentAccess `bogus`. Expected `off`, `read`, or `read_write`."})");
  auto none = send("PATCH", "/v1/apps/s1", Json{{"agentAccess", " None"}, {"name", "  "}}, person());
  ASSERT_EQ(none.status, 200u) << none.body;
  EXPECT_EQ(Json::parse(none.body)["agentAccess"], "off");
  EXPECT_EQ(Json::parse(none.body)["name"], "Stripe EU");
}

TEST_F(AppRoutes, ListTablesShowsTheConnectorsRawTablesWithTheirRows) {
  warehouse("CREATE TABLE raw.stripe_charges AS SELECT * FROM range(3) t(i)");
  warehouse("CREATE TABLE raw.stripe_s2_refunds AS SELECT * FROM range(0) t(i)");
  warehouse("CREATE TABLE raw.stripex_other AS SELECT * FROM range(5) t(i)");
  auto r = send("POST", "/v1/apps/s1/execute", Json{{"operation", "list_tables"}, {"dryRun", true}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"sourceId": "s1", "tables": [
      {"schema": "raw", "table": "stripe_charges", "rows": 3},
      {"schema": "raw", "table": "stripe_s2_refunds", "rows": 0}]})"));
  // The same question by hand.
  auto conn = state_->workspace().warehouse();
  auto hand = conn->query(
      "SELECT string_agg(table_name || ':' || (CASE table_name WHEN 'stripe_charges' THEN (SELECT count(*) FROM "
      "raw.stripe_charges) ELSE (SELECT count(*) FROM raw.stripe_s2_refunds) END), ',' ORDER BY table_name) FROM "
      "duckdb_tables() WHERE schema_name = 'raw' AND starts_with(table_name, 'stripe_')");
  ASSERT_TRUE(hand);
  auto counted = hand->text(0, 0);
  ASSERT_TRUE(counted);
  EXPECT_EQ(*counted, std::optional<std::string>("stripe_charges:3,stripe_s2_refunds:0"));
}

TEST_F(AppRoutes, ANewSourceFromAnAppCarriesItsConnectorConfigAndCredentials) {
  ASSERT_TRUE(state_->secrets()->save("source:s1", Json{{"api_key", "sk_live"}}));
  auto r = send("POST", "/v1/apps/s1/sources", Json::object());
  ASSERT_EQ(r.status, 201u) << r.body;
  Json made = Json::parse(r.body);
  EXPECT_EQ(made["appId"], "app-src-s1");
  std::string id = made["source"]["id"];
  EXPECT_EQ(made["source"]["name"], "Stripe");
  EXPECT_EQ(made["source"]["connector"], "stripe");
  EXPECT_EQ(*state_->secrets()->load("source:" + id), (Json{{"api_key", "sk_live"}}));
  // The app keeps its source; the new one gets an app of its own.
  EXPECT_EQ(Json::parse(send("GET", "/v1/apps/s1").body)["app"]["sourceId"], "s1");
  EXPECT_EQ(Json::parse(send("GET", "/v1/apps/" + id).body)["app"]["id"], "app-src-" + id);

  auto named = send("POST", "/v1/apps/s1/sources", Json{{"name", " Stripe 2 "}, {"scheduleMinutes", 60}});
  EXPECT_EQ(Json::parse(named.body)["source"]["name"], "Stripe 2");
  EXPECT_EQ(send("POST", "/v1/apps/s1/sources", Json{{"scheduleMinutes", 60.5}}).status, 422u);
  // Stripe is no destination.
  auto refused = send("POST", "/v1/apps/s1/destinations", Json::object());
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"error":"Connector `stripe` does not support destinations."})");
  EXPECT_EQ(Json::parse(send("GET", "/v1/destinations").body)["data"].size(), 0u) << "nothing was stored";
}

TEST_F(AppRoutes, ANewDestinationFromAnAppCarriesItsConfigAndCredentialsAndItsSyncStarts) {
  ASSERT_TRUE(control::destinations::insert_destination(state_->control(), "d1", "Mixpanel", "mixpanel",
                                                        Json{{"region", "eu"}}, {}));
  ASSERT_TRUE(state_->secrets()->save("destination:d1", Json{{"api_secret", "mp_secret"}}));
  auto r = send("POST", "/v1/apps/d1/destinations", Json{{"name", "  "}});
  ASSERT_EQ(r.status, 201u) << r.body;
  Json made = Json::parse(r.body);
  EXPECT_EQ(made["appId"], "app-dst-d1");
  std::string id = made["destination"]["id"];
  EXPECT_NE(id, "d1");
  EXPECT_EQ(made["destination"]["name"], "Mixpanel") << "a blank name takes the app's";
  EXPECT_EQ(made["destination"]["connector"], "mixpanel");
  EXPECT_EQ(made["destination"]["config"], (Json{{"region", "eu"}}));
  EXPECT_EQ(made["destination"]["syncs"], Json::array());
  EXPECT_EQ(*state_->secrets()->load("destination:" + id), (Json{{"api_secret", "mp_secret"}}));
  // The app keeps its destination; the new one gets an app of its own.
  EXPECT_EQ(Json::parse(send("GET", "/v1/apps/d1").body)["app"]["destinationId"], "d1");
  EXPECT_EQ(Json::parse(send("GET", "/v1/apps/" + id).body)["app"]["id"], "app-dst-" + id);
  EXPECT_EQ(send("POST", "/v1/apps/nope/destinations", Json::object()).status, 404u);

  // The app's push, once approved, starts as POST /v1/destinations/{id}/sync does.
  ASSERT_EQ(send("PATCH", "/v1/apps/d1", Json{{"agentAccess", "read_write"}}, person()).status, 200u);
  auto dry = send("POST", "/v1/apps/d1/execute", Json{{"operation", "sync_destination"}, {"dryRun", true}});
  ASSERT_EQ(dry.status, 200u) << dry.body;
  EXPECT_EQ(Json::parse(dry.body)["message"], "Would start a push sync for Mixpanel.");
  auto started = send("POST", "/v1/apps/d1/execute", Json{{"operation", "sync_destination"}, {"approved", true}});
  ASSERT_EQ(started.status, 200u) << started.body;
  Json job = Json::parse(started.body);
  EXPECT_EQ(job["destinationId"], "d1");
  ASSERT_TRUE(job["job"]["jobId"].is_string()) << started.body;
}

}  // namespace
