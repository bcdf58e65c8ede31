// Adding sources: a new source from its connector, its values and its
// browser sign-in, checked before it is stored; new credentials of a stored
// source, checked the same way; and the file of a CSV source.
#include <chrono>
#include <fstream>
#include <map>
#include <ranges>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "decode/query.hpp"
#include "duck/duck.hpp"
#include "engine/api/async_handler.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/sign_in_routes.hpp"
#include "engine/api/source_access.hpp"
#include "engine/api/source_bodies.hpp"
#include "engine/api/source_routes.hpp"
#include "engine/api/source_steps.hpp"
#include "engine/api/whole_file.hpp"
#include "engine/connectors/access.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/quality.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/control/verifications.hpp"
#include "engine/destinations/bigquery.hpp"
#include "engine/identity/runner.hpp"
#include "engine/in_place/in_place.hpp"
#include "engine/in_place/tables.hpp"
#include "engine/jobs/start.hpp"
#include "engine/jobs/usage_store.hpp"
#include "engine/models/kept.hpp"
#include "engine/models/readers.hpp"
#include "engine/quality/quality.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/scheduler/schedules.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/sign_in/options.hpp"
#include "engine/sign_in/sign_ins.hpp"
#include "engine/sign_in/tokens.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/usage/events.hpp"
#include "engine/warehouse/warehouse.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/bigquery/select_only.hpp"
#include "ingest/catalog/table_streams.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/http/csv_source.hpp"
#include "ingest/http/file_keeper.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/limits/usage_records.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/context.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::api::source_routes {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCsvLimit = 52'428'800;

std::string uuid() { return tarvo_contracts::ids::new_uuid(); }

// A new source's streams with whether each is on by default: the
// connector's own, or one per table its setup lists for a connector that
// reads listed tables, as the source's syncs will run them.
std::vector<std::pair<std::string, bool>> new_source_streams(const Connector& connector, const Json& config) {
  std::vector<std::pair<std::string, bool>> out;
  std::shared_ptr<const tarvo_ingest::manifest::Manifest> manifest(connector.entry(), &connector.manifest());
  if (auto per_table = tarvo_ingest::catalog::with_table_streams(manifest, config)) {
    for (const auto& [name, spec] : (*per_table)->streams) out.emplace_back(name, spec.default_enabled);
    return out;
  }
  for (const auto& s : connector.streams()) out.emplace_back(s.name, s.default_enabled);
  return out;
}

usage::ConnectorFacts facts_of(const Connector& c) {
  return usage::ConnectorFacts{
      .id = c.id(), .version = c.version(), .oauth2 = c.browser_sign_in(), .in_place = c.reads_in_place()};
}

// Writes the upload as one whole file in the source's private folders.
std::expected<void, errs::Error> write_upload(const fs::path& files, const fs::path& target, std::string_view bytes) {
  // The source's folders hold what it imports: they are the user's alone.
  if (auto made = tarvo_ingest::files::make_private_dirs(files, target.parent_path()); !made) {
    return std::unexpected(errs::Error(fmt::format("creating {}: {}", target.parent_path().string(), made.error())));
  }
  return write_whole(target, bytes);
}

// Proves that a setup works before anything of it is stored: the
// connector's check (connectors::check_connection), through BigQuery for a
// setup that reads in place, signed in by `route` when it is given.
boost::asio::awaitable<std::expected<void, ApiError>> connection_checked(EngineState& state, const std::string& id,
                                                                         const Connector& connector, const Json& config,
                                                                         const Json& secrets,
                                                                         std::optional<connectors::SignInRoute> route,
                                                                         std::shared_ptr<sign_in::HeldTokens> held) {
  auto access = access_for(state, id, config, secrets);
  access.sign_in = std::move(route);
  access.tokens = std::move(held);
  if (connector.reads_in_place()) access.in_place_check = bigquery::setup_check(link_for(state, connector.id()));
  auto checked = co_await connectors::check_connection(access, connector);
  if (!checked) co_return std::expected<void, ApiError>(std::unexpect, from_connector(checked.error()));
  co_return std::expected<void, ApiError>{};
}

