// engine/freshness/freshness.hpp: the two helpers of the workspace view's query for
// how far each stream's data reaches.
//
//   std::vector<std::string> listed;
//   auto select = table_select(streams, settings, listed, table, dating_column);
//   // "SELECT 'orders' AS stream, CAST(max("day") AS VARCHAR) AS newest FROM "raw"."shop_1a2b_orders""
//   auto pair = find_pair(pairs, "orders");
//
// Pure functions; safe from any thread.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/manifest/sections/stream.hpp"

namespace tarvo_engine::freshness {

// A connector's stream: its name and definition, in definition order.
using StreamDefinition = std::pair<std::string, tarvo_ingest::manifest::StreamSpec>;

// What dates a stream's rows: an SQL expression (a quoted column, or a cast
// of it to DATE) and whether the stream's lag is judged at all (a stream
// dated only by its own date column is left out of the lag comparison).
struct Dating {
  std::string expression;
  bool lag_checked = false;
};
using DatingColumn = std::function<std::optional<Dating>(const StreamDefinition&)>;

// The stream's raw-table key: its output table suffix when set, else its name.
std::string table_key(const StreamDefinition& stream);

// The select of one raw table entry (an object with `name` and `stream`),
// or nothing when the entry names no table, matches no stream, the stream
// is not enabled in `settings` (a list of {stream, enabled}) or nothing
// dates its rows. A stream whose lag is not checked is appended to `listed`.
std::optional<std::string> table_select(const std::vector<StreamDefinition>& streams, const nlohmann::json& settings,
                                        std::vector<std::string>& listed, const nlohmann::json& table,
                                        const DatingColumn& dating_column);

using FreshnessPair = std::pair<std::string, std::string>;  // (stream, newest)

// The first pair of exactly this stream name.
std::optional<FreshnessPair> find_pair(const std::vector<FreshnessPair>& pairs, std::string_view stream);

}  // namespace tarvo_engine::freshness
