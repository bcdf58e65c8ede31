// A built-in connector that signs in through a browser, added through the
// served engine: the browser sign-in against the connector test kit's sign-in service, then
// POST /v1/sources with the finished sign-in, its first sync against the kit
// playing the provider (the test-only origin override), and its tables and
// their preview. The built-in catalog is read as shipped, without drafts.
// Each connector is a row of one table, run through the same script.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_get.hpp"
#include "duck/duck.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/models/builtin.hpp"
#include "engine/rates/rates.hpp"
#include "engine/running/running_jobs.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/catalog/connector.hpp"
#include "ingest/http/clock.hpp"
#include "served_fixture.hpp"
#include "sqlite/sqlite.hpp"
#include "sqltext/quote.hpp"
#include "testkit/kit/kit.hpp"
#include "testkit/serve/shared.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

std::filesystem::path kit_folder(const std::string& name) {
  const char* src = std::getenv("TARVO_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tarvo-testkit/tests/fixtures/builtin" / name;
}

using test::days_ago;

// X Ads lands a row for each promoted post asked and each day from the start
// to today, at `at`, in the account's time zone, Berlin: the first week's
// three posts, then the two not deleted.
std::int64_t x_ads_engagement_rows(const std::string& start_date, std::chrono::system_clock::time_point at) {
  const auto today = std::chrono::floor<std::chrono::days>(date::locate_zone("Europe/Berlin")->to_local(at));
  std::istringstream in(start_date);
  date::local_days start;
  in >> date::parse("%F", start);
  return 3 * 7 + 2 * ((today - start).count() + 1 - 7);
}

// What one connector's script checks: the setup it is added with after its
// sign-in, the choices the finished sign-in offers, what the source keeps
// of its setup, the tables its first sync lands and the preview of one.
struct SignedIn {
  std::string connector;
  // The setup values besides the start date, which is `days` ago.
  std::vector<std::pair<std::string, std::string>> values;
  int days = 10;
  // The setup field the finished sign-in offers choices for; empty when
  // the setup is added without asking for them.
  std::string field;
  std::size_t offered = 0;
  // The label of each named choice, by its value.
  std::map<std::string, std::string> labels;
  // The first choice's value and label, when its place is checked.
  std::optional<std::pair<std::string, std::string>> first;
  // Texts the choices show.
  std::vector<std::string> mentions;
  // What the source keeps in its config.
  std::map<std::string, std::string> config;
  std::size_t tables = 0;
  // The rows of the named streams; with `every_stream`, of every stream.
  std::map<std::string, std::int64_t> rows;
  // The rows of the named streams that count the days up to the sync's: the
  // rows for the start date and the instant the sync ran.
  std::map<std::string, std::int64_t (*)(const std::string&, std::chrono::system_clock::time_point)> rows_up_to_today;
  bool every_stream = false;
  // The rows of each table, when they are all alike.
  std::optional<std::int64_t> each_table;
  // The stream whose table is previewed, and texts the preview shows.
  std::string previewed;
  std::vector<std::string> shown;
};

void PrintTo(const SignedIn& c, std::ostream* os) { *os << c.connector; }

// A clock at the real time whose sleeps return at once, moving it on: a
// report job's polls, a request limit's pauses and a provider's asked waits
// are waited out without the time passing.
class SkippingClock final : public tarvo_ingest::limits::Clock {
 public:
  std::int64_t now_ms() const override { return tarvo_ingest::limits::now_ms() + skipped_.load(); }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    skipped_ += d.count();
    co_return;
  }

 private:
  std::atomic<std::int64_t> skipped_{0};
};

