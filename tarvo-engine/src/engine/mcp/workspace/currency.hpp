// engine/mcp/workspace/currency.hpp: how current a source's data is, as the
// workspace view and a source's get_item answer both tell it.
//
//   DataThrough through;                        // filled from the warehouse
//   through.stream_days.push_back({"orders", "2026-03-01"});
//   through.newest();                            // "2026-03-01"
//   auto f = freshness(source, now);             // "fresh", "stale" or "failing"
//   auto note = old_data_note(f, through, streams, now);
//
// Pure functions of the records they are given; safe from any thread.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/freshness/freshness.hpp"

namespace tarvo_engine::mcp::workspace {

using Clock = std::chrono::system_clock;

// The newest data day of each stream of one source, in the connector's
// stream order, and the streams left out of the lagging-stream comparison.
struct DataThrough {
  std::vector<std::pair<std::string, std::string>> stream_days;  // (stream key, "%Y-%m-%d")
  std::vector<std::string> lag_exempt;

  // The greatest day (of equal days the later entry), or null.
  nlohmann::ordered_json newest() const;
  // The stream's day, or null.
  nlohmann::ordered_json of(std::string_view stream) const;
  // {"stream", "name", "at"} of the oldest of two or more compared streams,
  // else null; the name is the stream record's "displayName", else the key.
  nlohmann::ordered_json oldest_value(const std::vector<nlohmann::ordered_json>& streams) const;
};

// "failing" when the source has a last job error or a refused sign-in,
// "fresh" when it synced within 48 hours of `now`, else "stale".
std::string freshness(const nlohmann::ordered_json& source, Clock::time_point now);

// The note on a fresh source whose newest data, or whose lagging stream,
// is more than 7 days old (UTC days); nothing otherwise.
std::optional<std::string> old_data_note(std::string_view freshness, const DataThrough& through,
                                         const std::vector<nlohmann::ordered_json>& streams, Clock::time_point now);

// The "displayName" of the first stream record of that key when it is a
// text, else the key.
std::string stream_display_name(const std::vector<nlohmann::ordered_json>& streams, std::string_view key);

// Whether a job loaded data: its status is exactly "completed" or "warning".
bool loaded(const nlohmann::ordered_json& job);

// The slugs of the models that read the source's raw tables, directly or
// through another model found so, in model-list order.
std::vector<std::string> models_reading(const std::vector<nlohmann::ordered_json>& models, std::string_view connector,
                                        std::string_view source_id);

// What dates a stream's rows: the first of its `dated_by`, `partition_field`,
// `latest_by` and incremental `cursor_field` that its table schema has (a
// STRING one cast to DATE); compared for lag when the second or third is
// there.
std::optional<freshness::Dating> dating_column(const freshness::StreamDefinition& stream);

// The day of a DuckDB timestamp text (a zoned one taken in UTC), else the
// text's first 10 bytes when a character begins after them, else the text.
std::string data_day(std::string_view text);

// (stream, day) of a result row whose first two cells are texts.
std::optional<std::pair<std::string, std::string>> name_and_day(const nlohmann::ordered_json& row);

}  // namespace tarvo_engine::mcp::workspace
