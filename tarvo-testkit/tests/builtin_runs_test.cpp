// The built-in connectors run end to end against kits that imitate their
// providers' documented APIs: the check, every stream into a scratch
// warehouse, the provider's refusals, and an incremental second sync.
#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "builtin_ads_setups.hpp"
#include "builtin_kit_support.hpp"
#include "builtin_landings.hpp"
#include "connector_test_support.hpp"
#include "ingest/catalog/catalog.hpp"

namespace {

using tarvo_testkit::ConnectorTestResult;
using Rows = std::map<std::string, std::uint64_t>;

using builtin::days_ago;

// The settings a user would enter for each connector's kit account. The
// kit takes a field's default as written, so a start date is entered here.
nlohmann::ordered_json config_of(const std::string& name) {
  if (name == "axon_ads") return {{"start_date", days_ago(10)}};
  // The app's client ID and refresh token are the kit's own.
  if (name == "amazon_ads") return {{"region", "na"}, {"profile_id", "3541025318790231"}, {"start_date", days_ago(10)}};
  if (name == "harvest") return {{"account_id", "123456"}, {"start_date", days_ago(365)}};
  // The service account's username is issued by the kit, as a key is.
  if (name == "mixpanel") return {{"project_id", "1234567"}, {"start_date", days_ago(14)}};
  // The customer comes from the sign-in; the account is the one chosen, with
  // the number and currency its choice keeps.
  if (name == "microsoft_ads")
    return {
        {"account_id", "150000001"}, {"currency", "USD"}, {"account_number", "F110A001"}, {"start_date", days_ago(10)}};
  // The account in euros under the manager account, as its choice keeps it.
  if (name == "google_ads")
    return {{"customer_id", "2345678901"},
            {"login_customer_id", "9990001112"},
            {"currency", "EUR"},
            {"time_zone", "Europe/Berlin"},
            {"start_date", days_ago(10)}};
  if (name == "openai_ads") return {{"start_date", days_ago(10)}};
  // The ad account in euros, with the currency its choice keeps.
  if (name == "linkedin_ads")
    return {{"ad_account_id", "508000001"}, {"currency", "EUR"}, {"start_date", days_ago(10)}};
  // The ad account in euros, with the currency and zone its choice keeps.
  if (name == "meta_ads")
    return {{"ad_account_id", "1234567890123456"},
            {"currency", "EUR"},
            {"time_zone", "Europe/Berlin"},
            {"start_date", days_ago(10)}};
  if (name == "posthog") return {{"project_id", "4242"}, {"start_date", days_ago(30)}};
  if (name == "supabase")
    return {{"project_ref", "kitproject"}, {"tables", "customers, plans, order_lines, page_views, legacy_carts"}};
  // The account's currency and time zone are kept with its choice.
  if (name == "snap_ads")
    return {{"ad_account_id", "5b2e1d4c-0000-4a00-8000-0000000000e1"},
            {"currency", "EUR"},
            {"time_zone", "Europe/Berlin"},
            {"start_date", days_ago(10)}};
  if (name == "tiktok_ads") return {{"advertiser_id", "7000000000000000001"}, {"start_date", days_ago(10)}};
  if (name == "serpapi") return {{"queries", "running shoes, trail shoes"}};
  if (name == "onesignal") return {{"app_id", "5eb5a37e-b458-11e3-ac11-000c2940e62c"}};
  if (name == "paypal") return {{"environment", "api-m.paypal.com"}, {"start_date", days_ago(60)}};
  if (name == "shopify") return {{"shop", "kit-shop"}, {"start_date", days_ago(365)}};
  if (name == "woocommerce") return {{"store_url", "https://shop.example.com"}, {"start_date", days_ago(365)}};
  if (name == "stripe") return {{"start_date", days_ago(60)}};
  if (name == "hubspot") return {{"start_date", days_ago(60)}};
  // The API account (client, user and password) is issued by the kit.
  if (name == "oracle_simphony_bi")
    return {{"auth_server", "kit-ohra-idm.oracleindustry.com"},
            {"app_server", "kit-ohra.oracleindustry.com"},
            {"org_identifier", "KIT"},
            {"loc_ref", "1234"},
            {"start_date", days_ago(4)}};
  // The Page chosen from the user's accounts, with its Instagram account.
  if (name == "meta_organic")
    return {{"page_id", "104857600001"}, {"instagram_account_id", "17841400000000001"}, {"start_date", days_ago(60)}};
  // The app's client and refresh token are issued by the kit.
  if (name == "amazon_seller")
    return {{"region", "sellingpartnerapi-eu.amazon.com"},
            {"marketplace_id", "A1PA6795UKMFR9"},
            {"start_date", days_ago(30)}};
  if (name == "google_analytics_4")
    return {{"property_id", "412345678"},
            {"currency", "EUR"},
            {"time_zone", "Europe/Berlin"},
            {"start_date", days_ago(30)}};
  // The service account's key is issued by the kit; its project holds the
  // property's export dataset.
  if (name == "google_analytics_4_bigquery")
    return {{"project_id", "kit-analytics"}, {"dataset_id", "analytics_412345678"}, {"start_date", days_ago(6)}};
  if (name == "google_search_console")
    return {{"site_url", "sc-domain:kit-shop.example"}, {"start_date", days_ago(30)}};
  // The ads account chosen, with the time zone its choice keeps.
  if (name == "x_ads")
    return {{"account_id", "1a2b3c4d5e6"}, {"time_zone", "Europe/Berlin"}, {"start_date", builtin::ads::x_ads_start()}};
  // The organisation chosen from the sign-in's connections.
  if (name == "xero") return {{"tenant_id", "6a4c1f0e-2b7d-4c59-9e31-7d2f8b0a5c14"}, {"start_date", days_ago(60)}};
  return nlohmann::ordered_json::object();
}

tarvo_testkit::ConnectorTest builtin_test(const std::string& name) {
  tarvo_testkit::ConnectorTest test;
  test.fixtures = builtin::fixtures(name);
  for (const auto& b : tarvo_ingest::catalog::builtin_connectors()) {
    if (b.name != name) continue;
    auto m = tarvo_ingest::manifest::Manifest::parse(b.text);
    EXPECT_TRUE(m) << name << ": " << (m ? "" : m.error().text());
    if (m) test.connector = std::make_shared<const tarvo_ingest::manifest::Manifest>(std::move(*m));
  }
  EXPECT_TRUE(test.connector) << name << " is not built in";
  if (!test.connector) test.connector = std::make_shared<const tarvo_ingest::manifest::Manifest>();
  test.config = std::make_shared<const nlohmann::ordered_json>(config_of(name));
  // OneSignal's key is a setup secret sent as a header, which the kit does
  // not hand out: its sheet knows this one.
  if (name == "onesignal") test.secrets = {{"rest_api_key", "kit-onesignal-rest-key"}};
  // Microsoft's developer token is entered with the setup, as it is issued
  // to a developer rather than to the signed-in user.
  if (name == "microsoft_ads") test.secrets = {{"developer_token", "kit-developer-token"}};
  test.clock = std::make_shared<support::SkippingClock>();
  // X Ads' rows are counted at the one instant its tests stand at.
  if (name == "x_ads") builtin::ads::stand_at_x_ads_now(test);
  // As the engine marks the texts it ships.
  test.builtin = true;
  return test;
}

void expect_clean(const std::string& name, const ConnectorTestResult& r) {
  EXPECT_TRUE(r.fit_problems.empty()) << name << testing::PrintToString(r.fit_problems);
  EXPECT_TRUE(r.check_ok()) << name << ": " << r.check_error.value_or("");
  EXPECT_TRUE(r.violations.empty()) << name << testing::PrintToString(r.violations);
  for (const auto& run : r.runs) EXPECT_TRUE(run.ok()) << name << ": " << run.error.value_or("");
}

}  // namespace

