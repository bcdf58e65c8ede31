// The syncs of a destination: list, create, change, preview, delete, runs and
// rejected rows; the bindings of the whole family.
#include "engine/api/sync_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "engine/api/async_handler.hpp"
#include "engine/api/destination_routes.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/sync_bodies.hpp"
#include "engine/api/sync_steps.hpp"
#include "engine/control/control_db.hpp"
#include "engine/destinations/push.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/destination/bookkeeping.hpp"
#include "ingest/destination/preview.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::api::sync_routes {

namespace {

using Json = nlohmann::ordered_json;
using control::syncs::SyncInput;
using tarvo_ingest::destination::sync::SyncSettings;
namespace dest = tarvo_ingest::destination;

constexpr const char* kTarget = "tarvo_engine::api::sync_routes";

Json sync_json(const control::syncs::DestinationSync& s) { return control::syncs::to_json(s); }

rt::http::Response no_content() {
  rt::http::Response answer;
  answer.status = 204;
  return answer;
}

// The destination's push slot, held by a change of what one of its syncs
// sends from its check to its end: a push that read the old settings would
// note its rows as sent under the new ones, which then never get them. A
// push an import asked for meanwhile is owed and starts when the slot goes.
class HeldDestination {
 public:
  HeldDestination(EngineState& state, std::string id) : state_(state), id_(std::move(id)) {}
  HeldDestination(const HeldDestination&) = delete;
  HeldDestination& operator=(const HeldDestination&) = delete;
  ~HeldDestination() {
    state_.running().release(id_);
    if (state_.running().take_again(id_)) (void)destinations::start_push(state_, id_, "upstream");
  }

 private:
  EngineState& state_;
  std::string id_;
};

bool same_input(const SyncInput& a, const SyncInput& b) {
  auto kind = [](const SyncInput& i) { return i.kind == "source" ? "source" : "model"; };
  return std::string_view(kind(a)) == kind(b) && a.id == b.id && a.table == b.table;
}

const dest::ObjectSpec* object_named(const dest::DestinationFile& file, std::string_view name) {
  for (const auto& [n, spec] : file.objects) {
    if (n == name) return &spec;
  }
  return nullptr;
}

void list_syncs(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto destination = file_of(*c.state, c.param("id"));
    if (!destination) return std::unexpected(std::move(destination.error()));
    auto syncs = control::syncs::destination_syncs(c.state->control(), destination->row.id);
    if (!syncs) return std::unexpected(ApiError::internal(syncs.error()));
    Json data = Json::array();
    for (const auto& s : *syncs) data.push_back(sync_json(s));
    return json_value(200, Json{{"data", std::move(data)}});
  });
}

void create_sync(Call call) {
  async_body<NewSync>(
      std::move(call), [](EngineState& state, Call& c, const NewSync& body) -> boost::asio::awaitable<Outcome> {
        auto name = destination_routes::checked_name(body.name);
        if (!name) co_return std::unexpected(std::move(name.error()));
        std::string destination_id = c.param("id");
        struct Checked {
          ResolvedDestination destination;
          std::string label;
        };
        auto first = co_await step(state, [&]() -> std::expected<Checked, ApiError> {
          auto destination = file_of(state, destination_id);
          if (!destination) return std::unexpected(std::move(destination.error()));
          auto input = checked(state, *destination->file, body.input, body.settings);
          if (!input) return std::unexpected(std::move(input.error()));
          return Checked{std::move(*destination), std::move(input->label)};
        });
        if (!first) co_return std::unexpected(std::move(first.error()));
        auto settings = co_await made_target(state, first->destination, body.settings);
        if (!settings) co_return std::unexpected(std::move(settings.error()));
        co_return co_await step(state, [&]() -> Outcome {
          auto id = tarvo_contracts::ids::new_uuid();
          auto stored = destinations::syncs::to_json(*settings);
          auto inserted = control::syncs::insert_destination_sync(state.control(), id, destination_id,
                                                                  name->value_or(first->label), body.input, stored);
          if (!inserted) {
            // The destination or the input may have been removed while the
            // list was being made: that is answered as when it was gone at
            // the first check, not as the database's refusal of its key.
            auto destination = file_of(state, destination_id);
            if (!destination) return std::unexpected(std::move(destination.error()));
            if (auto fits = checked(state, *destination->file, body.input, *settings); !fits) {
              return std::unexpected(std::move(fits.error()));
            }
            return std::unexpected(ApiError::internal(inserted.error()));
          }
          slog::info(kTarget, "sync added", {slog::str("destination", destination_id), slog::str("sync", id)});
          auto sync = control::syncs::destination_sync(state.control(), id);
          if (!sync) return std::unexpected(ApiError::internal(sync.error()));
          if (!*sync) return std::unexpected(ApiError::internal(errs::Error("the new sync is missing")));
          return json_value(201, sync_json(**sync));
        });
      });
}

