#include "engine/api/destination_routes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "decode/decoder.hpp"
#include "engine/api/async_handler.hpp"
#include "engine/api/json_bodies.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/sign_in_routes.hpp"
#include "engine/api/source_steps.hpp"
#include "engine/api/sync_routes.hpp"
#include "engine/connectors/access.hpp"
#include "engine/control/models.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/syncs.hpp"
#include "engine/destinations/bigquery.hpp"
#include "engine/destinations/connector.hpp"
#include "engine/destinations/push.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/sign_in/sign_ins.hpp"
#include "engine/sign_in/tokens.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/usage/events.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/destination/destination_file.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/memory/memory.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::api::destination_routes {

using Json = nlohmann::ordered_json;
using control::destinations::DestinationInput;

namespace {

constexpr const char* kTarget = "tarvo_engine::api";
constexpr std::size_t kLongestName = 120;

struct InputBody {
  std::string kind;
  std::string id;
};

struct NewDestination {
  std::string connector;
  std::optional<std::string> sign_in;
  std::optional<std::string> name;
  Json values = Json::object();
  std::vector<InputBody> inputs;
};

struct DestinationChangeBody {
  std::optional<std::string> state;
  std::optional<std::vector<InputBody>> inputs;
  std::optional<std::string> name;
};

const decode::Struct<InputBody>& decode_shape(decode::Tag<InputBody>) {
  static const auto shape =
      decode::Struct<InputBody>("DestinationInput").required("kind", &InputBody::kind).required("id", &InputBody::id);
  return shape;
}

const decode::Struct<NewDestination>& decode_shape(decode::Tag<NewDestination>) {
  static const auto shape = decode::Struct<NewDestination>("NewDestination")
                                .required("connector", &NewDestination::connector)
                                .optional("name", &NewDestination::name)
                                .custom("values", decode::Presence::Optional,
                                        [](decode::Context& c, const decode::Node& n, NewDestination& out) {
                                          decode::OrderedMap<Json> members;
                                          if (!decode::Codec<decode::OrderedMap<Json>>::decode(c, n, members)) {
                                            return false;
                                          }
                                          out.values = Json::object();
                                          for (auto& [k, v] : members) out.values[k] = std::move(v);
                                          return true;
                                        })
                                .defaulted("inputs", &NewDestination::inputs)
                                .optional("signIn", &NewDestination::sign_in);
  return shape;
}

const decode::Struct<DestinationChangeBody>& decode_shape(decode::Tag<DestinationChangeBody>) {
  static const auto shape = decode::Struct<DestinationChangeBody>("DestinationChange")
                                .optional("name", &DestinationChangeBody::name)
                                .optional("state", &DestinationChangeBody::state)
                                .optional("inputs", &DestinationChangeBody::inputs);
  return shape;
}

// The refusal of inputs for a destination that sends its syncs.
ApiError sends_syncs(std::string_view name) {
  return ApiError(400, fmt::format("{} sends syncs, not whole sources and models.", name));
}

std::vector<DestinationInput> inputs_of(const std::vector<InputBody>& body) {
  std::vector<DestinationInput> out;
  out.reserve(body.size());
  for (const auto& i : body) out.push_back({i.kind, i.id});
  return out;
}

ApiError not_found() { return ApiError(404, "No destination with this id."); }

std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::expected<Json, ApiError> record_json(EngineState& state, const control::destinations::Destination& d) {
  auto syncs = control::syncs::destination_syncs(state.control(), d.id);
  if (!syncs) return std::unexpected(ApiError::internal(syncs.error()));
  auto filled = d;
  filled.syncs = Json::array();
  for (const auto& sync : *syncs) filled.syncs.push_back(control::syncs::to_json(sync));
  return control::destinations::to_json(filled);
}

std::expected<std::optional<std::string>, ApiError> checked_name(const std::optional<std::string>& name) {
  if (!name) return std::optional<std::string>();
  std::string trimmed(text::trim_unicode(*name));
  if (trimmed.empty()) return std::optional<std::string>();
  if (characters(trimmed) > kLongestName) {
    return std::unexpected(ApiError(400, fmt::format("Name must be {} characters or fewer.", kLongestName)));
  }
  return std::optional<std::string>(std::move(trimmed));
}

std::expected<std::pair<std::vector<DestinationInput>, std::string>, ApiError> checked_inputs(
    EngineState& state, const std::vector<DestinationInput>& inputs) {
  if (inputs.empty()) return std::unexpected(ApiError(400, "Choose at least one source or model to send."));
  std::vector<DestinationInput> kept;
  std::string first;
  for (const auto& input : inputs) {
    if (std::find(kept.begin(), kept.end(), input) != kept.end()) continue;
    std::string name;
    if (input.kind == "model") {
      auto model = control::model(state.control(), input.id);
      if (!model) return std::unexpected(ApiError::internal(model.error()));
      if (!*model) return std::unexpected(ApiError(400, fmt::format("No {} with id {}.", input.kind, input.id)));
      name = (*model)->name;
    } else if (input.kind == "source") {
      auto source = control::sources::source(state.control(), input.id);
      if (!source) return std::unexpected(ApiError::internal(source.error()));
      if (!*source) return std::unexpected(ApiError(400, fmt::format("No {} with id {}.", input.kind, input.id)));
      auto connector = tarvo_ingest::catalog::find((*source)->connector);
      if (connector && connector->manifest.in_place) {
        return std::unexpected(ApiError(
            400, fmt::format("{} reads its dataset in place, so its data is already in its warehouse. A destination "
                             "sends sources this Mac imports.",
                             (*source)->name)));
      }
      name = (*source)->name;
    } else {
      return std::unexpected(ApiError(400, fmt::format("Unknown input kind {}; use source or model.", input.kind)));
    }
    if (kept.empty()) first = name;
    kept.push_back(input);
  }
  return std::pair{std::move(kept), std::move(first)};
}

namespace {

void list_destinations(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto all = control::destinations::destinations(c.state->control());
    if (!all) return std::unexpected(ApiError::internal(all.error()));
    Json data = Json::array();
    for (const auto& d : *all) {
      auto record = record_json(*c.state, d);
      if (!record) return std::unexpected(std::move(record.error()));
      data.push_back(std::move(*record));
    }
    return json_value(200, Json{{"data", std::move(data)}});
  });
}

