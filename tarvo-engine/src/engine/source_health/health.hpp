// engine/source_health/health.hpp: the warnings shown with a source about its
// health: overdue syncs, syncs that bring no data, streams that keep failing,
// semantic mappings that no longer fit their tables.
//
//   source.warnings = source_health::evaluate(db, source, streams, now);
//
// Computed afresh on every call and never stored. It never fails: a
// database error or an unreadable time only drops the warnings that needed
// it. Blocks on the control database: run it on the blocking pool.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/control/semantic_mappings.hpp"
#include "engine/control/sources.hpp"
#include "engine/streams/streams.hpp"

namespace tarvo_engine::control {
class ControlDb;
}
namespace tarvo_engine::connectors {
class Connector;
}

namespace tarvo_engine::control::sources {
struct SourceListFacts;
}

namespace tarvo_engine::source_health {

// How many of a source's newest finished syncs its stream warnings read.
inline constexpr std::int64_t kRecentSyncs = 50;
// The start of the window whose syncs the no-data warning reads.
std::string no_data_since(std::chrono::system_clock::time_point now);
// Whether the source is one the no-data warning reads the syncs of: active,
// signed in, alerts on, not a Shopify store, three days old.
bool may_warn_of_no_data(const control::sources::Source& source, std::chrono::system_clock::time_point now);

std::vector<control::sources::SourceWarning> evaluate(control::ControlDb& db, const control::sources::Source& source,
                                                      const std::vector<streams::StreamSettings>& streams,
                                                      std::chrono::system_clock::time_point now);
// The same with the source's connector already resolved (null: it does not
// resolve), for callers that evaluate many sources of few connectors; with
// `broken` (control::sources_with_broken_mappings, read once for them all) a
// source that is not among them skips its mapping read; with `facts`
// (control::sources::list_facts) the source's job reads come from there.
std::vector<control::sources::SourceWarning> evaluate(control::ControlDb& db, const control::sources::Source& source,
                                                      const std::vector<streams::StreamSettings>& streams,
                                                      std::chrono::system_clock::time_point now,
                                                      const connectors::Connector* connector,
                                                      const std::set<std::string, std::less<>>* broken = nullptr,
                                                      const control::sources::SourceListFacts* facts = nullptr);

// What the warnings of evaluate read that the clock does not move, for a
// list that keeps it between answers: whether the source warns at all, the
// interval and start its timed warnings count from, and the warnings of its
// streams and mappings, which come after the timed ones.
struct Standing {
  bool warns = false;
  std::optional<std::int64_t> interval;                        // minutes, in range
  std::optional<std::chrono::system_clock::time_point> since;  // its latest job's or its own creation
  std::vector<control::sources::SourceWarning> lasting;
  bool whole = true;  // false when a read it needed failed and dropped warnings
};
// With the arguments of evaluate; evaluate is timed_warnings then `lasting`.
Standing standing(control::ControlDb& db, const control::sources::Source& source,
                  const std::vector<streams::StreamSettings>& streams, const connectors::Connector* connector,
                  const std::set<std::string, std::less<>>* broken = nullptr,
                  const control::sources::SourceListFacts* facts = nullptr);
// The overdue and no-data warnings as of `now`; the no-data figures come
// from `facts` when read there for no_data_since(now).
std::vector<control::sources::SourceWarning> timed_warnings(control::ControlDb& db,
                                                            const control::sources::Source& source,
                                                            const Standing& standing,
                                                            std::chrono::system_clock::time_point now,
                                                            const control::sources::SourceListFacts* facts = nullptr);

// One "mapping_broken" warning per active mapping that records a drift, in
// the given order.
std::vector<control::sources::SourceWarning> mapping_warnings(std::vector<control::SemanticMapping> mappings);

// "hourly", "every 2 hours", "daily", "every 2 days" or "every 90 minutes".
std::string schedule_text(std::int64_t minutes);

// The first line of an error, cut to 157 characters and "…" past 160.
std::string first_line(std::string_view text);

}  // namespace tarvo_engine::source_health
