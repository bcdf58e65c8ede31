// engine/quality/quality.hpp: the data-quality checks a sync runs on its
// source, and the summary line it shows for them.
//
//   auto summary = quality::check_source(state, connector, source_id, job_id, {"orders"});
//   if (auto line = summary->line()) jobs::log_activity(db, job_id, "info", *line);
//
// This engine has no check kinds yet: the source's active checks are
// counted as not checked and no result is stored, and no default checks
// are made from the connector. What it does keep is each synced stream's
// last success, which freshness checks read. Blocking: run on the
// blocking pool.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}
namespace tarvo_engine::connectors {
class Connector;
}

namespace tarvo_engine::quality {

// A check whose result changed in this run.
struct Change {
  std::string check;    // the check's name
  std::string alert;    // "failed" or "recovered"
  std::string message;  // the result's message
};

struct Summary {
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::uint64_t warned = 0;
  std::uint64_t not_checked = 0;
  std::vector<Change> changed;

  // "Data quality: " and the counts that are not 0 ("3 passed, 1 failed"),
  // or nothing when every count is 0.
  std::optional<std::string> line() const;
};

// Keeps the synced streams' last success at now and runs the source's
// active checks.
std::expected<Summary, errs::Error> check_source(api::EngineState& state, const connectors::Connector& connector,
                                                 const std::string& source_id, const std::optional<std::string>& job_id,
                                                 const std::vector<std::string>& streams);

}  // namespace tarvo_engine::quality
