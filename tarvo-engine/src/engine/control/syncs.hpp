// engine/control/syncs.hpp: destination syncs (what one destination receives:
// one table of a source or one model, with the destination's settings) and
// the runs a push records for them.
//
//   insert_destination_sync(db, id, destination, "Orders → Events", {"source", "s1", "orders"}, settings);
//   auto s = destination_sync(db, id);          // with its latest run, or none
//   record_sync_run(db, {.job_id = job, .sync_id = id, .status = "completed", .counts = counts, ...});
//
// Each operation holds the database's lock from start to end; a change of
// several columns lands in one transaction or not at all. No operation
// checks that the ids it is given exist: the table's constraints refuse
// what does not fit (a source input without a table, a state other than
// active or paused, an unknown destination, source, model or job).
// Settings and counts that are not valid JSON read as JSON null.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "contracts/json_value.hpp"
#include "errs/error.hpp"

namespace sqlite {
class Statement;
}

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::control::syncs {

using control::ControlDb;

// What a sync reads. A kind other than exactly "source" is a model input,
// and reads back as "model".
struct SyncInput {
  std::string kind;
  std::string id;
  std::optional<std::string> table{};

  bool operator==(const SyncInput&) const = default;
};

struct SyncRun {
  std::string job_id;
  std::string status;
  tarvo_contracts::JsonValue counts;
  std::optional<std::string> error;
  std::optional<std::string> error_kind;
  std::string started_at;
  std::string finished_at;

  bool operator==(const SyncRun&) const = default;
};

struct DestinationSync {
  std::string id;
  std::string destination_id;
  std::string name;
  SyncInput input;
  tarvo_contracts::JsonValue settings;
  std::string state;
  std::string created_at;
  std::string updated_at;
  std::optional<SyncRun> last_run;

  bool operator==(const DestinationSync&) const = default;
};

// The columns each change sets; an absent one stays.
struct SyncUpdate {
  std::optional<std::string> name{};
  std::optional<std::string> state{};
  std::optional<SyncInput> input{};
  std::optional<tarvo_contracts::JsonValue> settings{};
};

struct SyncRunRecord {
  std::string job_id;
  std::string sync_id;
  std::string status;
  tarvo_contracts::JsonValue counts;
  std::optional<std::string> error{};
  std::optional<std::string> error_kind{};
  std::string started_at;
};

// The row readers of the two column lists every reader of these tables uses.
std::expected<DestinationSync, errs::Error> destination_sync_from_row(sqlite::Statement& st);
std::expected<SyncRun, errs::Error> sync_run_from_row(sqlite::Statement& st);

// The new sync is active; created and updated now.
std::expected<void, errs::Error> insert_destination_sync(ControlDb& db, std::string_view id,
                                                         std::string_view destination_id, std::string_view name,
                                                         const SyncInput& input,
                                                         const tarvo_contracts::JsonValue& settings);
// Stamps updated_at even when nothing else is given.
std::expected<void, errs::Error> update_destination_sync(ControlDb& db, std::string_view id, const SyncUpdate& change);
// Its runs go with it; an unknown id deletes nothing.
std::expected<void, errs::Error> delete_destination_sync(ControlDb& db, std::string_view id);
std::expected<std::optional<DestinationSync>, errs::Error> destination_sync(ControlDb& db, std::string_view id);
// Oldest first, each with its latest run, read under one hold.
std::expected<std::vector<DestinationSync>, errs::Error> destination_syncs(ControlDb& db,
                                                                           std::string_view destination_id);
// One run per job and sync: a second record replaces the first.
std::expected<void, errs::Error> record_sync_run(ControlDb& db, const SyncRunRecord& run);
// Newest first (finished_at, then the later inserted).
std::expected<std::vector<SyncRun>, errs::Error> sync_runs(ControlDb& db, std::string_view sync_id, std::int64_t limit);

nlohmann::ordered_json to_json(const SyncInput& input);
nlohmann::ordered_json to_json(const SyncRun& run);
nlohmann::ordered_json to_json(const DestinationSync& sync);

}  // namespace tarvo_engine::control::syncs