void get_destination(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto d = control::destinations::destination(c.state->control(), c.param("id"));
    if (!d) return std::unexpected(ApiError::internal(d.error()));
    if (!*d) return std::unexpected(not_found());
    auto record = record_json(*c.state, **d);
    if (!record) return std::unexpected(std::move(record.error()));
    return json_value(200, std::move(*record));
  });
}

void change_destination(Call call) {
  auto body = read_body<DestinationChangeBody>(call);
  if (!body) return;
  auto name = checked_name(body->name);
  if (!name) return call.answer(std::unexpected(std::move(name.error())));
  if (body->state && *body->state != "active" && *body->state != "paused") {
    return call.answer(std::unexpected(ApiError(400, "State must be active or paused.")));
  }
  blocking(std::move(call), [body = std::move(*body), name = std::move(*name)](Call& c) -> Outcome {
    auto& db = c.state->control();
    const auto& id = c.param("id");
    auto d = control::destinations::destination(db, id);
    if (!d) return std::unexpected(ApiError::internal(d.error()));
    if (!*d) return std::unexpected(not_found());
    control::destinations::DestinationChange change{.name = name, .state = body.state};
    if (body.inputs) {
      // Only a destination that sends whole sources and models reads its
      // inputs; any other sends its syncs, and inputs stored for it would
      // start a push after each import that sends nothing. That holds of a
      // destination whose file is broken or gone as well: its id, not its
      // file, says which it is.
      if ((*d)->connector != "bigquery") {
        // None may still be asked for: it clears any stored before.
        if (!body.inputs->empty()) {
          return std::unexpected(sends_syncs((*d)->name));
        }
        change.inputs = std::vector<DestinationInput>{};
      } else {
        auto checked = checked_inputs(*c.state, inputs_of(*body.inputs));
        if (!checked) return std::unexpected(std::move(checked.error()));
        change.inputs = std::move(checked->first);
      }
    }
    if (auto done = control::destinations::update_destination(db, id, change); !done) {
      return std::unexpected(ApiError::internal(done.error()));
    }
    auto again = control::destinations::destination(db, id);
    if (!again) return std::unexpected(ApiError::internal(again.error()));
    if (!*again) return std::unexpected(not_found());
    auto record = record_json(*c.state, **again);
    if (!record) return std::unexpected(std::move(record.error()));
    return json_value(200, std::move(*record));
  });
}