namespace builtin {

const std::vector<Landing>& landings() {
  static const std::vector<Landing> table = {
      {"amazon_seller",
       {{"marketplace_participations", 2},
        {"orders", 3},
        {"order_items", 4},
        {"financial_events", 2},
        {"fba_inventory", 3}}},
      {"amazon_ads", {{"profiles", 2}, {"sp_campaigns", 3}, {"sp_ad_groups", 2}, {"sp_campaign_reports", 4}}},
      {"axon_ads", {{"ads", 4}}},
      {"google_ads",
       {{"ads", 5},
        {"keywords", 3},
        {"shopping", 2},
        {"adgroups", 3},
        {"assets", 2},
        {"geo", 3},
        {"leads", 2},
        {"entities", 2},
        {"ad_creatives", 2},
        {"change_history", 2}}},
      {"google_analytics_4",
       {{"traffic_acquisition", 5}, {"pages", 5}, {"events", 5}, {"ecommerce", 5}, {"demographics", 5}}},
      {"google_analytics_4_bigquery", {{"ga4_events", 7}, {"ga4_users", 2}}},
      {"google_search_console",
       {{"sites", 3},
        {"sitemaps", 2},
        {"performance_report_date", 3},
        {"performance_report_page", 6},
        {"performance_report_query", 6},
        {"performance_report_country", 6},
        {"performance_report_device", 6},
        {"performance_report_custom", 7}}},
      {"harvest",
       {{"time_entries", 3},
        {"projects", 2},
        {"clients", 3},
        {"contacts", 1},
        {"users", 2},
        {"tasks", 2},
        {"expenses", 1},
        {"expense_categories", 2},
        {"invoices", 2},
        {"estimates", 2}}},
      {"hubspot",
       {{"contacts", 3},
        {"companies", 2},
        {"deals", 2},
        {"tickets", 2},
        {"engagements", 5},
        {"form_submissions", 3},
        {"email_events", 3},
        {"owners", 2},
        {"forms", 1},
        {"workflows", 2},
        {"deal_pipelines", 2},
        {"campaigns", 2},
        {"contact_lists", 2}}},
      {"linkedin_ads", {{"ads", 4}, {"entities", 2}, {"creatives", 3}, {"leads", 2}}},
      {"meta_ads",
       {{"insights", 4},
        {"geo", 3},
        {"comscore_market", 2},
        {"ads", 3},
        {"adsets", 2},
        {"entities", 2},
        {"ad_creatives", 2},
        {"change_history", 2},
        {"leads", 2}}},
      {"meta_organic",
       {{"pages", 1},
        {"page_posts", 3},
        {"page_comments", 3},
        {"instagram_accounts", 1},
        {"instagram_media", 2},
        {"instagram_comments", 3}}},
      {"microsoft_ads", {{"keyword", 4}, {"ad", 3}, {"ad_group", 4}, {"asset_group", 3}}},
      {"mixpanel", {{"events", 4}, {"users", 3}, {"annotations", 2}}},
      {"onesignal", {{"profiles", 3}, {"notifications", 2}, {"segments", 2}, {"user_identities", 3}}},
      {"openai_ads",
       {{"ad_account", 1}, {"campaigns", 3}, {"ads", 2}, {"ad_insights", 4}, {"conversions_insights", 4}}},
      {"oracle_simphony_bi",
       {{"locations", 2},
        {"revenue_centers", 2},
        {"menu_items", 2},
        {"order_types", 2},
        {"tender_media", 2},
        {"discounts", 1},
        {"employees", 1},
        {"operations_daily_totals", 4},
        {"menu_item_daily_totals", 10},
        {"order_type_daily_totals", 4},
        {"tender_media_daily_totals", 4},
        {"discount_daily_totals", 2},
        {"guest_checks", 2}}},
      {"posthog", {{"events", 7}, {"persons", 3}, {"groups", 3}, {"session_recordings", 3}}},
      {"serpapi", {{"searches", 2}}},
      {"paypal", {{"transactions", 3}, {"transaction_items", 3}}},
      {"shopify", {{"customers", 3}, {"products", 2}, {"inventory_items", 3}, {"orders", 5}, {"checkouts", 2}}},
      {"stripe",
       {{"charges", 3},
        {"refunds", 2},
        {"disputes", 1},
        {"payment_intents", 3},
        {"balance_transactions", 4},
        {"invoices", 2},
        {"invoice_line_items", 3},
        {"invoice_payments", 2},
        {"customers", 3},
        {"subscriptions", 2},
        {"subscription_items", 3},
        {"products", 2},
        {"coupons", 2},
        {"events", 3}}},
      {"supabase", {{"customers", 2}, {"plans", 3}, {"order_lines", 3}, {"page_views", 4}, {"legacy_carts", 2}}},
      {"snap_ads", {{"campaigns", 2}, {"ad_squads", 2}, {"ads", 2}, {"ad_stats", 4}}},
      {"tiktok_ads", {{"ads", 4}, {"geo", 3}, {"entities", 2}}},
      {"woocommerce",
       {{"orders", 8},
        {"subscriptions", 1},
        {"customers", 3},
        {"products", 2},
        {"product_variations", 2},
        {"coupons", 1}}},
      {"x_ads",
       {{"campaigns", 2},
        {"line_items", 2},
        // Two of them deleted.
        {"promoted_tweets", 4},
        {"tweets", 2},
        {"cards", 2},
        // A row a post asked and day: the first week's three, then the two
        // not deleted.
        {"analytics_engagement", 3 * 7 + 2 * (builtin::ads::x_ads_days("Europe/Berlin") - 7)},
        {"analytics_billing", 3 * 7 + 2 * (builtin::ads::x_ads_days("Europe/Berlin") - 7)}}},
      {"xero",
       {{"organisation", 1},
        {"accounts", 3},
        {"tracking_categories", 2},
        {"tax_rates", 2},
        {"contacts", 3},
        {"invoices", 3},
        {"credit_notes", 2},
        {"bank_transactions", 2},
        {"payments", 2},
        {"bank_transfers", 2},
        {"manual_journals", 2}}},
  };
  return table;
}

}  // namespace builtin