void update_sync(Call call) {
  async_body<SyncChange>(
      std::move(call), [](EngineState& state, Call& c, const SyncChange& body) -> boost::asio::awaitable<Outcome> {
        std::string destination_id = c.param("id");
        std::string sync_id = c.param("sync");
        std::optional<HeldDestination> held;
        if (body.input || body.settings) {
          if (!state.running().claim(destination_id)) {
            co_return std::unexpected(ApiError(409, "This destination is syncing. Change the sync when it ends."));
          }
          held.emplace(state, destination_id);
        }
        auto name = destination_routes::checked_name(body.name);
        if (!name) co_return std::unexpected(std::move(name.error()));
        if (body.state && *body.state != "active" && *body.state != "paused") {
          co_return std::unexpected(ApiError(400, "State must be active or paused."));
        }
        std::optional<SyncSettings> settings = body.settings;
        if (settings) {
          auto destination = co_await step(state, [&]() -> std::expected<ResolvedDestination, ApiError> {
            auto d = file_of(state, destination_id);
            if (!d) return std::unexpected(std::move(d.error()));
            auto sync = sync_of(state, destination_id, sync_id);
            if (!sync) return std::unexpected(std::move(sync.error()));
            auto fits = checked(state, *d->file, body.input.value_or(sync->input), *settings);
            if (!fits) return std::unexpected(std::move(fits.error()));
            return std::move(*d);
          });
          if (!destination) co_return std::unexpected(std::move(destination.error()));
          auto made = co_await made_target(state, *destination, std::move(*settings));
          if (!made) co_return std::unexpected(std::move(made.error()));
          settings = std::move(*made);
        }
        co_return co_await step(state, [&]() -> Outcome {
          auto destination = file_of(state, destination_id);
          if (!destination) return std::unexpected(std::move(destination.error()));
          auto sync = sync_of(state, destination_id, sync_id);
          if (!sync) return std::unexpected(std::move(sync.error()));
          auto before = dest::sync::read_settings(sync->settings.get());
          if (!before) return std::unexpected(ApiError::internal(errs::Error(before.error())));
          const auto& input = body.input ? *body.input : sync->input;
          const auto& after = settings ? *settings : *before;
          bool changed = !same_input(input, sync->input) ||
                         destinations::syncs::to_json(after) != destinations::syncs::to_json(*before);
          if (changed) {
            auto fits = checked(state, *destination->file, input, after);
            if (!fits) return std::unexpected(std::move(fits.error()));
          }
          control::syncs::SyncUpdate update{.name = *name, .state = body.state, .input = body.input};
          if (settings) update.settings = destinations::syncs::to_json(*settings);
          auto updated = control::syncs::update_destination_sync(state.control(), sync_id, update);
          if (!updated) return std::unexpected(ApiError::internal(updated.error()));
          if (changed) {
            const auto* object = object_named(*destination->file, after.object);
            if (!object) return std::unexpected(ApiError::internal(errs::Error("the sync's object is missing")));
            std::expected<dest::rows::Kept, errs::Error> kept = std::unexpected(errs::Error(""));
            {
              auto conn = state.workspace().warehouse();
              kept = dest::rows::changed(*conn, sync_id, *object, *before, after);
              // A kept cursor tells how far the old input's rows were sent:
              // another input's rows before it would never be sent.
              if (kept && *kept == dest::rows::Kept::Cursor && !same_input(input, sync->input)) {
                if (auto forgotten = dest::rows::forget(*conn, sync_id); !forgotten) {
                  kept = std::unexpected(std::move(forgotten.error()));
                } else {
                  kept = dest::rows::Kept::Nothing;
                }
              }
            }
            if (!kept) return std::unexpected(ApiError::internal(kept.error()));
            slog::info(kTarget,
                       *kept == dest::rows::Kept::Nothing ? "sync changed; its next run sends every row"
                                                          : "sync changed; it keeps what it sent to the same list",
                       {slog::str("sync", sync_id)});
          }
          auto read = sync_of(state, destination_id, sync_id);
          if (!read) return std::unexpected(std::move(read.error()));
          return json_value(200, sync_json(*read));
        });
      });
}

void delete_sync(Call call) {
  // Held until the sync and what it sent are gone: a push that began in
  // between would send the sync's rows and note them again.
  const std::string id = call.param("id");
  if (!call.state->running().claim(id)) {
    return call.answer(std::unexpected(ApiError(409, "This destination is syncing. Delete the sync when it ends.")));
  }
  blocking(std::move(call), [id](Call& c) -> Outcome {
    HeldDestination held(*c.state, id);
    auto destination_id = c.param("id");
    auto sync = sync_of(*c.state, destination_id, c.param("sync"));
    if (!sync) return std::unexpected(std::move(sync.error()));
    // The row goes first: a sync whose bookkeeping was forgotten but whose
    // row stayed would send every row again at its next push.
    auto deleted = control::syncs::delete_destination_sync(c.state->control(), sync->id);
    if (!deleted) return std::unexpected(ApiError::internal(deleted.error()));
    if (auto forgotten = forget(*c.state, sync->id); !forgotten) {
      slog::warn(kTarget, "could not forget what the removed sync sent: " + forgotten.error().chain(),
                 {slog::str("sync", sync->id)});
    }
    slog::info(kTarget, "sync removed", {slog::str("destination", destination_id), slog::str("sync", sync->id)});
    return no_content();
  });
}

