// engine/attribution/sql.hpp: an attribution model as DuckDB SQL.
//
//   auto text = sql::statement(input);    // one row per (conversion, touchpoint) edge
//   auto traffic = sql::traffic_statement(traffic_input);   // sessions per channel
//   auto at = sql::local_midnight(2026y / March / 8d, "America/New_York");
//
// `statement` finds a model's conversions in a period (whole days of the
// model's reporting zone), reads the touches of the people who converted,
// groups them into sessions, gives each a channel of the model's grouping,
// keeps the touchpoints of the lookback window and splits each conversion's
// credit among them by the model's method; a conversion without a
// touchpoint gives one 'Unattributed' row of credit 1. Only text is built:
// nothing opens a connection. Every value from a model, the settings or a
// request enters as a quoted literal (libs/sqltext), a number the engine
// wrote, or the grouping compiler's SQL. Pure functions, safe from any thread.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/attribution/configuration.hpp"
#include "engine/attribution/definitions.hpp"

namespace tarvo_model::grouping {
struct GroupingConfig;
}

namespace tarvo_engine::attribution::sql {

// The session rules a statement keys its sessions by.
struct SessionContract {
  std::vector<std::string> excluded_events;  // sorted, without repeats
  std::string contract;                      // "sessions:v1:" and a SHA-256 in hex
  std::int64_t idle_gap_minutes = 30;
};

struct StatementInput {
  const definitions::ModelDefinition& definition;
  std::string_view model_version_id;
  const tarvo_model::grouping::GroupingConfig& grouping;
  const std::vector<ChannelOption>& channels;
  const definitions::SettingsDefinition& settings;
  const SessionContract& sessions;
  const std::vector<std::string>& conversion_ids;  // empty: every conversion
  std::chrono::year_month_day start;
  std::chrono::year_month_day end;
  bool identity_ready = false;
};

struct TrafficInput {
  const tarvo_model::grouping::GroupingConfig& grouping;
  const definitions::SettingsDefinition& settings;
  const SessionContract& sessions;
  std::string_view reporting_timezone;
  std::chrono::year_month_day start;
  std::chrono::year_month_day end;
  bool identity_ready = false;
};

// The statement's text, or a sentence for the user.
// The refusal of a conversion whose source does not take part.
std::string not_taking_part(std::string_view event_name);
std::expected<std::string, std::string> statement(const StatementInput& input);
// "channel" ('Unknown' where the grouping gives none) and "sessions".
std::expected<std::string, std::string> traffic_statement(const TrafficInput& input);

// The UTC instant at which the day begins in the zone: the earlier of two
// where midnight comes twice, 01:00 where midnight is skipped.
std::expected<std::chrono::sys_seconds, std::string> local_midnight(std::chrono::year_month_day day,
                                                                    std::string_view zone);
// "$" and each dot-separated segment as a quoted JSON member ($."a"."b");
// a path with a key * is a JSON pointer instead (/a/*), where DuckDB would
// read that key as its wildcard.
std::string json_path(std::string_view dotted);

}  // namespace tarvo_engine::attribution::sql
