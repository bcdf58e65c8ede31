// engine/reports/unified.hpp: the unified marketing report: every ad source's
// figures at one level (channel, campaign, ad set, ad), with a daily series,
// totals, an optional comparison period and lead counts.
//
//   auto report = reports::unified::unified_marketing_report(state, query, days, compare);
//   answer(reports::unified::to_json(*report));
//
// The rows of a level are grouped by their key alone, so a campaign renamed
// within the period is one row, labelled with the name of its latest day, and
// the comparison matches rows by that key. Filter and search values reach
// DuckDB as bound parameters.
//
// Threads: synchronous, on one blocking-pool thread per report; one reader of
// its own under one deadline.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/reports/data.hpp"
#include "engine/reports/marketing.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::reports::unified {

struct UnifiedMarketingQuery {
  std::string from;
  std::string to;
  std::optional<std::string> compare_from;
  std::optional<std::string> compare_to;
  MarketingLevel level = MarketingLevel::Channel;
  std::optional<std::string> parent_channel;
  std::optional<std::string> parent_campaign_id;
  std::optional<std::string> parent_campaign_name;
  std::optional<std::string> parent_ad_set_id;
  std::optional<std::string> parent_ad_set_name;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::vector<std::string>> account_ids;
  std::optional<std::string> search;
  std::optional<std::string> attribution_model_id;
};

struct AttributionModelOption {
  std::string id;
  std::string name;
  std::int64_t lookback_days = 0;
};

struct UnifiedMarketingReport {
  std::string from;
  std::string to;
  std::optional<std::string> compare_from;
  std::optional<std::string> compare_to;
  bool available = false;
  std::vector<std::string> ad_sources;
  std::vector<std::string> platforms;
  std::vector<std::string> currencies;
  MarketingLevel level = MarketingLevel::Channel;
  std::vector<AttributionModelOption> attribution_models;
  std::optional<std::string> selected_attribution_model_id;
  std::optional<std::string> conversion_event;
  std::vector<std::string> notices;
  MarketingTotals totals;
  std::optional<MarketingTotals> compare_totals;
  std::vector<MarketingDay> daily;
  std::vector<MarketingRow> rows;
};

// The WHERE text of the filters with "?" for each value, and the values in
// the order of their marks; "TRUE" with no values when nothing filters.
struct Filter {
  std::string sql;
  std::vector<std::string> values;
};
Filter filter_sql(const UnifiedMarketingQuery& query);

// "google", "meta", "linkedin", "tiktok", "snap", "amazon", else the trimmed
// lower-cased text.
std::string platform_key(std::string_view text);

// The totals over the rows.
MarketingTotals totals_of(const std::vector<MarketingRow>& rows);

// The columns of the ads view that the report copies: those its level and
// filters read, in the view's order (the account name is never read).
std::vector<std::string_view> copied_columns(const UnifiedMarketingQuery& query);

std::expected<UnifiedMarketingReport, errs::Error> unified_marketing_report(
    api::EngineState& state, const UnifiedMarketingQuery& query, const Days& days, const std::optional<Days>& compare,
    std::chrono::milliseconds limit = studio::kTimeLimit);

nlohmann::ordered_json to_json(const UnifiedMarketingReport& report);
// The answer's text, byte for byte as to_json's `dump(-1, ' ', false,
// replace)`, without building the rows' objects.
std::string to_json_text(const UnifiedMarketingReport& report);

}  // namespace tarvo_engine::reports::unified
