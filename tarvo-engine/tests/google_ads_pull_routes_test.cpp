// A Google Ads source's pull, drafts and merge through the engine's routes,
// against a loopback stand-in for the Google Ads API that answers as
// Google's public REST reference describes `googleAdsFields:search` and
// `customers/{id}/googleAds:search` (pages of `results` in lower camel case,
// `nextPageToken` while more follow). The stand-in is reached through the
// google_ads connector's base override; nothing calls Google.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/google_ads.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/google_ads_publish/batch.hpp"
#include "engine/google_ads_pull/access.hpp"
#include "engine/google_ads_pull/pull.hpp"
#include "engine/google_ads_pull/type_access.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/secrets/secret_store.hpp"
#include "fake_provider.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "support/full_control_db.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace gt = tarvo_engine::google_ads_types;
using gt::FieldAccess;
using gt::FieldKind;

const std::vector<rt::http::Header> kJson{{"Content-Type", "application/json"}};
constexpr const char* kCustomer = "1234567890";
constexpr const char* kCampaign = "customers/1234567890/campaigns/1";
constexpr const char* kGroup = "customers/1234567890/adGroups/2";
constexpr const char* kKeyword = "customers/1234567890/adGroupCriteria/2~3";

std::string error_of(const rt::http::Response& r) {
  auto j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : r.body;
}

std::string version() {
  auto v = tarvo_engine::google_ads_pull::api_version();
  return v ? *v : "";
}

gt::FieldType field(std::string path, FieldKind kind, FieldAccess access = FieldAccess::Editable,
                    std::vector<std::string> choices = {}) {
  return {std::move(path), kind, std::move(choices), false, access};
}

// The six planned kinds with the fields the tests touch.
gt::TypeList types() {
  gt::TypeList t;
  t.format = gt::current_format;
  t.api_version = version();
  const std::vector<std::string> status = {"ENABLED", "PAUSED", "REMOVED"};
  auto name = [] { return field("resource_name", FieldKind::Text, FieldAccess::CreateOnly); };
  t.resources["campaign_budget"] = {
      "campaign_budget", "campaignBudgets", {name(), field("amount_micros", FieldKind::Integer)}, {}};
  t.resources["campaign"] = {
      "campaign",
      "campaigns",
      {name(), field("name", FieldKind::Text), field("status", FieldKind::Choice, FieldAccess::Editable, status),
       field("advertising_channel_type", FieldKind::Choice, FieldAccess::CreateOnly, {"SEARCH"})},
      {}};
  t.resources["campaign_criterion"] = {
      "campaign_criterion",
      "campaignCriteria",
      {name(), field("campaign", FieldKind::Text, FieldAccess::CreateOnly),
       field("location.geo_target_constant", FieldKind::Text, FieldAccess::CreateOnly)},
      {}};
  t.resources["ad_group"] = {
      "ad_group",
      "adGroups",
      {name(), field("campaign", FieldKind::Text, FieldAccess::CreateOnly), field("name", FieldKind::Text),
       field("status", FieldKind::Choice, FieldAccess::Editable, status)},
      {}};
  t.resources["ad_group_criterion"] = {
      "ad_group_criterion",
      "adGroupCriteria",
      {name(), field("ad_group", FieldKind::Text, FieldAccess::CreateOnly),
       field("keyword.text", FieldKind::Text, FieldAccess::CreateOnly),
       field("keyword.match_type", FieldKind::Choice, FieldAccess::CreateOnly, {"EXACT", "PHRASE", "BROAD"}),
       field("status", FieldKind::Choice, FieldAccess::Editable, status)},
      {}};
  t.resources["ad_group_ad"] = {
      "ad_group_ad", "adGroupAds", {name(), field("ad_group", FieldKind::Text, FieldAccess::CreateOnly)}, {}};
  return t;
}