// ---- adding ----

// The connector a new source names, when the body's sign-in fits it.
std::expected<Connector, ApiError> connector_to_add(std::optional<Connector> connector, const NewSource& body) {
  if (!connector) return std::unexpected(ApiError(400, fmt::format("Unknown connector {}.", body.connector)));
  const auto& name = connector->display_name();
  if (connector->browser_sign_in() && !body.sign_in) {
    return std::unexpected(ApiError(400, fmt::format("Sign in to {} first.", name)));
  }
  if (!connector->browser_sign_in() && body.sign_in) {
    return std::unexpected(ApiError(400, fmt::format("{} doesn't sign in with a browser.", name)));
  }
  return std::move(*connector);
}

// A finished browser sign-in and the setup choices read with it.
struct SignedInSetup {
  std::optional<sign_in::SignedIn> signed_in;
  sign_in::Choices choices;
};

boost::asio::awaitable<std::expected<SignedInSetup, ApiError>> signed_in_setup(EngineState& state,
                                                                               const NewSource& body,
                                                                               const Connector& connector) {
  using Result = std::expected<SignedInSetup, ApiError>;
  SignedInSetup out;
  if (!body.sign_in) co_return out;
  auto finished = state.sign_ins().signed_in(*body.sign_in, sign_in::SignInRole::Source, connector.id());
  if (!finished) co_return Result(std::unexpect, from_sign_in(finished.error()));
  out.signed_in = std::move(*finished);
  out.choices = state.sign_ins().choices(*body.sign_in);
  // Fields whose options only the provider lists are read now, with the
  // sign-in's tokens, so that a picked value is checked against them.
  const auto fields = connector.fields();
  for (const auto& field : fields) {
    if (!field.options_from || out.choices.contains(field.key)) continue;
    // The attempt keeps the choices and any token the read renewed, the one
    // that still works (a provider that rotates its refresh tokens has let
    // the sign-in's go): an add refused later can be made again with it.
    auto read = co_await sign_in_routes::read_choices(state, connector, *body.sign_in, *out.signed_in, field.key);
    if (!read) co_return Result(std::unexpect, std::move(read.error()));
    auto latest = state.sign_ins().signed_in(*body.sign_in, sign_in::SignInRole::Source, connector.id());
    if (!latest) co_return Result(std::unexpect, from_sign_in(latest.error()));
    out.signed_in = std::move(*latest);
    out.choices.emplace(field.key, std::move(*read));
  }
  co_return out;
}

// A new source's setup: what it stores and how it runs.
struct NewSetup {
  Json config;
  Json secrets;
  Json naming;  // the values its default name is made of
  bool in_place = false;
  std::optional<std::int64_t> schedule;
  std::optional<std::vector<std::string>> chosen;  // the streams asked for
  std::vector<std::string> access;                 // what the sign-in granted
};

// The entered values prepared, with what the sign-in gave.
std::expected<NewSetup, ApiError> prepared_setup(const Connector& connector, const NewSource& body,
                                                 const SignedInSetup& signed_in) {
  Json values = body.values.value_or(Json::object());
  auto prepared = connector.prepare_chosen(values, signed_in.choices);
  if (!prepared) return std::unexpected(from_connector(prepared.error()));
  NewSetup setup{.config = std::move(prepared->first),
                 .secrets = std::move(prepared->second),
                 .naming = values,
                 .in_place = connector.reads_in_place()};
  if (setup.in_place) {
    if (body.streams && !body.streams->empty()) return std::unexpected(nothing_to_sync(connector));
    if (auto ok = in_place::prepare(setup.config, setup.secrets); !ok)
      return std::unexpected(from_connector(ok.error()));
    if (auto pair = in_place::name_value(setup.config)) setup.naming[pair->first] = std::move(pair->second);
  }
  if (const auto& s = signed_in.signed_in) {
    if (s->values && s->values->is_object()) {
      for (const auto& [k, v] : s->values->items()) {
        setup.config[k] = v;
        setup.naming[k] = v;
      }
    }
    const Json tokens = s->tokens.to_secrets();
    for (const auto& [k, v] : tokens.items()) setup.secrets[k] = v;
    setup.access = s->access;
  }
  return setup;
}

