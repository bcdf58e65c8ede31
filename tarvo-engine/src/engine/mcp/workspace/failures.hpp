// engine/mcp/workspace/failures.hpp: the week's failed and warning jobs
// folded into a few groups by error, and one job's stream errors on a line.
//
//   auto groups = recent_failures(week_jobs, summaries);   // at most five objects
//   auto line = grouped_error(job, streams);               // "Orders, Refunds: 401"
//
// Pure functions of the records they are given; safe from any thread.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarvo_engine::mcp::workspace {

// The group objects of the jobs (newest first): jobs of one error text and
// status form one group, errors that differ only in the host that could not
// be reached one group naming all hosts; the first five groups made.
std::vector<nlohmann::ordered_json> recent_failures(
    const std::vector<std::reference_wrapper<const nlohmann::ordered_json>>& jobs,
    const std::vector<nlohmann::ordered_json>& summaries);

// "3 jobs failed across 2 sources (Shop, Ads) from {first} to {last}. …"
std::string failure_summary(const nlohmann::ordered_json& status, std::size_t jobs,
                            const std::vector<std::string>& sources, const nlohmann::ordered_json& first,
                            const nlohmann::ordered_json& last);

// The job's per-stream errors on one line, "{streams}: {error}" per
// distinct error in first-seen order; nothing when no stream has one.
std::optional<std::string> grouped_error(const nlohmann::ordered_json& job,
                                         const std::vector<nlohmann::ordered_json>& streams);

// How a failure line names an unreachable host: the host, the separator
// after it (". ", ": ", "." or empty) and the rest.
struct SplitError {
  std::optional<std::string> host;
  std::string separator;
  std::string text;
};
SplitError split_error(const std::string& line);

}  // namespace tarvo_engine::mcp::workspace