namespace {

using builtin::landings;

// What CI runs: every built-in kit at once, each on a port of its own.
TEST(BuiltinRuns, EveryConnectorLandsItsStreamsAtOnce) {
  using Result = std::expected<ConnectorTestResult, tarvo_testkit::ConnectorTestError>;
  std::vector<std::future<Result>> running;
  for (const auto& l : landings()) {
    running.push_back(std::async(std::launch::async,
                                 [t = builtin_test(l.name)]() mutable { return support::run_test(std::move(t)); }));
  }
  std::set<std::uint16_t> ports;
  for (std::size_t i = 0; i < running.size(); ++i) {
    const auto& name = landings()[i].name;
    auto result = running[i].get();
    ASSERT_TRUE(result) << name << ": " << result.error().message();
    expect_clean(name, *result);
    EXPECT_TRUE(result->unused_rules.empty()) << name << testing::PrintToString(result->unused_rules);
    ASSERT_EQ(result->runs.size(), 1u) << name;
    EXPECT_EQ(result->runs[0].rows_by_stream, landings()[i].rows) << name;
    ports.insert(result->port);
  }
  EXPECT_EQ(ports.size(), landings().size());
}

// Every column a stream's table schema declares is filled by some row read
// from the kit's answers: a column that stays null everywhere is a field the
// connector never reads (or the fixture never answers).
TEST(BuiltinRuns, EveryDeclaredColumnIsFilled) {
  using Result = std::expected<ConnectorTestResult, tarvo_testkit::ConnectorTestError>;
  // Columns whose connectors are being mended elsewhere and that no row
  // fills yet: a column may leave this list, none may join it. Beside them,
  // the columns a stream cannot fill because its table is shared with
  // streams of other levels.
  using Columns = std::map<std::string, std::vector<std::string>>;
  const std::map<std::string, Columns> pending = {
      {"openai_ads",
       {{"ad_account", {"status", "created_at"}},
        {"ad_insights", {"ad_account_id", "currency"}},
        {"ads", {"ad_account_id"}},
        {"campaigns", {"ad_account_id"}},
        {"conversions_insights", {"ad_account_id", "conversions", "conversion_value", "currency"}}}},
      // The four reports share one table; each fills the columns of its own
      // level and leaves the others' empty.
      {"microsoft_ads",
       {{"keyword", {"ad_id", "ad_title", "ad_type", "final_url", "asset_group_id", "asset_group_name"}},
        {"ad", {"keyword_id", "keyword", "bid_match_type", "asset_group_id", "asset_group_name"}},
        {"ad_group",
         {"ad_id", "ad_title", "ad_type", "final_url", "keyword_id", "keyword", "bid_match_type", "asset_group_id",
          "asset_group_name"}},
        {"asset_group",
         {"ad_group_id", "ad_group_name", "ad_id", "ad_title", "ad_type", "final_url", "keyword_id", "keyword",
          "bid_match_type", "device_type", "network"}}}},
  };

  // Columns that belong to the other streams of a table schema several
  // streams share: they stay empty here by design, not for want of reading.
  const std::map<std::string, Columns> shared_schema = {
      // The leads table is every platform's: Meta's leads carry no click id
      // and no answers apart from the form's own.
      {"meta_ads", {{"leads", {"click_id", "custom_fields"}}}},
      // LinkedIn's leads carry no click id, and their forms belong to no ad
      // group.
      {"linkedin_ads", {{"leads", {"click_id", "ad_group_id"}}}},
      // Six reports share one table; each fills the columns of its own
      // level and leaves the others' empty.
      {"google_ads",
       {{"ads",
         {"keyword_id", "keyword_text", "keyword_match_type", "product_item_id", "product_title", "product_brand",
          "asset_group_id", "asset_group_name", "country_criterion_id", "location_type"}},
        {"keywords",
         {"ad_id", "ad_name", "ad_type", "product_item_id", "product_title", "product_brand", "asset_group_id",
          "asset_group_name", "country_criterion_id", "location_type"}},
        {"shopping",
         {"ad_id", "ad_name", "ad_type", "keyword_id", "keyword_text", "keyword_match_type", "asset_group_id",
          "asset_group_name", "country_criterion_id", "location_type", "device", "interactions"}},
        {"adgroups",
         {"ad_id", "ad_name", "ad_type", "keyword_id", "keyword_text", "keyword_match_type", "product_item_id",
          "product_title", "product_brand", "asset_group_id", "asset_group_name", "country_criterion_id",
          "location_type"}},
        {"assets",
         {"ad_group_id", "ad_group_name", "ad_id", "ad_name", "ad_type", "keyword_id", "keyword_text",
          "keyword_match_type", "product_item_id", "product_title", "product_brand", "country_criterion_id",
          "location_type", "device"}},
        {"geo",
         {"ad_group_id", "ad_group_name", "ad_id", "ad_name", "ad_type", "keyword_id", "keyword_text",
          "keyword_match_type", "product_item_id", "product_title", "product_brand", "asset_group_id",
          "asset_group_name", "device"}}}},
      {"google_search_console",
       {{"performance_report_date", {"query", "page", "country", "device"}},
        {"performance_report_page", {"query", "country", "device"}},
        {"performance_report_query", {"page", "country", "device"}},
        {"performance_report_country", {"query", "page", "device"}},
        {"performance_report_device", {"query", "page", "country"}},
        // Its values are in keys, in the order of the dimensions chosen.
        {"performance_report_custom", {"query", "page", "country", "device"}}}},
  };

  // Columns a table keeps for its older rows that the provider's present
  // API no longer answers: they stay empty in every row read now.
  const std::map<std::string, Columns> unanswered = {
      // Orders API v2026-01-01 gives no units shipped or unshipped of an
      // order, and no payment method of v0's kind (COD, CVS, Other).
      {"amazon_seller", {{"orders", {"number_of_items_shipped", "number_of_items_unshipped", "payment_method"}}}},
  };

  std::vector<std::string> names;
  for (const auto& l : landings()) names.push_back(l.name);
  names.push_back("csv_upload");
  std::vector<std::future<Result>> running;
  for (const auto& name : names) {
    auto test = builtin_test(name);
    if (name == "csv_upload") {
      test.config = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json{
          {"table_name", "leads"}, {"file_path", (builtin::fixtures("csv_upload") / "leads.csv").string()}});
    }
    running.push_back(
        std::async(std::launch::async, [t = std::move(test)]() mutable { return support::run_test(std::move(t)); }));
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    const auto& name = names[i];
    auto result = running[i].get();
    ASSERT_TRUE(result) << name << ": " << result.error().message();
    ASSERT_FALSE(result->runs.empty()) << name;
    const Columns none;
    auto listed = [&](const std::map<std::string, Columns>& table, const std::string& stream,
                      const std::string& column) {
      auto it = table.find(name);
      const Columns& of = it == table.end() ? none : it->second;
      auto left = of.find(stream);
      return left != of.end() && std::find(left->second.begin(), left->second.end(), column) != left->second.end();
    };
    for (const auto& [stream, columns] : result->runs[0].empty_columns) {
      for (const auto& column : columns) {
        bool known = listed(pending, stream, column) || listed(shared_schema, stream, column) ||
                     listed(unanswered, stream, column);
        EXPECT_TRUE(known) << name << ": no row fills " << stream << "." << column;
      }
    }
  }
}

