// The Google Ads type list as the routes reach it, over a fresh engine whose
// Google Ads API address is a loopback stand-in serving a discovery document
// in the shape of Google's public one; and the mirror's read routes of a
// Google Ads source.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "engine/control/google_ads.hpp"
#include "engine/google_ads_pull/pull.hpp"
#include "engine/google_ads_pull/type_access.hpp"
#include "fake_provider.hpp"
#include "support/google_ads_view_types.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace gads = tarvo_engine::control::google_ads;

std::string error_of(const rt::http::Response& r) {
  auto j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : r.body;
}

std::string version() {
  auto v = tarvo_engine::google_ads_pull::api_version();
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : "";
}

// A discovery document of `v` with one editable resource, the campaign.
Json discovery(const std::string& v) {
  std::string up = v;
  up[0] = static_cast<char>(up[0] - 'a' + 'A');
  std::string res = "GoogleAdsGoogleads" + up + "Resources__";
  std::string svc = "GoogleAdsGoogleads" + up + "Services__";
  Json doc = {{"kind", "discovery#restDescription"}, {"version", v}};
  doc["resources"]["customers"]["resources"]["campaigns"]["methods"]["mutate"]["request"]["$ref"] =
      svc + "MutateCampaignsRequest";
  doc["schemas"][svc + "MutateCampaignsRequest"]["properties"]["operations"] = {
      {"type", "array"}, {"items", {{"$ref", svc + "CampaignOperation"}}}};
  doc["schemas"][svc + "CampaignOperation"]["properties"]["create"]["$ref"] = res + "Campaign";
  doc["schemas"][res + "Campaign"]["properties"] = {
      {"name", {{"type", "string"}}},
      {"status", {{"type", "string"}, {"enum", {"UNSPECIFIED", "UNKNOWN", "ENABLED", "PAUSED", "REMOVED"}}}},
      {"id", {{"type", "string"}, {"format", "int64"}, {"description", "Output only. The ID of the campaign."}}}};
  return doc;
}

const char* kCampaign =
    R"({"name":"campaign","mutate":"campaigns","fields":[{"path":"name","kind":"text","access":"editable"},)"
    R"({"path":"status","kind":"choice","choices":["ENABLED","PAUSED","REMOVED"],"access":"editable"},)"
    R"({"path":"id","kind":"integer","access":"readOnly"}]})";

class GoogleAdsTypeRoutes : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    google.script([](const test_support::Call& c) {
      if (c.path == "/$discovery/rest") return test_support::Reply::json(200, discovery(version()).dump());
      return test_support::Reply{.status = 404};
    });
  }
  void start_with(std::string base, std::map<std::string, std::string> settings = {{"ads_manager_enabled", "on"}}) {
    test::EngineOptions options;
    options.overrides.google_ads_base = std::move(base);
    options.settings = std::move(settings);
    start(std::move(options));
  }
  void exec(const std::string& sql) {
    tarvo_engine::control::ControlDb::Hold hold(state_->control());
    auto r = hold.connection().exec(sql);
    ASSERT_TRUE(r) << r.error().chain();
  }
  std::optional<tarvo_engine::google_ads_types::TypeList> stored_list() {
    tarvo_engine::control::ControlDb::Hold hold(state_->control());
    auto r = gads::load_types(hold.connection(), version());
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : std::nullopt;
  }
  void store(const std::string& types) {
    exec("INSERT INTO google_ads_types (api_version, fetched_at, types) VALUES ('" + version() +
         "', '2026-01-01T00:00:00Z', '" + types + "')");
  }

  test_support::FakeProvider google;
};

TEST_F(GoogleAdsTypeRoutes, ReadsTheListOnceAndAnswersFromStorageAfter) {
  start_with(google.base_url() + "//");
  auto r = ask("GET", "/v1/ads/google-types/campaign");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, kCampaign);
  ASSERT_EQ(google.call_count(), 1u);
  auto call = google.calls()[0];
  EXPECT_EQ(call.method, "GET");
  EXPECT_EQ(call.target, "/$discovery/rest?version=" + version());
  EXPECT_FALSE(call.has_header("Authorization"));
  auto kept = stored_list();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->format, 1u);
  EXPECT_EQ(tarvo_engine::google_ads_types::to_json(kept->resources.at("campaign")), kCampaign);

  // A stored list of the current format needs no request, even with Google gone.
  start_with("http://127.0.0.1:1");
  r = ask("GET", "/v1/ads/google-types/campaign");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, kCampaign);
  EXPECT_EQ(google.call_count(), 1u);
  // Names are matched exactly.
  r = ask("GET", "/v1/ads/google-types/Campaign");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(error_of(r), "Google Ads has no such type.");
}

