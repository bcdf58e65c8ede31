// engine/control/destinations.hpp: destination records (a destination with
// its inputs), the push watermark of each source stream it sends, and the
// jobs that push it.
//
//   namespace records = control::destinations;
//   records::insert_destination(db, id, "Warehouse", "bigquery", config, {DestinationInput::source("s1")});
//   auto d = destination(db, id);               // with its inputs and latest job, or none
//   update_destination(db, id, {.state = "paused"});
//   auto ids = destinations_sending(db, {"s1"}, {});   // active destinations that receive them
//   set_push_watermark(db, id, "s1", "orders", "2026-03-01 08:30:00");
//
// Each operation holds the database's lock for its statements; insert and
// update are one transaction each, so a reader sees a destination with all
// of its inputs or none. The four latest-job members are read from `jobs`
// at read time, never stored. `syncs` is filled from the sync records by
// whoever serves the record (see `Destination::syncs`).
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errs/error.hpp"

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::control::destinations {

struct DestinationInput {
  std::string kind;  // "source" or "model"
  std::string id;

  static DestinationInput source(std::string id) { return {"source", std::move(id)}; }
  static DestinationInput model(std::string id) { return {"model", std::move(id)}; }

  bool operator==(const DestinationInput&) const = default;
};

struct Destination {
  std::string id;
  std::string name;
  std::string connector;
  std::string state;  // "active" or "paused"
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  std::string created_at;
  std::string updated_at;
  std::vector<DestinationInput> inputs;
  // The JSON of each of its syncs, in the sync records' order; the readers
  // here leave it empty.
  nlohmann::ordered_json syncs = nlohmann::ordered_json::array();
  std::optional<std::string> last_job_id;
  std::optional<std::string> last_job_status;
  std::optional<std::string> last_job_error;
  std::optional<std::string> last_synced_at;

  bool operator==(const Destination&) const = default;
};

// Which parts a change sets; an absent part stays.
struct DestinationChange {
  std::optional<std::string> name{};
  std::optional<std::string> state{};
  std::optional<std::vector<DestinationInput>> inputs{};
};

// {"kind","id"}.
nlohmann::ordered_json to_json(const DestinationInput& input);
// The thirteen keys id, name, connector, state, config, createdAt,
// updatedAt, inputs, syncs, lastJobId, lastJobStatus, lastJobError,
// lastSyncedAt, in this order; absent members are null.
nlohmann::ordered_json to_json(const Destination& destination);

std::expected<std::optional<Destination>, errs::Error> destination(ControlDb& db, std::string_view id);
// Newest created first.
std::expected<std::vector<Destination>, errs::Error> destinations(ControlDb& db);
// Active, created and updated now. An input kind other than "source" or
// "model" fails with "unknown destination input kind {}" and nothing stays.
std::expected<void, errs::Error> insert_destination(ControlDb& db, std::string_view id, std::string_view name,
                                                    std::string_view connector, const nlohmann::ordered_json& config,
                                                    const std::vector<DestinationInput>& inputs);
// Renames, sets the state, replaces the inputs (dropping the watermarks of
// sources no longer among them) and stamps updated_at, in one transaction.
// An unknown id changes nothing and succeeds.
std::expected<void, errs::Error> update_destination(ControlDb& db, std::string_view id,
                                                    const DestinationChange& change);
// Its inputs, watermarks, jobs and syncs go with it; an unknown id is no error.
std::expected<void, errs::Error> delete_destination(ControlDb& db, std::string_view id);

// The ids of the active destinations that have one of the sources or
// models as an input, or an active sync reading one of them; each once,
// ascending.
std::expected<std::vector<std::string>, errs::Error> destinations_sending(ControlDb& db,
                                                                          const std::vector<std::string>& sources,
                                                                          const std::vector<std::string>& models);

// The ids of the destination's syncs, oldest first.
std::expected<std::vector<std::string>, errs::Error> destination_sync_ids(ControlDb& db,
                                                                          std::string_view destination_id);

std::expected<std::optional<std::string>, errs::Error> push_watermark(ControlDb& db, std::string_view destination_id,
                                                                      std::string_view source_id,
                                                                      std::string_view stream);
std::expected<void, errs::Error> set_push_watermark(ControlDb& db, std::string_view destination_id,
                                                    std::string_view source_id, std::string_view stream,
                                                    std::string_view watermark);

// A new queued job of the destination, created now.
std::expected<void, errs::Error> create_destination_job(ControlDb& db, std::string_view job_id,
                                                        std::string_view destination_id, std::string_view kind,
                                                        std::string_view trigger);

}  // namespace tarvo_engine::control::destinations
