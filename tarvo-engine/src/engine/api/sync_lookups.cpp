// The steps the sync, action, object and custom-file routes share: the
// destination and its file, one sync of it, settings checked against their
// object and input, the delivery bookkeeping forgotten, a file's summary.
#include <utility>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "engine/api/sync_bodies.hpp"
#include "engine/api/sync_routes.hpp"
#include "engine/control/destination_reads.hpp"
#include "engine/control/models.hpp"
#include "engine/destinations/connector.hpp"
#include "engine/destinations/push.hpp"
#include "engine/destinations/syncs.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/destination/bookkeeping.hpp"
#include "ingest/destination/rows.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::api::sync_routes {

namespace dest = tarvo_ingest::destination;

std::filesystem::path custom_folder(EngineState& state) { return state.workspace().paths().destinations(); }

std::expected<ResolvedDestination, ApiError> file_of(EngineState& state, std::string_view destination_id) {
  auto row = control::destinations::destination(state.control(), destination_id);
  if (!row) return std::unexpected(ApiError::internal(row.error()));
  if (!*row) return std::unexpected(ApiError(404, "No destination with this id."));
  auto connector = destinations::DestinationConnector::from_id_in((*row)->connector, custom_folder(state));
  if (!connector) {
    return std::unexpected(ApiError(400, destinations::DestinationConnector::missing_text((*row)->connector)));
  }
  if (!connector->file()) {
    return std::unexpected(ApiError(400, fmt::format("{} sends whole sources and models, not syncs.", (*row)->name)));
  }
  const auto* file = connector->file();
  auto owner = std::make_shared<const destinations::DestinationConnector>(std::move(*connector));
  return ResolvedDestination{std::move(**row), std::shared_ptr<const dest::DestinationFile>(owner, file)};
}

std::expected<control::syncs::DestinationSync, ApiError> sync_of(EngineState& state, std::string_view destination_id,
                                                                 std::string_view sync_id) {
  auto sync = control::syncs::destination_sync(state.control(), sync_id);
  if (!sync) return std::unexpected(ApiError::internal(sync.error()));
  if (!*sync || (*sync)->destination_id != destination_id) {
    return std::unexpected(ApiError(404, "No sync with this id."));
  }
  return std::move(**sync);
}

std::expected<CheckedInput, ApiError> checked(EngineState& state, const dest::DestinationFile& file,
                                              const control::syncs::SyncInput& input,
                                              const dest::sync::SyncSettings& settings) {
  const dest::ObjectSpec* object = nullptr;
  for (const auto& [name, spec] : file.objects) {
    if (name == settings.object) object = &spec;
  }
  if (!object) {
    return std::unexpected(
        ApiError(400, fmt::format("{} has no object {}.", file.manifest.display_name, settings.object)));
  }
  auto resolved = destinations::syncs::input(state, input);
  if (!resolved) return std::unexpected(ApiError(400, fmt::format("The input: {}.", resolved.error())));
  auto reader = state.workspace().reader();
  if (!reader) return std::unexpected(ApiError::internal(reader.error()));
  auto there = destinations::syncs::relation_exists(*reader, resolved->table);
  if (!there) return std::unexpected(ApiError::internal(there.error()));
  std::vector<dest::sync::Column> columns;
  if (*there) {
    auto read = dest::rows::columns(*reader, {resolved->table.schema, resolved->table.table});
    if (!read) return std::unexpected(ApiError::internal(read.error()));
    columns = std::move(*read);
  }
  if (columns.empty()) {
    return std::unexpected(ApiError(400, fmt::format("{} has no data yet: sync its source first.", resolved->label)));
  }
  if (auto problems = settings.check(*object, columns)) {
    std::string joined;
    for (const auto& p : *problems) {
      if (!joined.empty()) joined += ' ';
      joined += p;
    }
    return std::unexpected(ApiError(400, std::move(joined)));
  }
  std::string first = resolved->label;
  if (input.kind == "model") {
    auto model = control::model(state.control(), input.id);
    if (!model) return std::unexpected(ApiError::internal(model.error()));
    if (*model) first = (*model)->name;
  }
  auto label = fmt::format("{} \u2192 {}", first, object->label);
  return CheckedInput{std::move(*resolved), std::move(label)};
}

std::expected<void, errs::Error> forget(EngineState& state, std::string_view sync_id) {
  auto conn = state.workspace().warehouse();
  return dest::rows::forget(*conn, sync_id);
}

void forget_all(EngineState& state, const std::vector<std::string>& sync_ids) {
  for (const auto& id : sync_ids) {
    if (auto forgotten = forget(state, id); !forgotten) {
      slog::warn("tarvo_engine::api::sync_routes",
                 "could not forget what a removed sync sent: " + forgotten.error().chain(), {slog::str("sync", id)});
    }
  }
}

HeldSenders::HeldSenders(HeldSenders&& other) noexcept : state_(other.state_), held_(std::exchange(other.held_, {})) {}

HeldSenders::~HeldSenders() {
  // A push an import asked for meanwhile is owed to the destination, as one
  // asked behind a push is, and starts now that the hold goes.
  for (const auto& id : held_) {
    state_->running().release(id);
    if (state_->running().take_again(id)) (void)destinations::start_push(*state_, id, "upstream");
  }
}

std::expected<HeldSenders, ApiError> hold_senders(EngineState& state, std::string_view id) {
  auto senders = control::destinations_reading(state.control(), id);
  if (!senders) return std::unexpected(ApiError::internal(senders.error()));
  HeldSenders held(state);
  for (const auto& destination : *senders) {
    if (!state.running().claim(destination)) {
      return std::unexpected(ApiError(409, "A destination is sending its rows. Remove it when the sync ends."));
    }
    held.held_.push_back(destination);
  }
  return held;
}

DestinationSummary summary_of(const dest::DestinationFile& file) {
  DestinationSummary s{.id = file.id(), .name = file.manifest.display_name, .description = file.manifest.description};
  for (const auto& [name, object] : file.objects) s.objects.push_back(name);
  for (const auto& [name, action] : file.actions) s.actions.push_back(name);
  return s;
}

}  // namespace tarvo_engine::api::sync_routes
