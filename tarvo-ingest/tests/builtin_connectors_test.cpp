// The connectors and table schemas built into the engine: every text loads
// through the manifest checks, follows the catalog's table and reads its
// schemas from the built-in table.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ingest/catalog/builtin_names.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/catalog/connector.hpp"
#include "ingest/schema/builtin_schemas.hpp"
#include "ingest/schema/embedded_texts.hpp"
#include "ingest/schema/schema_sources.hpp"

namespace {

namespace catalog = tarvo_ingest::catalog;
namespace schema = tarvo_ingest::schema;

// What the catalog's table says of each built-in connector.
struct Expected {
  std::string_view name;
  std::string_view display_name;
  std::string_view category;
  std::uint32_t version;
  std::string_view auth;
  std::vector<std::string_view> streams;
};

const std::vector<Expected>& expected_table() {
  static const std::vector<Expected> table = {
      {"amazon_ads",
       "Amazon Ads",
       "advertising",
       1,
       "refresh_token",
       {"profiles", "sp_campaigns", "sp_ad_groups", "sp_campaign_reports"}},
      {"amazon_seller",
       "Amazon Seller Central",
       "platforms",
       1,
       "refresh_token",
       {"marketplace_participations", "orders", "order_items", "financial_events", "fba_inventory"}},
      {"axon_ads", "Axon Ads", "advertising", 2, "api_key", {"ads"}},
      {"bigquery_source", "Google BigQuery", "data", 2, "none", {}},
      {"csv_upload", "CSV Upload", "data", 1, "none", {"records"}},
      {"google_analytics_4",
       "Google Analytics 4",
       "analytics",
       1,
       "oauth2",
       {"traffic_acquisition", "pages", "events", "ecommerce", "demographics"}},
      {"google_ads",
       "Google Ads",
       "advertising",
       13,
       "oauth2",
       {"ads", "keywords", "shopping", "adgroups", "assets", "geo", "leads", "entities", "ad_creatives",
        "change_history"}},
      {"google_analytics_4_bigquery",
       "Google Analytics 4 (BigQuery)",
       "analytics",
       1,
       "gcp_service_account",
       {"ga4_events", "ga4_users"}},
      {"google_search_console",
       "Google Search Console",
       "analytics",
       3,
       "oauth2",
       {"sites", "sitemaps", "performance_report_date", "performance_report_page", "performance_report_query",
        "performance_report_country", "performance_report_device", "performance_report_custom"}},
      {"harvest",
       "Harvest",
       "platforms",
       1,
       "bearer",
       {"time_entries", "projects", "clients", "contacts", "users", "tasks", "expenses", "expense_categories",
        "invoices", "estimates"}},
      {"hubspot",
       "HubSpot",
       "crm",
       11,
       "oauth2",
       {"contacts", "companies", "deals", "tickets", "engagements", "form_submissions", "email_events", "owners",
        "forms", "workflows", "deal_pipelines", "campaigns", "contact_lists"}},
      {"linkedin_ads", "LinkedIn Ads", "advertising", 1, "oauth2", {"ads", "entities", "creatives", "leads"}},
      {"meta_ads",
       "Meta Ads",
       "advertising",
       12,
       "oauth2",
       {"insights", "geo", "comscore_market", "ads", "adsets", "entities", "ad_creatives", "change_history", "leads"}},
      {"meta_organic",
       "Facebook & Instagram Pages",
       "advertising",
       1,
       "oauth2",
       {"pages", "page_posts", "page_comments", "instagram_accounts", "instagram_media", "instagram_comments"}},
      {"microsoft_ads", "Microsoft Ads", "advertising", 2, "oauth2", {"keyword", "ad", "ad_group", "asset_group"}},
      {"mixpanel", "Mixpanel", "analytics", 9, "basic", {"events", "users", "annotations"}},
      {"onesignal", "OneSignal", "messaging", 1, "none", {"profiles", "notifications", "segments", "user_identities"}},
      {"openai_ads",
       "OpenAI Ads",
       "advertising",
       1,
       "bearer",
       {"ad_account", "campaigns", "ads", "ad_insights", "conversions_insights"}},
      {"oracle_simphony_bi",
       "Oracle Simphony BI",
       "platforms",
       1,
       "oidc_signin",
       {"locations", "revenue_centers", "menu_items", "order_types", "tender_media", "discounts", "employees",
        "operations_daily_totals", "menu_item_daily_totals", "order_type_daily_totals", "tender_media_daily_totals",
        "discount_daily_totals", "guest_checks"}},
      {"paypal", "PayPal", "payment", 1, "client_credentials", {"transactions", "transaction_items"}},
      {"posthog", "PostHog", "analytics", 1, "bearer", {"events", "persons", "groups", "session_recordings"}},
      {"serpapi", "SerpApi", "analytics", 1, "api_key", {"searches"}},
      {"shopify",
       "Shopify",
       "platforms",
       5,
       "client_credentials",
       {"customers", "products", "inventory_items", "orders", "checkouts"}},
      // Without leads: Snap hands lead-form answers only to a webhook.
      {"snap_ads", "Snapchat Ads", "advertising", 1, "refresh_token", {"campaigns", "ad_squads", "ads", "ad_stats"}},
      {"stripe",
       "Stripe",
       "payment",
       10,
       "oauth2",
       {"charges", "refunds", "disputes", "payment_intents", "balance_transactions", "invoices", "invoice_line_items",
        "invoice_payments", "customers", "subscriptions", "subscription_items", "products", "coupons", "events"}},
      {"supabase", "Supabase", "data", 1, "bearer", {"table"}},
      // Without leads: TikTok's lead file is downloaded with the sign-in's
      // token, and a report job's file is fetched without one.
      {"tiktok_ads", "TikTok Ads", "advertising", 2, "oauth2", {"ads", "geo", "entities"}},
      {"woocommerce",
       "WooCommerce",
       "platforms",
       1,
       "basic",
       {"orders", "subscriptions", "customers", "products", "product_variations", "coupons"}},
      {"x_ads",
       "X Ads",
       "advertising",
       1,
       "oauth2",
       {"campaigns", "line_items", "promoted_tweets", "tweets", "cards", "analytics_engagement", "analytics_billing"}},
      {"xero",
       "Xero",
       "payment",
       1,
       "oauth2",
       {"organisation", "accounts", "tracking_categories", "tax_rates", "contacts", "invoices", "credit_notes",
        "bank_transactions", "payments", "bank_transfers", "manual_journals"}},
  };
  return table;
}

std::string stream_names(const catalog::Connector& c) {
  std::string out;
  for (const auto& [name, _] : c.manifest.streams) out += (out.empty() ? "" : ",") + name;
  return out;
}

std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (auto n : names) out += (out.empty() ? "" : ",") + std::string(n);
  return out;
}