class BuiltinSignInSource : public test::ServedFixture, public testing::WithParamInterface<SignedIn> {
 protected:
  // Starts the kit playing the connector's provider and the engine sent to
  // it, with `settings` stored before the engine starts. The syncs' waits (a
  // report job's polls, say) take no time.
  void start_with_kit(const std::string& connector, std::map<std::string, std::string> settings = {}) {
    auto entry = tarvo_ingest::catalog::find(connector);
    ASSERT_TRUE(entry) << connector << " is not built in";
    auto manifest = std::shared_ptr<const tarvo_ingest::manifest::Manifest>(entry, &entry->manifest);
    auto started = tarvo_testkit::KitBuilder(kit_folder(connector), manifest).start(*runtime_);
    ASSERT_TRUE(started) << started.error().chain();
    kit = std::move(started->kit);
    test::EngineOptions options;
    options.overrides.sign_in_base = kit->url() + "/";
    options.overrides.connector_bases[connector] = kit->url();
    options.settings = std::move(settings);
    options.job_clock = std::make_shared<SkippingClock>();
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

const SignedIn kSignedIn[] = {
    {.connector = "tiktok_ads",
     .values = {{"advertiser_id", "7000000000000000001"}},
     .tables = 3,
     .rows = {{"ads", 4}},
     .previewed = "ads",
     .shown = {"Spring video A", "EUR"}},
    // Microsoft's sign-in reads the user's customer, which the source keeps
    // and the listing of its ad accounts is asked with; each account's choice
    // shows its currency and keeps it and its number, which the asset group
    // rows take; the developer token is a setup secret; each report is a job
    // the engine polls until it is ready. One day of each report of the
    // account in euros.
    {.connector = "microsoft_ads",
     .values = {{"account_id", "150000002"}, {"developer_token", "kit-developer-token"}},
     .field = "account_id",
     .offered = 2,
     .labels = {{"150000002", "Kit Outdoor DE (F110A002)"}},
     .mentions = {"EUR"},
     .config = {{"customer_id", "251000001"}, {"currency", "EUR"}, {"account_number", "F110A002"}},
     .tables = 4,
     .each_table = 1,
     .previewed = "keyword",
     .shown = {"kit outdoor schuhe"}},
    // Stripe's connected account is read at sign-in; every list is read at the
    // pinned API version, and an invoice's lines and a subscription's items
    // come with their parents.
    {.connector = "stripe",
     .days = 60,
     .config = {{"account_id", "acct_1KitAccount000"}},
     .tables = 14,
     .rows = {{"charges", 3}, {"invoice_line_items", 3}, {"subscription_items", 3}},
     .previewed = "charges",
     .shown = {"card_declined"}},
    // The property is chosen among the signed-in user's: each choice shows its
    // currency and time zone and keeps them with the source, and every row of
    // its reports carries the currency.
    {.connector = "google_analytics_4",
     .values = {{"property_id", "412345678"}},
     .days = 30,
     .field = "property_id",
     .offered = 2,
     .labels = {{"412345678", "Kit Shop (GA4) (properties/412345678)"}},
     .mentions = {"Europe/Berlin"},
     .config = {{"currency", "EUR"}, {"time_zone", "Europe/Berlin"}},
     .tables = 5,
     .each_table = 5,
     .previewed = "events",
     .shown = {"add_to_cart", "EUR"}},
    // The account is chosen among those under the signed-in user's manager
    // account, each choice showing its currency and time zone; the choice keeps
    // the manager's id, which every call sends as login-customer-id, and every
    // search goes through the sign-in service.
    {.connector = "google_ads",
     .values = {{"customer_id", "2345678901"}},
     .field = "customer_id",
     .offered = 2,
     .labels = {{"2345678901", "Kit Outdoor DE (2345678901)"}},
     .mentions = {"Europe/Berlin"},
     .config = {{"login_customer_id", "9990001112"}, {"currency", "EUR"}},
     .tables = 10,
     .rows = {{"ads", 5}, {"leads", 2}},
     .previewed = "ads",
     .shown = {"Marke - Suche", "EUR"}},
    // The ad account is chosen among those the signed-in member holds a role
    // on, with its currency, which every row of its statistics names.
    {.connector = "linkedin_ads",
     .values = {{"ad_account_id", "508000001"}},
     .field = "ad_account_id",
     .offered = 2,
     .labels = {{"508000001", "Kit Outdoor EU (508000001)"}},
     .config = {{"currency", "EUR"}},
     .tables = 4,
     .rows = {{"ads", 4}, {"leads", 2}},
     .previewed = "ads",
     .shown = {"720000001", "EUR"}},
    // The ad account is chosen among the signed-in user's, each choice showing
    // its currency and time zone, which the source keeps; the insights,
    // breakdowns, lists, activities and each ad's leads land.
    {.connector = "meta_ads",
     .values = {{"ad_account_id", "1234567890123456"}},
     .field = "ad_account_id",
     .offered = 2,
     .labels = {{"1234567890123456", "Kit Outdoor EU (1234567890123456)"}},
     .config = {{"currency", "EUR"}, {"time_zone", "Europe/Berlin"}},
     .tables = 9,
     .rows = {{"insights", 4}, {"leads", 2}},
     .previewed = "insights",
     .shown = {"Retargeting Karussell", "EUR"}},
    // X's requests are signed by the sign-in service with the token and token
    // secret the sign-in handed out; the account is chosen among the user's.
    {.connector = "x_ads",
     .values = {{"account_id", "1a2b3c4d5e6"}},
     .field = "account_id",
     .offered = 2,
     .config = {{"time_zone", "Europe/Berlin"}},
     .tables = 7,
     .rows_up_to_today = {{"analytics_engagement", x_ads_engagement_rows}},
     .previewed = "campaigns",
     .shown = {"Retargeting"}},
    // The organisation is chosen from the sign-in's connections, practice
    // tenants left out; its id goes with every call as Xero-tenant-id, and
    // each stream lands its table.
    {.connector = "xero",
     .values = {{"tenant_id", "6a4c1f0e-2b7d-4c59-9e31-7d2f8b0a5c14"}},
     .days = 60,
     .field = "tenant_id",
     .offered = 1,
     .first = std::pair<std::string, std::string>{"6a4c1f0e-2b7d-4c59-9e31-7d2f8b0a5c14", "Kit Outdoor Ltd"},
     .tables = 11,
     .previewed = "invoices",
     .shown = {"INV-0001"}},
    // HubSpot's account is read at sign-in and kept with the source; the CRM
    // objects are searched by their last change, day by day under the search
    // limit (two weeks here, so the pacing stays short), and every list lands
    // its table.
    {.connector = "hubspot",
     .days = 14,
     .config = {{"portal_id", "44120587"}},
     .tables = 13,
     .rows = {{"contacts", 3}, {"engagements", 5}, {"form_submissions", 3}},
     .previewed = "contacts",
     .shown = {"lena.vogt@nordlicht.example"}},
    // The Page is chosen among the user's, its Instagram account kept with the
    // choice; the sync trades the user token for the Page's own and lands the
    // Page's and the Instagram account's streams.
    {.connector = "meta_organic",
     .values = {{"page_id", "104857600001"}},
     .days = 30,
     .field = "page_id",
     .offered = 2,
     .first = std::pair<std::string, std::string>{"104857600001", "Kit Outdoor"},
     .config = {{"instagram_account_id", "17841400000000001"}},
     .tables = 6,
     .rows = {{"pages", 1},
              {"page_posts", 2},
              {"page_comments", 3},
              {"instagram_accounts", 1},
              {"instagram_media", 2},
              {"instagram_comments", 3}},
     .every_stream = true,
     .previewed = "instagram_media",
     .shown = {"REELS"}},
};

// The marketing reports over an ad source as a user gets one: TikTok's kit
// account signed in, added and synced, its ads table mapped as ad data and
// the ads model built by the engine, with no time zone and no reporting currency set. The overview
// and the unified report are held against DuckDB's own sums over
// models.ads, after the first sync and again after a second one, which
// lands the same days again and must not count them twice.
class KitAdsReports : public BuiltinSignInSource {
 protected:
  // The job of the source's last sync, or of a new one synced to its end;
  // and the verification that job kept (null when it kept none or more).
  std::pair<std::string, Json> verified(const std::string& source, bool sync_again) {
    std::string job = Json::parse(call("GET", "/v1/sources/" + source).body)["lastJobId"].get<std::string>();
    if (sync_again) {
      auto again = call("POST", "/v1/sources/" + source + "/sync");
      EXPECT_EQ(again.status, 202u) << again.body;
      if (again.status != 202u) return {job, nullptr};
      job = Json::parse(again.body)["jobId"];
      EXPECT_EQ(job_ended(source, job), "completed");
    }
    auto kept = Json::parse(call("GET", "/v1/sources/" + source + "/verifications?limit=1").body)["data"];
    EXPECT_EQ(kept.size(), 1u) << kept.dump();
    if (kept.size() != 1u) return {job, nullptr};
    EXPECT_EQ(kept[0]["jobId"], job) << kept[0].dump();
    return {job, kept[0]};
  }
  // Every cell as text ("NULL" for SQL NULL), row by row.
  std::vector<std::vector<std::string>> hand(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    auto reader = state_->workspace().reader();
    EXPECT_TRUE(reader);
    if (!reader) return out;
    auto r = reader->query("SELECT COLUMNS(*)::VARCHAR FROM (" + sql + ")");
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().chain());
    if (!r) return out;
    for (std::size_t i = 0; i < r->row_count(); ++i) {
      auto& row = out.emplace_back();
      for (std::size_t c = 0; c < r->column_count(); ++c) row.push_back(r->text(i, c).value().value_or("NULL"));
    }
    return out;
  }
  // A Google Ads account of the kit signed in, added, synced and its ads
  // table mapped as ad data: the source's id and its leads table.
  std::pair<std::string, std::string> google_ads_mapped(const std::string& customer) {
    auto attempt = sign_in("google_ads");
    auto added = add_and_sync("google_ads", attempt, Json{{"customer_id", customer}, {"start_date", days_ago(10)}});
    EXPECT_FALSE(added.id.empty());
    if (added.id.empty()) return {};
    const auto listed = tables(added.id);
    const std::string ads = table_of(listed, "ads"), leads = table_of(listed, "leads");
    EXPECT_FALSE(ads.empty());
    if (ads.empty()) return {};
    auto mapped = call("POST", "/v1/semantic-mappings",
                       Json{{"inputType", "source"},
                            {"sourceId", added.id},
                            {"tableName", ads},
                            {"dataType", "ad_data"},
                            {"columnMapping",
                             {{"v_date", "date"},
                              {"v_ad_platform", "=google_ads"},
                              {"v_account_id", "customer_id"},
                              {"v_campaign_id", "campaign_id"},
                              {"v_campaign_name", "campaign_name"},
                              {"v_ad_group_id", "ad_group_id"},
                              {"v_ad_group_name", "ad_group_name"},
                              {"v_ad_id", "ad_id"},
                              {"v_ad_name", "ad_name"},
                              {"v_spend", "cost"},
                              {"v_impressions", "impressions"},
                              {"v_clicks", "clicks"},
                              {"v_conversions", "conversions"},
                              {"v_currency_source", "currency_code"}}}}
                           .dump());
    EXPECT_EQ(mapped.status, 201u) << mapped.body;
    if (mapped.status != 201u) return {};
    return {added.id, leads};
  }
  static std::string leads_from() { return days_ago(30); }
  static std::string leads_to() { return days_ago(-1); }
  // The unified report's leads by campaign and by ad, each row's and the
  // total, against DuckDB's count over the leads the query `leads` gives
  // that were made in the range.
  void leads_match_by_hand(const std::string& leads) {
    const std::string from = leads_from(), to = leads_to();
    struct Level {
      const char* level;
      const char* member;  // the row's id the leads are counted by
      const char* column;  // of the leads tables
    } levels[] = {{"campaign", "campaignId", "campaign_id"}, {"ad", "adId", "ad_id"}};
    for (const auto& l : levels) {
      SCOPED_TRACE(l.level);
      auto r = call("POST", "/v1/reports/marketing/query", Json{{"from", from}, {"to", to}, {"level", l.level}}.dump());
      ASSERT_EQ(r.status, 200u) << r.body;
      const auto u = Json::parse(r.body);
      std::map<std::string, std::int64_t> mine, by_hand;
      for (const auto& row : u["rows"]) {
        ASSERT_TRUE(row[l.member].is_string()) << row.dump();
        mine[row[l.member].get<std::string>()] = row["leads"].get<std::int64_t>();
      }
      for (const auto& [id, n] : mine) {
        auto c = hand(fmt::format(
            "SELECT count(*) FROM ({}) WHERE lower(CAST({} AS VARCHAR)) = lower({}) AND CAST(created_time AS DATE) "
            "BETWEEN DATE '{}' AND DATE '{}'",
            leads, l.column, sqltext::literal(id), from, to));
        by_hand[id] = std::stoll(c.at(0).at(0));
      }
      EXPECT_EQ(mine, by_hand) << r.body.substr(0, 2000);
      auto all =
          hand(fmt::format("SELECT count(*) FROM ({}) WHERE CAST(created_time AS DATE) BETWEEN DATE '{}' AND DATE '{}'",
                           leads, from, to));
      EXPECT_EQ(u["totals"]["leads"], std::stoll(all.at(0).at(0))) << "every lead, once";
      EXPECT_GT(u["totals"]["leads"].get<std::int64_t>(), 0) << "the leads are on the campaigns and ads";
    }
  }
  // The ads model once the upkeep has built it (it runs after the sync's
  // job has ended); empty when it never appears.
  std::string ads_rows() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < until) {
      auto reader = state_->workspace().reader();
      if (reader) {
        auto r = reader->query(
            "SELECT count(*)::VARCHAR FROM information_schema.tables WHERE table_schema = 'models' AND "
            "table_name = 'ads'");
        if (r && r->row_count() == 1 && r->text(0, 0).value().value_or("0") != "0") {
          auto n = hand("SELECT count(*) FROM models.ads");
          if (!n.empty() && n[0][0] != "0") return n[0][0];
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }
  // The overview of the model's whole span, each daily entry checked
  // against the hand-written sum of its day and platform.
  void overview_matches_hand() {
    auto span = hand(
        "SELECT CAST(CAST(min(v_date) AS DATE) AS VARCHAR), CAST(CAST(max(v_date) AS DATE) AS VARCHAR) FROM "
        "models.ads");
    ASSERT_EQ(span.size(), 1u);
    const std::string from = span[0][0], to = span[0][1];
    auto r = call("GET", "/v1/reports/marketing-overview?from=" + from + "&to=" + to);
    ASSERT_EQ(r.status, 200u) << r.body;
    auto o = Json::parse(r.body);
    EXPECT_EQ(o["available"], true) << r.body;
    EXPECT_EQ(o["platforms"], Json::array({"tiktok_ads"})) << r.body;
    auto by_hand = hand(fmt::format(
        "SELECT CAST(d.day AS VARCHAR), CAST(COALESCE(SUM(a.v_spend), 0) AS DOUBLE) FROM "
        "(SELECT CAST(range AS DATE) AS day FROM range(DATE '{}', DATE '{}' + INTERVAL 1 DAY, INTERVAL 1 DAY)) d "
        "LEFT JOIN models.ads a ON CAST(a.v_date AS DATE) = d.day AND a.v_ad_platform = 'tiktok_ads' GROUP BY 1 ORDER "
        "BY 1",
        from, to));
    ASSERT_EQ(o["daily"].size(), by_hand.size()) << r.body;
    for (std::size_t i = 0; i < by_hand.size(); ++i) {
      EXPECT_EQ(o["daily"][i]["day"], by_hand[i][0]) << i;
      EXPECT_DOUBLE_EQ(o["daily"][i]["spend"].get<double>(), std::stod(by_hand[i][1])) << i;
    }
    auto totals =
        hand(fmt::format("SELECT CAST(SUM(v_spend) AS DOUBLE), CAST(SUM(v_clicks) AS DOUBLE) FROM models.ads "
                         "WHERE CAST(v_date AS DATE) BETWEEN DATE '{}' AND DATE '{}'",
                         from, to));
    EXPECT_DOUBLE_EQ(o["spend"].get<double>(), std::stod(totals[0][0])) << r.body;

    auto u =
        call("POST", "/v1/reports/marketing/query", Json{{"from", from}, {"to", to}, {"level", "campaign"}}.dump());
    ASSERT_EQ(u.status, 200u) << u.body;
    auto unified = Json::parse(u.body);
    auto campaigns =
        hand(fmt::format("SELECT v_campaign_id, CAST(SUM(v_spend) AS DOUBLE) FROM models.ads WHERE CAST(v_date AS "
                         "DATE) BETWEEN DATE '{}' AND "
                         "DATE '{}' GROUP BY 1 ORDER BY 1",
                         from, to));
    // One row a campaign, named by its id, with DuckDB's sum of its spend.
    std::map<std::string, double> engine_spend, hand_spend;
    for (const auto& row : unified["rows"]) {
      ASSERT_TRUE(row["campaignId"].is_string() && row["spend"].is_number()) << row.dump();
      engine_spend[row["campaignId"].get<std::string>()] = row["spend"].get<double>();
    }
    for (const auto& c : campaigns) hand_spend[c[0]] = std::stod(c[1]);
    EXPECT_EQ(unified["rows"].size(), campaigns.size()) << u.body;
    ASSERT_EQ(engine_spend.size(), hand_spend.size()) << u.body;
    for (const auto& [id, spend] : hand_spend) EXPECT_DOUBLE_EQ(engine_spend[id], spend) << id;

    // The ad level over the span's later half, compared with its earlier
    // half: each ad's sums in both, and the totals of both.
    auto halves =
        hand(fmt::format("SELECT CAST(DATE '{0}' + CAST((DATE '{1}' - DATE '{0}') // 2 AS INTEGER) AS VARCHAR), "
                         "CAST(DATE '{0}' + CAST((DATE '{1}' - DATE '{0}') // 2 + 1 AS INTEGER) AS VARCHAR)",
                         from, to));
    ASSERT_EQ(halves.size(), 1u);
    const std::string early_end = halves[0][0], late_start = halves[0][1];
    auto a =
        call("POST", "/v1/reports/marketing/query",
             Json{{"from", late_start}, {"to", to}, {"compareFrom", from}, {"compareTo", early_end}, {"level", "ad"}}
                 .dump());
    ASSERT_EQ(a.status, 200u) << a.body;
    auto ads = Json::parse(a.body);
    const std::string late = fmt::format("CAST(v_date AS DATE) BETWEEN DATE '{}' AND DATE '{}'", late_start, to);
    const std::string early = fmt::format("CAST(v_date AS DATE) BETWEEN DATE '{}' AND DATE '{}'", from, early_end);
    auto by_ad = hand(fmt::format(
        "WITH n AS (SELECT v_ad_platform || '::' || v_ad_id AS key, CAST(SUM(v_spend) AS DOUBLE) AS spend, "
        "SUM(v_clicks) AS clicks, SUM(v_impressions) AS impressions FROM models.ads WHERE {0} GROUP BY 1), "
        "b AS (SELECT v_ad_platform || '::' || v_ad_id AS key, CAST(SUM(v_spend) AS DOUBLE) AS spend FROM models.ads "
        "WHERE {1} GROUP BY 1) SELECT n.key, n.spend, n.clicks, n.impressions, b.spend FROM n LEFT JOIN b USING (key) "
        "ORDER BY 1",
        late, early));
    ASSERT_FALSE(by_ad.empty());
    std::map<std::string, const Json*> rows;
    for (const auto& row : ads["rows"]) rows[row["key"].get<std::string>()] = &row;
    EXPECT_EQ(rows.size(), by_ad.size()) << a.body;
    for (const auto& want : by_ad) {
      ASSERT_TRUE(rows.contains(want[0])) << want[0] << " " << a.body;
      const Json& row = *rows[want[0]];
      EXPECT_DOUBLE_EQ(row["spend"].get<double>(), std::stod(want[1])) << row.dump();
      EXPECT_EQ(row["clicks"], std::stoll(want[2])) << row.dump();
      EXPECT_EQ(row["impressions"], std::stoll(want[3])) << row.dump();
      if (want[4] == "NULL") {
        EXPECT_EQ(row["previousSpend"], nullptr) << row.dump();
      } else {
        EXPECT_DOUBLE_EQ(row["previousSpend"].get<double>(), std::stod(want[4])) << row.dump();
      }
    }
    auto sums =
        hand(fmt::format("SELECT CAST(SUM(v_spend) FILTER (WHERE {0}) AS DOUBLE), SUM(v_clicks) FILTER (WHERE {0}), "
                         "CAST(SUM(v_spend) FILTER (WHERE {1}) AS DOUBLE) FROM models.ads",
                         late, early));
    EXPECT_DOUBLE_EQ(ads["totals"]["spend"].get<double>(), std::stod(sums[0][0])) << a.body;
    EXPECT_EQ(ads["totals"]["clicks"], std::stoll(sums[0][1])) << a.body;
    EXPECT_DOUBLE_EQ(ads["compareTotals"]["spend"].get<double>(), std::stod(sums[0][2])) << a.body;
  }

  // Waits until the ads model holds what the raw `rows` hold (`spend` the
  // SQL of their spend) once the upkeep after a sync has rebuilt it.
  bool model_caught_up(const std::string& rows, const std::string& spend) {
    const std::string of_raw = fmt::format(
        "SELECT count(*), CAST(round(SUM({}), 6) AS VARCHAR), SUM(clicks), SUM(impressions) FROM ({})", spend, rows);
    const std::string of_model =
        "SELECT count(*), CAST(round(SUM(v_spend), 6) AS VARCHAR), SUM(v_clicks), SUM(v_impressions) FROM models.ads";
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < until) {
      if (!ads_rows().empty() && hand(of_model) == hand(of_raw)) return true;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "models.ads " << testing::PrintToString(hand(of_model)) << ", raw "
                  << testing::PrintToString(hand(of_raw));
    return false;
  }
  // A saved metric of the ads, and its value by hand over a day's or the
  // range's raw rows.
  struct Metric {
    const char* id;
    const char* aggregation;
    const char* value;
  };
  // Saves each metric as one measure of the ads entity; false when one is
  // refused.
  bool save_metrics(std::span<const Metric> metrics) {
    for (const auto& m : metrics) {
      Json measure{
          {"kind", "entity"}, {"id", "m1"}, {"dataType", "ads"}, {"entityId", "a"}, {"aggregation", m.aggregation}};
      if (std::string_view(m.aggregation) == "sum") measure["property"] = "spend";
      auto saved = call("POST", "/v1/metrics",
                        Json{{"id", m.id},
                             {"name", m.id},
                             {"status", "active"},
                             {"definition",
                              {{"version", 2},
                               {"reportType", "segmentation"},
                               {"measures", Json::array({measure})},
                               {"metricOutput", {{"kind", "measure"}, {"measureId", "m1"}}}}}}
                            .dump());
      EXPECT_EQ(saved.status, 201u) << saved.body;
      if (saved.status != 201u) return false;
    }
    return true;
  }
  // Syncs each source again and waits for its job to end, which is expected
  // completed; false when a sync is refused.
  bool sync_again(const std::vector<std::string>& sources) {
    for (const auto& source : sources) {
      auto again = call("POST", "/v1/sources/" + source + "/sync");
      EXPECT_EQ(again.status, 202u) << again.body;
      if (again.status != 202u) return false;
      EXPECT_EQ(job_ended(source, Json::parse(again.body)["jobId"]), "completed");
    }
    return true;
  }
};

TEST_F(KitAdsReports, TheReportsAnswerAsDuckDBSumsTheSyncedAdsAfterEachSync) {
  start_with_kit("tiktok_ads");
  auto attempt = sign_in("tiktok_ads");
  auto added =
      add_and_sync("tiktok_ads", attempt, Json{{"advertiser_id", "7000000000000000001"}, {"start_date", days_ago(10)}});
  ASSERT_FALSE(added.id.empty());
  // The user maps the ads report's table as ad data, as the mapping page does.
  const std::string table = table_of(tables(added.id), "ads");
  ASSERT_FALSE(table.empty());
  auto mapped = call("POST", "/v1/semantic-mappings",
                     Json{{"inputType", "source"},
                          {"sourceId", added.id},
                          {"tableName", table},
                          {"dataType", "ad_data"},
                          {"columnMapping",
                           {{"v_date", "date"},
                            {"v_ad_platform", "=tiktok_ads"},
                            {"v_account_id", "advertiser_id"},
                            {"v_campaign_id", "campaign_id"},
                            {"v_campaign_name", "campaign_name"},
                            {"v_ad_group_id", "adgroup_id"},
                            {"v_ad_group_name", "adgroup_name"},
                            {"v_ad_id", "ad_id"},
                            {"v_ad_name", "ad_name"},
                            {"v_spend", "spend"},
                            {"v_impressions", "impressions"},
                            {"v_clicks", "clicks"},
                            {"v_conversions", "conversions"},
                            {"v_currency_source", "currency"}}}}
                         .dump());
  ASSERT_EQ(mapped.status, 201u) << mapped.body;
  const std::string first = ads_rows();
  ASSERT_FALSE(first.empty()) << "the ads model was built from the synced source";
  overview_matches_hand();

  auto again = call("POST", "/v1/sources/" + added.id + "/sync");
  ASSERT_EQ(again.status, 202u) << again.body;
  EXPECT_EQ(job_ended(added.id, Json::parse(again.body)["jobId"]), "completed");
  EXPECT_EQ(ads_rows(), first) << "the second sync lands the same ads once";
  overview_matches_hand();

  // Removed, the source takes its spend out of the ads model at once (its
  // mapping went with it, and tarvo.ads stayed until the next upkeep).
  auto removed = call("DELETE", "/v1/sources/" + added.id);
  ASSERT_EQ(removed.status, 204u) << removed.body;
  EXPECT_EQ(hand("SELECT count(*) FROM duckdb_tables() WHERE schema_name = 'tarvo' AND table_name = 'ads'"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_EQ(hand("SELECT count(*) FROM duckdb_views() WHERE schema_name = 'models' AND view_name = 'ads'"),
            (std::vector<std::vector<std::string>>{{"0"}}));
}

// One script per connector: the sign-in, the choices it offers, the addition
// with its first sync, the tables and the preview of one.
// A synced Google Ads account in Berlin: its rows are dated in its own zone
// and its windows begin at its midnight, which the engine writes in UTC (the
// evening before): the statistics' loaded window counts Berlin's days, by
// hand over the stored marks, and the ad groups' sums are DuckDB's over the
// loaded days of the report table; again after a second sync.
TEST_F(KitAdsReports, GoogleAdsStatisticsCountTheAccountsDaysAndSumItsRows) {
  start_with_kit("google_ads");
  auto attempt = sign_in("google_ads");
  const std::string start = days_ago(10);
  auto added = add_and_sync("google_ads", attempt, Json{{"customer_id", "2345678901"}, {"start_date", start}});
  ASSERT_FALSE(added.id.empty());
  ASSERT_EQ(added.source["config"]["time_zone"], "Europe/Berlin") << added.source.dump();
  const std::string table = table_of(tables(added.id), "adgroups");
  ASSERT_FALSE(table.empty());
  auto on = call("PATCH", "/v1/settings", R"({"adsManagerEnabled":true})");
  ASSERT_EQ(on.status, 200u) << on.body;
  auto check = [&] {
    auto states = tarvo_engine::control::sources::stream_states(state_->control(), added.id);
    ASSERT_TRUE(states) << states.error().chain();
    const tarvo_engine::control::StreamStateRow* mark = nullptr;
    for (const auto& s : *states)
      if (s.stream == "adgroups") mark = &s;
    ASSERT_TRUE(mark && mark->watermark && mark->last_run_at);
    // The re-read days the source's streams answer with.
    std::int64_t reread = 0;
    const Json streams = Json::parse(call("GET", "/v1/sources/" + added.id + "/streams").body);
    for (const auto& item : streams["data"])
      if (item["stream"] == "adgroups") reread = item["rereadDays"].get<std::int64_t>();
    // The window by hand: the watermark's Berlin day, or the day before it
    // unless the run was that day too; changing from the re-read days back.
    const std::string day_of = "CAST(timezone('Europe/Berlin', TIMESTAMPTZ '{}') AS DATE)";
    const std::string w = fmt::format(fmt::runtime(day_of), *mark->watermark);
    const std::string run = fmt::format(fmt::runtime(day_of), *mark->last_run_at);
    auto window =
        hand(fmt::format("SELECT CAST({0} - CASE WHEN {1} = {0} THEN 0 ELSE 1 END AS VARCHAR), "
                         "CAST(greatest(DATE '{2}', {0} - {3}) AS VARCHAR)",
                         w, run, start, reread));
    ASSERT_EQ(window.size(), 1u);
    const std::string through = window[0][0];
    auto r = call("GET", fmt::format("/v1/ads/google/{}/stats?level=ad_group&from={}&to={}", added.id, start, through));
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto stats = Json::parse(r.body);
    ASSERT_TRUE(stats["loaded"].is_object()) << r.body;
    EXPECT_EQ(stats["loaded"]["from"], start) << r.body;
    EXPECT_EQ(stats["loaded"]["through"], through) << r.body;
    EXPECT_EQ(stats["loaded"]["changingFrom"], window[0][1]) << r.body;
    auto sums = hand(fmt::format(
        "SELECT 'customers/' || customer_id || '/adGroups/' || ad_group_id, sum(clicks), sum(impressions), "
        "sum(cost_micros) FROM raw.{} WHERE CAST(date AS DATE) BETWEEN DATE '{}' AND DATE '{}' GROUP BY 1 ORDER BY 1",
        sqltext::identifier(table), start, through));
    ASSERT_FALSE(sums.empty()) << "the kit's ad groups have figures";
    ASSERT_EQ(stats["rows"].size(), sums.size()) << r.body;
    for (const auto& row : sums) {
      const Json& mine = stats["rows"][row[0]];
      ASSERT_TRUE(mine.is_object()) << row[0] << " " << r.body;
      EXPECT_EQ(std::to_string(mine["clicks"].get<std::int64_t>()), row[1]) << row[0];
      EXPECT_EQ(std::to_string(mine["impressions"].get<std::int64_t>()), row[2]) << row[0];
      EXPECT_EQ(std::to_string(mine["costMicros"].get<std::int64_t>()), row[3]) << row[0];
    }
  };
  check();
  auto again = call("POST", "/v1/sources/" + added.id + "/sync");
  ASSERT_EQ(again.status, 202u) << again.body;
  EXPECT_EQ(job_ended(added.id, Json::parse(again.body)["jobId"]), "completed");
  check();
}

// After each sync of a Google Ads account its own daily totals, read from
// its campaigns, are held against the report rows that landed: each
// channel's from the report that holds it whole (the ad groups' for Search,
// the ads' on a day the ad groups lack, the asset groups' for Performance
// Max, the products' for the Shopping campaign). They agree, so the check
// passes; once Google counts more cost on a day than the rows hold, the
// next sync's check fails, names the cost, and warns in the job's lines.
TEST_F(KitAdsReports, GoogleAdsSyncsAreCheckedAgainstTheAccountsOwnDailyTotals) {
  start_with_kit("google_ads");
  auto attempt = sign_in("google_ads");
  auto added = add_and_sync("google_ads", attempt, Json{{"customer_id", "2345678901"}, {"start_date", days_ago(10)}});
  ASSERT_FALSE(added.id.empty());
  struct Case {
    const char* name;
    const char* status;
    double source_cost;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"the reports add up to the account's totals", "passed", 364.23, std::nullopt},
      {"Google counts 30 more on a day", "failed", 394.23, "qel's totals against Google Ads: cost 92.39%."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool again = std::string(c.status) == "failed";
    if (again) ASSERT_TRUE(kit->scenario("campaign_cost_differs"));
    const auto [job, check] = verified(added.id, again);
    ASSERT_TRUE(check.is_object());
    EXPECT_EQ(check["name"], "daily_totals") << check.dump();
    EXPECT_EQ(check["status"], c.status) << check.dump();
    EXPECT_EQ(check.contains("message") ? std::optional<std::string>(check["message"]) : std::nullopt, c.message)
        << check.dump();
    ASSERT_EQ(check["metrics"].size(), 3u) << check.dump();
    std::map<std::string, std::pair<double, double>> totals;
    for (const auto& m : check["metrics"]) totals[m["name"]] = {m["source"].get<double>(), m["local"].get<double>()};
    EXPECT_DOUBLE_EQ(totals["cost"].first, c.source_cost) << check.dump();
    EXPECT_DOUBLE_EQ(totals["cost"].second, 364.23) << check.dump();
    EXPECT_EQ(totals["clicks"], std::make_pair(442.0, 442.0)) << check.dump();
    EXPECT_EQ(totals["impressions"], std::make_pair(14660.0, 14660.0)) << check.dump();
    auto events = tarvo_engine::control::job_events(state_->control(), job);
    ASSERT_TRUE(events) << events.error().chain();
    std::vector<std::string> reconciled;
    for (const auto& e : *events)
      if (e.message.starts_with("Reconciliation ")) reconciled.push_back(e.level + " " + e.message);
    ASSERT_EQ(reconciled.size(), 1u) << testing::PrintToString(reconciled);
    if (c.message) {
      EXPECT_EQ(reconciled[0], "warn Reconciliation failed: " + *c.message);
    } else {
      EXPECT_TRUE(
          reconciled[0].starts_with("info Reconciliation passed: cost, clicks and impressions per day match "
                                    "Google Ads within 2%"))
          << reconciled[0];
    }
  }
}

// An account behind UTC (New York) is checked on its own days: its Search
// from the ad groups, its Shopping campaign from its products alone, its
// Performance Max from its asset groups; a second sync reads the same days
// again and the check still counts each figure once.
TEST_F(KitAdsReports, GoogleAdsAccountBehindUtcIsCheckedOnItsOwnDays) {
  start_with_kit("google_ads");
  auto attempt = sign_in("google_ads");
  auto added = add_and_sync("google_ads", attempt, Json{{"customer_id", "1234567890"}, {"start_date", days_ago(10)}});
  ASSERT_FALSE(added.id.empty());
  for (int sync = 0; sync < 2; ++sync) {
    SCOPED_TRACE(fmt::format("sync {}", sync + 1));
    const auto [job, check] = verified(added.id, sync > 0);
    ASSERT_TRUE(check.is_object());
    EXPECT_EQ(check["status"], "passed") << check.dump();
    std::map<std::string, std::pair<double, double>> totals;
    for (const auto& m : check["metrics"]) totals[m["name"]] = {m["source"].get<double>(), m["local"].get<double>()};
    EXPECT_DOUBLE_EQ(totals["cost"].first, 139.97) << check.dump();
    EXPECT_DOUBLE_EQ(totals["cost"].second, 139.97) << check.dump();
    EXPECT_EQ(totals["clicks"], std::make_pair(190.0, 190.0)) << check.dump();
    EXPECT_EQ(totals["impressions"], std::make_pair(7280.0, 7280.0)) << check.dump();
  }
}

// A synced Google Ads account's lead form submissions count in the unified
// report by campaign and by ad, as many as its leads table holds of each in
// the report's days, and once after a second sync; the lead stream's table
// is named after the stream, which the report's lookup by "…_raw_leads"
// alone never found, so every row counted no lead.
TEST_F(KitAdsReports, GoogleAdsLeadsCountByCampaignAndAd) {
  start_with_kit("google_ads");
  auto [source, leads] = google_ads_mapped("2345678901");
  ASSERT_FALSE(leads.empty());
  ASSERT_FALSE(ads_rows().empty());
  const std::string of_leads = "SELECT * FROM raw." + sqltext::identifier(leads);
  {
    SCOPED_TRACE("first sync");
    leads_match_by_hand(of_leads);
  }
  auto again = call("POST", "/v1/sources/" + source + "/sync");
  ASSERT_EQ(again.status, 202u) << again.body;
  EXPECT_EQ(job_ended(source, Json::parse(again.body)["jobId"]), "completed");
  {
    SCOPED_TRACE("second sync");
    leads_match_by_hand(of_leads);
  }
}

// Two Google Ads sources, one per account: each account's leads count once,
// in its own campaigns and ads, so the report's leads are those of both
// leads tables together, as DuckDB counts them by hand.
TEST_F(KitAdsReports, LeadsOfTwoGoogleAdsSourcesCountOnceEach) {
  start_with_kit("google_ads");
  std::vector<std::string> lead_tables;
  for (const char* customer : {"2345678901", "1234567890"}) {
    SCOPED_TRACE(customer);
    auto leads = google_ads_mapped(customer).second;
    ASSERT_FALSE(leads.empty());
    lead_tables.push_back(leads);
  }
  // Each account has leads of its own in the range, so neither count is
  // empty on both sides.
  for (const auto& t : lead_tables) {
    auto n =
        hand(fmt::format("SELECT count(*) FROM raw.{} WHERE CAST(created_time AS DATE) BETWEEN DATE '{}' AND DATE '{}'",
                         sqltext::identifier(t), leads_from(), leads_to()));
    EXPECT_GT(std::stoll(n.at(0).at(0)), 0) << t;
  }
  leads_match_by_hand(fmt::format("SELECT * FROM raw.{} UNION ALL SELECT * FROM raw.{}",
                                  sqltext::identifier(lead_tables[0]), sqltext::identifier(lead_tables[1])));
}

// Two Google Ads accounts, one in Berlin and one in New York, each a source
// of its own and mapped as ad data, synced; then Google restates a day of
// the Berlin account (a click's conversion arrived late, so the day's row
// holds more) and a new day comes, and both sync again; then a day of it
// loses an ad whose clicks were credited, and both sync once more. After each sync
// every answer a marketer reads adds the report rows up as DuckDB does over
// the two raw tables: each corrected day once, in the account's own days,
// the rates as ratios of the sums.
TEST_F(KitAdsReports, TwoGoogleAdsAccountsReportTheirRawRowsOnceAfterALateCorrection) {
  start_with_kit("google_ads");
  std::vector<std::string> sources, raw;
  for (const char* customer : {"2345678901", "1234567890"}) {
    SCOPED_TRACE(customer);
    auto source = google_ads_mapped(customer).first;
    ASSERT_FALSE(source.empty());
    sources.push_back(source);
    raw.push_back("raw." + sqltext::identifier(table_of(tables(source), "ads")));
  }
  const std::string rows = fmt::format("SELECT * FROM {} UNION ALL SELECT * FROM {}", raw[0], raw[1]);
  auto on = call("PATCH", "/v1/settings", R"({"adsManagerEnabled":true})");
  ASSERT_EQ(on.status, 200u) << on.body;
  // Saved metrics of the ads: the spend, and the rates as ratios of sums.
  const Metric metrics[] = {{"spend", "sum", "SUM(cost)"},
                            {"cpc", "cpc", "SUM(cost) / NULLIF(SUM(clicks), 0)"},
                            {"ctr", "ctr", "SUM(clicks) / NULLIF(SUM(impressions), 0)"},
                            {"cpa", "cpa", "SUM(cost) / NULLIF(SUM(conversions), 0)"}};
  if (!save_metrics(metrics)) return;
  auto check = [&] {
    ASSERT_TRUE(model_caught_up(rows, "cost"));
    auto span = hand(fmt::format(
        "SELECT CAST(CAST(min(date) AS DATE) AS VARCHAR), CAST(CAST(max(date) AS DATE) AS VARCHAR) FROM ({})", rows));
    ASSERT_EQ(span.size(), 1u);
    const std::string from = span[0][0], to = span[0][1];
    const std::string range = fmt::format("from={}&to={}", from, to);
    auto sums = hand(fmt::format(
        "SELECT CAST(SUM(cost) AS DOUBLE), SUM(clicks), SUM(impressions), CAST(SUM(conversions) AS DOUBLE) FROM ({})",
        rows));
    ASSERT_EQ(sums.size(), 1u);
    const double spend = std::stod(sums[0][0]), conversions = std::stod(sums[0][3]);
    const std::int64_t clicks = std::stoll(sums[0][1]), impressions = std::stoll(sums[0][2]);

    // Each account's statistics by ad, from its own report table.
    for (std::size_t i = 0; i < sources.size(); ++i) {
      SCOPED_TRACE(sources[i]);
      auto r =
          call("GET", fmt::format("/v1/ads/google/{}/stats?level=ad_group_ad&from={}&to={}", sources[i], from, to));
      ASSERT_EQ(r.status, 200u) << r.body;
      const auto stats = Json::parse(r.body);
      auto want = hand(fmt::format(
          "SELECT 'customers/' || customer_id || '/adGroupAds/' || ad_group_id || '~' || ad_id, sum(clicks), "
          "sum(impressions), sum(cost_micros) FROM {} GROUP BY 1 ORDER BY 1",
          raw[i]));
      ASSERT_FALSE(want.empty());
      std::vector<std::vector<std::string>> got;
      for (const auto& [name, row] : stats["rows"].items())
        got.push_back({name, std::to_string(row["clicks"].get<std::int64_t>()),
                       std::to_string(row["impressions"].get<std::int64_t>()),
                       std::to_string(row["costMicros"].get<std::int64_t>())});
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << r.body.substr(0, 2000);
    }
    for (const auto& m : metrics) {
      SCOPED_TRACE(m.id);
      auto r = call("POST", fmt::format("/v1/metrics/{}/evaluate", m.id),
                    Json{{"from", from}, {"to", to}, {"grain", "day"}}.dump());
      ASSERT_EQ(r.status, 200u) << r.body;
      const auto answer = Json::parse(r.body);
      auto total = hand(fmt::format("SELECT CAST({} AS DOUBLE) FROM ({})", m.value, rows));
      ASSERT_TRUE(answer["total"].is_number()) << r.body.substr(0, 2000);
      EXPECT_NEAR(answer["total"].get<double>(), std::stod(total.at(0).at(0)), 1e-9) << r.body.substr(0, 2000);
      auto days = hand(fmt::format(
          "SELECT CAST(CAST(date AS DATE) AS VARCHAR), CAST({} AS DOUBLE) FROM ({}) GROUP BY 1 HAVING {} IS NOT NULL "
          "ORDER BY 1",
          m.value, rows, m.value));
      std::map<std::string, double> got;
      for (const auto& p : answer["series"])
        if (p["value"].is_number()) got[p["date"].get<std::string>()] = p["value"].get<double>();
      std::erase_if(got, [&](const auto& p) {
        return std::string_view(m.aggregation) == "sum" && p.second == 0 &&
               std::ranges::none_of(days, [&](const auto& d) { return d[0] == p.first; });
      });
      ASSERT_EQ(got.size(), days.size()) << r.body.substr(0, 2000);
      for (const auto& d : days) EXPECT_NEAR(got[d[0]], std::stod(d[1]), 1e-9) << d[0];
    }

    auto o = Json::parse(call("GET", "/v1/reports/marketing-overview?" + range).body);
    EXPECT_NEAR(o["spend"].get<double>(), spend, 1e-6) << o.dump();
    EXPECT_NEAR(o["conversions"].get<double>(), conversions, 1e-9) << o.dump();

    // Ad insights: one row an account's ad, as DuckDB sums it.
    auto by_ad = hand(
        fmt::format("SELECT CAST(customer_id AS VARCHAR) || '/' || CAST(ad_id AS VARCHAR), CAST(SUM(cost) AS DOUBLE), "
                    "SUM(clicks), SUM(impressions) FROM ({}) GROUP BY 1 ORDER BY 1",
                    rows));
    auto insights = Json::parse(call("GET", "/v1/reports/ad-insights?" + range).body);
    std::map<std::string, std::vector<std::string>> mine, theirs;
    for (const auto& a : insights["ads"]) {
      mine[a["accountId"].get<std::string>() + "/" + a["adId"].get<std::string>()] = {
          fmt::format("{:.6f}", a["spend"].get<double>()), std::to_string(a["clicks"].get<std::int64_t>()),
          std::to_string(a["impressions"].get<std::int64_t>())};
    }
    for (const auto& r : by_ad) theirs[r[0]] = {fmt::format("{:.6f}", std::stod(r[1])), r[2], r[3]};
    EXPECT_EQ(mine, theirs) << insights.dump().substr(0, 3000);

    // The unified report at each level: its rows by id, its daily points
    // by day, and its totals with their rates as ratios of the sums.
    struct Level {
      const char* level;
      const char* member;
      const char* column;
    } levels[] = {{"channel", nullptr, nullptr},
                  {"campaign", "campaignId", "campaign_id"},
                  {"ad_set", "adSetId", "ad_group_id"},
                  {"ad", "adId", "ad_id"}};
    for (const auto& l : levels) {
      SCOPED_TRACE(l.level);
      auto r = call("POST", "/v1/reports/marketing/query", Json{{"from", from}, {"to", to}, {"level", l.level}}.dump());
      ASSERT_EQ(r.status, 200u) << r.body;
      const auto u = Json::parse(r.body);
      const Json& t = u["totals"];
      EXPECT_NEAR(t["spend"].get<double>(), spend, 1e-6) << t.dump();
      EXPECT_EQ(t["clicks"], clicks) << t.dump();
      EXPECT_EQ(t["impressions"], impressions) << t.dump();
      EXPECT_NEAR(t["platformConversions"].get<double>(), conversions, 1e-9) << t.dump();
      EXPECT_NEAR(t["ctr"].get<double>(), static_cast<double>(clicks) / impressions * 100, 1e-9) << t.dump();
      EXPECT_NEAR(t["cpc"].get<double>(), spend / clicks, 1e-9) << t.dump();
      EXPECT_NEAR(t["platformCpa"].get<double>(), spend / conversions, 1e-9) << t.dump();
      auto days = hand(fmt::format(
          "SELECT CAST(CAST(date AS DATE) AS VARCHAR), CAST(SUM(cost) AS DOUBLE), SUM(clicks), SUM(impressions) "
          "FROM ({}) GROUP BY 1 ORDER BY 1",
          rows));
      std::map<std::string, std::vector<std::string>> daily, daily_by_hand;
      for (const auto& d : u["daily"]) {
        auto& sum = daily[d["day"].get<std::string>()];
        if (sum.empty()) sum = {"0", "0", "0"};
        sum = {fmt::format("{:.6f}", std::stod(sum[0]) + d["spend"].get<double>()),
               std::to_string(std::stoll(sum[1]) + d["clicks"].get<std::int64_t>()),
               std::to_string(std::stoll(sum[2]) + d["impressions"].get<std::int64_t>())};
      }
      for (auto& [day, sum] : daily)
        if (sum[0] == fmt::format("{:.6f}", 0.0) && sum[1] == "0" && sum[2] == "0") sum.clear();
      std::erase_if(daily, [](const auto& d) { return d.second.empty(); });
      for (const auto& d : days) daily_by_hand[d[0]] = {fmt::format("{:.6f}", std::stod(d[1])), d[2], d[3]};
      EXPECT_EQ(daily, daily_by_hand) << r.body.substr(0, 3000);
      if (!l.member) continue;
      auto by_hand =
          hand(fmt::format("SELECT CAST({0} AS VARCHAR), CAST(SUM(cost) AS DOUBLE), SUM(clicks), SUM(impressions), "
                           "CAST(SUM(conversions) AS DOUBLE) FROM ({1}) GROUP BY 1 ORDER BY 1",
                           l.column, rows));
      std::map<std::string, std::vector<std::string>> got, want;
      for (const auto& row : u["rows"]) {
        ASSERT_TRUE(row[l.member].is_string()) << row.dump();
        got[row[l.member].get<std::string>()] = {fmt::format("{:.6f}", row["spend"].get<double>()),
                                                 std::to_string(row["clicks"].get<std::int64_t>()),
                                                 std::to_string(row["impressions"].get<std::int64_t>()),
                                                 fmt::format("{:.6f}", row["platformConversions"].get<double>())};
      }
      for (const auto& w : by_hand)
        want[w[0]] = {fmt::format("{:.6f}", std::stod(w[1])), w[2], w[3], fmt::format("{:.6f}", std::stod(w[4]))};
      EXPECT_EQ(got, want) << r.body.substr(0, 3000);
    }
  };
  {
    SCOPED_TRACE("first sync");
    check();
  }
  ASSERT_TRUE(kit->scenario("changed_day"));
  if (!sync_again(sources)) return;
  {
    SCOPED_TRACE("second sync");
    // The corrected day holds Google's new figures once.
    auto corrected =
        hand(fmt::format("SELECT count(*), SUM(clicks) FROM {} WHERE ad_id = '40000000001' AND "
                         "ad_group_id = '30000000001' AND CAST(date AS DATE) = DATE '{}'",
                         raw[0], days_ago(4)));
    EXPECT_EQ(corrected, (std::vector<std::vector<std::string>>{{"1", "77"}}));
    check();
  }
  // Then an ad's clicks of a day are found invalid and credited: Google's
  // answer for the day no longer lists it, and neither does any report.
  ASSERT_TRUE(kit->scenario("restated"));
  if (!sync_again(sources)) return;
  {
    SCOPED_TRACE("third sync");
    EXPECT_EQ(hand(fmt::format("SELECT count(*) FROM {} WHERE ad_id = '40000000002' AND CAST(date AS DATE) = DATE '{}'",
                               raw[0], days_ago(6))),
              (std::vector<std::vector<std::string>>{{"0"}}));
    check();
  }
}

// An ad connector other than Google Ads, its two kit accounts each a source
// of its own, in currencies other than the workspace's: how each source is
// added, which of its tables is mapped as ad data and how, and how its raw
// rows read by hand.
struct AdJourney {
  std::string connector;
  // Each account's setup values besides the start date (and besides the
  // app's client and refresh token, with `app_token`).
  std::vector<Json> accounts;
  // Whether the source is added with a client and refresh token the kit
  // issued, or with a key it issued, where the others sign in through the
  // browser.
  bool app_token = false;
  bool api_key = false;
  // The kit's scenarios between one sync and the next: a day corrected late
  // and a new one, then a day that loses a row.
  std::vector<std::string> scenarios = {"changed_day", "restated"};
  std::string stream;  // whose table is mapped as ad data
  Json mapping;        // its columnMapping
  // The raw table's columns, as SQL over it: the day, the account, the
  // campaign, the ad set and the ad, the figures and the currency; what
  // names one raw row.
  std::string day, account, campaign, ad_set, ad, spend, clicks, impressions, conversions, revenue, currency, key;
};

// The exchange-rate file from `days` ago to tomorrow: each day's dollar
// rates of the dollar, the euro, the pound and the Canadian dollar, each
// day's other than its
// neighbours', so that a day counted as another reads another rate.
std::string kit_rates_file(int days) {
  std::string out;
  for (int n = days; n >= -1; --n) {
    const std::string d = days_ago(n);
    out += fmt::format(R"({{"date":"{}","currency":"USD","usd_rate":1}})"
                       "\n"
                       R"({{"date":"{}","currency":"EUR","usd_rate":{}}})"
                       "\n"
                       R"({{"date":"{}","currency":"GBP","usd_rate":{}}})"
                       "\n"
                       R"({{"date":"{}","currency":"CAD","usd_rate":{}}})"
                       "\n",
                       d, d, 0.9 + (n % 10) * 0.0033, d, 0.78 + (n % 7) * 0.0021, d, 1.36 + (n % 6) * 0.0047);
  }
  return out;
}

class KitAdJourney : public KitAdsReports {
 protected:
  // The creation time the control database keeps of a semantic mapping.
  std::string created_at(const std::string& mapping) {
    return state_->control().with([&](sqlite::Connection& c) -> std::string {
      auto st = c.prepare("SELECT created_at FROM semantic_mappings WHERE id = ?1");
      if (!st || !st->bind(1, mapping) || !st->step().value_or(false)) return "";
      return st->column_text(0).value_or("");
    });
  }
  // Every answer a marketer reads, for two kit accounts of the connector
  // synced, corrected late and given a new day, then restated, held after
  // each sync against DuckDB's sums over the two raw tables of the pounds
  // the rows' amounts make at their days' rates; in a workspace that counts
  // days in `zone` (none: the machine's).
  void journey(const AdJourney& j, const std::string& zone) {
    std::map<std::string, std::string> settings{{"reporting_currency", "GBP"}};
    if (!zone.empty()) settings["time_zone"] = zone;
    start_with_kit(j.connector, settings);
    std::vector<std::string> sources, raw, mappings, created, tables_mapped;
    for (const auto& values : j.accounts) {
      SCOPED_TRACE(values.dump());
      Json setup = values;
      setup["start_date"] = days_ago(10);
      Added added;
      if (j.app_token || j.api_key) {
        if (j.api_key) {
          setup["api_key"] = kit->issue_key();
        } else {
          auto [client, secret] = kit->issue_client();
          setup["client_id"] = client;
          setup["client_secret"] = secret;
          setup["refresh_token"] = kit->shared().issue_refresh_token(client);
        }
        auto r = call("POST", "/v1/sources", Json{{"connector", j.connector}, {"values", setup}}.dump());
        ASSERT_EQ(r.status, 201u) << r.body;
        auto body = Json::parse(r.body);
        added = {body["source"]["id"], body["source"]};
        EXPECT_EQ(job_ended(added.id, body["jobId"]), "completed");
        synced.push_back(added.id);
      } else {
        added = add_and_sync(j.connector, sign_in(j.connector), setup);
      }
      ASSERT_FALSE(added.id.empty());
      const std::string table = table_of(tables(added.id), j.stream);
      ASSERT_FALSE(table.empty());
      auto mapped = call("POST", "/v1/semantic-mappings",
                         Json{{"inputType", "source"},
                              {"sourceId", added.id},
                              {"tableName", table},
                              {"dataType", "ad_data"},
                              {"columnMapping", j.mapping}}
                             .dump());
      ASSERT_EQ(mapped.status, 201u) << mapped.body;
      sources.push_back(added.id);
      mappings.push_back(Json::parse(mapped.body)["id"]);
      created.push_back(created_at(mappings.back()));
      ASSERT_FALSE(created.back().empty()) << mapped.body;
      tables_mapped.push_back(table);
      raw.push_back("raw." + sqltext::identifier(table));
    }
    {
      auto env = tarvo_engine::models::rates_env(*state_);
      auto stored = tarvo_engine::rates::store_downloaded_rates(env, kit_rates_file(60), std::nullopt);
      ASSERT_TRUE(stored) << stored.error().chain();
      auto refreshed = tarvo_engine::rates::refresh_currency_models(env, false);
      ASSERT_TRUE(refreshed) << refreshed.error().chain();
    }
    // The raw rows of both accounts, each amount in pounds at its day's rate.
    std::string union_sql;
    for (const auto& r : raw) {
      if (!union_sql.empty()) union_sql += " UNION ALL ";
      union_sql += fmt::format(
          "SELECT CAST({1} AS DATE) AS day, CAST({2} AS VARCHAR) AS account, CAST({3} AS VARCHAR) AS campaign, "
          "CAST({4} AS VARCHAR) AS ad_set, CAST({5} AS VARCHAR) AS ad, CAST({6} AS DOUBLE) AS spend_local, "
          "CAST({7} AS BIGINT) AS clicks, CAST({8} AS BIGINT) AS impressions, CAST({9} AS DOUBLE) AS conversions, "
          "CAST({10} AS DOUBLE) AS revenue_local, upper(trim(CAST({11} AS VARCHAR))) AS currency FROM {0}",
          r, j.day, j.account, j.campaign, j.ad_set, j.ad, j.spend, j.clicks, j.impressions, j.conversions, j.revenue,
          j.currency);
    }
    const std::string rows = fmt::format(
        "WITH r AS (SELECT date, currency, usd_rate FROM tarvo.usd_exchange_rates), u AS ({}), "
        "rated AS (SELECT u.*, (SELECT t.usd_rate / b.usd_rate FROM r AS b JOIN r AS t ON t.date = b.date AND "
        "t.currency = 'GBP' WHERE b.currency = u.currency AND b.date BETWEEN u.day - 7 AND u.day ORDER BY b.date "
        "DESC LIMIT 1) AS rate FROM u) "
        "SELECT *, spend_local * rate AS spend, revenue_local * rate AS revenue FROM rated",
        union_sql);
    const Metric metrics[] = {{"spend", "sum", "SUM(spend)"},
                              {"cpc", "cpc", "SUM(spend) / NULLIF(SUM(clicks), 0)"},
                              {"ctr", "ctr", "SUM(clicks) / NULLIF(SUM(impressions), 0)"},
                              {"cpa", "cpa", "SUM(spend) / NULLIF(SUM(conversions), 0)"},
                              {"roas", "roas", "SUM(revenue) / NULLIF(SUM(spend), 0)"}};
    if (!save_metrics(metrics)) return;
    auto six = [](double v) { return fmt::format("{:.6f}", v); };
    // A number of hand SQL; NULL reads as NaN, which no answer's number is.
    auto dbl = [](const std::string& text) { return text == "NULL" ? std::nan("") : std::stod(text); };
    auto check = [&] {
      ASSERT_TRUE(model_caught_up(rows, "spend"));
      // The registry's ads entity binds each source's mapping once, in the
      // order they were made: by their creation times, which count whole
      // seconds, and by id within one second.
      const auto ads = Json::parse(call("GET", "/v1/semantic/registry").body)["document"]["ads"];
      ASSERT_EQ(ads["bindings"].size(), sources.size()) << ads.dump();
      std::vector<std::size_t> made(sources.size());
      for (std::size_t i = 0; i < made.size(); ++i) made[i] = i;
      std::ranges::sort(made, {}, [&](std::size_t i) { return std::pair(created[i], mappings[i]); });
      for (std::size_t at = 0; at < made.size(); ++at) {
        const std::size_t i = made[at];
        EXPECT_EQ(ads["bindings"][at].dump(), Json({{"owner", sources[i]},
                                                    {"at", at},
                                                    {"entry",
                                                     {{"mappingId", mappings[i]},
                                                      {"inputType", "source"},
                                                      {"table", "raw." + tables_mapped[i]},
                                                      {"sourceId", sources[i]}}}})
                                                  .dump());
      }
      // Each raw row once: the second sync replaced what it read again.
      auto twice = hand(fmt::format("SELECT count(*) FROM (SELECT {} FROM ({}) GROUP BY ALL HAVING count(*) > 1)",
                                    j.key, fmt::format("SELECT * FROM {}", raw[0])));
      EXPECT_EQ(twice, (std::vector<std::vector<std::string>>{{"0"}}));
      auto span = hand(fmt::format("SELECT CAST(min(day) AS VARCHAR), CAST(max(day) AS VARCHAR) FROM ({})", rows));
      ASSERT_EQ(span.size(), 1u);
      const std::string from = span[0][0], to = span[0][1];
      const std::string range = fmt::format("from={}&to={}", from, to);
      auto sums = hand(fmt::format(
          "SELECT CAST(SUM(spend) AS DOUBLE), SUM(clicks), SUM(impressions), CAST(COALESCE(SUM(conversions), 0) AS "
          "DOUBLE), "
          "CAST(COALESCE(SUM(revenue), 0) AS DOUBLE) FROM ({})",
          rows));
      ASSERT_EQ(sums.size(), 1u);
      const double spend = dbl(sums[0][0]), conversions = dbl(sums[0][3]), revenue = dbl(sums[0][4]);
      const std::int64_t clicks = std::stoll(sums[0][1]), impressions = std::stoll(sums[0][2]);
      EXPECT_GT(spend, 0);

      for (const auto& m : metrics) {
        SCOPED_TRACE(m.id);
        auto r = call("POST", fmt::format("/v1/metrics/{}/evaluate", m.id),
                      Json{{"from", from}, {"to", to}, {"grain", "day"}}.dump());
        ASSERT_EQ(r.status, 200u) << r.body;
        const auto answer = Json::parse(r.body);
        auto total = hand(fmt::format("SELECT CAST({} AS DOUBLE) FROM ({})", m.value, rows));
        if (total.at(0).at(0) == "NULL") {
          EXPECT_FALSE(answer["total"].is_number() && answer["total"].get<double>() != 0) << r.body.substr(0, 2000);
        } else {
          ASSERT_TRUE(answer["total"].is_number()) << r.body.substr(0, 2000);
          EXPECT_NEAR(answer["total"].get<double>(), dbl(total.at(0).at(0)), 1e-9) << r.body.substr(0, 2000);
        }
        auto days = hand(fmt::format(
            "SELECT CAST(day AS VARCHAR), CAST({} AS DOUBLE) FROM ({}) GROUP BY 1 HAVING {} IS NOT NULL ORDER BY 1",
            m.value, rows, m.value));
        std::map<std::string, double> got;
        for (const auto& p : answer["series"])
          if (p["value"].is_number()) got[p["date"].get<std::string>()] = p["value"].get<double>();
        std::erase_if(got, [&](const auto& p) {
          return p.second == 0 && std::ranges::none_of(days, [&](const auto& d) { return d[0] == p.first; });
        });
        std::map<std::string, double> want;
        for (const auto& d : days) want[d[0]] = dbl(d[1]);
        ASSERT_EQ(got.size(), want.size()) << r.body.substr(0, 2000);
        for (const auto& [day, v] : want) EXPECT_NEAR(got[day], v, 1e-9) << day;
      }

      auto o = Json::parse(call("GET", "/v1/reports/marketing-overview?" + range).body);
      EXPECT_EQ(o["currencies"], Json::array({"GBP"})) << o.dump();
      EXPECT_NEAR(o["spend"].get<double>(), spend, 1e-6) << o.dump();
      EXPECT_NEAR(o["revenue"].get<double>(), revenue, 1e-6) << o.dump();
      EXPECT_NEAR(o["conversions"].get<double>(), conversions, 1e-9) << o.dump();
      {
        auto by_day = hand(fmt::format(
            "SELECT CAST(day AS VARCHAR), CAST(SUM(spend) AS DOUBLE) FROM ({}) GROUP BY 1 ORDER BY 1", rows));
        std::map<std::string, std::string> got, want;
        for (const auto& d : o["daily"])
          if (d["spend"].get<double>() != 0) got[d["day"].get<std::string>()] = six(d["spend"].get<double>());
        for (const auto& d : by_day)
          if (dbl(d[1]) != 0) want[d[0]] = six(dbl(d[1]));
        EXPECT_EQ(got, want) << o.dump().substr(0, 3000);
      }

      // Ad insights: one row an account's ad, as DuckDB sums it.
      auto by_ad =
          hand(fmt::format("SELECT account || '/' || ad, CAST(SUM(spend) AS DOUBLE), SUM(clicks), SUM(impressions) "
                           "FROM ({}) GROUP BY 1 ORDER BY 1",
                           rows));
      auto insights = Json::parse(call("GET", "/v1/reports/ad-insights?" + range).body);
      std::map<std::string, std::vector<std::string>> mine, theirs;
      for (const auto& a : insights["ads"]) {
        mine[a["accountId"].get<std::string>() + "/" + a["adId"].get<std::string>()] = {
            six(a["spend"].get<double>()), std::to_string(a["clicks"].get<std::int64_t>()),
            std::to_string(a["impressions"].get<std::int64_t>())};
      }
      for (const auto& r : by_ad) theirs[r[0]] = {six(dbl(r[1])), r[2], r[3]};
      EXPECT_EQ(mine, theirs) << insights.dump().substr(0, 3000);
      // Each account's days with rows, their first and last, in pounds.
      auto by_account = hand(fmt::format(
          "SELECT account, count(DISTINCT day), CAST(min(day) AS VARCHAR), CAST(max(day) AS VARCHAR), 'GBP' FROM ({}) "
          "GROUP BY 1 ORDER BY 1",
          rows));
      std::vector<std::vector<std::string>> spans;
      for (const auto& a : insights["accounts"]) {
        spans.push_back({a["accountId"].get<std::string>(), std::to_string(a["days"].get<std::int64_t>()),
                         a["firstDay"].get<std::string>(), a["lastDay"].get<std::string>(),
                         a["currency"].get<std::string>()});
        EXPECT_EQ(a["noAdSpend"], 0.0) << a.dump();
      }
      std::sort(spans.begin(), spans.end());
      EXPECT_EQ(spans, by_account) << insights["accounts"].dump();

      struct Level {
        const char* level;
        const char* member;
        const char* column;
      } levels[] = {{"channel", nullptr, nullptr},
                    {"campaign", "campaignId", "campaign"},
                    {"ad_set", "adSetId", "ad_set"},
                    {"ad", "adId", "ad"}};
      for (const auto& l : levels) {
        SCOPED_TRACE(l.level);
        auto r =
            call("POST", "/v1/reports/marketing/query", Json{{"from", from}, {"to", to}, {"level", l.level}}.dump());
        ASSERT_EQ(r.status, 200u) << r.body;
        const auto u = Json::parse(r.body);
        EXPECT_EQ(u["currencies"], Json::array({"GBP"})) << r.body.substr(0, 1000);
        const Json& t = u["totals"];
        EXPECT_NEAR(t["spend"].get<double>(), spend, 1e-6) << t.dump();
        EXPECT_EQ(t["clicks"], clicks) << t.dump();
        EXPECT_EQ(t["impressions"], impressions) << t.dump();
        EXPECT_NEAR(t["platformConversions"].get<double>(), conversions, 1e-9) << t.dump();
        EXPECT_NEAR(t["platformRevenue"].get<double>(), revenue, 1e-6) << t.dump();
        EXPECT_NEAR(t["ctr"].get<double>(), static_cast<double>(clicks) / impressions * 100, 1e-9) << t.dump();
        EXPECT_NEAR(t["cpc"].get<double>(), spend / clicks, 1e-9) << t.dump();
        if (conversions > 0) EXPECT_NEAR(t["platformCpa"].get<double>(), spend / conversions, 1e-9) << t.dump();
        if (revenue > 0) EXPECT_NEAR(t["platformRoas"].get<double>(), revenue / spend, 1e-9) << t.dump();
        auto days = hand(fmt::format(
            "SELECT CAST(day AS VARCHAR), CAST(SUM(spend) AS DOUBLE), SUM(clicks), SUM(impressions) FROM ({}) "
            "GROUP BY 1 ORDER BY 1",
            rows));
        std::map<std::string, std::vector<double>> daily;
        for (const auto& d : u["daily"]) {
          auto& sum = daily[d["day"].get<std::string>()];
          if (sum.empty()) sum = {0, 0, 0};
          sum[0] += d["spend"].get<double>();
          sum[1] += d["clicks"].get<double>();
          sum[2] += d["impressions"].get<double>();
        }
        std::map<std::string, std::vector<std::string>> got_days, want_days;
        for (const auto& [day, sum] : daily)
          if (sum[0] != 0 || sum[1] != 0 || sum[2] != 0)
            got_days[day] = {six(sum[0]), fmt::format("{}", sum[1]), fmt::format("{}", sum[2])};
        for (const auto& d : days)
          if (dbl(d[1]) != 0 || d[2] != "0" || d[3] != "0") want_days[d[0]] = {six(dbl(d[1])), d[2], d[3]};
        EXPECT_EQ(got_days, want_days) << r.body.substr(0, 3000);
        if (!l.member) continue;
        auto by_hand =
            hand(fmt::format("SELECT {0}, CAST(SUM(spend) AS DOUBLE), SUM(clicks), SUM(impressions), "
                             "CAST(COALESCE(SUM(conversions), 0) AS DOUBLE), CAST(COALESCE(SUM(revenue), 0) AS DOUBLE) "
                             "FROM ({1}) "
                             "GROUP BY 1 ORDER BY 1",
                             l.column, rows));
        std::map<std::string, std::vector<std::string>> got, want;
        for (const auto& row : u["rows"]) {
          ASSERT_TRUE(row[l.member].is_string()) << row.dump();
          got[row[l.member].get<std::string>()] = {
              six(row["spend"].get<double>()), std::to_string(row["clicks"].get<std::int64_t>()),
              std::to_string(row["impressions"].get<std::int64_t>()), six(row["platformConversions"].get<double>()),
              six(row["platformRevenue"].get<double>())};
        }
        for (const auto& w : by_hand) want[w[0]] = {six(dbl(w[1])), w[2], w[3], six(dbl(w[4])), six(dbl(w[5]))};
        EXPECT_EQ(got, want) << r.body.substr(0, 3000);
      }
      // The campaigns of the span's later days compared with its earlier
      // ones: each campaign's spend in both, and both totals.
      if (from < to) {
        auto half =
            hand(fmt::format("SELECT CAST(DATE '{0}' + CAST((DATE '{1}' - DATE '{0}') // 2 AS INTEGER) AS "
                             "VARCHAR), CAST(DATE '{0}' + CAST((DATE '{1}' - DATE '{0}') // 2 + 1 AS INTEGER) "
                             "AS VARCHAR)",
                             from, to));
        const std::string early_end = half.at(0).at(0), late_start = half.at(0).at(1);
        auto r = call("POST", "/v1/reports/marketing/query",
                      Json{{"from", late_start},
                           {"to", to},
                           {"compareFrom", from},
                           {"compareTo", early_end},
                           {"level", "campaign"}}
                          .dump());
        ASSERT_EQ(r.status, 200u) << r.body;
        const auto u = Json::parse(r.body);
        auto want = hand(fmt::format(
            "SELECT campaign, CAST(SUM(spend) FILTER (WHERE day >= DATE '{0}') AS DOUBLE), CAST(SUM(spend) FILTER "
            "(WHERE day <= DATE '{1}') AS DOUBLE) FROM ({2}) GROUP BY 1 HAVING count(*) FILTER (WHERE day >= DATE "
            "'{0}') > 0 ORDER BY 1",
            late_start, early_end, rows));
        std::vector<std::vector<std::string>> got, wanted;
        for (const auto& row : u["rows"])
          got.push_back({row["campaignId"].get<std::string>(), six(row["spend"].get<double>()),
                         row["previousSpend"].is_null() ? "NULL" : six(row["previousSpend"].get<double>())});
        for (const auto& w : want) wanted.push_back({w[0], six(dbl(w[1])), w[2] == "NULL" ? "NULL" : six(dbl(w[2]))});
        std::sort(got.begin(), got.end());
        EXPECT_FALSE(wanted.empty());
        EXPECT_EQ(got, wanted) << r.body.substr(0, 3000);
        auto both =
            hand(fmt::format("SELECT CAST(COALESCE(SUM(spend) FILTER (WHERE day >= DATE '{0}'), 0) AS DOUBLE), "
                             "CAST(COALESCE(SUM(spend) FILTER (WHERE day <= DATE '{1}'), 0) AS DOUBLE) FROM ({2})",
                             late_start, early_end, rows));
        EXPECT_EQ(six(u["totals"]["spend"].get<double>()), six(dbl(both.at(0).at(0)))) << r.body.substr(0, 2000);
        EXPECT_EQ(six(u["compareTotals"]["spend"].get<double>()), six(dbl(both.at(0).at(1)))) << r.body.substr(0, 2000);
      }
      // Each campaign's ad sets, and each account alone: their totals are
      // the campaign's and the account's sums.
      struct Part {
        const char* column;
        std::function<Json(const std::string&)> filter;
        const char* level;
      } parts[] = {
          {"campaign",
           [](const std::string& id) {
             return Json{{"parentCampaignId", id}};
           },
           "ad_set"},
          {"account",
           [](const std::string& id) {
             return Json{{"accountIds", Json::array({id})}};
           },
           "campaign"},
      };
      for (const auto& p : parts) {
        for (const auto& w : hand(fmt::format("SELECT {0}, CAST(SUM(spend) AS DOUBLE), SUM(clicks), SUM(impressions) "
                                              "FROM ({1}) GROUP BY 1 ORDER BY 1",
                                              p.column, rows))) {
          SCOPED_TRACE(std::string(p.column) + " " + w[0]);
          Json body = p.filter(w[0]);
          body["from"] = from;
          body["to"] = to;
          body["level"] = p.level;
          auto r = call("POST", "/v1/reports/marketing/query", body.dump());
          ASSERT_EQ(r.status, 200u) << r.body;
          const auto t = Json::parse(r.body)["totals"];
          EXPECT_EQ(
              (std::vector<std::string>{six(t["spend"].get<double>()), std::to_string(t["clicks"].get<std::int64_t>()),
                                        std::to_string(t["impressions"].get<std::int64_t>())}),
              (std::vector<std::string>{six(dbl(w[1])), w[2], w[3]}))
              << r.body.substr(0, 2000);
        }
      }
    };
    {
      SCOPED_TRACE("first sync");
      check();
    }
    for (const auto& scenario : j.scenarios) {
      SCOPED_TRACE(scenario);
      ASSERT_TRUE(kit->scenario(scenario));
      if (!sync_again(sources)) return;
      check();
    }
  }
};

const AdJourney kAdJourneys[] = {
    // Meta's accounts in euros (Berlin) and dollars (Los Angeles): the
    // insights by ad, their purchases and purchase value.
    {.connector = "meta_ads",
     .accounts = {Json{{"ad_account_id", "1234567890123456"}}, Json{{"ad_account_id", "6543210987654321"}}},
     .stream = "insights",
     .mapping = {{"v_date", "date"},
                 {"v_ad_platform", "=meta_ads"},
                 {"v_account_id", "account_id"},
                 {"v_campaign_id", "campaign_id"},
                 {"v_campaign_name", "campaign_name"},
                 {"v_ad_group_id", "adset_id"},
                 {"v_ad_group_name", "adset_name"},
                 {"v_ad_id", "ad_id"},
                 {"v_ad_name", "ad_name"},
                 {"v_spend", "spend"},
                 {"v_impressions", "impressions"},
                 {"v_clicks", "clicks"},
                 {"v_conversions", "purchases"},
                 {"v_revenue", "purchase_value"},
                 {"v_currency_source", "account_currency"}},
     .day = "date",
     .account = "account_id",
     .campaign = "campaign_id",
     .ad_set = "adset_id",
     .ad = "ad_id",
     .spend = "spend",
     .clicks = "clicks",
     .impressions = "impressions",
     .conversions = "purchases",
     .revenue = "purchase_value",
     .currency = "account_currency",
     .key = "date, ad_id"},
    // LinkedIn's accounts in euros and dollars: the creatives' statistics
    // by campaign, their conversions and conversion value.
    {.connector = "linkedin_ads",
     .accounts = {Json{{"ad_account_id", "508000001"}}, Json{{"ad_account_id", "508000002"}}},
     .stream = "ads",
     .mapping = {{"v_date", "date"},
                 {"v_ad_platform", "=linkedin_ads"},
                 {"v_account_id", "account_id"},
                 {"v_campaign_id", "campaign_id"},
                 {"v_ad_group_id", "campaign_id"},
                 {"v_ad_id", "creative_id"},
                 {"v_spend", "cost"},
                 {"v_impressions", "impressions"},
                 {"v_clicks", "clicks"},
                 {"v_conversions", "conversions"},
                 {"v_revenue", "conversion_value"},
                 {"v_currency_source", "currency"}},
     .day = "date",
     .account = "account_id",
     .campaign = "campaign_id",
     .ad_set = "campaign_id",
     .ad = "creative_id",
     .spend = "cost",
     .clicks = "clicks",
     .impressions = "impressions",
     .conversions = "conversions",
     .revenue = "conversion_value",
     .currency = "currency",
     .key = "date, campaign_id, creative_id"},
    // Microsoft's accounts in dollars and euros: the ads report by device
    // and network, its conversions and revenue.
    {.connector = "microsoft_ads",
     .accounts = {Json{{"account_id", "150000001"}, {"developer_token", "kit-developer-token"}},
                  Json{{"account_id", "150000002"}, {"developer_token", "kit-developer-token"}}},
     .stream = "ad",
     .mapping = {{"v_date", "date"},
                 {"v_ad_platform", "=microsoft_ads"},
                 {"v_account_id", "account_id"},
                 {"v_campaign_id", "campaign_id"},
                 {"v_campaign_name", "campaign_name"},
                 {"v_ad_group_id", "ad_group_id"},
                 {"v_ad_group_name", "ad_group_name"},
                 {"v_ad_id", "ad_id"},
                 {"v_ad_name", "ad_title"},
                 {"v_spend", "spend"},
                 {"v_impressions", "impressions"},
                 {"v_clicks", "clicks"},
                 {"v_conversions", "conversions"},
                 {"v_revenue", "revenue"},
                 {"v_currency_source", "currency_code"}},
     .day = "date",
     .account = "account_id",
     .campaign = "campaign_id",
     .ad_set = "ad_group_id",
     .ad = "ad_id",
     .spend = "spend",
     .clicks = "clicks",
     .impressions = "impressions",
     .conversions = "conversions",
     .revenue = "revenue",
     .currency = "currency_code",
     .key = "date, account_id, ad_id, device_type, network"},
    // TikTok's advertisers in euros and dollars: the ads report by day.
    {.connector = "tiktok_ads",
     .accounts = {Json{{"advertiser_id", "7000000000000000001"}}, Json{{"advertiser_id", "7000000000000000002"}}},
     .stream = "ads",
     .mapping = {{"v_date", "date"},
                 {"v_ad_platform", "=tiktok_ads"},
                 {"v_account_id", "advertiser_id"},
                 {"v_campaign_id", "campaign_id"},
                 {"v_campaign_name", "campaign_name"},
                 {"v_ad_group_id", "adgroup_id"},
                 {"v_ad_group_name", "adgroup_name"},
                 {"v_ad_id", "ad_id"},
                 {"v_ad_name", "ad_name"},
                 {"v_spend", "spend"},
                 {"v_impressions", "impressions"},
                 {"v_clicks", "clicks"},
                 {"v_conversions", "conversions"},
                 {"v_currency_source", "currency"}},
     .day = "date",
     .account = "advertiser_id",
     .campaign = "campaign_id",
     .ad_set = "adgroup_id",
     .ad = "ad_id",
     .spend = "spend",
     .clicks = "clicks",
     .impressions = "impressions",
     .conversions = "conversions",
     .revenue = "NULL",
     .currency = "currency",
     .key = "date, ad_id"},
    // Snapchat's accounts in euros (Berlin) and dollars (Los Angeles), their
    // setups naming each account's currency and zone: each ad's stats by
    // day, spend and purchase value in micros, by ad squad.
    {.connector = "snap_ads",
     .accounts = {Json{{"ad_account_id", "5b2e1d4c-0000-4a00-8000-0000000000e1"},
                       {"currency", "EUR"},
                       {"time_zone", "Europe/Berlin"}},
                  Json{{"ad_account_id", "5b2e1d4c-0000-4a00-8000-0000000000e2"},
                       {"currency", "USD"},
                       {"time_zone", "America/Los_Angeles"}}},
     .app_token = true,
     .scenarios = {"changed_day"},
     .stream = "ad_stats",
     .mapping = {{"v_date", "date"},
                 {"v_ad_platform", "=snap_ads"},
                 {"v_account_id", "ad_account_id"},
                 {"v_campaign_id", "ad_squad_id"},
                 {"v_ad_group_id", "ad_squad_id"},
                 {"v_ad_id", "ad_id"},
                 {"v_spend", "spend"},
                 {"v_impressions", "impressions"},
                 {"v_clicks", "swipes"},
                 {"v_conversions", "conversion_purchases"},
                 {"v_revenue", "conversion_purchases_value"},
                 {"v_currency_source", "currency"}},
     .day = "date",
     .account = "ad_account_id",
     .campaign = "ad_squad_id",
     .ad_set = "ad_squad_id",
     .ad = "ad_id",
     .spend = "spend",
     .clicks = "swipes",
     .impressions = "impressions",
     .conversions = "conversion_purchases",
     .revenue = "conversion_purchases_value",
     .currency = "currency",
     .key = "date, ad_id"},
    // Amazon's profiles in dollars and Canadian dollars: the sponsored
    // products campaigns by day, their purchases and sales of seven days.
    {.connector = "amazon_ads",
     .accounts = {Json{{"region", "na"}, {"profile_id", "3541025318790231"}},
                  Json{{"region", "na"}, {"profile_id", "2187639804512096"}}},
     .app_token = true,
     .stream = "sp_campaign_reports",
     .mapping = {{"v_date", "date"},
                 {"v_ad_platform", "=amazon_ads"},
                 {"v_account_id", "profile_id"},
                 {"v_campaign_id", "campaign_id"},
                 {"v_campaign_name", "campaign_name"},
                 {"v_ad_group_id", "campaign_id"},
                 {"v_ad_id", "campaign_id"},
                 {"v_spend", "cost"},
                 {"v_impressions", "impressions"},
                 {"v_clicks", "clicks"},
                 {"v_conversions", "purchases"},
                 {"v_revenue", "sales"},
                 {"v_currency_source", "currency_code"}},
     .day = "date",
     .account = "profile_id",
     .campaign = "campaign_id",
     .ad_set = "campaign_id",
     .ad = "campaign_id",
     .spend = "cost",
     .clicks = "clicks",
     .impressions = "impressions",
     .conversions = "purchases",
     .revenue = "sales",
     .currency = "currency_code",
     .key = "date, campaign_id"},
    // OpenAI's account, in dollars: the insights by ad, spend a decimal.
    {.connector = "openai_ads",
     .accounts = {Json::object()},
     .api_key = true,
     .scenarios = {"new_day", "restated"},
     .stream = "ad_insights",
     .mapping = {{"v_date", "date"},
                 {"v_ad_platform", "=openai_ads"},
                 {"v_account_id", "=openai"},
                 {"v_campaign_id", "campaign_id"},
                 {"v_ad_group_id", "campaign_id"},
                 {"v_ad_id", "ad_id"},
                 {"v_spend", "spend"},
                 {"v_impressions", "impressions"},
                 {"v_clicks", "clicks"},
                 {"v_currency_source", "currency"}},
     .day = "date",
     .account = "'openai'",
     .campaign = "campaign_id",
     .ad_set = "campaign_id",
     .ad = "ad_id",
     .spend = "spend",
     .clicks = "clicks",
     .impressions = "impressions",
     .conversions = "NULL",
     .revenue = "NULL",
     .currency = "currency",
     .key = "date, ad_id"},
    // Axon's account, whose report is in dollars: each ad's figures by day,
    // platform and country, every value a text.
    {.connector = "axon_ads",
     .accounts = {Json::object()},
     .api_key = true,
     .scenarios = {"changed_day"},
     .stream = "ads",
     .mapping = {{"v_date", "day"},
                 {"v_ad_platform", "=axon_ads"},
                 {"v_account_id", "=axon"},
                 {"v_campaign_id", "campaign_id_external"},
                 {"v_campaign_name", "campaign"},
                 {"v_ad_group_id", "creative_set_id"},
                 {"v_ad_group_name", "creative_set"},
                 {"v_ad_id", "ad_id"},
                 {"v_ad_name", "ad"},
                 {"v_spend", "cost"},
                 {"v_impressions", "impressions"},
                 {"v_clicks", "clicks"},
                 {"v_conversions", "conversions"},
                 {"v_revenue", "sales"},
                 {"v_currency_source", "=USD"}},
     .day = "day",
     .account = "'axon'",
     .campaign = "campaign_id_external",
     .ad_set = "creative_set_id",
     .ad = "ad_id",
     .spend = "cost",
     .clicks = "clicks",
     .impressions = "impressions",
     .conversions = "conversions",
     .revenue = "sales",
     .currency = "'USD'",
     .key = "day, ad_id, platform, country"},
};

const AdJourney& journey_of(const std::string& connector) {
  for (const auto& j : kAdJourneys)
    if (j.connector == connector) return j;
  throw std::invalid_argument(connector);
}

// Each connector with the machine's zone, and those whose reports are no
// jobs in a workspace zone far from every account's too.
TEST_F(KitAdJourney, MetaAdsAccountsReportTheirRawRowsOnce) { journey(journey_of("meta_ads"), ""); }
TEST_F(KitAdJourney, MetaAdsAccountsReportTheirRawRowsOnceInAucklandDays) {
  journey(journey_of("meta_ads"), "Pacific/Auckland");
}
TEST_F(KitAdJourney, LinkedInAdsAccountsReportTheirRawRowsOnce) { journey(journey_of("linkedin_ads"), ""); }
TEST_F(KitAdJourney, LinkedInAdsAccountsReportTheirRawRowsOnceInAucklandDays) {
  journey(journey_of("linkedin_ads"), "Pacific/Auckland");
}
TEST_F(KitAdJourney, MicrosoftAdsAccountsReportTheirRawRowsOnce) { journey(journey_of("microsoft_ads"), ""); }
TEST_F(KitAdJourney, TikTokAdsAccountsReportTheirRawRowsOnce) { journey(journey_of("tiktok_ads"), ""); }
TEST_F(KitAdJourney, TikTokAdsAccountsReportTheirRawRowsOnceInAucklandDays) {
  journey(journey_of("tiktok_ads"), "Pacific/Auckland");
}
TEST_F(KitAdJourney, SnapAdsAccountsReportTheirRawRowsOnce) { journey(journey_of("snap_ads"), ""); }
TEST_F(KitAdJourney, SnapAdsAccountsReportTheirRawRowsOnceInAucklandDays) {
  journey(journey_of("snap_ads"), "Pacific/Auckland");
}
TEST_F(KitAdJourney, AmazonAdsProfilesReportTheirRawRowsOnce) { journey(journey_of("amazon_ads"), ""); }
TEST_F(KitAdJourney, OpenAiAdsAccountReportsItsRawRowsOnce) { journey(journey_of("openai_ads"), ""); }
TEST_F(KitAdJourney, AxonAdsAccountReportsItsRawRowsOnce) { journey(journey_of("axon_ads"), ""); }

TEST_P(BuiltinSignInSource, AddedAfterASignInSyncsAndItsTablesPreview) {
  const SignedIn& c = GetParam();
  start_with_kit(c.connector);
  auto attempt = sign_in(c.connector);
  if (!c.field.empty()) {
    auto offered = choices(attempt, c.field);
    ASSERT_EQ(offered.size(), c.offered) << offered.dump();
    auto shown = labels(offered);
    for (const auto& [value, label] : c.labels) EXPECT_EQ(shown[value], label) << offered.dump();
    if (c.first) {
      EXPECT_EQ(offered[0]["value"], c.first->first) << offered.dump();
      EXPECT_EQ(offered[0]["label"], c.first->second) << offered.dump();
    }
    for (const auto& text : c.mentions) EXPECT_NE(offered.dump().find(text), std::string::npos) << offered.dump();
  }

  Json values = Json::object();
  for (const auto& [name, value] : c.values) values[name] = value;
  const std::string start = days_ago(c.days);
  values["start_date"] = start;
  const auto sync_began = std::chrono::system_clock::now();
  auto added = add_and_sync(c.connector, attempt, std::move(values));
  const auto sync_ended = std::chrono::system_clock::now();
  ASSERT_FALSE(added.id.empty());
  for (const auto& [name, value] : c.config) {
    EXPECT_EQ(added.source["config"][name], value) << name << " " << added.source.dump();
  }

  auto listed = tables(added.id);
  EXPECT_EQ(listed.size(), c.tables) << listed.dump();
  auto rows = rows_by_stream(listed);
  if (c.every_stream) {
    EXPECT_EQ(rows, c.rows) << listed.dump();
  } else {
    for (const auto& [stream, count] : c.rows) EXPECT_EQ(rows[stream], count) << stream << " " << listed.dump();
  }
  for (const auto& [stream, count_at] : c.rows_up_to_today) {
    // Counted at the sync's own time; when a midnight came during it, either
    // day's count holds.
    const auto early = count_at(start, sync_began);
    const auto late = count_at(start, sync_ended);
    EXPECT_TRUE(rows[stream] == early || rows[stream] == late)
        << stream << " " << rows[stream] << " of " << early << " or " << late << " " << listed.dump();
  }
  if (c.each_table) {
    for (const auto& t : listed) EXPECT_EQ(t["rows"], *c.each_table) << t.dump();
  }
  auto previewed = table_of(listed, c.previewed);
  ASSERT_FALSE(previewed.empty()) << listed.dump();
  auto shown = preview(added.id, previewed);
  for (const auto& text : c.shown) EXPECT_NE(shown.find(text), std::string::npos) << text << " " << shown;
}

INSTANTIATE_TEST_SUITE_P(Connectors, BuiltinSignInSource, testing::ValuesIn(kSignedIn),
                         [](const testing::TestParamInfo<SignedIn>& info) { return info.param.connector; });

}  // namespace
