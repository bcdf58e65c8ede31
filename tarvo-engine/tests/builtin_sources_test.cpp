// A built-in connector that signs in through a browser, added through the
// served engine: the browser sign-in against the connector test kit's sign-in service, then
// POST /v1/sources with the finished sign-in, its first sync against the kit
// playing the provider (the test-only origin override), and its tables and
// their preview. The built-in catalog is read as shipped, without drafts.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_get.hpp"
#include "engine/running/running_jobs.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/catalog/connector.hpp"
#include "served_fixture.hpp"
#include "testkit/kit/kit.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

std::filesystem::path kit_folder(const std::string& name) {
  const char* src = std::getenv("TARVO_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tarvo-testkit/tests/fixtures/builtin" / name;
}

std::string days_ago(int days) {
  return fmt::format("{:%F}",
                     std::chrono::sys_days(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) -
                                           std::chrono::days(days)));
}

class BuiltinSignInSource : public test::ServedFixture {
 protected:
  void start_with_kit(const std::string& connector) {
    auto entry = tarvo_ingest::catalog::find(connector);
    ASSERT_TRUE(entry) << connector << " is not built in";
    auto manifest = std::shared_ptr<const tarvo_ingest::manifest::Manifest>(entry, &entry->manifest);
    auto started = tarvo_testkit::KitBuilder(kit_folder(connector), manifest).start(*runtime_);
    ASSERT_TRUE(started) << started.error().chain();
    kit = std::move(started->kit);
    test::EngineOptions options;
    options.overrides.sign_in_base = kit->url() + "/";
    options.overrides.connector_bases[connector] = kit->url();
    start(options);
    serve();
  }
  void TearDown() override {
    for (const auto& id : synced) {
      for (int i = 0; i < 2000 && state_->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
    }
    ServedFixture::TearDown();
    kit.reset();
  }

  // Start, the browser at the authorize address, the callback, finish.
  std::string sign_in(const std::string& connector) {
    auto r = call("POST", "/v1/connectors/" + connector + "/sign-in");
    EXPECT_EQ(r.status, 201u) << r.body;
    auto started = Json::parse(r.body);
    // The redirect a browser is sent on from the authorize address.
    std::string callback = test::browser_get(started["url"]).location;
    EXPECT_TRUE(callback.starts_with("tarvo://oauth/" + connector + "?state=")) << callback;
    auto done = call("POST", "/v1/sign-ins/" + std::string(started["attempt"]) + "/finish",
                     Json{{"callback", callback}}.dump());
    EXPECT_EQ(done.status, 200u) << done.body;
    return started["attempt"];
  }

  // The choices a finished sign-in offers for one setup field.
  Json choices(const std::string& attempt, const std::string& field) {
    auto r = call("GET", "/v1/sign-ins/" + attempt + "/options/" + field);
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.status == 200 ? Json::parse(r.body)["options"] : Json::array();
  }

  // A source as POST /v1/sources answered it; no id when it was refused.
  struct Added {
    std::string id;
    Json source;
  };

  // Adds the connector's source with the finished sign-in, then follows its
  // first sync to its end.
  Added add_and_sync(const std::string& connector, const std::string& attempt, Json values) {
    auto r = call("POST", "/v1/sources",
                  Json{{"connector", connector}, {"signIn", attempt}, {"values", std::move(values)}}.dump());
    EXPECT_EQ(r.status, 201u) << r.body;
    if (r.status != 201) return {};
    auto body = Json::parse(r.body);
    Added added{body["source"]["id"], body["source"]};
    EXPECT_EQ(job_ended(added.id, body["jobId"]), "completed");
    synced.push_back(added.id);
    return added;
  }

  Json tables(const std::string& id) { return Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"]; }

  // The preview of one table of the source, its answer's status checked.
  std::string preview(const std::string& id, const std::string& table) {
    auto r = call("GET", "/v1/sources/" + id + "/tables/" + table + "/preview");
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.body;
  }

  std::unique_ptr<tarvo_testkit::Kit> kit;
  // The sources a test added, waited on until nothing of theirs runs.
  std::vector<std::string> synced;
};

// Each offered choice's label by its value.
std::map<std::string, std::string> labels(const Json& choices) {
  std::map<std::string, std::string> by_value;
  for (const auto& c : choices) by_value[c["value"]] = c["label"];
  return by_value;
}

// Each listed table's rows by its stream.
std::map<std::string, std::int64_t> rows_by_stream(const Json& tables) {
  std::map<std::string, std::int64_t> rows;
  for (const auto& t : tables) rows[t["stream"]] = t["rows"];
  return rows;
}

// The name of the table the stream landed in; empty when none did.
std::string table_of(const Json& tables, const std::string& stream) {
  std::string name;
  for (const auto& t : tables) {
    if (t["stream"] == stream) name = t["name"];
  }
  return name;
}

TEST_F(BuiltinSignInSource, TikTokAddedAfterASignInSyncsAndItsTablesPreview) {
  start_with_kit("tiktok_ads");
  auto added = add_and_sync("tiktok_ads", sign_in("tiktok_ads"),
                            {{"advertiser_id", "7000000000000000001"}, {"start_date", days_ago(10)}});
  ASSERT_FALSE(added.id.empty());

  auto listed = tables(added.id);
  std::map<std::string, std::int64_t> rows;
  for (const auto& t : listed) rows[t["name"]] = t["rows"];
  EXPECT_EQ(rows.size(), 3u) << listed.dump();
  std::string ads_table;
  for (const auto& t : listed) {
    if (std::string(t["name"]).ends_with("ads")) ads_table = t["name"];
  }
  ASSERT_FALSE(ads_table.empty()) << listed.dump();
  EXPECT_EQ(rows[ads_table], 4) << listed.dump();

  auto shown = preview(added.id, ads_table);
  EXPECT_NE(shown.find("Spring video A"), std::string::npos) << shown;
  EXPECT_NE(shown.find("EUR"), std::string::npos) << shown;
}

// Microsoft's sign-in reads the user's customer, which the source keeps and
// the listing of its ad accounts is asked with; the developer token is a
// setup secret; each report is a job the engine polls on its real clock.
TEST_F(BuiltinSignInSource, MicrosoftAddedAfterASignInSyncsItsReportJobs) {
  start_with_kit("microsoft_ads");
  auto added = add_and_sync(
      "microsoft_ads", sign_in("microsoft_ads"),
      {{"account_id", "150000002"}, {"developer_token", "kit-developer-token"}, {"start_date", days_ago(10)}});
  ASSERT_FALSE(added.id.empty());
  EXPECT_EQ(added.source["config"]["customer_id"], "251000001") << added.source.dump();
  auto listed = tables(added.id);
  ASSERT_EQ(listed.size(), 4u) << listed.dump();
  for (const auto& t : listed) EXPECT_EQ(t["rows"], 1) << "one day of each report of the account in euros";
  auto shown = preview(added.id, table_of(listed, "keyword"));
  EXPECT_NE(shown.find("kit outdoor schuhe"), std::string::npos) << shown;
}

// Stripe's connected account is read at sign-in; every list is read at the
// pinned API version, and an invoice's lines and a subscription's items come
// with their parents.
TEST_F(BuiltinSignInSource, StripeAddedAfterASignInSyncsEveryStream) {
  start_with_kit("stripe");
  auto added = add_and_sync("stripe", sign_in("stripe"), {{"start_date", days_ago(60)}});
  ASSERT_FALSE(added.id.empty());
  EXPECT_EQ(added.source["config"]["account_id"], "acct_1KitAccount000") << added.source.dump();
  auto listed = tables(added.id);
  auto rows = rows_by_stream(listed);
  EXPECT_EQ(rows.size(), 14u) << listed.dump();
  EXPECT_EQ(rows["charges"], 3);
  EXPECT_EQ(rows["invoice_line_items"], 3);
  EXPECT_EQ(rows["subscription_items"], 3);
  auto shown = preview(added.id, table_of(listed, "charges"));
  EXPECT_NE(shown.find("card_declined"), std::string::npos) << shown;
}

// The property is chosen among the signed-in user's: each choice shows its
// currency and time zone and keeps them with the source, and every row of
// its reports carries the currency.
TEST_F(BuiltinSignInSource, GoogleAnalyticsPropertyChosenAfterASignInKeepsItsCurrency) {
  start_with_kit("google_analytics_4");
  auto attempt = sign_in("google_analytics_4");
  auto offered = choices(attempt, "property_id");
  ASSERT_EQ(offered.size(), 2u) << offered.dump();
  EXPECT_EQ(labels(offered)["412345678"], "Kit Shop (GA4) (properties/412345678)") << offered.dump();
  EXPECT_NE(offered.dump().find("Europe/Berlin"), std::string::npos) << offered.dump();

  auto added =
      add_and_sync("google_analytics_4", attempt, {{"property_id", "412345678"}, {"start_date", days_ago(30)}});
  ASSERT_FALSE(added.id.empty());
  EXPECT_EQ(added.source["config"]["currency"], "EUR") << added.source.dump();
  EXPECT_EQ(added.source["config"]["time_zone"], "Europe/Berlin") << added.source.dump();
  auto listed = tables(added.id);
  for (const auto& t : listed) EXPECT_EQ(t["rows"], 5) << t.dump();
  EXPECT_EQ(listed.size(), 5u) << listed.dump();
  auto shown = preview(added.id, table_of(listed, "events"));
  EXPECT_NE(shown.find("add_to_cart"), std::string::npos) << shown;
  EXPECT_NE(shown.find("EUR"), std::string::npos) << shown;
}

// The account is chosen among those under the signed-in user's manager
// account, each choice showing its currency and time zone; the choice keeps
// the manager's id, which every call sends as login-customer-id, and every
// search goes through the sign-in service.
TEST_F(BuiltinSignInSource, GoogleAdsAccountChosenAfterASignInSyncsEveryStream) {
  start_with_kit("google_ads");
  auto attempt = sign_in("google_ads");
  auto offered = choices(attempt, "customer_id");
  ASSERT_EQ(offered.size(), 2u) << offered.dump();
  EXPECT_EQ(labels(offered)["2345678901"], "Kit Outdoor DE (2345678901)") << offered.dump();
  EXPECT_NE(offered.dump().find("Europe/Berlin"), std::string::npos) << offered.dump();

  auto added = add_and_sync("google_ads", attempt, {{"customer_id", "2345678901"}, {"start_date", days_ago(10)}});
  ASSERT_FALSE(added.id.empty());
  EXPECT_EQ(added.source["config"]["login_customer_id"], "9990001112") << added.source.dump();
  EXPECT_EQ(added.source["config"]["currency"], "EUR") << added.source.dump();
  auto listed = tables(added.id);
  EXPECT_EQ(listed.size(), 10u) << listed.dump();
  auto rows = rows_by_stream(listed);
  EXPECT_EQ(rows["ads"], 4) << listed.dump();
  EXPECT_EQ(rows["leads"], 2) << listed.dump();
  auto ads = table_of(listed, "ads");
  ASSERT_FALSE(ads.empty()) << listed.dump();
  auto shown = preview(added.id, ads);
  EXPECT_NE(shown.find("Marke - Suche"), std::string::npos) << shown;
  EXPECT_NE(shown.find("EUR"), std::string::npos) << shown;
}

// The ad account is chosen among those the signed-in member holds a role
// on, with its currency, which every row of its statistics names.
TEST_F(BuiltinSignInSource, LinkedInAdAccountChosenAfterASignInSyncsEveryStream) {
  start_with_kit("linkedin_ads");
  auto attempt = sign_in("linkedin_ads");
  auto offered = choices(attempt, "ad_account_id");
  ASSERT_EQ(offered.size(), 2u) << offered.dump();
  EXPECT_EQ(labels(offered)["508000001"], "Kit Outdoor EU (508000001)") << offered.dump();

  auto added = add_and_sync("linkedin_ads", attempt, {{"ad_account_id", "508000001"}, {"start_date", days_ago(10)}});
  ASSERT_FALSE(added.id.empty());
  EXPECT_EQ(added.source["config"]["currency"], "EUR") << added.source.dump();
  auto listed = tables(added.id);
  EXPECT_EQ(listed.size(), 4u) << listed.dump();
  auto rows = rows_by_stream(listed);
  EXPECT_EQ(rows["ads"], 4) << listed.dump();
  EXPECT_EQ(rows["leads"], 2) << listed.dump();
  auto ads = table_of(listed, "ads");
  ASSERT_FALSE(ads.empty()) << listed.dump();
  auto shown = preview(added.id, ads);
  EXPECT_NE(shown.find("720000001"), std::string::npos) << shown;
  EXPECT_NE(shown.find("EUR"), std::string::npos) << shown;
}

// The ad account is chosen among the signed-in user's, each choice showing
// its currency and time zone, which the source keeps; the insights,
// breakdowns, lists, activities and each ad's leads land.
TEST_F(BuiltinSignInSource, MetaAdAccountChosenAfterASignInSyncsEveryStream) {
  start_with_kit("meta_ads");
  auto attempt = sign_in("meta_ads");
  auto offered = choices(attempt, "ad_account_id");
  ASSERT_EQ(offered.size(), 2u) << offered.dump();
  EXPECT_EQ(labels(offered)["1234567890123456"], "Kit Outdoor EU (1234567890123456)") << offered.dump();

  auto added = add_and_sync("meta_ads", attempt, {{"ad_account_id", "1234567890123456"}, {"start_date", days_ago(10)}});
  ASSERT_FALSE(added.id.empty());
  EXPECT_EQ(added.source["config"]["currency"], "EUR") << added.source.dump();
  EXPECT_EQ(added.source["config"]["time_zone"], "Europe/Berlin") << added.source.dump();
  auto listed = tables(added.id);
  EXPECT_EQ(listed.size(), 9u) << listed.dump();
  auto rows = rows_by_stream(listed);
  EXPECT_EQ(rows["insights"], 4) << listed.dump();
  EXPECT_EQ(rows["leads"], 2) << listed.dump();
  auto insights = table_of(listed, "insights");
  ASSERT_FALSE(insights.empty()) << listed.dump();
  auto shown = preview(added.id, insights);
  EXPECT_NE(shown.find("Retargeting Karussell"), std::string::npos) << shown;
  EXPECT_NE(shown.find("EUR"), std::string::npos) << shown;
}

// X's requests are signed by the sign-in service with the token and token
// secret the sign-in handed out; the account is chosen among the user's.
TEST_F(BuiltinSignInSource, XAdsAccountChosenAfterASignInSyncsItsSignedRequests) {
  start_with_kit("x_ads");
  auto attempt = sign_in("x_ads");
  auto offered = choices(attempt, "account_id");
  ASSERT_EQ(offered.size(), 2u) << offered.dump();

  auto added = add_and_sync("x_ads", attempt, {{"account_id", "1a2b3c4d5e6"}, {"start_date", days_ago(10)}});
  ASSERT_FALSE(added.id.empty());
  EXPECT_EQ(added.source["config"]["time_zone"], "Europe/Berlin") << added.source.dump();
  auto listed = tables(added.id);
  EXPECT_EQ(listed.size(), 7u) << listed.dump();
  EXPECT_EQ(rows_by_stream(listed)["analytics_engagement"], 4) << listed.dump();
  auto campaigns = table_of(listed, "campaigns");
  ASSERT_FALSE(campaigns.empty()) << listed.dump();
  auto shown = preview(added.id, campaigns);
  EXPECT_NE(shown.find("Retargeting"), std::string::npos) << shown;
}

// The organisation is chosen from the sign-in's connections, practice
// tenants left out; its id goes with every call as Xero-tenant-id, and each
// stream lands its table.
TEST_F(BuiltinSignInSource, XeroOrganisationChosenAfterASignInSyncsEveryStream) {
  start_with_kit("xero");
  auto attempt = sign_in("xero");
  auto offered = choices(attempt, "tenant_id");
  ASSERT_EQ(offered.size(), 1u) << offered.dump();
  EXPECT_EQ(offered[0]["value"], "6a4c1f0e-2b7d-4c59-9e31-7d2f8b0a5c14") << offered.dump();
  EXPECT_EQ(offered[0]["label"], "Kit Outdoor Ltd") << offered.dump();

  auto added = add_and_sync("xero", attempt, {{"tenant_id", offered[0]["value"]}, {"start_date", days_ago(60)}});
  ASSERT_FALSE(added.id.empty());
  auto listed = tables(added.id);
  EXPECT_EQ(listed.size(), 11u) << listed.dump();
  auto invoices = table_of(listed, "invoices");
  ASSERT_FALSE(invoices.empty()) << listed.dump();
  auto shown = preview(added.id, invoices);
  EXPECT_NE(shown.find("INV-0001"), std::string::npos) << shown;
}

// HubSpot's account is read at sign-in and kept with the source; the CRM
// objects are searched by their last change, day by day under the search
// limit (two weeks here, so the pacing stays short), and every list lands
// its table.
TEST_F(BuiltinSignInSource, HubSpotAddedAfterASignInSyncsEveryStream) {
  start_with_kit("hubspot");
  auto added = add_and_sync("hubspot", sign_in("hubspot"), {{"start_date", days_ago(14)}});
  ASSERT_FALSE(added.id.empty());
  EXPECT_EQ(added.source["config"]["portal_id"], "44120587") << added.source.dump();
  auto listed = tables(added.id);
  auto rows = rows_by_stream(listed);
  EXPECT_EQ(rows.size(), 13u) << listed.dump();
  EXPECT_EQ(rows["contacts"], 3);
  EXPECT_EQ(rows["engagements"], 5);
  EXPECT_EQ(rows["form_submissions"], 3);
  auto shown = preview(added.id, table_of(listed, "contacts"));
  EXPECT_NE(shown.find("lena.vogt@nordlicht.example"), std::string::npos) << shown;
}

// The Page is chosen among the user's, its Instagram account kept with the
// choice; the sync trades the user token for the Page's own and lands the
// Page's and the Instagram account's streams.
TEST_F(BuiltinSignInSource, MetaPageChosenAfterASignInSyncsItsPostsAndInstagram) {
  start_with_kit("meta_organic");
  auto attempt = sign_in("meta_organic");
  auto offered = choices(attempt, "page_id");
  ASSERT_EQ(offered.size(), 2u) << offered.dump();
  EXPECT_EQ(offered[0]["value"], "104857600001") << offered.dump();
  EXPECT_EQ(offered[0]["label"], "Kit Outdoor") << offered.dump();

  auto added = add_and_sync("meta_organic", attempt, {{"page_id", "104857600001"}, {"start_date", days_ago(30)}});
  ASSERT_FALSE(added.id.empty());
  EXPECT_EQ(added.source["config"]["instagram_account_id"], "17841400000000001") << added.source.dump();
  auto listed = tables(added.id);
  EXPECT_EQ(rows_by_stream(listed), (std::map<std::string, std::int64_t>{{"pages", 1},
                                                                         {"page_posts", 2},
                                                                         {"page_comments", 3},
                                                                         {"instagram_accounts", 1},
                                                                         {"instagram_media", 2},
                                                                         {"instagram_comments", 3}}))
      << listed.dump();
  auto shown = preview(added.id, table_of(listed, "instagram_media"));
  EXPECT_NE(shown.find("REELS"), std::string::npos) << shown;
}

}  // namespace