// The schedule and streams the body asks for, held to the connector's
// streams and to the access the sign-in granted.
std::expected<void, ApiError> chosen_runs(const Connector& connector, const NewSource& body, NewSetup& setup) {
  if (!setup.in_place) {
    setup.schedule = 60;
    if (body.schedule) {
      auto parsed = parse_schedule(*body.schedule);
      if (!parsed) return std::unexpected(ApiError(400, parsed.error()));
      setup.schedule = *parsed;
    }
  }
  if (body.streams && !setup.in_place) {
    if (body.streams->empty()) return std::unexpected(ApiError(400, "Choose at least one stream."));
    auto known = new_source_streams(connector, setup.config);
    for (const auto& s : *body.streams) {
      bool found = std::any_of(known.begin(), known.end(), [&](const auto& k) { return k.first == s; });
      if (!found)
        return std::unexpected(ApiError(400, fmt::format("{} has no stream {}.", connector.display_name(), s)));
    }
    setup.chosen = body.streams;
  }
  std::vector<std::string> to_check;
  if (setup.chosen) {
    to_check = *setup.chosen;
  } else if (!setup.in_place) {
    for (const auto& [stream, on] : new_source_streams(connector, setup.config)) {
      if (on) to_check.push_back(stream);
    }
  }
  if (auto refused = missing_access(connector, to_check, setup.access)) return std::unexpected(std::move(*refused));
  return {};
}

// The tokens a check renewed, in place of those of the record.
void keep_renewed(Json& secrets, const sign_in::HeldTokens& held) {
  auto renewed = held.latest();
  if (!renewed) return;
  for (const char* key : {"access_token", "refresh_token", "token_secret", "expires_at"}) secrets.erase(key);
  const Json tokens = renewed->to_secrets();
  for (const auto& [k, v] : tokens.items()) secrets[k] = v;
}

// The check of a new setup, signed in through the service when a browser
// sign-in (`sign_in`, its attempt) gave its tokens; tokens renewed during the
// check are the ones that still work, so they replace the sign-in's, in the
// setup and, when the check fails, in the attempt the add may be made again
// with.
boost::asio::awaitable<std::expected<void, ApiError>> check_new_setup(EngineState& state, const std::string& id,
                                                                      const Connector& connector, NewSetup& setup,
                                                                      const std::optional<std::string>& sign_in) {
  const bool signed_in = sign_in.has_value();
  using Result = std::expected<void, ApiError>;
  std::shared_ptr<sign_in::HeldTokens> held;
  std::optional<connectors::SignInRoute> route;
  if (signed_in) {
    held = std::make_shared<sign_in::HeldTokens>(source_record(id));
    auto service = connectors::service_route(state.overrides(), held);
    if (!service) co_return Result(std::unexpect, from_connector(service.error()));
    route = std::move(*service);
  } else if (connector.renews_tokens()) {
    // A refresh token the provider rotates during the check is the one
    // that works from then on.
    held = std::make_shared<sign_in::HeldTokens>(source_record(id));
  }
  auto checked = co_await connection_checked(state, id, connector, setup.config, setup.secrets, std::move(route), held);
  if (!checked) {
    if (auto renewed = held ? held->latest() : std::nullopt; renewed && sign_in) {
      (void)state.sign_ins().renewed(*sign_in, std::move(*renewed));
    }
    co_return checked;
  }
  if (held) keep_renewed(setup.secrets, *held);
  co_return Result{};
}

std::string new_source_name(const NewSource& body, const Connector& connector, const Json& naming) {
  std::string name;
  if (body.name) name = std::string(text::trim_unicode(*body.name));
  if (name.empty()) name = connector.entry()->info().default_source_name(naming);
  return name;
}