TEST_F(GoogleAdsTypeRoutes, RefusedUnlessAdsManagerIsExactlyOn) {
  for (auto settings : std::vector<std::map<std::string, std::string>>{
           {}, {{"ads_manager_enabled", "On"}}, {{"ads_manager_enabled", "true"}}}) {
    start_with(google.base_url(), settings);
    auto r = ask("GET", "/v1/ads/google-types/campaign");
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(error_of(r), "Ads Manager is off. Turn it on in Settings ▸ Experimental.");
  }
  EXPECT_EQ(google.call_count(), 0u);
}

TEST_F(GoogleAdsTypeRoutes, GoogleFailuresAnswer502AndStoreNothing) {
  struct Case {
    const char* what;
    test_support::Reply reply;
    const char* message;
  };
  Json other = discovery(version());
  other["version"] = "v22";
  const std::vector<Case> cases = {
      {"down", {.hang_up = true}, "Could not reach Google to read the Google Ads types."},
      {"status", test_support::Reply::json(500, "{}"), "Google did not return the Google Ads types."},
      {"not json", test_support::Reply::json(200, "<html>"), "Google returned an unreadable Google Ads type list."},
      {"other version", test_support::Reply::json(200, other.dump()),
       "Google returned the Google Ads types for another API version."},
      {"no schemas", test_support::Reply::json(200, Json{{"version", version()}}.dump()),
       "The Google Ads type list has no schemas."},
  };
  start_with(google.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    google.then(c.reply);
    auto r = ask("GET", "/v1/ads/google-types/campaign");
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(error_of(r), c.message);
    EXPECT_FALSE(stored_list());
  }
  start_with("http://127.0.0.1:1");
  auto r = ask("GET", "/v1/ads/google-types/campaign");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(error_of(r), "Could not reach Google to read the Google Ads types.");
}

TEST_F(GoogleAdsTypeRoutes, AListWithoutFormatIsReadAgainAndKeptWhenGoogleIsDown) {
  const std::string old =
      R"({"apiVersion":")" + version() +
      R"(","resources":{"campaign":{"name":"campaign","fields":[]}},"selectable":["campaign.name"]})";
  start_with("http://127.0.0.1:1");
  store(old);
  auto r = ask("GET", "/v1/ads/google-types/campaign");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"name":"campaign","mutate":null,"fields":[]})");
  EXPECT_EQ(stored_list()->format, 0u);

  start_with(google.base_url());
  r = ask("GET", "/v1/ads/google-types/campaign");
  EXPECT_EQ(r.body, kCampaign);
  auto kept = stored_list();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->format, 1u);
  EXPECT_EQ(kept->selectable, (std::set<std::string>{"campaign.name"}));
}

TEST_F(GoogleAdsTypeRoutes, ADamagedStoredListFailsWithoutAskingGoogle) {
  start_with(google.base_url());
  store(R"({"apiVersion":1})");
  auto r = ask("GET", "/v1/ads/google-types/campaign");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(error_of(r), "apiVersion: invalid type: integer `1`, expected a string at line 1 column 15");
  EXPECT_EQ(google.call_count(), 0u);
}

