// engine/quality/quality.hpp: the runs of data-quality checks (after a sync,
// after a model's run, on demand) and the read block of a failing blocking
// check.
//
//   auto summary = quality::check_source(state, connector, source_id, job_id, {"orders"});
//   if (auto line = summary->line()) jobs::log_activity(db, job_id, "info", *line);  // "Data quality: 4 passed, 1
//   failed" if (auto b = quality::read_block(state, {{"raw", table}}); b && *b) refuse(403, (*b)->message());
//
// A run opens one warehouse reader for all of its checks, evaluates them
// (those reading aggregates of one table share one scan), each under the
// engine's check time limit, and records every result with the alert it
// raises. A check that cannot be evaluated (its time limit passed, it ran
// out of memory, ...) is recorded as an error result, never an error of the
// run, and never as a failure: only a failure of a blocking check guards
// data. Blocking (control database, warehouse): run on the blocking pool.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/control/quality.hpp"
#include "engine/studio/analyze.hpp"
#include "errs/error.hpp"
#include "ingest/quality/quality.hpp"

namespace tarvo_engine::api {
class EngineState;
}
namespace tarvo_engine::connectors {
class Connector;
}

namespace tarvo_engine::quality {

using studio::TableRef;

// An alert a recorded result raised.
struct Alert {
  std::string check;                   // the check's name
  std::string alert;                   // "failed" or "recovered"
  std::optional<std::string> message;  // the result's message
};

struct Summary {
  std::uint64_t passed = 0;
  std::uint64_t failed = 0;
  std::uint64_t warned = 0;       // warnings under the "warn" policy
  std::uint64_t not_checked = 0;  // skipped, error, and other warnings
  std::vector<Alert> alerts;      // in the order raised

  // "Data quality: 3 passed, 1 failed": "{} passed" always, the other
  // counts when above 0; nothing when every count is 0.
  std::optional<std::string> line() const;
};

// A failing blocking check that guards data a reader wants.
struct Block {
  std::string check_id;
  std::string check_name;
  std::string table;  // schema.table
  std::optional<std::string> model_name;

  // "This data is blocked by check "x". A passing check restores access.",
  // or "Model "Orders" is blocked by ..." for a model's check.
  std::string message() const;
};

// The table a text "raw.<table>" or "models.<slug>" names.
std::optional<TableRef> readable(std::string_view subject);
// The table a check reads; a model check follows its model's current slug.
std::expected<std::optional<TableRef>, errs::Error> subject(api::EngineState& state, const control::StoredCheck& check);

// Records the synced streams' success, brings the connector's default checks
// in step with the source's existing raw tables, then runs the source's
// active checks and those of every model reading its raw tables.
std::expected<Summary, errs::Error> check_source(api::EngineState& state, const connectors::Connector& connector,
                                                 const std::string& source_id, const std::optional<std::string>& job_id,
                                                 const std::vector<std::string>& streams);
// A model's active checks.
std::expected<Summary, errs::Error> check_model(api::EngineState& state, const std::string& model_id,
                                                const std::optional<std::string>& job_id);
// One check at once, active or not.
std::expected<Summary, errs::Error> check_now(api::EngineState& state, const control::StoredCheck& check);

// A run of one check whose result is not recorded yet. A new check, or a
// change of one, is stored only once such a run has ended, so that a check
// that stops or stalls the engine is never left stored to run after each
// sync; `record_trial` then keeps the result under the stored check's id.
struct Trial {
  std::string started_at;
  tarvo_ingest::quality::CheckResult result;
};
// `check` need not be stored: its id is not read.
std::expected<Trial, errs::Error> try_check(api::EngineState& state, const control::StoredCheck& check);
std::expected<Summary, errs::Error> record_trial(api::EngineState& state, const control::StoredCheck& check,
                                                 const Trial& trial);

// The failing blocking check, if any, that guards one of the tables or a
// table a model among them reads (transitively); the first by check id.
std::expected<std::optional<Block>, errs::Error> read_block(api::EngineState& state,
                                                            const std::vector<TableRef>& tables);

}  // namespace tarvo_engine::quality
