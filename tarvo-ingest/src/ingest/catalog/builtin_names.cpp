#include "ingest/catalog/builtin_names.hpp"

#include <algorithm>

namespace tarvo_ingest::catalog {

const std::array<std::string_view, 30> kBuiltinNames = {
    "amazon_ads",
    "amazon_seller",
    "axon_ads",
    "bigquery_source",
    "csv_upload",
    "google_ads",
    "google_analytics_4",
    "google_analytics_4_bigquery",
    "google_search_console",
    "harvest",
    "hubspot",
    "linkedin_ads",
    "meta_ads",
    "meta_organic",
    "microsoft_ads",
    "mixpanel",
    "onesignal",
    "openai_ads",
    "oracle_simphony_bi",
    "paypal",
    "posthog",
    "serpapi",
    "shopify",
    "snap_ads",
    "stripe",
    "supabase",
    "tiktok_ads",
    "woocommerce",
    "x_ads",
    "xero",
};

bool is_builtin(std::string_view name) {
  return std::find(kBuiltinNames.begin(), kBuiltinNames.end(), name) != kBuiltinNames.end();
}

}  // namespace tarvo_ingest::catalog