TEST_F(GoogleAdsTypeRoutes, TheMirrorReadsOfASource) {
  start_with(google.base_url());
  exec(
      "INSERT INTO sources (id, name, connector, config, created_at, updated_at) VALUES "
      "('g', 'G', 'google_ads', '{\"customer_id\":\"1234567890\"}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),"
      "('eur', 'E', 'google_ads', '{\"currency_code\":\"EUR\"}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),"
      // As the connector's account choice stores an account.
      "('jpy', 'J', 'google_ads', "
      "'{\"customer_id\":\"4445556666\",\"currency\":\"JPY\",\"time_zone\":\"Asia/Tokyo\"}', "
      "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),"
      "('m', 'M', 'meta_ads', '{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  for (const char* path : {"/v1/ads/google/m/objects", "/v1/ads/google/none/objects", "/v1/ads/google/m/fetch",
                           "/v1/ads/google/m/objects/campaign"}) {
    auto r = ask("GET", path);
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(error_of(r), "Choose a connected Google Ads source.");
  }
  auto r = ask("GET", "/v1/ads/google/g/objects");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"currency":null,"placeNames":{}})");
  r = ask("GET", "/v1/ads/google/jpy/objects");
  EXPECT_EQ(r.body, R"({"currency":"JPY","placeNames":{}})");
  r = ask("GET", "/v1/ads/google/g/fetch");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "null");
  r = ask("GET", "/v1/ads/google/g/objects/campaign");
  EXPECT_EQ(r.body, "[]");

  exec(
      "INSERT INTO google_ads_pulls (source_id, pulled_at, place_names, currency) VALUES "
      "('g', '2026-02-01T00:00:00Z', '{\"geoTargetConstants/1023191\":\"New York\"}', 'USD'),"
      "('eur', '2026-02-01T00:00:00Z', '{}', 'USD')");
  exec(
      "INSERT INTO google_ads_objects (source_id, resource, resource_name, parent, google, local, state, "
      "removed_in_google, pulled_at) VALUES ('g', 'campaign', 'customers/1234567890/campaigns/2', NULL, "
      "'{\"campaign.name\":\"Spring\"}', '{\"campaign.name\":\"Summer\"}', 'pulled', 0, '2026-02-01T00:00:00Z'),"
      "('g', 'ad_group', 'customers/1234567890/adGroups/3', 'customers/1234567890/campaigns/2', '{}', '{}', 'new', "
      "1, '2026-02-01T00:00:00Z')");
  r = ask("GET", "/v1/ads/google/g/objects");
  EXPECT_EQ(r.body, R"({"currency":"USD","placeNames":{"geoTargetConstants/1023191":"New York"}})");
  r = ask("GET", "/v1/ads/google/eur/objects");
  EXPECT_EQ(r.body, R"({"currency":"EUR","placeNames":{}})");
  r = ask("GET", "/v1/ads/google/g/objects/campaign");
  EXPECT_EQ(r.body, R"([{"resource":"campaign","resourceName":"customers/1234567890/campaigns/2","parent":null,)"
                    R"("google":{"campaign.name":"Spring"},"local":{"campaign.name":"Summer"},"state":"pulled",)"
                    R"("removedInGoogle":false}])");
  r = ask("GET", "/v1/ads/google/g/objects/ad_group");
  EXPECT_EQ(Json::parse(r.body)[0]["state"], "new");
  EXPECT_EQ(Json::parse(r.body)[0]["removedInGoogle"], true);

  start_with(google.base_url(), {{"ads_manager_enabled", "On"}});
  r = ask("GET", "/v1/ads/google/g/objects");
  EXPECT_EQ(r.status, 403u);
}

TEST_F(GoogleAdsTypeRoutes, AFinishedReadIsSavedOnlyForTheSameSourceAndAccount) {
  start_with(google.base_url());
  exec(
      "INSERT INTO sources (id, name, connector, config, created_at, updated_at) VALUES "
      "('g', 'G', 'google_ads', '{\"customer_id\":\"1234567890\"}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),"
      "('m', 'M', 'meta_ads', '{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  tarvo_engine::google_ads_pull::FetchedCopy copy{{"1234567890", "v23", "2026-02-01T00:00:00Z", 1}, std::nullopt, {}};
  auto saved = tarvo_engine::google_ads_pull::save_complete(*state_, "g", copy);
  ASSERT_TRUE(saved) << saved.error().chain();
  EXPECT_FALSE(*saved);
  auto r = ask("GET", "/v1/ads/google/g/objects");
  EXPECT_EQ(r.body, R"({"currency":null,"placeNames":{}})");

  struct Case {
    const char* source;
    const char* customer;
    const char* message;
  };
  for (const auto& c :
       std::vector<Case>{{"m", "1234567890", "The Google Ads Source was removed during this pull."},
                         {"gone", "1234567890", "The Google Ads Source was removed during this pull."},
                         {"g", "1234567891", "The Google Ads account changed during this pull. Try again."}}) {
    copy.record.customer_id = c.customer;
    auto refused = tarvo_engine::google_ads_pull::save_complete(*state_, c.source, copy);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
  }
  exec("UPDATE settings SET value = 'off' WHERE key = 'ads_manager_enabled'");
  copy.record.customer_id = "1234567890";
  auto off = tarvo_engine::google_ads_pull::save_complete(*state_, "g", copy);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "Ads Manager was turned off during this pull.");
}

