// engine/google_ads_stats/stats.hpp: the clicks, impressions, cost and
// conversions of a Google Ads source's campaigns, ad groups, keywords or
// ads over a range of days, read from the warehouse's report tables and
// keyed by each object's Google Ads resource name, with how far the
// source's data is loaded.
//
//   auto s = stats(state, source, Level::AdGroup, from, to);   // blocking: control database and warehouse
//   answer = to_json(*s);   // {"level", "from", "to", "loaded", "channels", "rows"}
//
// Missing inputs (no customer id, nothing loaded yet, no table) give an
// answer without figures, never an error.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/control/sources.hpp"
#include "errs/error.hpp"

namespace duck {
class Connection;
}
namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::google_ads_stats {

enum class Level : std::uint8_t { Campaign, AdGroup, AdGroupCriterion, AdGroupAd };

std::optional<Level> level_named(std::string_view name);
std::string_view level_name(Level level);

struct Row {
  std::int64_t clicks = 0;
  std::int64_t impressions = 0;
  std::int64_t cost_micros = 0;
  double conversions = 0;
  double conversions_value = 0;

  bool operator==(const Row&) const = default;
};

struct Loaded {
  std::chrono::sys_days from;
  std::chrono::sys_days through;
  std::chrono::sys_days changing_from;

  bool operator==(const Loaded&) const = default;
};

struct Stats {
  Level level = Level::Campaign;
  std::chrono::sys_days from, to;
  std::optional<Loaded> loaded;
  std::optional<std::vector<std::string>> channels;  // none: no usable customer id
  std::map<std::string, Row> rows;
};

nlohmann::ordered_json to_json(const Stats& stats);

// One stream the window is computed over.
struct StreamMark {
  bool enabled = false;
  std::optional<std::string> watermark;  // RFC 3339
  std::optional<std::string> last_run_at;
  std::uint32_t reread_days = 0;
};

// None when a stream is off or not yet loaded, or the loaded days end
// before the start day. The marks' days are the account's when `zone` (its
// IANA time zone, as its reports date their rows) is one, else each time's
// own offset's: the engine writes the marks in UTC.
std::optional<Loaded> loaded_window(std::chrono::sys_days start, std::span<const StreamMark> streams,
                                    std::string_view zone = {});

// The customer id: a decimal signed 64-bit text ("+" allowed) or integer.
std::optional<std::int64_t> customer_of(const nlohmann::ordered_json& config);

// The level's grouped query over `table` (quoted and qualified).
std::expected<std::map<std::string, Row>, errs::Error> sums(duck::Connection& conn, Level level, std::string_view table,
                                                            std::int64_t customer_id, std::chrono::sys_days from,
                                                            std::chrono::sys_days to);

std::expected<Stats, errs::Error> stats(api::EngineState& state, const control::sources::Source& source, Level level,
                                        std::chrono::sys_days from, std::chrono::sys_days to);

}  // namespace tarvo_engine::google_ads_stats
