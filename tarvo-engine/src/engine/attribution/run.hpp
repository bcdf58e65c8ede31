// engine/attribution/run.hpp: attribution statements run on the warehouse:
// saved model versions compared side by side, the newest journeys of a draft
// model, and the pieces every run shares (the session contract, whether
// identity's persons exist, a version loaded with its grouping, the dates).
//
//   auto answer = run::compare(state, {.model_version_ids = {a, b}, .conversion_definition_id = "orders", ...});
//   auto rows = run::summarize(state, input, /*by_channel=*/true);
//
// Refusals carry `control::AttributionRefusal` and a sentence for the user;
// the control database's and the warehouse's faults pass through unchanged.
// A workspace without canonical events answers with no rows. Each run opens
// its own warehouse readers. Blocking: run on the blocking pool.
#pragma once
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/node.hpp"
#include "engine/attribution/configuration.hpp"
#include "engine/attribution/definitions.hpp"
#include "engine/attribution/sql.hpp"
#include "engine/control/attribution.hpp"
#include "errs/error.hpp"
#include "model/grouping/config.hpp"

namespace duck {
class Connection;
}

namespace tarvo_engine::attribution::run {

struct LoadedGrouping {
  std::string id;
  std::string name;
  tarvo_model::grouping::GroupingConfig config;
  std::vector<ChannelOption> channels;
};

struct LoadedVersion {
  control::AttributionModelVersion version;
  control::AttributionModel model;
  definitions::ModelDefinition definition;
  LoadedGrouping grouping;
};

struct Summary {
  std::string channel;
  std::optional<std::string> currency;
  std::optional<double> attributed_value;
  std::int64_t missing_value_conversions = 0;
  double credit = 0;
};

struct JourneyTouch {
  std::string event;
  std::string channel;
  std::optional<std::string> observed_at;
};
struct ChannelCredit {
  std::string channel;
  double credit = 0;
  std::optional<double> value;
};
struct Journey {
  std::string conversion_id;
  std::string conversion_event;
  std::string conversion_at;
  std::optional<double> value;
  std::optional<std::string> currency;
  std::vector<JourneyTouch> touches;
  std::vector<ChannelCredit> credits;
};

struct ComparisonValue {
  std::optional<double> attributed_value;
  std::int64_t missing_value_conversions = 0;
};
struct ComparisonRow {
  std::string channel;
  std::optional<std::string> currency;
  std::vector<ComparisonValue> values;
};
struct Comparison {
  std::vector<LoadedVersion> models;
  std::string conversion_event;
  bool channels_comparable = false;
  std::vector<ComparisonRow> rows;
};

struct CompareRequest {
  std::vector<std::string> model_version_ids;
  std::string conversion_definition_id;
  std::string start_date;
  std::string end_date;
};
struct JourneyRequest {
  std::string channel_grouping_id;
  const decode::Node& definition;
  std::string conversion_definition_id;
  std::string start_date;
  std::string end_date;
};

inline constexpr std::size_t kJourneyLimit = 50;

// What every run reads besides its model: the saved settings, the session
// rules and whether identity's persons exist.
struct RunContext {
  definitions::SettingsDefinition settings;
  sql::SessionContract sessions;
  bool identity_ready = false;

  // The statement's input for one model version over the days; it refers
  // to its arguments, which must outlive it.
  sql::StatementInput input(const definitions::ModelDefinition& definition, std::string_view version_id,
                            const LoadedGrouping& grouping, const std::vector<std::string>& conversion_ids,
                            std::chrono::year_month_day start, std::chrono::year_month_day end) const;
};
// Refused before the settings' first save.
std::expected<RunContext, errs::Error> context(api::EngineState& state);
// A day written YYYY-MM-DD, or none.
std::optional<std::chrono::year_month_day> parse_day(std::string_view text);

std::expected<sql::SessionContract, errs::Error> sessions(api::EngineState& state);
// Whether identity's published persons exist.
std::expected<bool, errs::Error> identity(api::EngineState& state);
std::expected<LoadedGrouping, errs::Error> grouping_config(api::EngineState& state, std::string_view grouping_id);
std::expected<LoadedVersion, errs::Error> load_model_version(api::EngineState& state, std::string_view version_id);
// The saved settings; refused before the first save.
std::expected<definitions::SettingsDefinition, errs::Error> required_settings(api::EngineState& state);
std::expected<std::pair<std::chrono::year_month_day, std::chrono::year_month_day>, errs::Error> parse_dates(
    std::string_view start, std::string_view end);
// A reader when the canonical events exist, none otherwise.
std::expected<std::optional<duck::Connection>, errs::Error> open_events_reader(api::EngineState& state);

// The grouping `summarize` runs over a statement: channel (or 'Total
// attributed'), currency, value, conversions without value, credit; all text.
std::string summary_sql(std::string_view statement, bool by_channel);
std::expected<std::vector<Summary>, errs::Error> summarize(api::EngineState& state, const sql::StatementInput& input,
                                                           bool by_channel);
std::expected<Comparison, errs::Error> compare(api::EngineState& state, const CompareRequest& request);
std::expected<std::vector<Journey>, errs::Error> journeys(api::EngineState& state, const JourneyRequest& request);

}  // namespace tarvo_engine::attribution::run
