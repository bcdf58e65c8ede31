// engine/jobs/selections.hpp: small selections over a source's streams and a run's
// per-stream results, which the sync runner and the scheduler make.
//
//   written_streams(output.stats());              // {"orders"}: the streams that wrote rows
//   unclean_among({"orders", "refunds"}, results); // names without a clean result
//   children_in_list({"orders", "order_lines"}, manifest);   // {"order_lines"}
//
// Pure functions over values the caller holds; each keeps the order of its
// input unless it says otherwise.
#pragma once
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/template/time.hpp"

namespace tarvo_ingest::run {
struct StreamResult;
}
namespace tarvo_ingest::manifest {
struct Manifest;
}

namespace tarvo_engine::jobs {

// A stream of the source's stream list.
struct StreamName {
  std::string name;
  std::string display_name;
};

// The span of time a group of streams covered.
struct Period {
  tarvo_ingest::template_::Instant start;
  tarvo_ingest::template_::Instant end;
  bool operator==(const Period&) const = default;
};

// The stats entries whose value is a JSON integer above 0, in the stats'
// order.
std::vector<std::string> written_streams(const nlohmann::ordered_json& stats);
// The streams of the results without an error.
std::vector<std::string> clean_streams(std::span<const tarvo_ingest::run::StreamResult> results);
// Stream to error message of every result with an error; a later result of
// the same stream replaces the message and keeps the first one's place.
std::vector<std::pair<std::string, std::string>> errors_by_stream(
    std::span<const tarvo_ingest::run::StreamResult> results);
// The names that have no clean result (none at all, or only failed ones).
std::vector<std::string> unclean_among(std::span<const std::string> names,
                                       std::span<const tarvo_ingest::run::StreamResult> results);
// Over the clean results of the named streams that have a window: the
// earliest start and the latest end; none when there is no such result.
std::optional<Period> covered_period(std::span<const std::string> names,
                                     std::span<const tarvo_ingest::run::StreamResult> results);
// The names whose connector stream is driven by another stream of the list
// (it names it as its parent, or reads a column of it).
std::vector<std::string> children_in_list(std::span<const std::string> names,
                                          const tarvo_ingest::manifest::Manifest& connector);
// Whether some result counts as a stream that was read: one without an
// error, unless it made no request because the stream driving it (its
// parent, or the stream whose column it reads) failed among the results.
bool any_stream_read(std::span<const tarvo_ingest::run::StreamResult> results,
                     const tarvo_ingest::manifest::Manifest& connector);
// The display names of the stream list's entries among the names, in the
// stream list's order.
std::vector<std::string> display_names_of(std::span<const std::string> names, std::span<const StreamName> streams);
// The streams whose next sync time in the plan is present and not later
// than now.
std::vector<std::string> due_streams(
    std::span<const std::string> streams,
    std::span<const std::pair<std::string, std::optional<std::chrono::system_clock::time_point>>> plan,
    std::chrono::system_clock::time_point now);

}  // namespace tarvo_engine::jobs