struct Refusal {
  std::string name;
  std::string scenario;
  std::string endpoint;  // the kit endpoint the scenario answers for
  std::vector<long> statuses;
  // The connector's sentence: the end of the sync's error, and the check's
  // error unless only the streams are refused; none: both succeed.
  std::optional<std::string> sentence;
  int waited_seconds = 0;  // the least the run waits out on its clock
  bool streams_only = false;
  // The connection check reads the same endpoint and meets the refusal
  // first: the run's own calls are then not counted.
  bool in_check = false;
};

TEST(BuiltinRuns, ProviderRefusalsGiveTheConnectorsSentences) {
  const std::vector<Refusal> cases = {
      // Retry-After is waited out on the run's clock, then the list is read.
      {"harvest", "busy", "clients", {429, 200, 200}, std::nullopt, 15},
      {"harvest",
       "revoked",
       "clients",
       {401},
       "Harvest refused the access token (The access token provided is expired, revoked, malformed or invalid for "
       "other reasons.). Create a new personal access token and reconnect Harvest."},
      {"openai_ads", "busy", "campaigns", {429, 200, 200}, std::nullopt, 20},
      {"openai_ads",
       "revoked",
       "campaigns",
       {401},
       "OpenAI refused the API key (Incorrect API key provided.). Create a new key and reconnect OpenAI Ads."},
      {"posthog", "busy", "persons", {429, 200, 200}, std::nullopt, 30},
      {"posthog",
       "revoked",
       "persons",
       {401},
       "PostHog refused the personal API key (Invalid personal API key.). Create a new key and reconnect PostHog."},
      {"axon_ads", "busy", "report", {429, 200}, std::nullopt, 60, false, true},
      {"axon_ads",
       "revoked",
       "report",
       {401},
       "Axon refused the report key (Invalid API key). Copy the Report Key from the Keys page and reconnect Axon Ads."},
      // Engage's first page is refused once, then both pages are read.
      {"mixpanel", "busy", "engage", {429, 200, 200}, std::nullopt, 60},
      {"mixpanel",
       "revoked",
       "engage",
       {401},
       "Mixpanel refused the service account (Invalid username or password). Check its username and secret and "
       "reconnect Mixpanel."},
      {"onesignal", "busy", "notifications", {429, 200}, std::nullopt, 5},
      {"onesignal",
       "revoked",
       "players",
       {403},
       "OneSignal refused the REST API key (Access denied.  Please include an 'Authorization' header with a valid API "
       "key.). Copy the app's key from Settings, Keys & IDs and reconnect OneSignal."},
      {"paypal", "busy", "transactions", {}, std::nullopt, 30, false, true},
      {"paypal",
       "revoked",
       "transactions",
       // Both streams are refused, each once more with a renewed token.
       {401, 401, 401, 401},
       "PayPal refused the app's credentials (Authentication failed due to invalid authentication credentials or a "
       "missing Authorization header.). Check the client ID and secret and reconnect PayPal."},
      {"shopify", "busy", "graphql", {}, std::nullopt, 2, false, true},
      {"shopify",
       "revoked",
       "graphql",
       // Every stream is refused, each once more with a renewed token.
       {401, 401, 401, 401, 401, 401, 401, 401, 401, 401},
       "Shopify refused the app's access ([API] Invalid API key or access token (unrecognized login or wrong "
       "password)). Check the client ID and secret and that the app is installed, then reconnect Shopify."},
      // Each table's stream is refused at the root description it reads first.
      {"supabase",
       "revoked",
       "root",
       {401, 401, 401, 401, 401},
       "Supabase refused the API key (Invalid API key). Copy a secret key from Project Settings, API Keys and "
       "reconnect Supabase."},
      {"serpapi", "busy", "search", {429, 200, 200}, std::nullopt, 60},
      // Stripe sends no Retry-After: the rate-limit rule's own back-off.
      {"stripe", "busy", "charges", {429, 200, 200, 200, 200}, std::nullopt, 1},
      {"stripe",
       "revoked",
       "charges",
       // Asked once more with a renewed token, which is refused too.
       {401, 401},
       "Stripe refused the access (Expired API Key provided: sk_live_********kit0). Reconnect Stripe."},
      {"woocommerce", "busy", "customers", {429, 200}, std::nullopt, 10},
      {"woocommerce",
       "revoked",
       "customers",
       {401},
       "WooCommerce refused the REST API key (Sorry, you cannot list resources.). Make a new key with Read access and "
       "reconnect WooCommerce."},
      // Amazon names no wait: the rule's two seconds.
      {"amazon_seller", "busy", "inventory", {429, 200, 200}, std::nullopt, 2},
      // The check reads the marketplaces first and meets the refusal.
      {"amazon_seller",
       "revoked",
       "sellers",
       {},
       "Amazon refused the app's access (The access token you provided has expired.). Check the LWA client and "
       "refresh token, or have the seller authorise the app again.",
       0,
       false,
       true},
      // The Page's limit (code 32) is waited out by the rule's minute. The
      // media are asked for in three windows, once for themselves and once
      // as the comments' parents.
      {"meta_organic", "busy", "media", {400, 200, 200, 200, 200, 200, 200}, std::nullopt, 60},
      // The custom-level throttling (code 613) is waited out alike.
      {"meta_organic", "busy_custom", "media", {400, 200, 200, 200, 200, 200, 200}, std::nullopt, 60},
      // And so is the app's limit reached (code 341).
      {"meta_organic", "busy_app", "media", {400, 200, 200, 200, 200, 200, 200}, std::nullopt, 60},
      // The four minutes the usage header names are waited out, not one.
      {"meta_organic", "busy_instagram", "media", {400, 200, 200, 200, 200, 200, 200}, std::nullopt, 240},
      // The check meets the refusal first, trading the user token.
      {"meta_organic",
       "revoked",
       "node",
       {},
       "Meta refused the sign-in (Error validating access token: The session has been invalidated because the user "
       "changed their password or Facebook has changed the session for security reasons.). Reconnect the Page.",
       0,
       false,
       true},
      // Oracle sends no Retry-After: the rate-limit rule's own back-off.
      {"oracle_simphony_bi", "busy", "menu_items", {429, 200}, std::nullopt, 1},
      // The check meets the refusal first, listing the locations.
      {"oracle_simphony_bi",
       "revoked",
       "locations",
       {},
       "Oracle refused access to this data (The API account does not have the data access permission for this "
       "location.). The API account needs the Sales and Operations data access permission for the location.",
       0,
       false,
       true},
      // HubSpot sends no Retry-After: the rate-limit rule's own back-off.
      {"hubspot", "busy", "owners", {429, 200}, std::nullopt, 1},
      // The day's requests are used up until midnight: nothing is waited
      // for or asked again.
      {"hubspot",
       "daily_spent",
       "owners",
       {429},
       "HubSpot's daily request limit for the account is used up (You have reached your daily limit.). It comes "
       "back at midnight in the account's time zone; the next sync tries again.",
       0,
       true},
      {"hubspot",
       "revoked",
       "contacts",
       // Asked once more with a renewed token, which is refused too.
       {401, 401},
       "HubSpot refused the sign-in (The OAuth token used to make this call expired 2 hour(s) ago.). Reconnect "
       "HubSpot."},
      // BigQuery's 403 rateLimitExceeded is waited out with back-off (a
      // second), then the day's query is sent again.
      {"google_analytics_4_bigquery",
       "busy",
       "query",
       {403, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200},
       std::nullopt,
       1},
      // A quota that stays spent is waited on for a while (1, 2, 4 and 8
      // seconds), then the sync says so: five tries of each stream's first
      // day.
      {"google_analytics_4_bigquery",
       "spent",
       "query",
       {403, 403, 403, 403, 403, 403, 403, 403, 403, 403},
       "BigQuery's limits for the project are used up for now (Quota exceeded: Your project exceeded quota for free "
       "query bytes scanned. For more information, see https://cloud.google.com/bigquery/docs/troubleshoot-quotas).",
       0,
       true},
      // The check meets the refusal first, reading the export dataset.
      {"google_analytics_4_bigquery",
       "revoked",
       "dataset",
       {},
       "Google refused the service account (Request had invalid authentication credentials. Expected OAuth 2 access "
       "token, login cookie or other valid authentication credential. See "
       "https://developers.google.com/identity/sign-in/web/devconsole-project.). Make a new key and reconnect.",
       0,
       false,
       true},
      // Retry-After (with X-Rate-Limit-Problem: minute) is waited out.
      {"xero", "busy", "invoices", {429, 200}, std::nullopt, 30},
      // The day's calls are spent: half a day is not waited out, the sync
      // says so and the next one tries again. The streams after it meet the
      // cooldown that refusal left and stop too, sending nothing, where they
      // waited it out for the hour a Retry-After is held to; they name the
      // half day Xero asked for, where they said 60 minutes.
      {"xero",
       "day_spent",
       "contacts",
       {429},
       "Xero asks to wait 720 minutes before more requests: its limit is used up. The next sync goes on from here.",
       0,
       true},
      // The check meets the refusal first, reading the organisation.
      {"xero",
       "revoked",
       "organisation",
       {},
       "Xero refused the sign-in (AuthenticationUnsuccessful). Reconnect Xero.",
       0,
       false,
       true},
      // Each query is its own search, refused in turn.
      {"serpapi",
       "revoked",
       "search",
       {401, 401},
       "SerpApi refused the API key (Invalid API key. Your API key should be here: "
       "https://serpapi.com/manage-api-key). Copy the key from serpapi.com/manage-api-key and reconnect SerpApi."},
      // A plan without searches left is no rate limit: nothing is waited for.
      {"serpapi",
       "spent",
       "search",
       {429, 429},
       "SerpApi has no searches left on this plan (Your account has run out of searches.). The next sync tries again.",
       0,
       true},
  };
  for (const auto& c : cases) {
    auto test = builtin_test(c.name);
    test.scenarios = {c.scenario};
    auto clock = std::static_pointer_cast<support::SkippingClock>(test.clock);
    auto result = support::run_test(std::move(test));
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    EXPECT_TRUE(result->violations.empty()) << c.name << testing::PrintToString(result->violations);
    EXPECT_EQ(result->check_error, c.streams_only ? std::nullopt : c.sentence) << c.name << " " << c.scenario;
    ASSERT_EQ(result->runs.size(), 1u);
    std::vector<long> statuses;
    for (const auto& call : result->runs[0].calls) {
      if (call.endpoint == std::optional<std::string>(c.endpoint)) statuses.push_back(call.status);
    }
    // Partitions (a search per query) are asked side by side: the answers
    // count, not their order.
    auto expected = c.statuses;
    std::sort(statuses.begin(), statuses.end());
    std::sort(expected.begin(), expected.end());
    if (!c.in_check) {
      EXPECT_EQ(statuses, expected) << c.name << " " << c.scenario;
    }
    if (c.sentence) {
      ASSERT_TRUE(result->runs[0].error) << c.name;
      EXPECT_TRUE(result->runs[0].error->ends_with(": " + *c.sentence)) << *result->runs[0].error;
    } else {
      EXPECT_EQ(result->runs[0].error, std::nullopt) << c.name << " " << c.scenario;
      // At least the provider's Retry-After; the budget's own pacing comes on top.
      EXPECT_TRUE(clock->waited_out(std::chrono::seconds(c.waited_seconds)))
          << c.name << " " << c.scenario << " " << clock->total_slept().count();
    }
  }
}

