// engine/attribution/report.hpp: the channel performance report: per channel
// of one attribution model, its ad spend, sessions, credited orders and
// revenue, and the cost of a new customer.
//
//   auto report = report::channel_performance(state, from, to, std::nullopt);  // the default model
//   answer(report::to_json(*report));
//
// Amounts in different currencies are never converted: the report says so
// in its notices and leaves out what it cannot show. A workspace without an
// eligible model (one conversion, not participation) or without attribution
// settings gets a notice and no rows; a traffic read that fails is a notice
// too. Reads the control database and the warehouse on readers of its own:
// run on the blocking pool.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::attribution::report {

inline constexpr std::string_view kNoEligibleModel =
    "Save an attribution model with one conversion to see credit by channel.";

struct PerformanceModel {
  std::string id;  // the model's current version id
  std::string name;
  std::int64_t lookback_days = 0;
};

struct ChannelRow {
  std::string channel;
  std::optional<double> spend;
  std::optional<std::int64_t> traffic;
  std::optional<double> orders;
  std::optional<double> revenue;
  std::optional<double> cac;
};

struct ChannelPerformance {
  std::vector<PerformanceModel> models;
  std::optional<std::string> selected_model_id;
  std::optional<std::string> conversion_event;
  std::optional<std::int64_t> lookback_days;
  std::string reporting_timezone;
  std::optional<std::string> currency;
  std::vector<ChannelRow> rows;
  std::vector<std::string> notices;
  // The channels the grouping puts each ad platform's rows of the days in
  // (the platform as written, lower-cased; no platform is ""), for the
  // report that lays the credit beside the ad rows; not written in JSON.
  std::map<std::string, std::set<std::string>> platform_channels;
};

std::expected<ChannelPerformance, errs::Error> channel_performance(api::EngineState& state,
                                                                   std::chrono::year_month_day start,
                                                                   std::chrono::year_month_day end,
                                                                   const std::optional<std::string>& model_version_id);

// The channels a channel grouping puts each ad platform's rows of the days
// in, as `ChannelPerformance::platform_channels`; empty without ad data.
std::expected<std::map<std::string, std::set<std::string>>, errs::Error> ad_platform_channels(
    api::EngineState& state, std::chrono::year_month_day start, std::chrono::year_month_day end,
    std::string_view channel_grouping_id);

nlohmann::ordered_json to_json(const ChannelPerformance& report);

// The notice of credited revenue in another currency than the spend's.
std::string revenue_not_converted(std::string_view revenue_currency, std::string_view spend_currency);
// The notice of credited revenue of no currency beside spend in one.
std::string revenue_without_currency(std::string_view spend_currency);

}  // namespace tarvo_engine::attribution::report