class GoogleAdsPullRoutes : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    google.script([this](const test_support::Call& c) { return answer(c); });
  }
  void begin(const char* customer = kCustomer) {
    test::EngineOptions options;
    options.settings = {{"ads_manager_enabled", "on"}};
    options.overrides.connector_bases["google_ads"] = google.base_url();
    options.overrides.sign_in_base = google.base_url() + "/sign-in/";
    options.overrides.google_ads_base = google.base_url();
    start(std::move(options));
    exec(fmt::format(
        "INSERT INTO sources (id, name, connector, config, created_at, updated_at) VALUES ('g', 'G', 'google_ads', "
        "'{{\"customer_id\":\"{}\"}}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        customer));
    exec(
        "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('s', 'Shop', 'shopify', "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    auto expires = std::chrono::system_clock::now() + std::chrono::hours(1);
    auto saved = state_->secrets()->save(
        "source:g", Json{{"access_token", "token-1"},
                         {"refresh_token", "refresh-1"},
                         {"expires_at", date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(expires))}});
    ASSERT_TRUE(saved) << saved.error().chain();
    tarvo_engine::control::ControlDb::Hold hold(state_->control());
    auto stored = tarvo_engine::control::google_ads::save_types(hold.connection(), types(), "2026-01-01T00:00:00Z");
    ASSERT_TRUE(stored) << stored.error().chain();
  }
  void exec(const std::string& sql) {
    tarvo_engine::control::ControlDb::Hold hold(state_->control());
    auto r = hold.connection().exec(sql);
    ASSERT_TRUE(r) << r.error().chain();
  }

  // Google's side: the objects of each kind as search rows.
  test_support::Reply answer(const test_support::Call& c) {
    std::lock_guard lock(mutex);
    if (c.path.find("/sign-in/") != std::string::npos) {
      ++renewals;
      // Google's answer to a refresh token it no longer takes.
      if (renewal_refused)
        return test_support::Reply::json(
            400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})");
      // A refusal that quotes the refresh token it was sent.
      if (renewal_echo) {
        const std::string sent = Json::parse(c.body).value("refresh_token", "");
        return test_support::Reply::json(
            400, Json{{"error", "invalid_grant"}, {"message", "refresh token " + sent + " is revoked"}}.dump());
      }
      return test_support::Reply::json(200, R"({"access_token":"token-2","expires_in":3599})");
    }
    // Google's answer to a token it no longer takes (AuthenticationError, UNAUTHENTICATED).
    if (refused_token && c.header("Authorization") == "Bearer " + *refused_token)
      return test_support::Reply::json(
          401, R"({"error":{"code":401,"message":"Request had invalid authentication credentials.",)"
               R"("status":"UNAUTHENTICATED"}})");
    if (c.path.ends_with("/googleAdsFields:search")) {
      if (fields_status != 200) return test_support::Reply::json(fields_status, R"({"error":{"message":"denied"}})");
      Json results = Json::array();
      for (const auto& [kind, type] : types().resources)
        for (const auto& f : type.fields) results.push_back({{"name", kind + "." + f.path}, {"selectable", true}});
      return test_support::Reply::json(200, Json{{"results", results}}.dump());
    }
    if (c.path.ends_with("/geoTargetConstants:suggest")) {
      if (suggest_status != 200) return test_support::Reply::json(suggest_status, "{}");
      return test_support::Reply::json(
          200, R"({"geoTargetConstantSuggestions":[{"geoTargetConstant":{"resourceName":"geoTargetConstants/1003854",)"
               R"("canonicalName":"Berlin,Germany","targetType":"City","status":"ENABLED"},"locale":"en"}]})");
    }
    if (c.path.ends_with(fmt::format("/customers/{}/googleAds:search", kCustomer))) {
      // A gateway's refusal that quotes the request back.
      if (echo_status)
        return test_support::Reply::json(
            echo_status,
            Json{{"error", {{"message", "Request had Authorization: " + c.header("Authorization") + " (refused)"}}}}
                .dump());
      auto body = Json::parse(c.body);
      std::string query = body["query"];
      auto from = query.find(" FROM ");
      std::string kind = query.substr(from + 6, query.find(' ', from + 6) - from - 6);
      if (query.find("segments.date BETWEEN '") != std::string::npos)
        return test_support::Reply::json(200, Json{{"results", report_rows(kind, query)}}.dump());
      if (broken_page && kind == "campaign")
        return test_support::Reply::json(200, R"({"results":[],"nextPageToken":"next"})");
      Json rows = rows_of(kind);
      // Keywords come in two pages.
      if (kind == "ad_group_criterion" && !body.contains("pageToken"))
        return test_support::Reply::json(200,
                                         Json{{"results", Json::array({rows[0]})}, {"nextPageToken", "p2"}}.dump());
      if (kind == "ad_group_criterion") rows.erase(rows.begin());
      return test_support::Reply::json(200, Json{{"results", rows}}.dump());
    }
    return test_support::Reply{.status = 404};
  }
  Json rows_of(const std::string& kind) {
    if (kind == "campaign")
      return Json::array({{{"campaign",
                            {{"resourceName", kCampaign},
                             {"name", campaign_name},
                             {"status", "ENABLED"},
                             {"advertisingChannelType", "SEARCH"}}}}});
    if (kind == "campaign_criterion")
      return Json::array({{{"campaignCriterion",
                            {{"resourceName", "customers/1234567890/campaignCriteria/1~1003854"},
                             {"campaign", kCampaign},
                             {"location", {{"geoTargetConstant", "geoTargetConstants/1003854"}}}}}}});
    if (kind == "geo_target_constant")
      return Json::array({{{"geoTargetConstant",
                            {{"resourceName", "geoTargetConstants/1003854"},
                             {"canonicalName", "Berlin,Germany"},
                             {"targetType", "City"},
                             {"status", "ENABLED"}}}}});
    if (kind == "ad_group")
      return Json::array(
          {{{"adGroup",
             {{"resourceName", kGroup}, {"campaign", kCampaign}, {"name", "Shoes"}, {"status", "ENABLED"}}}}});
    if (kind == "ad_group_criterion")
      return Json::array({{{"adGroupCriterion",
                            {{"resourceName", kKeyword},
                             {"adGroup", kGroup},
                             {"keyword", {{"text", "red shoes"}, {"matchType", "EXACT"}}},
                             {"status", "ENABLED"}}}},
                          {{"adGroupCriterion",
                            {{"resourceName", "customers/1234567890/adGroupCriteria/2~4"},
                             {"adGroup", kGroup},
                             {"keyword", {{"text", "blue shoes"}, {"matchType", "PHRASE"}}},
                             {"status", "ENABLED"}}}}});
    return Json::array();
  }

  // The report rows of one report resource whose day lies in the query's
  // BETWEEN 'first' AND 'last' (Google's rows are its days, both included).
  Json report_rows(const std::string& kind, const std::string& query) {
    auto at = query.find("segments.date BETWEEN '") + 23;
    const std::string first = query.substr(at, 10);
    const std::string last = query.substr(query.find("AND '", at) + 5, 10);
    auto it = reports.find(kind);
    Json rows = Json::array();
    if (it == reports.end()) return rows;
    for (const auto& row : it->second) {
      const std::string day = row["segments"]["date"];
      if (day >= first && day <= last) rows.push_back(row);
    }
    return rows;
  }
  // Syncs the named streams of source g and waits (bounded) until the job has ended.
  std::string sync(const std::vector<std::string>& streams) {
    auto r = ask("POST", "/v1/sources/g/sync", Json{{"streams", streams}}.dump(), kJson);
    EXPECT_EQ(r.status, 202u) << r.body;
    if (r.status != 202) return "";
    const std::string job = Json::parse(r.body)["jobId"];
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < until) {
      auto source = Json::parse(ask("GET", "/v1/sources/g").body);
      if (source["lastJobId"] == job && source["lastJobStatus"] != "queued" && source["lastJobStatus"] != "running" &&
          !state_->running().is_running("g"))
        return source["lastJobStatus"];
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "still running";
  }

  // Starts a pull and waits (bounded) until it has ended.
  Json pull() {
    auto r = ask("POST", "/v1/ads/google/g/pull");
    EXPECT_EQ(r.status, 202u) << r.body;
    EXPECT_EQ(Json::parse(r.body)["state"], "running");
    for (int i = 0; i < 4000; ++i) {
      auto now = Json::parse(ask("GET", "/v1/ads/google/g/pull").body);
      if (now["state"] != "running") return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the pull did not end";
    return Json();
  }
  rt::http::Response patch(const Json& body) { return ask("PATCH", "/v1/ads/google/g/drafts", body.dump(), kJson); }
  std::size_t searches() {
    std::size_t n = 0;
    for (const auto& c : google.calls())
      if (c.path.ends_with("googleAds:search")) ++n;
    return n;
  }
  std::string mirror() {
    tarvo_engine::control::ControlDb::Hold hold(state_->control());
    auto st = hold.connection().prepare(
        "SELECT group_concat(resource_name || '=' || local, ' ') FROM (SELECT * FROM google_ads_objects "
        "WHERE source_id = 'g' ORDER BY resource_name)");
    EXPECT_TRUE(st);
    auto row = st->step();
    return row && *row ? st->column_text(0).value_or("") : "";
  }

  test_support::FakeProvider google;
  std::mutex mutex;
  // Google's report rows by the resource a report query reads.
  std::map<std::string, std::vector<Json>> reports;
  std::string campaign_name = "Spring";
  int fields_status = 200;
  int suggest_status = 200;
  // Not 0: each search is refused with this status, quoting its request.
  int echo_status = 0;
  bool broken_page = false;
  // The token Google refuses, and the renewals asked of the sign-in service.
  std::optional<std::string> refused_token;
  int renewals = 0;
  bool renewal_refused = false;
  bool renewal_echo = false;
};

TEST_F(GoogleAdsPullRoutes, PullEditUndoRedoAndMergeAGoogleChange) {
  begin();
  auto idle = ask("GET", "/v1/ads/google/g/pull");
  ASSERT_EQ(idle.status, 200u) << idle.body;
  EXPECT_EQ(idle.body, R"({"state":"idle","pulledAt":null})");

  auto first = pull();
  EXPECT_EQ(first["state"], "succeeded") << first.dump();
  EXPECT_EQ(first["objects"], (Json{{"state", "saved"}}));
  EXPECT_TRUE(first["pulledAt"].is_string());
  // Every request was signed and sent under the connector's endpoint path.
  for (const auto& c : google.calls()) {
    EXPECT_EQ(c.header("Authorization"), "Bearer token-1") << c.path;
    EXPECT_FALSE(c.has_header("login-customer-id"));
    EXPECT_TRUE(c.path.starts_with("/api/local/google-ads/" + version() + "/")) << c.path;
  }
  EXPECT_EQ(ask("GET", "/v1/ads/google/g/objects").body,
            R"x({"currency":null,"placeNames":{"geoTargetConstants/1003854":"Berlin,Germany (City)"}})x");
  auto objects = Json::parse(ask("GET", "/v1/ads/google/g/objects/ad_group_criterion").body);
  ASSERT_EQ(objects.size(), 2u);  // both pages
  EXPECT_EQ(objects[0]["google"]["keyword.text"], "red shoes");
  EXPECT_EQ(objects[0]["parent"], kGroup);

  // A keyword's text makes it be replaced; its status alone does not.
  auto text = patch({{"objects", {{{"resourceName", kKeyword}, {"fields", {{"keyword.text", "green shoes"}}}}}}});
  ASSERT_EQ(text.status, 200u) << text.body;
  EXPECT_EQ(Json::parse(text.body)["drafts"][0]["replacement"], true);
  ASSERT_EQ(ask("POST", "/v1/ads/google/g/drafts/undo").status, 200u);
  auto status =
      patch({{"label", "Pause"}, {"objects", {{{"resourceName", kKeyword}, {"fields", {{"status", "PAUSED"}}}}}}});
  ASSERT_EQ(status.status, 200u) << status.body;
  auto drafts = Json::parse(status.body);
  EXPECT_EQ(drafts["drafts"][0]["replacement"], false);
  EXPECT_EQ(drafts["undo"]["label"], "Pause");
  EXPECT_TRUE(drafts["redo"].is_null());  // the new edit ended the redo history
  auto undone = Json::parse(ask("POST", "/v1/ads/google/g/drafts/undo").body);
  EXPECT_TRUE(undone["drafts"].empty());
  auto redone = ask("POST", "/v1/ads/google/g/drafts/redo");
  ASSERT_EQ(redone.status, 200u);
  EXPECT_EQ(Json::parse(redone.body)["drafts"], drafts["drafts"]);
  EXPECT_EQ(ask("GET", "/v1/ads/google/g/drafts").body, redone.body);

  // Google changed a field meanwhile: the copy waits beside the edits.
  {
    std::lock_guard lock(mutex);
    campaign_name = "Spring sale";
  }
  auto second = pull();
  EXPECT_EQ(second["objects"], (Json{{"state", "fetched"}})) << second.dump();
  auto fetch = Json::parse(ask("GET", "/v1/ads/google/g/fetch").body);
  EXPECT_EQ(fetch["customerId"], kCustomer);
  EXPECT_EQ(fetch["apiVersion"], version());
  EXPECT_TRUE(fetch["summary"].is_object());
  auto merged = ask("POST", "/v1/ads/google/g/fetch/merge");
  ASSERT_EQ(merged.status, 200u) << merged.body;
  EXPECT_EQ(Json::parse(merged.body)["drafts"].size(), 1u);  // the status edit stays
  auto names = Json::parse(ask("GET", "/v1/ads/google/g/objects/campaign").body);
  EXPECT_EQ(names[0]["google"]["name"], "Spring sale");
  auto again = ask("POST", "/v1/ads/google/g/fetch/merge");
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(error_of(again), "There is no new Google data to merge or discard.");
}

// An edit the full disk refuses is the engine's failure, answered 503 with the
// full-disk sentence, where it was answered 500 in SQLite's words; with room
// again the same edit is kept.
TEST_F(GoogleAdsPullRoutes, AnEditTheFullDiskRefusesIsAnsweredAsOne) {
  test::full_disk::install_shim();
  begin();
  ASSERT_EQ(pull()["state"], "succeeded");
  const Json edit{{"objects", {{{"resourceName", kKeyword}, {"fields", {{"keyword.text", "green shoes"}}}}}}};
  test::full_disk::full = true;
  auto refused = patch(edit);
  test::full_disk::full = false;
  EXPECT_EQ(refused.status, 503u) << refused.body;
  EXPECT_EQ(refused.body,
            R"({"code":"disk_full","error":"The disk is full. Free up space on this computer and try again."})");
  EXPECT_TRUE(Json::parse(ask("GET", "/v1/ads/google/g/drafts").body)["drafts"].empty());
  auto kept = patch(edit);
  ASSERT_EQ(kept.status, 200u) << kept.body;
  EXPECT_EQ(Json::parse(kept.body)["drafts"].size(), 1u) << kept.body;
}

// A pull the full disk refuses says so in the engine's sentence, where it
// said Google's copy could not be read in SQLite's words; with room again the
// next pull saves the copy.
TEST_F(GoogleAdsPullRoutes, APullTheFullDiskRefusesSaysSo) {
  test::full_disk::install_shim();
  begin();
  test::full_disk::full = true;
  auto refused = pull();
  test::full_disk::full = false;
  EXPECT_EQ(refused["state"], "failed") << refused.dump();
  EXPECT_EQ(refused.value("message", ""),
            "Google\u2019s copy could not be read. The disk is full. Free up space on this computer and try again. "
            "Your previous objects and edits were kept. Try pulling again.");
  auto again = pull();
  EXPECT_EQ(again["state"], "succeeded") << again.dump();
}

TEST_F(GoogleAdsPullRoutes, BadDraftRequestsAreRefusedAndChangeNothing) {
  begin();
  ASSERT_EQ(pull()["state"], "succeeded");
  const std::string before = mirror();
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string error;  // empty: only the status is checked
  };
  const std::vector<Case> cases = {
      {"PATCH", "/v1/ads/google/g/drafts", "{}", 400, "Choose at least one field to change."},
      {"PATCH", "/v1/ads/google/g/drafts",
       Json{{"objects", {{{"resourceName", kCampaign}, {"fields", {{"name", std::string(129, 'x')}}}}}}}.dump(), 400,
       "campaign.name: Use a name of up to 128 characters."},
      {"PATCH", "/v1/ads/google/g/drafts",
       Json{{"objects", {{{"resourceName", kCampaign}, {"fields", {{"status", "REMOVED"}}}}}}}.dump(), 400, ""},
      {"PATCH", "/v1/ads/google/g/drafts",
       Json{{"objects", {{{"resourceName", "customers/1234567890/campaigns/9"}, {"fields", {{"name", "x"}}}}}}}.dump(),
       404, "customers/1234567890/campaigns/9 is not in the last pull. Pull campaigns from Google again."},
      {"PATCH", "/v1/ads/google/g/drafts", R"({"objects":[],"lable":"x"})", 422, ""},
      {"POST", "/v1/ads/google/g/drafts/undo", "", 409, "There is nothing to undo."},
      {"POST", "/v1/ads/google/g/drafts/redo", "", 409, "There is nothing to redo."},
      {"POST", "/v1/ads/google/g/drafts/revert", R"({"objects":[]})", 400, "Choose what to revert."},
      {"POST", "/v1/ads/google/g/fetch/discard", "", 404, "There is no new Google data to merge or discard."},
      {"GET", "/v1/ads/google/s/drafts", "", 404, "Choose a connected Google Ads source."},
      {"POST", "/v1/ads/google/s/pull", "", 404, "Choose a connected Google Ads source."},
      {"GET", "/v1/ads/google/nobody/pull", "", 404, "Choose a connected Google Ads source."},
  };
  for (const auto& c : cases) {
    auto r = ask(c.method, c.target, c.body, kJson);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error) << c.target;
    }
  }
  EXPECT_EQ(mirror(), before);
  // Ads Manager not exactly "on".
  exec("UPDATE settings SET value = 'On' WHERE key = 'ads_manager_enabled'");
  auto off = ask("GET", "/v1/ads/google/g/drafts");
  EXPECT_EQ(off.status, 403u);
  EXPECT_EQ(error_of(off), "Ads Manager is off. Turn it on in Settings ▸ Experimental.");
}