void list_sync_runs(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto sync = sync_of(*c.state, c.param("id"), c.param("sync"));
    if (!sync) return std::unexpected(std::move(sync.error()));
    auto runs = control::syncs::sync_runs(c.state->control(), sync->id, 50);
    if (!runs) return std::unexpected(ApiError::internal(runs.error()));
    Json data = Json::array();
    for (const auto& r : *runs) data.push_back(control::syncs::to_json(r));
    return json_value(200, Json{{"data", std::move(data)}});
  });
}

void rejected_rows(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto sync = sync_of(*c.state, c.param("id"), c.param("sync"));
    if (!sync) return std::unexpected(std::move(sync.error()));
    auto reader = c.state->workspace().reader();
    if (!reader) return std::unexpected(ApiError::internal(reader.error()));
    auto rows = dest::rows::rejected(*reader, sync->id, 200);
    if (!rows) return std::unexpected(ApiError::internal(rows.error()));
    auto optional = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json data = Json::array();
    for (const auto& r : *rows) {
      data.push_back(Json{{"key", r.key},
                          {"attempts", r.attempts},
                          {"kind", r.kind},
                          {"code", optional(r.code)},
                          {"message", r.message},
                          {"payload", optional(r.payload)},
                          {"runId", r.run_id},
                          {"at", r.rejected_at}});
    }
    return json_value(200, Json{{"data", std::move(data)}});
  });
}

void preview_sync(Call call) {
  auto body = read_body<PreviewRequest>(call);
  if (!body) return;
  blocking(std::move(call), [body = std::move(*body)](Call& c) -> Outcome {
    auto& state = *c.state;
    auto destination = file_of(state, c.param("id"));
    if (!destination) return std::unexpected(std::move(destination.error()));
    auto input = checked(state, *destination->file, body.input, body.settings);
    if (!input) return std::unexpected(std::move(input.error()));
    std::string sync_id;
    if (body.sync_id) {
      auto sync = sync_of(state, destination->row.id, *body.sync_id);
      if (!sync) return std::unexpected(std::move(sync.error()));
      sync_id = sync->id;
    } else {
      sync_id = "preview-" + tarvo_contracts::ids::new_uuid();
    }
    auto reader = state.workspace().reader();
    if (!reader) return std::unexpected(ApiError::internal(reader.error()));
    Json vars = Json::object();
    for (const auto& [name, value] : destination->file->manifest.vars) vars[name] = value;
    Json context{{"config", destination->row.config}, {"vars", std::move(vars)}};
    auto preview =
        dest::deliver::preview(*reader, *destination->file, sync_id,
                               {input->input.table.schema, input->input.table.table}, body.settings, context, 10);
    if (!preview) return std::unexpected(ApiError(400, preview.error().message));
    auto out = dest::deliver::to_json(*preview);
    Json bodies = Json::array();
    for (const auto& b : preview->bodies) bodies.push_back((b ? *b : Json()).dump(2));
    out["bodies"] = std::move(bodies);
    return json_value(200, out);
  });
}

}  // namespace

void list_custom_destinations(Call call);
void validate_custom_destination(Call call);
void save_custom_destination(Call call);
void delete_custom_destination(Call call);
void run_destination_action(Call call);
void object_fields(Call call);
void object_targets(Call call);

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/destinations/{id}/syncs", list_syncs},
      {"POST", "/v1/destinations/{id}/syncs", create_sync},
      {"PATCH", "/v1/destinations/{id}/syncs/{sync}", update_sync},
      {"DELETE", "/v1/destinations/{id}/syncs/{sync}", delete_sync},
      {"POST", "/v1/destinations/{id}/syncs/preview", preview_sync},
      {"GET", "/v1/destinations/{id}/syncs/{sync}/runs", list_sync_runs},
      {"GET", "/v1/destinations/{id}/syncs/{sync}/rejected", rejected_rows},
      {"GET", "/v1/custom-destinations", list_custom_destinations},
      {"POST", "/v1/custom-destinations/validate", validate_custom_destination},
      {"PUT", "/v1/custom-destinations/{id}", save_custom_destination},
      {"DELETE", "/v1/custom-destinations/{id}", delete_custom_destination},
      {"POST", "/v1/destinations/{id}/actions/{action}", run_destination_action},
      {"GET", "/v1/destinations/{id}/objects/{object}/fields", object_fields},
      {"GET", "/v1/destinations/{id}/objects/{object}/targets", object_targets},
  };
}

}  // namespace tarvo_engine::api::sync_routes