struct Newer {
  std::string name;
  std::string scenario;
  std::string stream;
  std::uint64_t rows_after;
  std::vector<std::string> served_again;  // ids the second sync was given
  std::optional<std::string> endpoint;    // none: the kit endpoint of the stream's name
  // A list paged by a time keeps the time as its served id: then only how
  // many records were served counts.
  std::optional<std::size_t> served_count = std::nullopt;
};

TEST(BuiltinRuns, ASecondSyncAsksOnlyForNewerRecords) {
  const std::vector<Newer> cases = {
      {"harvest", "new_time", "time_entries", 4, {"1003", "1004"}},
      // One changed and one added in the same second as the cursor: each
      // lands once.
      {"harvest", "same_second", "time_entries", 4, {"1003", "1005"}},
      // (OpenAI Ads' insights: builtin_openai_ads_test.cpp.)
      // Events page by their timestamp: the newest known one is read again
      // with the new one.
      {"posthog", "new_events", "events", 8, {}, std::nullopt, 2},
      // One changed and one added in the same second as the cursor: each
      // lands once.
      {"posthog", "same_second", "events", 8, {}, std::nullopt, 2},
      // The last three days are read again, as their figures still settle.
      {"axon_ads", "new_day", "ads", 5, {"ads_4", "ads_5"}, "report"},
      // Whole days from five before the newest event on: late events land
      // in earlier days.
      {"mixpanel", "new_events", "events", 5, {"ev_2", "ev_3", "ev_4", "ev_7", "ev_5"}, "export"},
      // The reading starts a day before the cursor, as PayPal lists a
      // payment up to three hours late; the items come from the same
      // answers, which are asked for once.
      {"paypal", "new_payment", "transactions", 4, {"9KT00000000000003", "9KT00000000000004"}},
      // Each connection searches from its own newest time, so it gives that
      // record again and nothing older; the orders give the new one too.
      {"shopify",
       "new_order",
       "orders",
       6,
       {"gid://shopify/Customer/73", "gid://shopify/Product/302", "gid://shopify/InventoryItem/403",
        "gid://shopify/Order/1001", "gid://shopify/Order/1006", "gid://shopify/AbandonedCheckout/9001"},
       "graphql"},
      // From the second before the cursor, as modified_after is strict: the
      // cursor's own order comes again with the new one, newest first.
      {"woocommerce", "new_order", "orders", 9, {"5004", "5003"}},
      // The last three weeks are read again, as refunds, disputes and bank
      // debits change a charge: the refunded one comes again and stays one
      // row, as does the one of 20 days ago (days before today first, then
      // today's window).
      {"stripe",
       "new_charge",
       "charges",
       4,
       {"ch_3Kit0000000000003", "ch_3Kit0000000000002", "ch_3Kit0000000000001", "ch_3Kit0000000000004"}},
      // A dispute is decided up to three months after it is made: the one of
      // 50 days ago, now won, is read again, as is the one of five days ago.
      {"stripe", "dispute_decided", "disputes", 2, {"dp_1Kit00000000000002", "dp_1Kit00000000000001"}},
      // A bank debit is answered up to three weeks after it is made: the SEPA
      // charge of twelve days ago, now succeeded, and its payment intent are
      // read again, as is all else of those weeks.
      {"stripe",
       "sepa_settled",
       "charges",
       4,
       {"ch_3Kit0000000000003", "ch_3Kit0000000000002", "ch_3Kit0000000000005", "ch_3Kit0000000000001"}},
      {"stripe",
       "sepa_settled",
       "payment_intents",
       4,
       {"pi_3Kit0000000000003", "pi_3Kit0000000000002", "pi_3Kit0000000000005", "pi_3Kit0000000000001"}},
      // A new account's funds are available up to two weeks after a payment:
      // the balance transaction of thirteen days ago, now available, is read
      // again, as are the others of those two weeks.
      {"stripe",
       "funds_available",
       "balance_transactions",
       5,
       {"txn_3Kit0000000000002", "txn_3Kit0000000000006", "txn_1KitPayout0000001"}},
      // lastUpdatedAfter is the cursor itself (at or after): the order of the
      // cursor's second comes again with the one placed in it, once for the
      // orders and once as the order items' parents.
      {"amazon_seller",
       "same_second",
       "orders",
       4,
       {"302-5550001-0000001", "302-5550002-0000002", "302-5550001-0000001", "302-5550002-0000002"}},
      // The last seven days are read again: the edited post and the one
      // made in the cursor's second each land once (served once for the
      // posts and once as the comments' parents).
      {"meta_organic",
       "same_second",
       "page_posts",
       4,
       {"104857600001_900000000000001", "104857600001_900000000000004", "104857600001_900000000000001",
        "104857600001_900000000000004"},
       "posts"},
      // The last three days are read again, as the export writes a day's
      // table again for 72 hours: the late event of the cursor's day and
      // today's first each land once (the rows come on the result pages:
      // six events and the two users of those days).
      {"google_analytics_4_bigquery", "late_events", "ga4_events", 9, {}, "results", 8},
      // The search asks from the cursor's day on: the contact changed and the
      // one added in the cursor's second each land once.
      {"hubspot", "same_second", "contacts", 4, {"1003", "1004"}},
      // If-Modified-Since from the cursor's second: the invoice paid and the
      // one raised in that second each land once, and nothing older comes.
      {"xero",
       "same_second",
       "invoices",
       4,
       {"4c1e2a7d-6b3f-4e8a-9c2d-1a5b7c9e3f21", "5d2f3b8e-7c4a-4f9b-8d3e-2b6c8d0f4a32"}},
  };
  // Stripe's new charge is made a minute before the kit's now and is read in
  // today's window, last: in the first minute of a day it would fall in
  // yesterday's. Its syncs stand at a noon (yesterday's, so not ahead of the
  // machine's clock), as do the charge's times.
  const auto noon = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - std::chrono::hours(12);
  for (const auto& c : cases) {
    auto test = builtin_test(c.name);
    test.again_after = c.scenario;
    if (c.name == "stripe") {
      test.now = noon;
      test.clock = std::make_shared<support::ClockFrom>(noon);
    }
    auto result = support::run_test(std::move(test));
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    expect_clean(c.name, *result);
    ASSERT_EQ(result->runs.size(), 2u);
    EXPECT_EQ(result->runs[1].rows_by_stream.at(c.stream), c.rows_after) << c.name;
    std::vector<std::string> served;
    for (const auto& call : result->runs[1].calls) {
      if (call.endpoint != std::optional<std::string>(c.endpoint.value_or(c.stream))) continue;
      EXPECT_TRUE(call.range && call.range->start) << c.name << ": " << call.path;
      served.insert(served.end(), call.served.begin(), call.served.end());
    }
    if (c.served_count) {
      EXPECT_EQ(served.size(), *c.served_count) << c.name << " " << c.scenario;
    } else {
      EXPECT_EQ(served, c.served_again) << c.name;
    }
  }
}