TEST_F(GoogleAdsPullRoutes, PlacesAreSuggestedFromGooglesAnswer) {
  begin();
  auto r = ask("POST", "/v1/ads/google/g/locations/suggest", R"({"query":"  Berlin "})", kJson);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"x([{"key":"1003854~0","name":"Berlin,Germany (City)","criterionResourceName":null}])x");
  auto sent = google.calls().back();
  EXPECT_EQ(sent.path, "/api/local/google-ads/" + version() + "/geoTargetConstants:suggest");
  EXPECT_EQ(sent.body, R"({"locale":"en","locationNames":{"names":["Berlin"]}})");
  EXPECT_EQ(sent.header("Authorization"), "Bearer token-1");

  auto calls = google.call_count();
  auto long_name =
      ask("POST", "/v1/ads/google/g/locations/suggest", Json{{"query", std::string(257, 'b')}}.dump(), kJson);
  EXPECT_EQ(long_name.status, 400u);
  EXPECT_EQ(error_of(long_name), "Enter a place to find in Google Ads.");
  EXPECT_EQ(google.call_count(), calls);
  suggest_status = 500;
  auto down = ask("POST", "/v1/ads/google/g/locations/suggest", R"({"query":"Berlin"})", kJson);
  EXPECT_EQ(down.status, 502u);
  EXPECT_EQ(error_of(down), "Could not look up places in Google Ads. Try again.");
}

