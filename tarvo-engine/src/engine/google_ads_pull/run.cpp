#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "contracts/timestamp.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/google_ads.hpp"
#include "engine/disk/full.hpp"
#include "engine/google_ads_pull/access.hpp"
#include "engine/google_ads_pull/locations.hpp"
#include "engine/google_ads_pull/pull.hpp"
#include "engine/google_ads_pull/reads.hpp"
#include "engine/google_ads_pull/type_access.hpp"
#include "engine/state/engine_state.hpp"
#include "rt/runtime.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::google_ads_pull {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "tarvo_engine::google_ads_pull";
constexpr auto kReadLimit = std::chrono::seconds(180);

api::GoogleAdsPull failed(std::string message) { return {api::GoogleAdsPull::Kind::Failed, false, std::move(message)}; }

// What a failure says to the user: a full disk in the engine's words, not
// SQLite's, anything else its own sentence.
std::string reason(const errs::Error& error) {
  return disk::is_full(error) ? std::string(disk::kFullSentence) : error.message();
}

api::GoogleAdsPull pull_once(api::EngineState& state, const control::sources::Source& source) {
  auto config = Json::parse(source.config, nullptr, /*allow_exceptions=*/false);
  // The pull reads only an account whose copy a choice can take in later,
  // so a longer run of digits is refused here, before any request.
  auto id = customer_id(config);
  if (!id) return failed(std::string(kNoCustomerId));
  auto started = std::chrono::system_clock::now();
  auto deadline = std::chrono::steady_clock::now() + kReadLimit;
  auto copy = read_copy(state, source, *id, deadline);
  if (!copy) {
    slog::warn(kTarget, "Google Ads object read failed; the previous objects were kept: " + copy.error().chain(),
               {slog::str("source", source.id)});
    return failed(read_failed(reason(copy.error())));
  }
  auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(started);
  copy->record.fetched_at = tarvo_contracts::timestamp::format_whole_seconds(at, tarvo_contracts::timestamp::Suffix::Z);
  copy->record.fetched_at_us =
      std::chrono::duration_cast<std::chrono::microseconds>(started.time_since_epoch()).count();
  auto saved = save_complete(state, source.id, *copy);
  if (!saved) return failed(reason(saved.error()));
  return {api::GoogleAdsPull::Kind::Succeeded, *saved, {}};
}

}  // namespace

nlohmann::ordered_json to_json(const PullView& view) {
  using Kind = api::GoogleAdsPull::Kind;
  Json out = Json::object();
  switch (view.state.kind) {
    case Kind::Idle:
      out["state"] = "idle";
      break;
    case Kind::Running:
      out["state"] = "running";
      break;
    case Kind::Succeeded:
      out["state"] = "succeeded";
      out["objects"] = Json{{"state", view.state.fetched ? "fetched" : "saved"}};
      break;
    case Kind::Failed:
      out["state"] = "failed";
      out["message"] = view.state.message;
      break;
  }
  out["pulledAt"] = view.pulled_at ? Json(*view.pulled_at) : Json(nullptr);
  return out;
}

std::expected<PullView, errs::Error> view(api::EngineState& state, std::string_view source_id) {
  PullView out{state.google_ads_pulls().get(source_id), std::nullopt};
  control::ControlDb::Hold hold(state.control());
  auto record = control::google_ads::pull_record(hold.connection(), source_id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (*record) out.pulled_at = (*record)->pulled_at;
  return out;
}

void start(std::shared_ptr<api::EngineState> state, control::sources::Source source) {
  if (!state->google_ads_pulls().begin(source.id)) return;
  auto& runtime = state->runtime();
  runtime.spawn_blocking([state = std::move(state), source = std::move(source)] {
    api::GoogleAdsPull end;
    try {
      end = pull_once(*state, source);
    } catch (const std::exception& e) {
      end = failed(read_failed(e.what()));
    }
    state->google_ads_pulls().set(source.id, std::move(end));
  });
}

std::expected<FetchedCopy, errs::Error> read_copy(api::EngineState& state, const control::sources::Source& source,
                                                  std::string_view customer_id,
                                                  std::chrono::steady_clock::time_point deadline) {
  auto types = load_types(state);
  if (!types) return std::unexpected(std::move(types.error()));
  auto access = open_client(state, source);
  if (!access) return std::unexpected(std::move(access.error()));
  Post post = poster(state, *access, deadline);
  if (!types->selectable) {
    auto names = read_selectable(post, types->api_version);
    if (!names) return std::unexpected(std::move(names.error()));
    types->selectable = std::move(*names);
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    control::ControlDb::Hold hold(state.control());
    auto stored = control::google_ads::save_types(
        hold.connection(), *types,
        tarvo_contracts::timestamp::format_whole_seconds(now, tarvo_contracts::timestamp::Suffix::Z));
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
  auto objects = read_account(post, *types, customer_id);
  if (!objects) return std::unexpected(std::move(objects.error()));
  FetchedCopy copy;
  // Place names are a nicety: without them places show by id.
  if (auto ids = location_ids(*objects); !ids.empty()) {
    Post names_post = poster(state, *access, std::chrono::steady_clock::now() + kReadLimit);
    auto names = place_names(names_post, types->api_version, customer_id, ids);
    if (names) {
      copy.place_names = std::move(*names);
    } else {
      slog::warn(kTarget, "Google Ads place names were not read; places show by ID: " + names.error().chain(),
                 {slog::str("source", source.id)});
    }
  }
  copy.record.customer_id = std::string(customer_id);
  copy.record.api_version = types->api_version;
  copy.objects = std::move(*objects);
  return copy;
}

}  // namespace tarvo_engine::google_ads_pull