// The row, its secrets and its chosen streams: the secrets go first, and go
// again when the row cannot be written.
std::expected<void, errs::Error> store_new_source(EngineState& state, const std::string& id, const std::string& name,
                                                  const Connector& connector, const NewSetup& setup) {
  auto record = source_record(id);
  if (auto saved = state.secrets()->save(record, setup.secrets); !saved) {
    return std::unexpected(errs::Error("saving the credentials to the Keychain").caused_by(std::move(saved.error())));
  }
  auto inserted =
      control::sources::insert_source(state.control(), id, name, connector.id(), setup.config, setup.schedule);
  if (!inserted) {
    (void)state.secrets()->remove(record);
    return inserted;
  }
  if (auto a = control::sources::set_source_access(state.control(), id, setup.access); !a) return a;
  if (setup.chosen) {
    for (const auto& [stream, _] : new_source_streams(connector, setup.config)) {
      bool on = std::find(setup.chosen->begin(), setup.chosen->end(), stream) != setup.chosen->end();
      auto r = control::sources::set_stream_settings(state.control(), id, {.stream = stream, .enabled = on});
      if (!r) return r;
    }
  }
  slog::info(kTarget, "source added", {slog::str("source", id), slog::str("connector", connector.id())});
  usage::source_added(state.usage(), state.control(), facts_of(connector));
  return {};
}

// The stored source with its first sync, when it `syncs`; a start that was
// refused answers the refusal with the source beside it, so that the app
// shows it instead of adding it again.
boost::asio::awaitable<Outcome> added_answer(EngineState& state, std::string id, bool syncs) {
  std::optional<std::string> job_id;
  std::optional<jobs::StartError> start_error;
  if (syncs) {
    auto starting = [&state, id]() { return jobs::start_sync(state, id, "manual", std::nullopt); };
    auto started = co_await step(state, std::move(starting));
    if (started) {
      job_id = std::move(*started);
    } else {
      start_error = std::move(started.error());
    }
  }
  auto reading = [&state, id] { return load_source_with_next_sync(state, id); };
  auto view = co_await step(state, std::move(reading));
  if (!view) co_return std::unexpected(ApiError::internal(view.error()));
  if (!*view) co_return std::unexpected(ApiError::internal(errs::Error("the new source is missing")));
  if (start_error) {
    Json details;
    details["source"] = (*view)->to_json();
    co_return std::unexpected(
        ApiError(static_cast<std::uint16_t>(start_error->status()), start_error->message(), details));
  }
  Json out;
  out["source"] = (*view)->to_json();
  if (job_id) out["jobId"] = *job_id;
  co_return json_value(201, out);
}

// ---- replacing credentials ----

// A stored source and its connector.
struct SourceOf {
  Source source;
  Connector connector;
};

boost::asio::awaitable<std::expected<SourceOf, ApiError>> source_and_connector(EngineState& state, std::string id) {
  using Result = std::expected<SourceOf, ApiError>;
  auto loading = [&state, id] { return control::sources::source(state.control(), id); };
  auto source = co_await step(state, std::move(loading));
  if (!source) co_return Result(std::unexpect, ApiError::internal(source.error()));
  if (!*source) co_return Result(std::unexpect, no_source());
  auto resolving = [&state, cid = (*source)->connector] {
    auto resolved = Connector::resolve(state.control(), cid);
    return std::make_pair(resolved, resolved ? std::nullopt : Connector::unpublished(state.control(), cid));
  };
  auto found = co_await step(state, std::move(resolving));
  auto& connector = found.first;
  if (!connector) {
    if (found.second) co_return Result(std::unexpect, ApiError(409, std::move(*found.second)));
    co_return Result(std::unexpect,
                     ApiError::internal(errs::Error(fmt::format("unknown connector {}", (*source)->connector))));
  }
  co_return SourceOf{std::move(**source), std::move(*connector)};
}

// The values a change sets: each neither null nor blank, and each a secret
// field of the connector, since the others name what the source reads.
struct FreshValues {
  Json values = Json::object();
  std::vector<std::string> keys;
};