TEST_F(GoogleAdsPullRoutes, StatisticsCheckTheLevelThenTheDays) {
  begin();
  struct Case {
    std::string query;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"level=keyword&from=2026-03-02&to=2026-03-01", 400,
       "Statistics are kept for campaign, ad_group, ad_group_criterion and ad_group_ad."},
      {"level=ad_group_ad&from=2026-03-02&to=2026-03-01", 400, "The first day is after the last."},
      // Each of the three keys is needed, the level named first.
      {"level=ad_group&from=2026-03-01", 400, "Failed to deserialize query string: missing field `to`"},
      {"level=ad_group&to=2026-03-01", 400, "Failed to deserialize query string: missing field `from`"},
      {"from=2026-03-01", 400, "Failed to deserialize query string: missing field `level`"},
      {"level=ad_group&from=2026-03-01&to=2026-03-02&to=2026-03-03", 400,
       "Failed to deserialize query string: duplicate field `to`"},
      // Nothing loaded yet: an answer without figures, with the channels the
      // ad group report holds.
      {"level=ad_group&from=2026-03-01&to=2026-03-31", 200,
       R"({"level":"ad_group","from":"2026-03-01","to":"2026-03-31","loaded":null,"channels":["SEARCH","DISPLAY",)"
       R"("SHOPPING","HOTEL","VIDEO","MULTI_CHANNEL","LOCAL","SMART","TRAVEL","DEMAND_GEN"],"rows":{}})"},
  };
  for (const auto& c : cases) {
    auto r = ask("GET", "/v1/ads/google/g/stats?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    EXPECT_EQ(c.status == 200 ? r.body : error_of(r), c.body) << c.query;
  }
}