// A page past the first that fails on the provider's side is asked again
// where it stands, so the pages before it are neither served nor landed
// twice; a first page is not, as nothing would be saved by it.
TEST(BuiltinRuns, AFailedLaterPageIsAskedAgainWhereItStands) {
  struct Case {
    std::string scenario;
    std::string endpoint;
    std::vector<long> statuses;
    std::vector<std::string> served;
    std::optional<std::string> error_end;  // none: the sync succeeds
    int waited_seconds = 0;
  } cases[] = {
      {"page_fails", "time_entries", {200, 500, 200}, {"1001", "1002", "1003"}, std::nullopt, 1},
      {"page_keeps_failing",
       "time_entries",
       {200, 502, 502, 502},
       {"1001", "1002"},
       "Harvest returned 502: Bad Gateway",
       3},
      {"first_page_fails", "clients", {503}, {}, "Harvest returned 503: Service Unavailable", 0},
  };
  for (const auto& c : cases) {
    auto test = builtin_test("harvest");
    test.scenarios = {c.scenario};
    auto clock = std::static_pointer_cast<support::SkippingClock>(test.clock);
    auto result = support::run_test(std::move(test));
    ASSERT_TRUE(result) << c.scenario << ": " << result.error().message();
    // A page that never got its answer leaves its cursor unfollowed, which
    // the kit rightly reports; a sync that went through leaves nothing.
    if (!c.error_end) {
      EXPECT_TRUE(result->violations.empty()) << c.scenario << testing::PrintToString(result->violations);
    }
    ASSERT_EQ(result->runs.size(), 1u);
    const auto& run = result->runs[0];
    std::vector<long> statuses;
    std::vector<std::string> served;
    for (const auto& call : run.calls) {
      if (call.endpoint != std::optional<std::string>(c.endpoint)) continue;
      statuses.push_back(call.status);
      served.insert(served.end(), call.served.begin(), call.served.end());
    }
    EXPECT_EQ(statuses, c.statuses) << c.scenario;
    EXPECT_EQ(served, c.served) << c.scenario;
    if (!c.error_end) {
      EXPECT_EQ(run.error, std::nullopt) << c.scenario;
      EXPECT_EQ(run.rows_by_stream.at(c.endpoint), c.served.size()) << c.scenario;
    } else {
      ASSERT_TRUE(run.error) << c.scenario;
      EXPECT_TRUE(run.error->ends_with(*c.error_end)) << *run.error;
    }
    EXPECT_TRUE(clock->waited_out(std::chrono::seconds(c.waited_seconds)))
        << c.scenario << " " << clock->total_slept().count();
  }
}

}  // namespace

