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

#include <curl/curl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// The redirect a browser is sent on from the authorize address.
std::string browser_redirect(const std::string& url) {
  std::string location;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  if (curl_easy_perform(curl) == CURLE_OK) {
    char* at = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &at);
    if (at) location = at;
  }
  curl_easy_cleanup(curl);
  return location;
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
    ServedFixture::TearDown();
    kit.reset();
  }

  // Start, the browser at the authorize address, the callback, finish.
  std::string sign_in(const std::string& connector) {
    auto r = call("POST", "/v1/connectors/" + connector + "/sign-in");
    EXPECT_EQ(r.status, 201u) << r.body;
    auto started = Json::parse(r.body);
    std::string callback = browser_redirect(started["url"]);
    EXPECT_TRUE(callback.starts_with("tarvo://oauth/" + connector + "?state=")) << callback;
    auto done = call("POST", "/v1/sign-ins/" + std::string(started["attempt"]) + "/finish",
                     Json{{"callback", callback}}.dump());
    EXPECT_EQ(done.status, 200u) << done.body;
    return started["attempt"];
  }

  std::unique_ptr<tarvo_testkit::Kit> kit;
};

TEST_F(BuiltinSignInSource, TikTokAddedAfterASignInSyncsAndItsTablesPreview) {
  start_with_kit("tiktok_ads");
  auto attempt = sign_in("tiktok_ads");
  auto start_date = days_ago(10);
  auto added = call("POST", "/v1/sources",
                    Json{{"connector", "tiktok_ads"},
                         {"signIn", attempt},
                         {"values", {{"advertiser_id", "7000000000000000001"}, {"start_date", start_date}}}}
                        .dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  const std::string id = body["source"]["id"];
  EXPECT_EQ(job_ended(id, body["jobId"]), "completed");

  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  std::map<std::string, std::int64_t> rows;
  for (const auto& t : tables) rows[t["name"]] = t["rows"];
  EXPECT_EQ(rows.size(), 3u) << tables.dump();
  std::string ads_table;
  for (const auto& t : tables) {
    if (std::string(t["name"]).ends_with("ads")) ads_table = t["name"];
  }
  ASSERT_FALSE(ads_table.empty()) << tables.dump();
  EXPECT_EQ(rows[ads_table], 4) << tables.dump();

  auto preview = call("GET", "/v1/sources/" + id + "/tables/" + ads_table + "/preview");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  auto shown = Json::parse(preview.body);
  EXPECT_NE(shown.dump().find("Spring video A"), std::string::npos) << shown.dump();
  EXPECT_NE(shown.dump().find("EUR"), std::string::npos) << shown.dump();
  for (int i = 0; i < 2000 && state_->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
}

// Microsoft's sign-in reads the user's customer, which the source keeps and
// the listing of its ad accounts is asked with; the developer token is a
// setup secret; each report is a job the engine polls on its real clock.
TEST_F(BuiltinSignInSource, MicrosoftAddedAfterASignInSyncsItsReportJobs) {
  start_with_kit("microsoft_ads");
  auto attempt = sign_in("microsoft_ads");
  auto added = call(
      "POST", "/v1/sources",
      Json{{"connector", "microsoft_ads"},
           {"signIn", attempt},
           {"values",
            {{"account_id", "150000002"}, {"developer_token", "kit-developer-token"}, {"start_date", days_ago(10)}}}}
          .dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  const std::string id = body["source"]["id"];
  EXPECT_EQ(body["source"]["config"]["customer_id"], "251000001") << body.dump();
  EXPECT_EQ(job_ended(id, body["jobId"]), "completed");
  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  ASSERT_EQ(tables.size(), 4u) << tables.dump();
  for (const auto& t : tables) EXPECT_EQ(t["rows"], 1) << "one day of each report of the account in euros";
  std::string keyword_table;
  for (const auto& t : tables) {
    if (t["stream"] == "keyword") keyword_table = t["name"];
  }
  auto preview = call("GET", "/v1/sources/" + id + "/tables/" + keyword_table + "/preview");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  EXPECT_NE(preview.body.find("kit outdoor schuhe"), std::string::npos) << preview.body;
  for (int i = 0; i < 2000 && state_->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
}

// Stripe's connected account is read at sign-in; every list is read at the
// pinned API version, and an invoice's lines and a subscription's items come
// with their parents.
TEST_F(BuiltinSignInSource, StripeAddedAfterASignInSyncsEveryStream) {
  start_with_kit("stripe");
  auto attempt = sign_in("stripe");
  auto added =
      call("POST", "/v1/sources",
           Json{{"connector", "stripe"}, {"signIn", attempt}, {"values", {{"start_date", days_ago(60)}}}}.dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  const std::string id = body["source"]["id"];
  EXPECT_EQ(body["source"]["config"]["account_id"], "acct_1KitAccount000") << body.dump();
  EXPECT_EQ(job_ended(id, body["jobId"]), "completed");
  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  std::map<std::string, std::int64_t> rows;
  std::string charges;
  for (const auto& t : tables) {
    rows[t["stream"]] = t["rows"];
    if (t["stream"] == "charges") charges = t["name"];
  }
  EXPECT_EQ(rows.size(), 14u) << tables.dump();
  EXPECT_EQ(rows["charges"], 3);
  EXPECT_EQ(rows["invoice_line_items"], 3);
  EXPECT_EQ(rows["subscription_items"], 3);
  auto preview = call("GET", "/v1/sources/" + id + "/tables/" + charges + "/preview");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  EXPECT_NE(preview.body.find("card_declined"), std::string::npos) << preview.body;
  for (int i = 0; i < 2000 && state_->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
}

// The property is chosen among the signed-in user's: each choice shows its
// currency and time zone and keeps them with the source, and every row of
// its reports carries the currency.
TEST_F(BuiltinSignInSource, GoogleAnalyticsPropertyChosenAfterASignInKeepsItsCurrency) {
  start_with_kit("google_analytics_4");
  auto attempt = sign_in("google_analytics_4");
  auto options = call("GET", "/v1/sign-ins/" + attempt + "/options/property_id");
  ASSERT_EQ(options.status, 200u) << options.body;
  auto choices = Json::parse(options.body)["options"];
  ASSERT_EQ(choices.size(), 2u) << choices.dump();
  std::map<std::string, std::string> labels;
  for (const auto& c : choices) labels[c["value"]] = c["label"];
  EXPECT_EQ(labels["412345678"], "Kit Shop (GA4) (properties/412345678)") << choices.dump();
  EXPECT_NE(choices.dump().find("Europe/Berlin"), std::string::npos) << choices.dump();

  auto added = call("POST", "/v1/sources",
                    Json{{"connector", "google_analytics_4"},
                         {"signIn", attempt},
                         {"values", {{"property_id", "412345678"}, {"start_date", days_ago(30)}}}}
                        .dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  const std::string id = body["source"]["id"];
  EXPECT_EQ(body["source"]["config"]["currency"], "EUR") << body.dump();
  EXPECT_EQ(body["source"]["config"]["time_zone"], "Europe/Berlin") << body.dump();
  EXPECT_EQ(job_ended(id, body["jobId"]), "completed");
  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  std::string events;
  for (const auto& t : tables) {
    EXPECT_EQ(t["rows"], 5) << t.dump();
    if (t["stream"] == "events") events = t["name"];
  }
  EXPECT_EQ(tables.size(), 5u) << tables.dump();
  auto preview = call("GET", "/v1/sources/" + id + "/tables/" + events + "/preview");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  EXPECT_NE(preview.body.find("add_to_cart"), std::string::npos) << preview.body;
  EXPECT_NE(preview.body.find("EUR"), std::string::npos) << preview.body;
  for (int i = 0; i < 2000 && state_->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
}

// The account is chosen among those under the signed-in user's manager
// account, each choice showing its currency and time zone; the choice keeps
// the manager's id, which every call sends as login-customer-id, and every
// search goes through the sign-in service.
TEST_F(BuiltinSignInSource, GoogleAdsAccountChosenAfterASignInSyncsEveryStream) {
  start_with_kit("google_ads");
  auto attempt = sign_in("google_ads");
  auto options = call("GET", "/v1/sign-ins/" + attempt + "/options/customer_id");
  ASSERT_EQ(options.status, 200u) << options.body;
  auto choices = Json::parse(options.body)["options"];
  ASSERT_EQ(choices.size(), 2u) << choices.dump();
  std::map<std::string, std::string> labels;
  for (const auto& c : choices) labels[c["value"]] = c["label"];
  EXPECT_EQ(labels["2345678901"], "Kit Outdoor DE (2345678901)") << choices.dump();
  EXPECT_NE(choices.dump().find("Europe/Berlin"), std::string::npos) << choices.dump();

  auto added = call("POST", "/v1/sources",
                    Json{{"connector", "google_ads"},
                         {"signIn", attempt},
                         {"values", {{"customer_id", "2345678901"}, {"start_date", days_ago(10)}}}}
                        .dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  const std::string id = body["source"]["id"];
  EXPECT_EQ(body["source"]["config"]["login_customer_id"], "9990001112") << body.dump();
  EXPECT_EQ(body["source"]["config"]["currency"], "EUR") << body.dump();
  EXPECT_EQ(job_ended(id, body["jobId"]), "completed");
  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  EXPECT_EQ(tables.size(), 10u) << tables.dump();
  std::map<std::string, std::int64_t> rows;
  std::string ads;
  for (const auto& t : tables) {
    rows[t["stream"]] = t["rows"];
    if (t["stream"] == "ads") ads = t["name"];
  }
  EXPECT_EQ(rows["ads"], 4) << tables.dump();
  EXPECT_EQ(rows["leads"], 2) << tables.dump();
  ASSERT_FALSE(ads.empty()) << tables.dump();
  auto preview = call("GET", "/v1/sources/" + id + "/tables/" + ads + "/preview");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  EXPECT_NE(preview.body.find("Marke - Suche"), std::string::npos) << preview.body;
  EXPECT_NE(preview.body.find("EUR"), std::string::npos) << preview.body;
  for (int i = 0; i < 2000 && state_->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
}

// The ad account is chosen among those the signed-in member holds a role
// on, with its currency, which every row of its statistics names.
TEST_F(BuiltinSignInSource, LinkedInAdAccountChosenAfterASignInSyncsEveryStream) {
  start_with_kit("linkedin_ads");
  auto attempt = sign_in("linkedin_ads");
  auto options = call("GET", "/v1/sign-ins/" + attempt + "/options/ad_account_id");
  ASSERT_EQ(options.status, 200u) << options.body;
  auto choices = Json::parse(options.body)["options"];
  ASSERT_EQ(choices.size(), 2u) << choices.dump();
  std::map<std::string, std::string> labels;
  for (const auto& c : choices) labels[c["value"]] = c["label"];
  EXPECT_EQ(labels["508000001"], "Kit Outdoor EU (508000001)") << choices.dump();

  auto added = call("POST", "/v1/sources",
                    Json{{"connector", "linkedin_ads"},
                         {"signIn", attempt},
                         {"values", {{"ad_account_id", "508000001"}, {"start_date", days_ago(10)}}}}
                        .dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  const std::string id = body["source"]["id"];
  EXPECT_EQ(body["source"]["config"]["currency"], "EUR") << body.dump();
  EXPECT_EQ(job_ended(id, body["jobId"]), "completed");
  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  EXPECT_EQ(tables.size(), 4u) << tables.dump();
  std::map<std::string, std::int64_t> rows;
  std::string ads;
  for (const auto& t : tables) {
    rows[t["stream"]] = t["rows"];
    if (t["stream"] == "ads") ads = t["name"];
  }
  EXPECT_EQ(rows["ads"], 4) << tables.dump();
  EXPECT_EQ(rows["leads"], 2) << tables.dump();
  ASSERT_FALSE(ads.empty()) << tables.dump();
  auto preview = call("GET", "/v1/sources/" + id + "/tables/" + ads + "/preview");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  EXPECT_NE(preview.body.find("720000001"), std::string::npos) << preview.body;
  EXPECT_NE(preview.body.find("EUR"), std::string::npos) << preview.body;
  for (int i = 0; i < 2000 && state_->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
}

// The ad account is chosen among the signed-in user's, each choice showing
// its currency and time zone, which the source keeps; the insights,
// breakdowns, lists, activities and each ad's leads land.
TEST_F(BuiltinSignInSource, MetaAdAccountChosenAfterASignInSyncsEveryStream) {
  start_with_kit("meta_ads");
  auto attempt = sign_in("meta_ads");
  auto options = call("GET", "/v1/sign-ins/" + attempt + "/options/ad_account_id");
  ASSERT_EQ(options.status, 200u) << options.body;
  auto choices = Json::parse(options.body)["options"];
  ASSERT_EQ(choices.size(), 2u) << choices.dump();
  std::map<std::string, std::string> labels;
  for (const auto& c : choices) labels[c["value"]] = c["label"];
  EXPECT_EQ(labels["1234567890123456"], "Kit Outdoor EU (1234567890123456)") << choices.dump();

  auto added = call("POST", "/v1/sources",
                    Json{{"connector", "meta_ads"},
                         {"signIn", attempt},
                         {"values", {{"ad_account_id", "1234567890123456"}, {"start_date", days_ago(10)}}}}
                        .dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  const std::string id = body["source"]["id"];
  EXPECT_EQ(body["source"]["config"]["currency"], "EUR") << body.dump();
  EXPECT_EQ(body["source"]["config"]["time_zone"], "Europe/Berlin") << body.dump();
  EXPECT_EQ(job_ended(id, body["jobId"]), "completed");
  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  EXPECT_EQ(tables.size(), 9u) << tables.dump();
  std::map<std::string, std::int64_t> rows;
  std::string insights;
  for (const auto& t : tables) {
    rows[t["stream"]] = t["rows"];
    if (t["stream"] == "insights") insights = t["name"];
  }
  EXPECT_EQ(rows["insights"], 4) << tables.dump();
  EXPECT_EQ(rows["leads"], 2) << tables.dump();
  ASSERT_FALSE(insights.empty()) << tables.dump();
  auto preview = call("GET", "/v1/sources/" + id + "/tables/" + insights + "/preview");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  EXPECT_NE(preview.body.find("Retargeting Karussell"), std::string::npos) << preview.body;
  EXPECT_NE(preview.body.find("EUR"), std::string::npos) << preview.body;
  for (int i = 0; i < 2000 && state_->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
}

// X's requests are signed by the sign-in service with the token and token
// secret the sign-in handed out; the account is chosen among the user's.
TEST_F(BuiltinSignInSource, XAdsAccountChosenAfterASignInSyncsItsSignedRequests) {
  start_with_kit("x_ads");
  auto attempt = sign_in("x_ads");
  auto options = call("GET", "/v1/sign-ins/" + attempt + "/options/account_id");
  ASSERT_EQ(options.status, 200u) << options.body;
  auto choices = Json::parse(options.body)["options"];
  ASSERT_EQ(choices.size(), 2u) << choices.dump();

  auto added = call("POST", "/v1/sources",
                    Json{{"connector", "x_ads"},
                         {"signIn", attempt},
                         {"values", {{"account_id", "1a2b3c4d5e6"}, {"start_date", days_ago(10)}}}}
                        .dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  const std::string id = body["source"]["id"];
  EXPECT_EQ(body["source"]["config"]["time_zone"], "Europe/Berlin") << body.dump();
  EXPECT_EQ(job_ended(id, body["jobId"]), "completed");
  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  EXPECT_EQ(tables.size(), 7u) << tables.dump();
  std::map<std::string, std::int64_t> rows;
  std::string campaigns;
  for (const auto& t : tables) {
    rows[t["stream"]] = t["rows"];
    if (t["stream"] == "campaigns") campaigns = t["name"];
  }
  EXPECT_EQ(rows["analytics_engagement"], 4) << tables.dump();
  ASSERT_FALSE(campaigns.empty()) << tables.dump();
  auto preview = call("GET", "/v1/sources/" + id + "/tables/" + campaigns + "/preview");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  EXPECT_NE(preview.body.find("Retargeting"), std::string::npos) << preview.body;
  for (int i = 0; i < 2000 && state_->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
}

// The organisation is chosen from the sign-in's connections, practice
// tenants left out; its id goes with every call as Xero-tenant-id, and each
// stream lands its table.
TEST_F(BuiltinSignInSource, XeroOrganisationChosenAfterASignInSyncsEveryStream) {
  start_with_kit("xero");
  auto attempt = sign_in("xero");
  auto options = call("GET", "/v1/sign-ins/" + attempt + "/options/tenant_id");
  ASSERT_EQ(options.status, 200u) << options.body;
  auto choices = Json::parse(options.body)["options"];
  ASSERT_EQ(choices.size(), 1u) << choices.dump();
  EXPECT_EQ(choices[0]["value"], "6a4c1f0e-2b7d-4c59-9e31-7d2f8b0a5c14") << choices.dump();
  EXPECT_EQ(choices[0]["label"], "Kit Outdoor Ltd") << choices.dump();

  auto added = call("POST", "/v1/sources",
                    Json{{"connector", "xero"},
                         {"signIn", attempt},
                         {"values", {{"tenant_id", choices[0]["value"]}, {"start_date", days_ago(60)}}}}
                        .dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  const std::string id = body["source"]["id"];
  EXPECT_EQ(job_ended(id, body["jobId"]), "completed");
  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  EXPECT_EQ(tables.size(), 11u) << tables.dump();
  std::string invoices;
  for (const auto& t : tables) {
    if (t["stream"] == "invoices") invoices = t["name"];
  }
  ASSERT_FALSE(invoices.empty()) << tables.dump();
  auto preview = call("GET", "/v1/sources/" + id + "/tables/" + invoices + "/preview");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  EXPECT_NE(preview.body.find("INV-0001"), std::string::npos) << preview.body;
  for (int i = 0; i < 2000 && state_->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
}

// HubSpot's account is read at sign-in and kept with the source; the CRM
// objects are searched by their last change, day by day under the search
// limit (two weeks here, so the pacing stays short), and every list lands
// its table.
TEST_F(BuiltinSignInSource, HubSpotAddedAfterASignInSyncsEveryStream) {
  start_with_kit("hubspot");
  auto attempt = sign_in("hubspot");
  auto added =
      call("POST", "/v1/sources",
           Json{{"connector", "hubspot"}, {"signIn", attempt}, {"values", {{"start_date", days_ago(14)}}}}.dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  const std::string id = body["source"]["id"];
  EXPECT_EQ(body["source"]["config"]["portal_id"], "44120587") << body.dump();
  EXPECT_EQ(job_ended(id, body["jobId"]), "completed");
  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  std::map<std::string, std::int64_t> rows;
  std::string contacts;
  for (const auto& t : tables) {
    rows[t["stream"]] = t["rows"];
    if (t["stream"] == "contacts") contacts = t["name"];
  }
  EXPECT_EQ(rows.size(), 13u) << tables.dump();
  EXPECT_EQ(rows["contacts"], 3);
  EXPECT_EQ(rows["engagements"], 5);
  EXPECT_EQ(rows["form_submissions"], 3);
  auto preview = call("GET", "/v1/sources/" + id + "/tables/" + contacts + "/preview");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  EXPECT_NE(preview.body.find("lena.vogt@nordlicht.example"), std::string::npos) << preview.body;
  for (int i = 0; i < 2000 && state_->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
}

// The Page is chosen among the user's, its Instagram account kept with the
// choice; the sync trades the user token for the Page's own and lands the
// Page's and the Instagram account's streams.
TEST_F(BuiltinSignInSource, MetaPageChosenAfterASignInSyncsItsPostsAndInstagram) {
  start_with_kit("meta_organic");
  auto attempt = sign_in("meta_organic");
  auto options = call("GET", "/v1/sign-ins/" + attempt + "/options/page_id");
  ASSERT_EQ(options.status, 200u) << options.body;
  auto choices = Json::parse(options.body)["options"];
  ASSERT_EQ(choices.size(), 2u) << choices.dump();
  EXPECT_EQ(choices[0]["value"], "104857600001") << choices.dump();
  EXPECT_EQ(choices[0]["label"], "Kit Outdoor") << choices.dump();

  auto added = call("POST", "/v1/sources",
                    Json{{"connector", "meta_organic"},
                         {"signIn", attempt},
                         {"values", {{"page_id", "104857600001"}, {"start_date", days_ago(30)}}}}
                        .dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  const std::string id = body["source"]["id"];
  EXPECT_EQ(body["source"]["config"]["instagram_account_id"], "17841400000000001") << body.dump();
  EXPECT_EQ(job_ended(id, body["jobId"]), "completed");
  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  std::map<std::string, std::int64_t> rows;
  std::string media;
  for (const auto& t : tables) {
    rows[t["stream"]] = t["rows"];
    if (t["stream"] == "instagram_media") media = t["name"];
  }
  EXPECT_EQ(rows, (std::map<std::string, std::int64_t>{{"pages", 1},
                                                       {"page_posts", 2},
                                                       {"page_comments", 3},
                                                       {"instagram_accounts", 1},
                                                       {"instagram_media", 2},
                                                       {"instagram_comments", 3}}))
      << tables.dump();
  auto preview = call("GET", "/v1/sources/" + id + "/tables/" + media + "/preview");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  EXPECT_NE(preview.body.find("REELS"), std::string::npos) << preview.body;
  for (int i = 0; i < 2000 && state_->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
}

}  // namespace