// The channels of each level are those of the connector's totals check that
// its report holds: every channel the level's stream reports, loaded or
// not; a campaign's (summed from its ad groups) only once the ad groups are
// loaded, so keywords alone give none.
TEST_F(GoogleAdsPullRoutes, EachLevelNamesTheChannelsItsReportHolds) {
  begin();
  const Json with_ad_groups = {"SEARCH",        "DISPLAY", "SHOPPING", "HOTEL",  "VIDEO",
                               "MULTI_CHANNEL", "LOCAL",   "SMART",    "TRAVEL", "DEMAND_GEN"};
  struct Case {
    std::vector<std::string> loaded;
    const char* level;
    Json channels;
  };
  const std::vector<Case> cases = {
      {{}, "campaign", Json::array()},
      {{"keywords"}, "campaign", Json::array()},
      {{"adgroups"}, "campaign", with_ad_groups},
      {{}, "ad_group", with_ad_groups},
      {{}, "ad_group_criterion", {"SEARCH"}},
      {{"keywords"}, "ad_group_criterion", {"SEARCH"}},
      {{}, "ad_group_ad", with_ad_groups},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} with {} loaded", c.level, Json(c.loaded).dump()));
    exec("DELETE FROM stream_state WHERE source_id = 'g'");
    for (const auto& stream : c.loaded)
      ASSERT_TRUE(
          tarvo_engine::control::sources::set_watermark(state_->control(), "g", stream, "2026-03-10T20:00:00+00:00"));
    auto r = ask("GET", fmt::format("/v1/ads/google/g/stats?level={}&from=2026-03-01&to=2026-03-31", c.level));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(Json::parse(r.body)["channels"], c.channels) << r.body;
  }
}