TEST_F(GoogleAdsTypeRoutes, AChoiceTakesTheAccountOnlyUnderTheIdRule) {
  namespace gp = tarvo_engine::google_ads_pull;
  start_with(google.base_url());
  exec(
      "INSERT INTO sources (id, name, connector, config, created_at, updated_at) VALUES "
      "('g', 'G', 'google_ads', '{\"customer_id\":\"1234567890123\"}', '2026-01-01T00:00:00Z', "
      "'2026-01-01T00:00:00Z')");
  // A staged copy of a 13-digit account (as an older engine could leave it) is never merged.
  exec(
      "INSERT INTO google_ads_fetches (source_id, customer_id, api_version, fetched_at, fetched_at_us) VALUES "
      "('g', '1234567890123', 'v23', '2026-02-01T00:00:00Z', 1)");
  auto source = tarvo_engine::control::sources::source(state_->control(), "g");
  ASSERT_TRUE(source && *source);
  EXPECT_EQ(gp::choose(*state_, **source, false).value(), gp::ApplyOutcome::AccountChanged);
  exec("UPDATE google_ads_fetches SET customer_id = '1234567890'");
  exec("UPDATE sources SET config = '{\"customer_id\":\"1234567890\"}'");
  source = tarvo_engine::control::sources::source(state_->control(), "g");
  EXPECT_EQ(gp::choose(*state_, **source, true).value(), gp::ApplyOutcome::Applied);
  EXPECT_EQ(gp::choose(*state_, **source, true).value(), gp::ApplyOutcome::NoFetch);
}

}  // namespace

namespace {

class GoogleAdsTypeCatalogueRoute : public GoogleAdsTypeRoutes {};

TEST_F(GoogleAdsTypeCatalogueRoute, AnswersSummariesAndTheCatalogueFittedToTheList) {
  start_with(google.base_url());
  auto r = ask("GET", "/v1/ads/google-types");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto body = Json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"apiVersion", "resources", "folders", "statistics", "views"}));
  EXPECT_EQ(body["apiVersion"], version());
  EXPECT_EQ(body["resources"].dump(), R"([{"name":"campaign","mutable":true,"fields":3,"editable":2}])");
  // Every view needs more than a bare campaign, so none is offered and no
  // folder either; the statistics stand as they are.
  EXPECT_EQ(body["folders"], Json::array());
  EXPECT_EQ(body["views"], Json::array());
  ASSERT_EQ(body["statistics"].size(), 7u);
  EXPECT_EQ(body["statistics"][1].dump(), R"({"id":"impressions","titles":{"en":"Impr."}})");
}

TEST_F(GoogleAdsTypeCatalogueRoute, AStoredListThatEveryViewFitsGetsThemAll) {
  auto list = test_support::view_types(tarvo_engine::google_ads_views::catalogue());
  list.api_version = version();
  start_with("http://127.0.0.1:1");
  store(tarvo_engine::google_ads_types::to_json(list));
  auto r = ask("GET", "/v1/ads/google-types");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto body = Json::parse(r.body);
  EXPECT_EQ(body["resources"].size(), 6u);
  EXPECT_EQ(body["resources"][0]["name"], "ad_group");  // by name
  EXPECT_EQ(body["resources"][0]["mutable"], false);
  ASSERT_EQ(body["folders"].size(), 3u);
  EXPECT_EQ(body["folders"][2].dump(),
            R"({"id":"shared_library","titles":{"en":"Shared library","en_AU":"Shared Library"},"order":11})");
  ASSERT_EQ(body["views"].size(), 24u);
  EXPECT_EQ(body["views"][3]["columns"][5].dump(),
            R"({"id":"@scope","titles":{"en":"Scope"},"scope":{"ad_group_criterion":{"en":"Ad group level"},)"
            R"("campaign_criterion":{"en":"Campaign level"}}})");
  EXPECT_EQ(body["statistics"].size(), 7u);
}

TEST_F(GoogleAdsTypeCatalogueRoute, RefusalsAreTheTypeListsOwn) {
  start_with(google.base_url(), {{"ads_manager_enabled", "On"}});
  auto r = ask("GET", "/v1/ads/google-types");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(error_of(r), "Ads Manager is off. Turn it on in Settings ▸ Experimental.");
  EXPECT_EQ(google.call_count(), 0u);

  start_with("http://127.0.0.1:1");
  r = ask("GET", "/v1/ads/google-types");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(error_of(r), "Could not reach Google to read the Google Ads types.");
}

}  // namespace
