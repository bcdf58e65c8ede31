// engine/mcp/workspace/judgments.hpp: what the workspace view says is wrong
// with a source, which currency its amounts are in, how often it really
// syncs and which of its streams fail.
//
//   auto p = problem(source, in_place, signs_in, &record, now);   // {"code", "since", ..., "message"} or null
//   auto minutes = effective_schedule(source["scheduleMinutes"], streams);
//
// Pure functions of the records they are given; safe from any thread.
#pragma once
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/mcp/workspace/currency.hpp"

namespace tarvo_engine::mcp::workspace {

struct SourceRecord;

// The source's one problem: refused credentials, read in place, never
// synced, or syncing only by hand; null for none. `record` is null when the
// source's jobs were not read.
nlohmann::ordered_json problem(const nlohmann::ordered_json& source, bool in_place, bool signs_in,
                               const SourceRecord* record, Clock::time_point now);

// The upper-cased "currency_code", else "account_currency", else
// "reporting_currency" of a source's settings that is a text with more than
// blanks; null for none.
nlohmann::ordered_json currency(const nlohmann::ordered_json& config);

// The interval in minutes syncs of the source's enabled streams really run
// at: a stream's own "everyHours" when it has one above zero, else the
// source's schedule, so a manual source (null) whose streams keep hours
// runs at the shortest of them; any other schedule that is no whole number
// comes back as it is.
nlohmann::ordered_json effective_schedule(const nlohmann::ordered_json& schedule,
                                          const std::vector<nlohmann::ordered_json>& streams);

// The streams (enabled, in first-seen order) whose newest runs in the jobs
// (newest first) all reported an error, each with since when and its last
// success.
nlohmann::ordered_json failing_streams(const std::vector<nlohmann::ordered_json>& imports,
                                       const std::vector<nlohmann::ordered_json>& streams, const DataThrough& through);

}  // namespace tarvo_engine::mcp::workspace