TEST_F(GoogleAdsPullRoutes, AdGroupStatisticsComeFromTheLoadedReportTable) {
  begin();
  exec("UPDATE sources SET config = json_set(config, '$.start_date', '2026-01-01') WHERE id = 'g'");
  auto marked =
      tarvo_engine::control::sources::set_watermark(state_->control(), "g", "adgroups", "2026-03-10T20:00:00+00:00");
  ASSERT_TRUE(marked) << marked.error().chain();
  {
    auto conn = state_->workspace().warehouse();
    const std::string table = "raw." + tarvo_ingest::duckdb::raw_table_name("google_ads", "g", "adgroups");
    for (const std::string& sql : std::vector<std::string>{
             "CREATE SCHEMA IF NOT EXISTS raw",
             "CREATE TABLE " + table +
                 " (date DATE, customer_id VARCHAR, campaign_id VARCHAR, ad_group_id VARCHAR, device VARCHAR, "
                 "clicks BIGINT, impressions BIGINT, cost_micros BIGINT, conversions DOUBLE, conversions_value DOUBLE)",
             "INSERT INTO " + table +
                 " VALUES ('2026-03-02', '1234567890', '1', '2', 'DESKTOP', 3, 40, 1500000, 1.5, 10), "
                 "('2026-03-03', '1234567890', '1', '2', 'MOBILE', 1, 10, 500000, 0, 0), "
                 "('2026-02-01', '1234567890', '1', '2', 'DESKTOP', 9, 9, 9, 9, 9)"}) {
      auto r = conn->query(sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().chain();
    }
  }
  auto r = ask("GET", "/v1/ads/google/g/stats?level=ad_group&from=2026-03-01&to=2026-03-31");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto stats = Json::parse(r.body);
  EXPECT_EQ(stats["loaded"]["from"], "2026-01-01");
  EXPECT_EQ(stats["loaded"]["through"], "2026-03-09");  // the run did not end on the watermark's day
  EXPECT_EQ(stats["rows"].dump(),
            R"({"customers/1234567890/adGroups/2":{"clicks":4,"impressions":50,"costMicros":2000000,)"
            R"("conversions":1.5,"conversionsValue":10.0}})");
  // The account's days: the window that began at Tokyo's midnight of 11
  // March began at 15:00 UTC on the 10th.
  exec("UPDATE sources SET config = json_set(config, '$.time_zone', 'Asia/Tokyo') WHERE id = 'g'");
  ASSERT_TRUE(
      tarvo_engine::control::sources::set_watermark(state_->control(), "g", "adgroups", "2026-03-10T15:00:00+00:00"));
  auto tokyo = ask("GET", "/v1/ads/google/g/stats?level=ad_group&from=2026-03-01&to=2026-03-31");
  ASSERT_EQ(tokyo.status, 200u) << tokyo.body;
  EXPECT_EQ(Json::parse(tokyo.body)["loaded"]["through"], "2026-03-10");
}

// A day as "YYYY-MM-DD", so many days before today (UTC).
std::string days_ago(int days) {
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return date::format("%F", std::chrono::sys_days(today - std::chrono::days(days)));
}

// One report row as Google's search answers it: int64 metrics as texts,
// cost in micros. `object` is the ad's or keyword's own part, or null.
Json report_row(const std::string& day, const char* device, const char* campaign, const char* group, Json object,
                std::int64_t impressions, std::int64_t clicks, std::int64_t cost, double conversions, double value) {
  Json row{{"customer",
            {{"resourceName", "customers/1234567890"},
             {"id", kCustomer},
             {"descriptiveName", "Shop US"},
             {"currencyCode", "USD"},
             {"timeZone", "UTC"}}},
           {"campaign", {{"id", campaign}, {"name", "Spring"}, {"advertisingChannelType", "SEARCH"}}},
           {"adGroup", {{"id", group}, {"name", "Shoes"}}},
           {"segments", {{"date", day}, {"device", device}}},
           {"metrics",
            {{"impressions", std::to_string(impressions)},
             {"clicks", std::to_string(clicks)},
             {"interactions", std::to_string(clicks)},
             {"costMicros", std::to_string(cost)},
             {"conversions", conversions},
             {"conversionsValue", value}}}};
  if (object.is_object()) row.update(object);
  return row;
}

// Each level's figures after a sync of the three report streams through the
// connector, held against DuckDB's own sums over the landed raw tables: two
// days, two devices summed, a day outside the range, an ad with id 0 and a
// keyword row without its criterion left out.
TEST_F(GoogleAdsPullRoutes, EachLevelsStatisticsAreTheSyncedReportRowsSummed) {
  begin();
  const std::string start = days_ago(10), first = days_ago(6), last = days_ago(3), d1 = days_ago(5), d2 = days_ago(4),
                    after = days_ago(2);
  exec(fmt::format("UPDATE sources SET config = json_set(config, '$.start_date', '{}') WHERE id = 'g'", start));
  auto ad = [](const char* id) {
    return Json{{"adGroupAd", {{"ad", {{"id", id}, {"name", "Ad"}, {"type", "TEXT"}}}}}};
  };
  auto keyword = [](Json criterion) {
    criterion["keyword"] = {{"text", "red shoes"}, {"matchType", "EXACT"}};
    return Json{{"adGroupCriterion", std::move(criterion)}};
  };
  reports["ad_group"] = {
      report_row(d1, "DESKTOP", "1", "2", nullptr, 40, 3, 1500000, 1.5, 10),
      report_row(d1, "MOBILE", "1", "2", nullptr, 10, 1, 500000, 0.5, 5),
      report_row(d2, "DESKTOP", "1", "5", nullptr, 7, 2, 250000, 0, 0),
      report_row(d2, "MOBILE", "6", "7", nullptr, 20, 4, 1000000, 1, 2.5),
      report_row(after, "DESKTOP", "1", "2", nullptr, 9, 9, 9, 9, 9),
  };
  reports["ad_group_ad"] = {
      report_row(d1, "DESKTOP", "1", "2", ad("8"), 30, 2, 1000000, 1, 6),
      report_row(d2, "MOBILE", "1", "2", ad("8"), 5, 1, 200000, 0.5, 1.5),
      report_row(d2, "DESKTOP", "1", "2", ad("0"), 3, 3, 3, 3, 3),
      report_row(d2, "DESKTOP", "6", "7", ad("9"), 20, 4, 1000000, 1, 2.5),
      report_row(after, "DESKTOP", "1", "2", ad("8"), 9, 9, 9, 9, 9),
  };
  reports["keyword_view"] = {
      report_row(d1, "DESKTOP", "1", "2", keyword({{"criterionId", "3"}}), 25, 2, 800000, 1, 4),
      report_row(d1, "MOBILE", "1", "2", keyword({{"criterionId", "3"}}), 5, 1, 100000, 0, 0),
      report_row(d2, "DESKTOP", "1", "2", keyword(Json::object()), 3, 3, 3, 3, 3),
      report_row(after, "DESKTOP", "1", "2", keyword({{"criterionId", "3"}}), 9, 9, 9, 9, 9),
  };
  ASSERT_EQ(sync({"ads", "keywords", "adgroups"}), "completed");

  auto reader = state_->workspace().reader();
  ASSERT_TRUE(reader) << reader.error().chain();
  auto raw = [](const char* stream) {
    return "raw." + tarvo_ingest::duckdb::raw_table_name("google_ads", "g", stream);
  };
  // DuckDB's sums of one level, as the answer writes them.
  auto by_hand = [&](const std::string& sql) {
    Json rows = Json::object();
    auto r = reader->query(sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().chain());
    if (!r) return rows;
    for (std::size_t i = 0; i < r->row_count(); ++i)
      rows[r->text(i, 0).value().value()] = Json{{"clicks", r->int64(i, 1).value().value()},
                                                 {"impressions", r->int64(i, 2).value().value()},
                                                 {"costMicros", r->int64(i, 3).value().value()},
                                                 {"conversions", r->float64(i, 4).value().value()},
                                                 {"conversionsValue", r->float64(i, 5).value().value()}};
    return rows;
  };
  const std::string sums =
      "SUM(clicks)::BIGINT, SUM(impressions)::BIGINT, SUM(cost_micros)::BIGINT, SUM(conversions)::DOUBLE, "
      "SUM(conversions_value)::DOUBLE";
  const std::string days = fmt::format("date BETWEEN DATE '{}' AND DATE '{}'", first, last);
  struct Case {
    const char* level;
    std::string sql;
    std::size_t objects;
  };
  const std::vector<Case> cases = {
      {"campaign",
       fmt::format("SELECT 'customers/' || customer_id || '/campaigns/' || campaign_id, {} FROM {} WHERE {} GROUP BY 1 "
                   "ORDER BY 1",
                   sums, raw("adgroups"), days),
       2},
      {"ad_group",
       fmt::format("SELECT 'customers/' || customer_id || '/adGroups/' || ad_group_id, {} FROM {} WHERE {} GROUP BY 1 "
                   "ORDER BY 1",
                   sums, raw("adgroups"), days),
       3},
      {"ad_group_criterion",
       fmt::format("SELECT 'customers/' || customer_id || '/adGroupCriteria/' || ad_group_id || '~' || keyword_id, {} "
                   "FROM {} WHERE {} AND keyword_id IS NOT NULL GROUP BY 1 ORDER BY 1",
                   sums, raw("keywords"), days),
       1},
      {"ad_group_ad",
       fmt::format("SELECT 'customers/' || customer_id || '/adGroupAds/' || ad_group_id || '~' || ad_id, {} FROM {} "
                   "WHERE {} AND ad_id <> '0' GROUP BY 1 ORDER BY 1",
                   sums, raw("ads"), days),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto r = ask("GET", fmt::format("/v1/ads/google/g/stats?level={}&from={}&to={}", c.level, first, last));
    ASSERT_EQ(r.status, 200u) << r.body;
    auto stats = Json::parse(r.body);
    EXPECT_EQ(stats["loaded"]["from"], start) << r.body;
    auto want = by_hand(c.sql);
    EXPECT_EQ(want.size(), c.objects) << want.dump();
    EXPECT_EQ(stats["rows"], want);
  }
  // The rows left out did land: the sums leave them out by their rule.
  for (const auto& [sql, n] : std::vector<std::pair<std::string, std::int64_t>>{
           {fmt::format("SELECT count(*) FROM {} WHERE ad_id = '0'", raw("ads")), 1},
           {fmt::format("SELECT count(*) FROM {} WHERE keyword_id IS NULL", raw("keywords")), 1},
           {fmt::format("SELECT count(*) FROM {} WHERE date > DATE '{}'", raw("adgroups"), last), 1}}) {
    auto r = reader->query(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().chain();
    EXPECT_EQ(r->int64(0, 0).value(), n) << sql;
  }
}

TEST_F(GoogleAdsPullRoutes, ADiscardWaitsWhileABatchIsInDoubt) {
  begin();
  ASSERT_EQ(pull()["state"], "succeeded");
  ASSERT_EQ(patch({{"objects", {{{"resourceName", kKeyword}, {"fields", {{"status", "PAUSED"}}}}}}}).status, 200u);
  ASSERT_EQ(pull()["objects"], (Json{{"state", "fetched"}}));
  exec(
      "INSERT INTO google_ads_publish_batches (id, source_id, state) VALUES ('b1', 'g', 'unknown');"
      "INSERT INTO google_ads_publish_payloads (batch_id, payload) VALUES ('b1', '{\"changes\":[]}')");
  const std::string before = mirror();
  auto r = ask("POST", "/v1/ads/google/g/fetch/discard");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(error_of(r), "Check the last submission with Google first.");
  EXPECT_EQ(mirror(), before);
}

TEST_F(GoogleAdsPullRoutes, CustomerIdsOutsideTheRuleAreNeverRead) {
  begin("123-456-7890");
  for (const char* id : {"123-456-7890", "1234567890123"}) {
    SCOPED_TRACE(id);
    exec(fmt::format("UPDATE sources SET config = '{{\"customer_id\":\"{}\"}}' WHERE id = 'g'", id));
    auto end = pull();
    EXPECT_EQ(end["state"], "failed");
    EXPECT_EQ(end["message"], "This Source has no Google Ads customer ID. Open the Source to reconnect it.");
    EXPECT_EQ(google.call_count(), 0u);
  }
}

TEST_F(GoogleAdsPullRoutes, AManagerAccountIsSentAsItStandsUnlessItHoldsAControlCharacter) {
  begin();
  exec("UPDATE sources SET config = json_set(config, '$.login_customer_id', '9876543210') WHERE id = 'g'");
  ASSERT_EQ(pull()["state"], "succeeded");
  ASSERT_GT(google.call_count(), 0u);
  for (const auto& c : google.calls()) EXPECT_EQ(c.header("login-customer-id"), "9876543210") << c.path;

  exec(
      "UPDATE sources SET config = json_set(config, '$.login_customer_id', '98765' || char(10) || '43210') WHERE id = "
      "'g'");
  auto calls = google.call_count();
  auto end = pull();
  EXPECT_EQ(end["state"], "failed");
  EXPECT_EQ(end["message"],
            "Google’s copy could not be read. This Source has no Google Ads customer ID. Open the Source to "
            "reconnect it. Your previous objects and edits were kept. Try pulling again.");
  EXPECT_EQ(google.call_count(), calls);
}

TEST_F(GoogleAdsPullRoutes, AnEditOfNoGoogleAdsSourceIsToldSoWhileGoogleIsUnreachable) {
  begin();
  exec("DELETE FROM google_ads_types");  // no kept type list, and Google's discovery answers no list
  for (const std::string id : {"s", "nobody"}) {
    auto r = ask("PATCH", "/v1/ads/google/" + id + "/drafts",
                 Json{{"objects", {{{"resourceName", kCampaign}, {"fields", {{"name", "x"}}}}}}}.dump(), kJson);
    EXPECT_EQ(r.status, 404u) << id << ": " << r.body;
    EXPECT_EQ(error_of(r), "Choose a connected Google Ads source.") << id;
  }
  auto g = ask("PATCH", "/v1/ads/google/g/drafts",
               Json{{"objects", {{{"resourceName", kCampaign}, {"fields", {{"name", "x"}}}}}}}.dump(), kJson);
  EXPECT_EQ(g.status, 502u) << g.body;
}

TEST_F(GoogleAdsPullRoutes, ATokenGoogleRefusesBeforeItsExpiryIsRenewedOnceAndThePullGoesOn) {
  begin();
  refused_token = "token-1";
  auto done = pull();
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
  EXPECT_EQ(renewals, 1);
  for (const auto& c : google.calls()) {
    if (c.path.ends_with("googleAds:search")) EXPECT_EQ(c.header("Authorization"), "Bearer token-2");
  }
  EXPECT_NE(mirror(), "");
  auto stored = state_->secrets()->load("source:g");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["access_token"], "token-2");

  // A token refused again after its renewal ends the pull with Google's refusal, renewed no more.
  refused_token = "token-2";
  auto refused = pull();
  EXPECT_EQ(refused["state"], "failed");
  EXPECT_EQ(renewals, 2);
}

TEST_F(GoogleAdsPullRoutes, GooglesRefusalsEndThePullWithTheirSentence) {
  begin();
  fields_status = 403;
  auto denied = pull();
  EXPECT_EQ(denied["state"], "failed");
  EXPECT_EQ(denied["message"],
            "Google\u2019s copy could not be read. Google did not say which Google Ads fields can be pulled (403 "
            "Forbidden). Your previous objects and edits were kept. Try pulling again.");
  EXPECT_EQ(searches(), 0u);

  fields_status = 200;
  broken_page = true;
  auto broken = pull();
  EXPECT_EQ(broken["state"], "failed");
  EXPECT_EQ(broken["message"],
            "Google\u2019s copy could not be read. Google returned an unexpected Google Ads response. Your previous "
            "objects and edits were kept. Try pulling again.");
  EXPECT_EQ(mirror(), "");
  EXPECT_TRUE(broken["pulledAt"].is_null());
}

TEST_F(GoogleAdsPullRoutes, ARefusalQuotingTheRequestShowsTheTokenItWasSentHidden) {
  begin();
  // 403 for the held token; 401 for both the held and the renewed one.
  for (int status : {403, 401}) {
    SCOPED_TRACE(status);
    echo_status = status;
    auto refused = pull();
    EXPECT_EQ(refused["state"], "failed");
    const std::string message = refused["message"];
    EXPECT_EQ(message.find("token-"), std::string::npos) << message;
    EXPECT_NE(message.find("Request had Authorization: Bearer [redacted] (refused)"), std::string::npos) << message;
  }
  EXPECT_EQ(renewals, 1);

  // The renewal's own refusal, quoting the refresh token it was sent.
  echo_status = 0;
  renewal_echo = true;
  auto expired = std::chrono::system_clock::now() - std::chrono::hours(1);
  ASSERT_TRUE(state_->secrets()->save(
      "source:g", Json{{"access_token", "token-1"},
                       {"refresh_token", "refresh-1"},
                       {"expires_at", date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(expired))}}));
  auto unrenewed = pull();
  EXPECT_EQ(unrenewed["state"], "failed");
  const std::string message = unrenewed["message"];
  EXPECT_EQ(message.find("refresh-1"), std::string::npos) << message;
  EXPECT_NE(message.find("refresh token [redacted] is revoked"), std::string::npos) << message;
}

// A read that stops short of Google's answer says why, in the frame of a
// failed pull: the read's own time limit, a sign-in Google no longer renews,
// no sign-in at all. None of them is Google out of reach.
TEST_F(GoogleAdsPullRoutes, AReadThatStopsShortOfGoogleSaysWhy) {
  begin();
  auto frame = [](const std::string& reason) {
    return "Google\u2019s copy could not be read. " + reason +
           " Your previous objects and edits were kept. Try pulling again.";
  };
  namespace gp = tarvo_engine::google_ads_pull;
  auto source = tarvo_engine::control::sources::source(state_->control(), "g");
  ASSERT_TRUE(source && *source);
  auto access = gp::open_client(*state_, **source);
  ASSERT_TRUE(access) << access.error().chain();
  auto post = gp::poster(*state_, *access, std::chrono::steady_clock::now());
  auto listed = types();
  listed.selectable = std::set<std::string>{"campaign_budget.resource_name"};
  auto fields = gp::read_selectable(post, version());
  auto objects = gp::read_account(post, listed, kCustomer);
  ASSERT_FALSE(fields);
  ASSERT_FALSE(objects);
  EXPECT_EQ(gp::read_failed(fields.error().message()), frame("Google took too long to respond."));
  EXPECT_EQ(gp::read_failed(objects.error().message()), frame("Google took too long to respond."));
  EXPECT_TRUE(google.calls().empty());

  auto expired = std::chrono::system_clock::now() - std::chrono::hours(1);
  ASSERT_TRUE(state_->secrets()->save(
      "source:g", Json{{"access_token", "token-1"},
                       {"refresh_token", "refresh-1"},
                       {"expires_at", date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(expired))}}));
  renewal_refused = true;
  auto refused = pull();
  EXPECT_EQ(refused["message"],
            frame("Google Ads no longer accepts this sign-in (invalid_grant). Reconnect Google Ads."));
  ASSERT_TRUE(state_->secrets()->remove("source:g"));
  auto none = pull();
  EXPECT_EQ(none["message"], frame("Not signed in to Google Ads. Reconnect it."));
  EXPECT_EQ(searches(), 0u);
  EXPECT_EQ(mirror(), "");
}

}  // namespace