namespace {

// Each listed table is a stream of its own. A name that is no table name is
// refused before any call: a slash in it could reach another route of the
// Data API (such as rpc/, which runs database functions).
TEST(BuiltinRuns, SupabaseReadsEachListedTableAsItsOwnStream) {
  auto test = builtin_test("supabase");
  test.config = std::make_shared<const nlohmann::ordered_json>(
      nlohmann::ordered_json{{"project_ref", "kitproject"}, {"tables", "plans"}});
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  expect_clean("supabase", *result);
  std::vector<std::string> paths;
  for (const auto& call : result->runs.at(0).calls) paths.push_back(call.path);
  // The root description, for the table's key, then its rows, then the
  // empty page past them that says the table is read whole.
  EXPECT_EQ(paths, (std::vector<std::string>{"/rest/v1/", "/rest/v1/plans", "/rest/v1/plans"}));
  EXPECT_EQ(result->runs[0].rows_by_stream, (Rows{{"plans", 3}}));

  auto refused = builtin_test("supabase");
  refused.config = std::make_shared<const nlohmann::ordered_json>(
      nlohmann::ordered_json{{"project_ref", "kitproject"}, {"tables", "plans, rpc/wipe_everything"}});
  auto r = support::run_test(std::move(refused));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Could not prepare test job: Supabase can't read a table named rpc/wipe_everything: a table name is "
            "letters, digits and underscores, starting with a letter or an underscore.");
}

}  // namespace