std::expected<FreshValues, ApiError> fresh_values(const ValuesChange& change, const Connector& connector) {
  const auto& name = connector.display_name();
  if (connector.browser_sign_in()) {
    return std::unexpected(
        ApiError(400, fmt::format("{} signs in with a browser. Reconnect it in Settings instead.", name)));
  }
  FreshValues fresh;
  for (const auto& [k, v] : change.values.items()) {
    if (v.is_null()) continue;
    if (v.is_string() && text::trim_unicode(v.get<std::string>()).empty()) continue;
    fresh.values[k] = v;
    fresh.keys.push_back(k);
  }
  if (fresh.keys.empty()) return std::unexpected(ApiError(400, "Enter at least one new value."));
  auto fields = connector.fields();
  for (const auto& k : fresh.keys) {
    auto f = std::find_if(fields.begin(), fields.end(), [&](const auto& field) { return field.key == k; });
    if (f == fields.end()) return std::unexpected(ApiError(400, fmt::format("{} has no field {}.", name, k)));
    if (!f->sensitive) {
      return std::unexpected(ApiError(400, fmt::format("{} can't change. Add a new source to use another.", f->label)));
    }
  }
  return fresh;
}

// What a replacement stores: the secret set with the fresh values, and the
// config when a setup read in place changed it.
struct Replacement {
  Json secrets;
  std::optional<Json> config;
};

// The stored setup with the fresh values, prepared and checked as a new
// setup is. A setup read in place is checked again over a copy of the stored
// config, which may take the new key's account; the values it keeps are the
// ones it wrote out.
boost::asio::awaitable<std::expected<Replacement, ApiError>> checked_replacement(
    EngineState& state, const std::string& id, const SourceOf& stored, const Json& current, FreshValues& fresh) {
  using Result = std::expected<Replacement, ApiError>;
  Json merged = stored.source.config_object();
  for (const auto& [k, v] : current.items()) merged[k] = v;
  for (const auto& [k, v] : fresh.values.items()) merged[k] = v;
  auto prepared = stored.connector.prepare(merged);
  if (!prepared) co_return Result(std::unexpect, from_connector(prepared.error()));
  const Json stored_config = stored.source.config_object();
  const bool in_place = stored.connector.reads_in_place();
  Json config = stored_config;
  Json secret_values = prepared->second;
  if (in_place) {
    if (auto ok = in_place::prepare(config, secret_values); !ok)
      co_return Result(std::unexpect, from_connector(ok.error()));
  }
  // The new values are kept as the check reads them, prepared as the form
  // keeps what it is given (trimmed): a key pasted with a line break after it
  // passed the check and went out with the break in every sync's requests.
  for (auto& [k, v] : fresh.values.items()) {
    if (auto it = secret_values.find(k); it != secret_values.end()) v = *it;
  }
  // A renewing setup is checked with its fresh values alone: the access
  // token the old ones got is not theirs.
  std::shared_ptr<sign_in::HeldTokens> held;
  if (stored.connector.renews_tokens()) held = std::make_shared<sign_in::HeldTokens>(source_record(id));
  auto checked = co_await connection_checked(state, id, stored.connector, in_place ? config : prepared->first,
                                             secret_values, std::nullopt, held);
  if (!checked) co_return Result(std::unexpect, std::move(checked.error()));
  Replacement out{.secrets = current, .config = std::nullopt};
  for (const auto& [k, v] : fresh.values.items()) out.secrets[k] = v;
  if (held) {
    for (const char* key : {"access_token", "token_secret", "expires_at"}) out.secrets.erase(key);
    keep_renewed(out.secrets, *held);
  }
  if (config != stored_config) out.config = config;
  co_return out;
}