namespace {

// A batch Google confirmed while a pull was reading: the keyword paused and
// a new keyword created under the ad group, neither in what the pull read.
std::string confirmed_during_the_pull() {
  namespace pub = tarvo_engine::google_ads_publish;
  pub::ChangeBatch b;
  b.id = "b-1";
  b.customer_id = kCustomer;
  b.account_name = "G";
  b.api_version = version();
  b.operations = Json::array();
  pub::VerifiedChange pause;
  pause.change.key = kKeyword;
  pause.change.op = pub::Op::Update;
  pause.change.resource = "ad_group_criterion";
  pause.change.resource_name = kKeyword;
  pause.change.fields = {{"status", "ENABLED", "PAUSED"}};
  pub::VerifiedChange create;
  create.change.key = "local:k";
  create.change.op = pub::Op::Create;
  create.change.resource = "ad_group_criterion";
  create.change.parent = kGroup;
  create.change.fields = {{"keyword.match_type", nullptr, "EXACT"}, {"keyword.text", nullptr, "trail"}};
  create.new_resource_name = "customers/1234567890/adGroupCriteria/2~9";
  b.changes = {pause, create};
  return pub::to_json(b).dump();
}

}  // namespace

TEST_F(GoogleAdsPullRoutes, APublishConfirmedDuringAPullIsReplayedOverGooglesCopy) {
  begin();
  ASSERT_EQ(pull()["state"], "succeeded");
  auto paused = patch({{"objects", {{{"resourceName", kKeyword}, {"fields", {{"status", "PAUSED"}}}}}}});
  ASSERT_EQ(paused.status, 200u) << paused.body;
  {
    tarvo_engine::control::ControlDb::Hold hold(state_->control());
    ASSERT_TRUE(hold.connection().exec(
        "INSERT INTO google_ads_publish_batches (id, source_id, state, confirmed_at_us) VALUES ('b-1', 'g', "
        "'confirmed', 9000000000000000000)"));
    auto st =
        hold.connection().prepare("INSERT INTO google_ads_publish_payloads (batch_id, payload) VALUES ('b-1', ?1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, confirmed_during_the_pull()));
    ASSERT_TRUE(st->run());
  }
  // The edit keeps the copy waiting; Google's copy with the batch replayed
  // already holds the paused status.
  auto second = pull();
  EXPECT_EQ(second["objects"], (Json{{"state", "fetched"}})) << second.dump();
  auto fetch = Json::parse(ask("GET", "/v1/ads/google/g/fetch").body);
  EXPECT_EQ(fetch["summary"]["alreadyMet"],
            Json::parse(std::string(R"([{"resourceName":")") + kKeyword + R"(","path":"status"}])"))
      << fetch.dump();
  auto merged = ask("POST", "/v1/ads/google/g/fetch/merge");
  ASSERT_EQ(merged.status, 200u) << merged.body;
  EXPECT_TRUE(Json::parse(merged.body)["drafts"].empty()) << merged.body;
  const std::string once = mirror();
  EXPECT_EQ(once, std::string(kKeyword) +
                      "={} customers/1234567890/adGroupCriteria/2~4={} "
                      "customers/1234567890/adGroupCriteria/2~9={} customers/1234567890/adGroups/2={} "
                      "customers/1234567890/campaignCriteria/1~1003854={} customers/1234567890/campaigns/1={}");
  auto keywords = Json::parse(ask("GET", "/v1/ads/google/g/objects/ad_group_criterion").body);
  ASSERT_EQ(keywords.size(), 3u);
  EXPECT_EQ(keywords[0]["google"]["status"], "PAUSED");
  EXPECT_EQ(keywords[2]["google"].dump(),
            R"({"resource_name":"customers/1234567890/adGroupCriteria/2~9","ad_group":")" + std::string(kGroup) +
                R"(","keyword.match_type":"EXACT","keyword.text":"trail"})");
  EXPECT_EQ(keywords[2]["parent"], kGroup);
  EXPECT_EQ(keywords[2]["state"], "pulled");

  // Nothing is edited now: the next pull is taken in at once, the batch
  // replayed again to the same mirror.
  auto third = pull();
  EXPECT_EQ(third["objects"], (Json{{"state", "saved"}})) << third.dump();
  EXPECT_EQ(mirror(), once);
  EXPECT_EQ(Json::parse(ask("GET", "/v1/ads/google/g/objects/ad_group_criterion").body), keywords);
}