void delete_destination(Call call) {
  const std::string id = call.param("id");
  // The removal holds the destination's slot while it works, so no push can
  // start between the check and the removal and send, or note as sent, rows
  // of syncs that are being forgotten. A push an import asked for meanwhile
  // is started when the slot goes: a removal that failed part-way leaves the
  // destination, which still owes it, and a removed one refuses it.
  if (!call.state->running().claim(id)) {
    return call.answer(std::unexpected(ApiError(409, "This destination is syncing. Delete it when the sync ends.")));
  }
  blocking(std::move(call), [id](Call& c) -> Outcome {
    auto& state = *c.state;
    struct Release {
      EngineState& state;
      std::string id;
      ~Release() {
        state.running().release(id);
        if (state.running().take_again(id)) (void)destinations::start_push(state, id, "upstream");
      }
    } release{state, id};
    auto d = control::destinations::destination(state.control(), id);
    if (!d) return std::unexpected(ApiError::internal(d.error()));
    if (!*d) return std::unexpected(not_found());
    auto syncs = control::destinations::destination_sync_ids(state.control(), id);
    if (!syncs) return std::unexpected(ApiError::internal(syncs.error()));
    for (const auto& sync : *syncs) {
      if (auto forgot = sync_routes::forget(state, sync); !forgot)
        return std::unexpected(ApiError::internal(forgot.error()));
    }
    if (auto done = control::destinations::delete_destination(state.control(), id); !done) {
      return std::unexpected(ApiError::internal(done.error()));
    }
    if (auto removed = state.secrets()->remove("destination:" + id); !removed) {
      slog::warn(kTarget, "could not remove the credentials: " + removed.error().chain(),
                 {slog::str("destination", id)});
    }
    slog::info(kTarget, "destination removed", {slog::str("destination", id)});
    return rt::http::Response{.status = 204};
  });
}

// The connection check of a destination file: its `check` request through
// a job of 16 MiB, judged by its `expect`.
boost::asio::awaitable<std::expected<void, connectors::ConnectorError>> check_file(
    EngineState& state, const tarvo_ingest::destination::DestinationFile& file, const Json& config, const Json& secrets,
    std::shared_ptr<sign_in::HeldTokens> held) {
  if (!file.manifest.check) co_return std::expected<void, connectors::ConnectorError>();
  auto connector = destinations::file_connector(file);
  // A sign-in's tokens are renewed through the sign-in service; a refresh
  // token of the setup is renewed at the provider's, and the one it gives
  // back in its place is the one to keep.
  const bool renews = connector.renews_tokens();
  auto access = destinations::access(state, "check", config, secrets, renews ? nullptr : held);
  if (renews) access.tokens = std::move(held);
  co_return co_await connectors::check_connection(access, connector);
}

std::string default_name(const std::vector<DestinationInput>& inputs, const std::string& first,
                         const std::string& display) {
  if (inputs.size() <= 1) return fmt::format("{} → {}", first, display);
  return fmt::format("{} and {} more → {}", first, inputs.size() - 1, display);
}

