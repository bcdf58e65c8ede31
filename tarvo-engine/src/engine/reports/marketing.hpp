// engine/reports/marketing.hpp: the records of the unified marketing report's
// answer: the report level, the figures of a set of rows, one day of the
// daily series and one report row, with their JSON forms.
//
//   auto level = reports::unified::parse_level("ad_set");   // none for any other text
//   out["totals"] = reports::unified::to_json(totals);
//
// Every key is always written, null when its value is absent; a number that
// is not finite is written as null. Key order is part of the format.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_engine::reports::unified {

enum class MarketingLevel { Channel, Campaign, AdSet, Ad };

// "channel", "campaign", "ad_set", "ad".
std::string_view level_text(MarketingLevel level);
std::optional<MarketingLevel> parse_level(std::string_view text);

struct MarketingTotals {
  double spend = 0;
  std::int64_t impressions = 0;
  std::int64_t clicks = 0;
  std::optional<double> ctr{};
  std::optional<double> cpc{};
  double platform_conversions = 0;
  double platform_revenue = 0;
  std::optional<double> platform_roas{};
  std::optional<double> platform_cpa{};
  std::optional<double> attributed_orders{};
  std::optional<double> attributed_revenue{};
  std::optional<double> attributed_roas{};
  std::optional<double> attributed_cpa{};
  std::optional<double> cac{};
  std::int64_t leads = 0;
};

struct MarketingDay {
  std::string day;
  std::string channel;
  double spend = 0;
  double platform_revenue = 0;
  std::int64_t clicks = 0;
  std::int64_t impressions = 0;
};

// Where a row's image is kept: a source's kept file.
struct MarketingImage {
  std::string source;
  std::string stream;
  std::string name;
};

struct MarketingRow {
  std::string key;
  std::string label;
  std::optional<std::string> id{};
  std::string channel;
  std::optional<std::string> platform{};
  std::optional<std::string> account_id{};
  std::optional<std::string> campaign_name{};
  std::optional<std::string> campaign_id{};
  std::optional<std::string> ad_set_name{};
  std::optional<std::string> ad_set_id{};
  std::optional<std::string> ad_id{};
  std::optional<std::string> currency{};
  // The figures of MarketingTotals, with traffic after the platform CPA.
  MarketingTotals figures{};
  std::optional<std::int64_t> traffic{};
  std::optional<double> previous_spend{};
  std::optional<double> spend_delta_pct{};
  std::optional<double> previous_revenue{};
  std::optional<double> revenue_delta_pct{};
  std::optional<MarketingImage> image{};
};

nlohmann::ordered_json to_json(MarketingLevel level);
nlohmann::ordered_json to_json(const MarketingTotals& totals);
nlohmann::ordered_json to_json(const MarketingDay& day);
nlohmann::ordered_json to_json(const MarketingRow& row);
// The rows as a JSON array at the end of `text`, byte for byte as the array
// of their to_json is written in an answer (`dump(-1, ' ', false, replace)`:
// a text that is not UTF-8 gets U+FFFD in its place).
void write_rows(std::string& text, const std::vector<MarketingRow>& rows);
// The days so, as the array of their to_json.
void write_days(std::string& text, const std::vector<MarketingDay>& days);

}  // namespace tarvo_engine::reports::unified