std::expected<void, errs::Error> save_replacement(EngineState& state, const std::string& id,
                                                  const Replacement& replacement, const Json& previous) {
  auto saved = state.secrets()->save(source_record(id), replacement.secrets);
  if (!saved) {
    return std::unexpected(errs::Error("saving the credentials to the Keychain").caused_by(std::move(saved.error())));
  }
  if (replacement.config) {
    if (auto set = control::sources::set_source_config(state.control(), id, *replacement.config); !set) {
      // The new key goes with the setup it was checked with: beside the old
      // one it would read with an account the source was never set up for.
      (void)state.secrets()->save(source_record(id), previous);
      return set;
    }
  }
  return {};
}

// The source after the change, with the sync that reads the new values
// started unless one runs already.
boost::asio::awaitable<Outcome> replaced_answer(EngineState& state, std::string id, bool syncs) {
  if (syncs) {
    auto starting = [&state, id] { return jobs::start_sync(state, id, "manual", std::nullopt); };
    auto started = co_await step(state, std::move(starting));
    if (!started && started.error().kind != jobs::StartError::Kind::Conflict) {
      co_return std::unexpected(from_start(started.error()));
    }
  }
  auto viewing = [&state, id] { return load_source_with_next_sync(state, id); };
  auto view = co_await step(state, std::move(viewing));
  if (!view) co_return std::unexpected(ApiError::internal(view.error()));
  if (!*view) co_return std::unexpected(ApiError::internal(errs::Error("the source is missing")));
  co_return json_value(200, (*view)->to_json());
}

}  // namespace

void create_source(Call call) {
  auto body = or_refused(call, read_new_source(*call.state, call.request));
  if (!body) return;
  if (auto refused = body->name ? source_name_refusal(*body->name) : std::nullopt) {
    call.answer(std::unexpected(ApiError(400, *refused)));
    return;
  }
  auto work = [body = std::move(*body)](Call& c) -> boost::asio::awaitable<Outcome> {
    EngineState& state = *c.state;
    auto resolving = [&state, id = body.connector] { return Connector::resolve(state.control(), id); };
    auto connector = connector_to_add(co_await step(state, std::move(resolving)), body);
    if (!connector) co_return std::unexpected(std::move(connector.error()));
    auto signed_in = co_await signed_in_setup(state, body, *connector);
    if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
    auto setup = prepared_setup(*connector, body, *signed_in);
    if (!setup) co_return std::unexpected(std::move(setup.error()));
    if (auto chosen = chosen_runs(*connector, body, *setup); !chosen)
      co_return std::unexpected(std::move(chosen.error()));
    // A name made from the setup's values is checked as a name given is.
    const std::string name = new_source_name(body, *connector, setup->naming);
    if (auto refused = source_name_refusal(name)) co_return std::unexpected(ApiError(400, *refused));
    std::string id = uuid();
    // A CSV source may be added before its file is uploaded (a new source
    // has none yet): only a configured file path is checked now, and a
    // source without one gets its first sync once the user uploads the file
    // and syncs, rather than a sync that can only fail.
    const bool waits_for_file = connectors::waits_for_upload(connector->id(), setup->config);
    if (!waits_for_file) {
      // Named apart from the co_await: g++ 12 destroys a temporary that
      // travels with one twice.
      const std::optional<std::string> attempt = signed_in->signed_in ? body.sign_in : std::nullopt;
      auto checked = co_await check_new_setup(state, id, *connector, *setup, attempt);
      if (!checked) co_return std::unexpected(std::move(checked.error()));
    }
    // Two additions of one sign-in at once both pass its check; the first to
    // get here takes it, and the other stores nothing.
    if (body.sign_in && !state.sign_ins().used(*body.sign_in)) {
      co_return std::unexpected(from_sign_in(sign_in::SignInError{}));
    }
    auto store = [&state, id, name, connector = *connector, setup = *setup] {
      return store_new_source(state, id, name, connector, setup);
    };
    auto stored = co_await step(state, std::move(store));
    if (!stored) co_return std::unexpected(ApiError::internal(stored.error()));
    co_return co_await added_answer(state, id, !setup->in_place && !waits_for_file);
  };
  async(std::move(call), std::move(work));
}