void create_destination(Call call) {
  async_body<NewDestination>(
      std::move(call), [](EngineState& state, Call&, const NewDestination& body) -> boost::asio::awaitable<Outcome> {
        auto folder = state.workspace().paths().destinations();
        auto finding = [&body, folder] {
          return destinations::DestinationConnector::from_id_in(body.connector, folder);
        };
        auto connector = co_await step(state, std::move(finding));
        if (!connector)
          co_return std::unexpected(ApiError(400, fmt::format("Unknown destination {}.", body.connector)));
        auto name = checked_name(body.name);
        if (!name) co_return std::unexpected(std::move(name.error()));
        const auto info = connector->info();
        // Inputs are read by a destination that sends whole sources and
        // models alone; any other would drop them without a word.
        if (!connector->is_bigquery() && !body.inputs.empty()) {
          co_return std::unexpected(sends_syncs(info.display_name));
        }
        const bool browser = connector->file() && std::holds_alternative<tarvo_ingest::manifest::AuthSpec::Oauth2>(
                                                      connector->file()->manifest.auth.kind);
        if (browser && !body.sign_in) {
          co_return std::unexpected(ApiError(400, fmt::format("Sign in to {} first.", info.display_name)));
        }
        if (!browser && body.sign_in) {
          co_return std::unexpected(
              ApiError(400, fmt::format("{} doesn't sign in with a browser.", info.display_name)));
        }
        std::optional<sign_in::SignedIn> signed_in;
        sign_in::Choices choices;
        if (browser) {
          auto finished = state.sign_ins().signed_in(*body.sign_in, sign_in::SignInRole::Destination, connector->id());
          if (!finished) co_return std::unexpected(source_routes::from_sign_in(finished.error()));
          signed_in = std::move(*finished);
          choices = state.sign_ins().choices(*body.sign_in);
          const auto* builtin = tarvo_ingest::destination::find_bundled(connector->id());
          if (builtin && !connector->file()->custom) {
            const auto entry = destinations::file_connector(*builtin);
            for (const auto& field : info.fields) {
              if (!field.options_from || choices.contains(field.key)) continue;
              auto read = co_await sign_in_routes::read_choices(state, entry, *body.sign_in, *signed_in, field.key);
              if (!read) co_return std::unexpected(std::move(read.error()));
              choices[field.key] = std::move(*read);
            }
            // Tokens renewed while the choices were read are the ones to keep.
            auto latest = state.sign_ins().signed_in(*body.sign_in, sign_in::SignInRole::Destination, connector->id());
            if (!latest) co_return std::unexpected(source_routes::from_sign_in(latest.error()));
            signed_in = std::move(*latest);
          }
        }
        auto prepared = connector->prepare_chosen(body.values, choices);
        if (!prepared) co_return std::unexpected(from_connector(prepared.error()));
        Json config = std::move(prepared->first);
        Json secrets = std::move(prepared->second);
        Json naming = body.values;
        if (signed_in) {
          if (signed_in->values && signed_in->values->is_object()) {
            for (const auto& [k, v] : signed_in->values->items()) {
              config[k] = v;
              naming[k] = v;
            }
          }
          // Held in a name of its own: a range over a member of a temporary
          // outlives the temporary (before C++23's rule, which g++ 12 lacks).
          const Json tokens = signed_in->tokens.to_secrets();
          for (const auto& [k, v] : tokens.items()) secrets[k] = v;
        }
        std::vector<DestinationInput> inputs;
        std::string stored_name;
        if (connector->is_bigquery()) {
          auto wanted = inputs_of(body.inputs);
          auto checking = [&state, wanted] { return checked_inputs(state, wanted); };
          auto checked = co_await step(state, std::move(checking));
          if (!checked) co_return std::unexpected(std::move(checked.error()));
          inputs = std::move(checked->first);
          stored_name = name->value_or(default_name(inputs, checked->second, info.display_name));
          auto bq = destinations::bigquery::BigQuery::create(destinations::link_for(state), config, secrets);
          if (!bq) co_return std::unexpected(from_connector(bq.error()));
          auto checked_dataset = co_await bq->check_dataset();
          if (!checked_dataset) co_return std::unexpected(from_connector(checked_dataset.error()));
        } else {
          stored_name = name->value_or(info.default_source_name(naming));
          std::shared_ptr<sign_in::HeldTokens> held;
          if (signed_in) {
            held = std::make_shared<sign_in::HeldTokens>(*body.sign_in);
          } else if (destinations::file_connector(*connector->file()).renews_tokens()) {
            held = std::make_shared<sign_in::HeldTokens>("destination-check:" + tarvo_contracts::ids::new_uuid());
          }
          auto checked = co_await check_file(state, *connector->file(), config, secrets, held);
          if (!checked) {
            // A pair the check renewed is the one that still works: the
            // attempt the add may be made again with keeps it.
            if (auto renewed = signed_in && held ? held->latest() : std::nullopt) {
              (void)state.sign_ins().renewed(*body.sign_in, std::move(*renewed));
            }
            co_return std::unexpected(from_connector(checked.error()));
          }
          if (held) {
            if (auto renewed = held->latest()) {
              const Json tokens = renewed->to_secrets();
              for (const auto& [k, v] : tokens.items()) secrets[k] = v;
            }
          }
        }
        // Two additions of one sign-in at once both pass its check; the first
        // to get here takes it, and the other stores nothing.
        if (signed_in && !state.sign_ins().used(*body.sign_in)) {
          co_return std::unexpected(source_routes::from_sign_in(sign_in::SignInError{}));
        }
        const std::string id = tarvo_contracts::ids::new_uuid();
        const std::string stored_connector = connector->id();
        auto storing = [&state, &id, &stored_name, &stored_connector, &config, &secrets,
                        &inputs]() -> std::expected<void, ApiError> {
          const std::string record = "destination:" + id;
          if (auto saved = state.secrets()->save(record, secrets); !saved) {
            return std::unexpected(ApiError::internal(
                errs::Error("saving the credentials to the Keychain").caused_by(std::move(saved.error()))));
          }
          auto inserted = control::destinations::insert_destination(state.control(), id, stored_name, stored_connector,
                                                                    config, inputs);
          if (!inserted) {
            (void)state.secrets()->remove(record);
            // A source or model removed while BigQuery was asked for the
            // dataset is answered as the first check answers one that is
            // gone, not as the database's refusal of its key.
            if (!inputs.empty()) {
              if (auto again = checked_inputs(state, inputs); !again) return std::unexpected(std::move(again.error()));
            }
            return std::unexpected(ApiError::internal(inserted.error()));
          }
          return {};
        };
        auto stored = co_await step(state, std::move(storing));
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        slog::info(kTarget, "destination added",
                   {slog::str("destination", id), slog::str("connector", stored_connector)});
        usage::record_or_log(state.usage(), state.control(), "Destination Added",
                             Json{{"destination", stored_connector}});
        std::optional<std::string> job_id;
        if (connector->is_bigquery()) {
          auto starting = [&state, &id] { return destinations::start_push(state, id, "manual"); };
          auto started = co_await step(state, std::move(starting));
          if (!started) {
            co_return std::unexpected(
                ApiError(static_cast<std::uint16_t>(started.error().status), started.error().message()));
          }
          job_id = std::move(*started);
        }
        auto reading = [&state, &id] { return control::destinations::destination(state.control(), id); };
        auto back = co_await step(state, std::move(reading));
        if (!back) co_return std::unexpected(ApiError::internal(back.error()));
        if (!*back) co_return std::unexpected(ApiError::internal(errs::Error("the new destination is missing")));
        Json out = Json::object();
        out["destination"] = control::destinations::to_json(**back);
        if (job_id) out["jobId"] = *job_id;
        co_return json_value(201, out);
      });
}

}  // namespace

void start_manual_push(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto started = destinations::start_push(*c.state, c.param("id"), "manual");
    if (!started) {
      return std::unexpected(ApiError(static_cast<std::uint16_t>(started.error().status), started.error().message()));
    }
    return json_value(202, Json{{"jobId", *started}});
  });
}

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/destinations", list_destinations},
      {"POST", "/v1/destinations", create_destination},
      {"GET", "/v1/destinations/{id}", get_destination},
      {"PATCH", "/v1/destinations/{id}", change_destination},
      {"DELETE", "/v1/destinations/{id}", delete_destination},
      {"POST", "/v1/destinations/{id}/sync", start_manual_push},
  };
}

}  // namespace tarvo_engine::api::destination_routes