TEST(BuiltinConnectorTexts, EveryEmbeddedFolderIsABuiltinName) {
  for (const auto& t : schema::embedded_connector_texts()) {
    EXPECT_TRUE(catalog::is_builtin(t.name)) << "connectors/" << t.name << " is no built-in connector";
  }
  for (const auto& t : schema::embedded_schema_texts()) {
    EXPECT_TRUE(schema::is_builtin_schema_key(t.name)) << "schemas/" << t.name << ".json is no built-in schema key";
  }
}

TEST(BuiltinConnectorTexts, FollowTheTableOrder) {
  auto shipped = catalog::builtin_connectors();
  ASSERT_EQ(shipped.size(), schema::embedded_connector_texts().size());
  std::size_t at = 0;
  for (const auto& b : shipped) {
    auto pos = std::find(catalog::kBuiltinNames.begin(), catalog::kBuiltinNames.end(), b.name);
    ASSERT_NE(pos, catalog::kBuiltinNames.end());
    auto index = static_cast<std::size_t>(pos - catalog::kBuiltinNames.begin());
    EXPECT_GE(index, at) << b.name << " is out of table order";
    at = index;
  }
}

TEST(BuiltinConnectorTexts, EachLoadsCleanAndMatchesTheTable) {
  for (const auto& b : catalog::builtin_connectors()) {
    auto c = catalog::Connector::load_inferring(b.text, {});
    ASSERT_TRUE(c) << b.name << ":\n" << c.error().text();
    EXPECT_EQ(c->manifest.connector, b.name);
    auto want = std::find_if(expected_table().begin(), expected_table().end(),
                             [&](const Expected& e) { return e.name == b.name; });
    if (want == expected_table().end()) continue;  // another set's connector, checked by its own tests
    auto info = c->info();
    EXPECT_EQ(info.display_name, want->display_name) << b.name;
    EXPECT_EQ(info.category.value_or(""), want->category) << b.name;
    EXPECT_EQ(c->manifest.version, want->version) << b.name;
    EXPECT_EQ(c->manifest.auth.type_name(), want->auth) << b.name;
    EXPECT_EQ(stream_names(*c), joined(want->streams)) << b.name;
  }
}

