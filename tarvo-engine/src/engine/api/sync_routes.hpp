// engine/api/sync_routes.hpp: the syncs of destinations driven by a destination
// file (/v1/destinations/{id}/syncs...), their actions, object fields and
// lists, and the custom destination files (/v1/custom-destinations...).
//
//   auto dest = file_of(state, "d1");                        // the row and its file, or 404 / 400
//   auto in = checked(state, *dest->file, input, settings);  // resolved input and "Orders → Events"
//
// Handlers read their path and body first, run the control database,
// warehouse and folder work on the blocking pool and answer JSON or an
// ApiError. The shared steps below are synchronous: call them from blocking
// work. `forget` clears what the delivery remembers of one sync, holding
// the warehouse's main connection (the bookkeeping's lock) for its deletes.
#pragma once
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/api_error.hpp"
#include "engine/api/handler.hpp"
#include "engine/api/router.hpp"
#include "engine/control/destinations.hpp"
#include "engine/control/syncs.hpp"
#include "engine/destinations/syncs.hpp"
#include "errs/error.hpp"
#include "ingest/destination/destination_file.hpp"
#include "ingest/destination/sync.hpp"

namespace tarvo_engine::api::sync_routes {

std::vector<Binding> bindings();

struct ResolvedDestination {
  control::destinations::Destination row;
  // Shared with the resolved connector that owns it.
  std::shared_ptr<const tarvo_ingest::destination::DestinationFile> file;
};

struct CheckedInput {
  destinations::syncs::ResolvedInput input;
  std::string label;  // "{input} → {object}"
};

struct DestinationSummary {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> objects;
  std::vector<std::string> actions;
};

// The custom destinations folder: the workspace's `destinations`.
std::filesystem::path custom_folder(EngineState& state);

std::expected<ResolvedDestination, ApiError> file_of(EngineState& state, std::string_view destination_id);
std::expected<control::syncs::DestinationSync, ApiError> sync_of(EngineState& state, std::string_view destination_id,
                                                                 std::string_view sync_id);
std::expected<CheckedInput, ApiError> checked(EngineState& state,
                                              const tarvo_ingest::destination::DestinationFile& file,
                                              const control::syncs::SyncInput& input,
                                              const tarvo_ingest::destination::sync::SyncSettings& settings);
std::expected<void, errs::Error> forget(EngineState& state, std::string_view sync_id);
// The same for syncs already gone with what they read; a failure is logged.
void forget_all(EngineState& state, const std::vector<std::string>& sync_ids);
DestinationSummary summary_of(const tarvo_ingest::destination::DestinationFile& file);

// The destinations that send a source's or a model's rows, held for the
// time of its removal: a push under way would go on sending what the
// removal forgets, so none runs and none starts until the hold goes; one an
// import asked for meanwhile starts then.
class HeldSenders {
 public:
  HeldSenders(const HeldSenders&) = delete;
  HeldSenders& operator=(const HeldSenders&) = delete;
  HeldSenders(HeldSenders&& other) noexcept;
  HeldSenders& operator=(HeldSenders&&) = delete;
  ~HeldSenders();

 private:
  friend std::expected<HeldSenders, ApiError> hold_senders(EngineState& state, std::string_view id);
  explicit HeldSenders(EngineState& state) : state_(&state) {}
  EngineState* state_;
  std::vector<std::string> held_;
};
// A 409 ("A destination is sending its rows. …") when one is pushing.
std::expected<HeldSenders, ApiError> hold_senders(EngineState& state, std::string_view id);

}  // namespace tarvo_engine::api::sync_routes