namespace {

// The CSV upload calls no provider: its file is read by the engine, every
// row lands, and the kit sees no request at all.
TEST(BuiltinRuns, CsvUploadLoadsItsFileWithoutAnyRequest) {
  auto test = builtin_test("csv_upload");
  test.config = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json{
      {"table_name", "leads"}, {"file_path", (builtin::fixtures("csv_upload") / "leads.csv").string()}});
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  // (The kit's fit check does not know database sources yet and predicts a
  // request for the stream, so its problems are not looked at here.)
  EXPECT_TRUE(result->violations.empty()) << testing::PrintToString(result->violations);
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].error, std::nullopt);
  EXPECT_EQ(result->runs[0].rows_by_stream, (Rows{{"records", 3}}));
  EXPECT_TRUE(result->calls.empty());
}

}  // namespace

namespace {

// A shop's own address is called only when it is a public host: the key
// never goes anywhere else, and the sentence says why. Loaded as a
// workspace connector, the same text calls a host name only, never an
// address, as a workspace connector's literal hosts are.
TEST(BuiltinRuns, WooCommerceCallsOnlyAPublicShopHost) {
  struct Case {
    const char* store_url;
    bool builtin;
    std::optional<std::string> check_error;  // none: the check passes
  } cases[] = {
      {"https://shop.example.com", false, std::nullopt},
      {"https://93.184.216.34", false,
       "The connector tried to call 93.184.216.34, which is an IP address; a workspace connector calls host names "
       "only."},
      {"https://localhost", false, "The connector tried to call localhost, which is not a public host name."},
      {"https://shop.example.com", true, std::nullopt},
      {"https://192.168.1.20/shop", true, "Refused connection to private or local address 192.168.1.20."},
      {"https://127.0.0.1", true, "Refused connection to private or local address 127.0.0.1."},
      {"https://[::1]:8443", true, "Refused connection to private or local address [::1]."},
      {"https://169.254.169.254", true, "Refused connection to private or local address 169.254.169.254."},
      {"https://localhost", true, "The connector tried to call localhost, which is not a public host name."},
      {"https://shop.internal", true, "The connector tried to call shop.internal, which is not a public host name."},
  };
  for (const auto& c : cases) {
    auto test = builtin_test("woocommerce");
    test.builtin = c.builtin;
    test.config = std::make_shared<const nlohmann::ordered_json>(
        nlohmann::ordered_json{{"store_url", c.store_url}, {"start_date", days_ago(365)}});
    test.streams = std::vector<std::string>{"coupons"};
    auto result = support::run_test(std::move(test));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->check_error, c.check_error) << c.store_url;
    ASSERT_EQ(result->runs.size(), 1u);
    if (c.check_error) {
      EXPECT_TRUE(result->calls.empty()) << c.store_url;
      ASSERT_TRUE(result->runs[0].error) << c.store_url;
      EXPECT_TRUE(result->runs[0].error->ends_with(": " + *c.check_error)) << *result->runs[0].error;
    } else {
      EXPECT_EQ(result->runs[0].error, std::nullopt) << c.store_url;
      EXPECT_EQ(result->runs[0].rows_by_stream, (Rows{{"coupons", 1}})) << c.store_url;
    }
  }
}

// A setup default written as a template (WooCommerce's start a year before
// now) is filled in as a source gets it: the test passed the text itself,
// "is not a time", and the incremental streams loaded nothing.
TEST(BuiltinRuns, ASetupDefaultIsFilledInAsASourceGetsIt) {
  auto test = builtin_test("woocommerce");
  test.config =
      std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json{{"store_url", "https://shop.example.com"}});
  test.streams = std::vector<std::string>{"orders"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].error, std::nullopt);
  ASSERT_TRUE(result->runs[0].rows_by_stream.contains("orders"));
  EXPECT_GT(result->runs[0].rows_by_stream.at("orders"), 0u);
}

}  // namespace

namespace {

// The kit knows the service account it issued: the right secret under
// another username is refused as Mixpanel refuses it.
TEST(BuiltinRuns, MixpanelRefusesAServiceAccountItDoesNotKnow) {
  auto test = builtin_test("mixpanel");
  test.config = std::make_shared<const nlohmann::ordered_json>(
      nlohmann::ordered_json{{"project_id", "1234567"}, {"username", "someone.else"}, {"start_date", days_ago(3)}});
  test.streams = std::vector<std::string>{"annotations"};
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->violations.empty()) << testing::PrintToString(result->violations);
  EXPECT_EQ(result->check_error,
            "Mixpanel refused the service account (Invalid username or password). Check its username and secret and "
            "reconnect Mixpanel.");
  ASSERT_EQ(result->runs.size(), 1u);
  EXPECT_EQ(result->runs[0].rows_by_stream, (Rows{{"annotations", 0}}));
}

}  // namespace