TEST(BuiltinConnectorTexts, EveryStreamSchemaResolvesToABuiltinTable) {
  for (const auto& b : catalog::builtin_connectors()) {
    auto c = catalog::Connector::load_inferring(b.text, {});
    ASSERT_TRUE(c) << b.name;
    for (const auto& s : c->streams()) {
      EXPECT_TRUE(schema::is_builtin_schema_key(s.schema)) << b.name << "." << s.name << " names " << s.schema;
      auto table = schema::embedded(s.schema);
      EXPECT_TRUE(table) << b.name << "." << s.name << ": " << (table ? "" : table.error().chain());
    }
  }
}

TEST(BuiltinConnectorTexts, AStreamNamingAnUnknownSchemaKeyDoesNotLoad) {
  auto shipped = catalog::builtin_connectors();
  auto harvest = std::find_if(shipped.begin(), shipped.end(), [](const auto& b) { return b.name == "harvest"; });
  ASSERT_NE(harvest, shipped.end());
  std::string text(harvest->text);
  auto at = text.find("local/harvest/tasks");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, std::string("local/harvest/tasks").size(), "local/harvest/task_list");
  auto c = catalog::Connector::load_inferring(text, {});
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("local/harvest/task_list"), std::string::npos) << c.error().text();
  EXPECT_FALSE(schema::is_builtin_schema_key("local/harvest/task_list"));
}

TEST(BuiltinConnectorTexts, EveryShippedSchemaReads) {
  std::size_t shipped = 0;
  for (const auto& s : schema::builtin_schemas()) {
    if (s.text.empty()) continue;
    ++shipped;
    auto table = schema::embedded(s.key);
    ASSERT_TRUE(table) << table.error().chain();
    EXPECT_FALSE(table->columns.empty()) << s.key;
  }
  EXPECT_EQ(shipped, schema::embedded_schema_texts().size());
}

TEST(BuiltinConnectorTexts, AreKeptAsWritten) {
  // Comments stay in the text: its digest is that of the file's bytes.
  auto shipped = catalog::builtin_connectors();
  auto csv = std::find_if(shipped.begin(), shipped.end(), [](const auto& b) { return b.name == "csv_upload"; });
  ASSERT_NE(csv, shipped.end());
  EXPECT_TRUE(csv->text.starts_with("# CSV Upload:"));
  auto c = catalog::Connector::load_inferring(csv->text, {});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sha256, catalog::sha256_hex(csv->text));
}

// The engine ships a manifest for every name of the catalog's table.
TEST(BuiltinConnectorTexts, EveryCatalogNameHasAManifest) {
  std::vector<std::string_view> shipped;
  for (const auto& b : catalog::builtin_connectors()) shipped.push_back(b.name);
  for (auto name : catalog::kBuiltinNames) {
    EXPECT_NE(std::find(shipped.begin(), shipped.end(), name), shipped.end()) << name << " has no manifest";
  }
  EXPECT_EQ(shipped.size(), catalog::kBuiltinNames.size());
}

TEST(BuiltinConnectorTexts, ACatalogOverThemListsEveryOne) {
  // A catalog of its own, so that the process catalog stays unread for the
  // drafts tests.
  catalog::Catalog cat(catalog::builtin_connectors());
  const auto& list = cat.bundled();
  ASSERT_TRUE(list) << list.error().chain();
  ASSERT_EQ(list->size(), catalog::builtin_connectors().size());
  EXPECT_NE(cat.find("csv_upload"), nullptr);
  EXPECT_EQ(cat.find("CSV_upload"), nullptr);
}

}  // namespace