void replace_source_values(Call call) {
  auto body = or_refused(call, read_values_change(*call.state, call.request));
  if (!body) return;
  auto work = [change = std::move(*body)](Call& c) -> boost::asio::awaitable<Outcome> {
    EngineState& state = *c.state;
    const std::string id = c.param("id");
    auto stored = co_await source_and_connector(state, id);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    auto fresh = fresh_values(change, stored->connector);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    // Held until the new values are saved: a sync started meanwhile would
    // read the old ones, and a removal would lose the new ones.
    SlotHold slot(state, id);
    if (!slot) {
      co_return std::unexpected(ApiError(409, "This source is syncing. Change its credentials when the sync ends."));
    }
    auto reading = [&state, id] { return stored_secrets(state, id); };
    auto current = co_await step(state, std::move(reading));
    if (!current) co_return std::unexpected(std::move(current.error()));
    auto replacement = co_await checked_replacement(state, id, *stored, *current, *fresh);
    if (!replacement) co_return std::unexpected(std::move(replacement.error()));
    auto saving = [&state, id, replacement = *replacement, previous = *current]() -> std::expected<void, errs::Error> {
      if (auto saved = save_replacement(state, id, replacement, previous); !saved) return saved;
      // The provider refused the old values, not these, which it has just
      // accepted: the mark of that refusal goes, so that a sync failing for
      // another reason leaves the schedule running. A sync the new values
      // fail sets it again.
      auto lock = state.sign_in_rounds().lock();
      state.sign_in_rounds().count(id);
      return control::sources::set_source_auth_failed(state.control(), id, std::nullopt);
    };
    auto saved = co_await step(state, std::move(saving));
    if (!saved) co_return std::unexpected(ApiError::internal(saved.error()));
    slog::info(kTarget, "source credentials replaced",
               {slog::str("source", id), slog::str("connector", stored->connector.id()),
                slog::str("fields", fmt::format("{}", fmt::join(fresh->keys, ", ")))});
    // The sync that reads the new values takes the slot itself.
    slot.give_back();
    co_return co_await replaced_answer(state, id, !stored->connector.reads_in_place());
  };
  async(std::move(call), std::move(work));
}

void upload_csv(Call call) {
  if (call.request.body.size() > kCsvLimit) {
    call.answer(std::unexpected(ApiError(400, "CSV file exceeds the 50 MiB limit.")));
    return;
  }
  blocking(std::move(call), [](Call& c) -> Outcome {
    EngineState& state = *c.state;
    const auto& id = c.param("id");
    // Held while the file is written: a removal of the source waits for the
    // upload or comes before it, so no file is left for a removed source.
    SlotHold slot(state, id, SlotHold::Kind::Shared);
    if (!slot) return std::unexpected(ApiError(409, "This source is syncing. Upload its file when the sync ends."));
    auto s = control::sources::source(state.control(), id);
    if (!s) return std::unexpected(ApiError::internal(s.error()));
    if (!*s) return std::unexpected(ApiError(404, fmt::format("Source '{}' not found.", id)));
    // What the client sent is at fault in these two refusals, so they are
    // answered 400, not as an engine failure.
    if ((*s)->connector != connectors::kCsvUpload) {
      return std::unexpected(
          ApiError(400, fmt::format("Source '{}' is a '{}' source, not csv_upload.", id, (*s)->connector)));
    }
    const std::string& bytes = c.request.body;
    auto checked =
        tarvo_ingest::csv_source::validate_csv_bytes(bytes, tarvo_ingest::csv_source::delimiter((*s)->config_object()));
    if (!checked) return std::unexpected(ApiError(400, checked.error().message));
    const auto files = state.workspace().paths().files();
    auto path = tarvo_ingest::csv_source::uploaded_path(files, id);
    if (auto w = write_upload(files, path, bytes); !w) return std::unexpected(ApiError::internal(w.error()));
    Json out;
    out["bytes"] = bytes.size();
    out["columns"] = checked->columns;
    out["rows"] = checked->rows;
    return json_value(200, out);
  });
}

}  // namespace tarvo_engine::api::source_routes
