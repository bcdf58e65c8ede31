// The inference of a workspace connector's table schemas: a sample run of
// its draft (else its newest published version) whose rows propose columns,
// merged into the stored schemas and saved as the draft when asked.
#include <limits>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "contracts/ids.hpp"
#include "decode/decoder.hpp"
#include "engine/api/async_handler.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/source_access.hpp"
#include "engine/api/workspace_connector_routes.hpp"
#include "engine/api/workspace_connector_steps.hpp"
#include "engine/connectors/access.hpp"
#include "engine/control/sources.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/sign_in/tokens.hpp"
#include "engine/state/engine_state.hpp"
#include "ingest/infer/infer_sink.hpp"
#include "ingest/run/driver.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/state/state_store.hpp"
#include "rt/asio.hpp"

namespace tarvo_engine::api::workspace_connector_routes {

struct InferSchemaRequest {
  std::optional<std::string> source_id;
  std::optional<Json> config;
  std::optional<Json> secrets;
  std::optional<std::vector<std::string>> streams;
  // A body that leaves it out saves what the sample found; false only looks.
  bool apply = true;
  std::optional<std::string> sha256;
};

const decode::Struct<InferSchemaRequest>& decode_shape(decode::Tag<InferSchemaRequest>) {
  static const auto shape =
      decode::Struct<InferSchemaRequest>("InferSchemaRequest")
          .optional("sourceId", &InferSchemaRequest::source_id)
          .optional("streams", &InferSchemaRequest::streams)
          // Each may be left off a list of the values.
          .custom("config", decode::Presence::Defaulted, object_or_absent(&InferSchemaRequest::config))
          .custom("secrets", decode::Presence::Defaulted, object_or_absent(&InferSchemaRequest::secrets))
          .defaulted("apply", &InferSchemaRequest::apply)
          // The version an approval names; a list of the five values above
          // may leave it off.
          .custom("sha256", decode::Presence::Defaulted,
                  [](decode::Context& c, const decode::Node& n, InferSchemaRequest& out) {
                    if (decode::is_null(c, n)) return true;
                    return decode::Codec<std::string>::decode(c, n, out.sha256.emplace());
                  });
  return shape;
}

namespace {

constexpr Wanted kInferred{true, "No draft or published version exists for this workspace connector."};

std::size_t list_length(std::optional<std::string_view> text) {
  if (!text) return 0;
  auto j = Json::parse(*text, nullptr, false);
  return j.is_array() ? j.size() : 0;
}

// What an inference runs with: the source's config and stored secrets when
// the body names a source, else the body's own.
struct InferenceSetup {
  std::string run_source;
  Json config;
  Json secrets;
};

boost::asio::awaitable<std::expected<InferenceSetup, ApiError>> inference_setup(
    EngineState& state, const std::string& id, const InferSchemaRequest& body, const RunInputs& inputs,
    const tarvo_ingest::manifest::Manifest& manifest) {
  using Result = std::expected<InferenceSetup, ApiError>;
  InferenceSetup setup{.run_source = fmt::format("infer-{}", id),
                       .config = body.config && body.config->is_object() ? *body.config : Json::object(),
                       .secrets = body.secrets && body.secrets->is_object() ? *body.secrets : Json::object()};
  if (!inputs.source) co_return setup;
  setup.run_source = inputs.source->id;
  setup.config = inputs.source->config_object();
  // A source's stored secrets follow the same rule as in a draft run.
  if (inputs.row.version == 0) {
    if (auto refused = co_await hosts_refusal(state, id, manifest); refused) {
      co_return Result(std::unexpect, std::move(*refused));
    }
  }
  auto stored = co_await source_secrets(state, inputs.source->id);
  if (!stored) co_return Result(std::unexpect, std::move(stored.error()));
  setup.secrets = std::move(*stored);
  co_return setup;
}

// A windowed stream reads its newest window only: a sample, not its whole
// history.
void sample_only(tarvo_ingest::run::Job& job, const tarvo_ingest::manifest::Manifest& manifest) {
  for (const auto& [name, spec] : manifest.streams) {
    auto run = tarvo_ingest::run::StreamRun::defaults(spec);
    run.max_pages = std::numeric_limits<std::uint64_t>::max();
    job.runs[name] = run;
  }
}

// The parent columns the run's child streams read (an `each.from`): the
// sink keeps their values as the parents' rows go by, for the children to
// read in the same run.
std::vector<tarvo_ingest::infer::ParentLink> parent_links(const tarvo_ingest::manifest::Manifest& manifest) {
  std::vector<tarvo_ingest::infer::ParentLink> links;
  for (const auto& [_, spec] : manifest.streams) {
    if (spec.each && spec.each->from) links.push_back({spec.each->from->stream, spec.each->from->column});
  }
  return links;
}

// The sampled streams' results, and the schemas with what they added.
struct Inferred {
  control::SchemaSet merged;
  bool changed = false;
  std::map<std::string, Json> results;
};

Json quality_suggestion(const tarvo_ingest::infer::Proposal& proposal, const tarvo_ingest::manifest::StreamSpec& spec) {
  auto quality = proposal.suggest_quality(spec.output.unique_keys);
  Json suggested = Json::object();
  suggested["freshnessColumn"] = quality.freshness_column.empty() ? Json(nullptr) : Json(quality.freshness_column);
  suggested["requiredColumns"] = quality.required_columns;
  suggested["keyColumns"] = quality.key_columns;
  return suggested;
}

// One stream's result; its proposal, when it read rows, merged into the
// schemas.
Json stream_inference(const tarvo_ingest::manifest::StreamSpec& spec,
                      const std::map<std::string, tarvo_ingest::infer::Proposal>& proposals, Inferred& inferred) {
  const std::string path = spec.output.schema;
  std::optional<std::string> existing;
  if (auto it = inferred.merged.find(path); it != inferred.merged.end()) existing = it->second;
  Json result = Json::object();
  result["schemaPath"] = path;
  auto proposal = proposals.find(path);
  if (proposal == proposals.end() || proposal->second.rows == 0) {
    result["sampleRows"] = 0;
    result["addedFields"] = Json::array();
    result["totalColumns"] = list_length(existing ? std::optional<std::string_view>(*existing) : std::nullopt);
    result["suggestedQuality"] = nullptr;
    return result;
  }
  auto [text, added] =
      proposal->second.merge_into_existing(existing ? std::optional<std::string_view>(*existing) : std::nullopt);
  result["sampleRows"] = proposal->second.rows;
  Json fields = Json::array();
  for (const auto& a : added) fields.push_back(Json{{"name", a.name}, {"type", a.type}});
  result["addedFields"] = std::move(fields);
  result["totalColumns"] = list_length(text);
  result["suggestedQuality"] = quality_suggestion(proposal->second, spec);
  if (!existing || *existing != text) {
    inferred.merged[path] = text;
    inferred.changed = true;
  }
  return result;
}

Inferred inferred_streams(const tarvo_ingest::manifest::Manifest& manifest, const std::vector<std::string>& sampled,
                          const std::map<std::string, tarvo_ingest::infer::Proposal>& proposals,
                          const std::map<std::string, std::string>& stream_errors, control::SchemaSet schemas) {
  Inferred inferred{.merged = std::move(schemas)};
  for (const auto& name : sampled) {
    const auto* spec = spec_of(manifest, name);
    if (!spec) continue;
    Json result = stream_inference(*spec, proposals, inferred);
    if (auto e = stream_errors.find(name); e != stream_errors.end()) result["error"] = e->second;
    inferred.results[name] = std::move(result);
  }
  return inferred;
}

std::map<std::string, std::string> stream_errors(const tarvo_ingest::run::RunOutcome& outcome,
                                                 const std::vector<std::string>& hidden) {
  std::map<std::string, std::string> out;
  for (const auto& r : outcome.streams) {
    if (r.error) out[r.stream] = tarvo_ingest::run::redact(r.error->message, hidden);
  }
  return out;
}

// Saves the merged schemas as the connector's draft, beside the version's
// own manifest and fixtures.
boost::asio::awaitable<std::expected<void, ApiError>> save_inferred(EngineState& state, const std::string& id,
                                                                    const WorkspaceConnectorRow& row,
                                                                    const control::SchemaSet& merged) {
  Json object = Json::object();
  for (const auto& [k, v] : merged) object[k] = v;
  control::WorkspaceConnectorDraft draft{.id = id,
                                         .yaml = row.yaml,
                                         .schemas_json = object.dump(),
                                         .fixtures_json = row.fixtures_json,
                                         .sha256 = {},
                                         .created_by = row.created_by};
  draft.sha256 = sha256_hex(draft.yaml, draft.schemas_json);
  // Saved over the version the inference read only: a draft saved or a
  // version published while it ran is the user's newer work, kept as it is.
  auto saving = [&state, draft, version = row.version, sha = row.sha256] {
    return control::save_workspace_connector_draft_over(state.control(), draft, version, sha);
  };
  auto saved = co_await step(state, std::move(saving));
  if (!saved && saved.error().kind == control::WorkspaceConnectorErrorKind::DraftChanged)
    co_return std::expected<void, ApiError>(std::unexpect, ApiError(409, message(saved.error())));
  if (!saved) co_return std::expected<void, ApiError>(std::unexpect, storage(saved.error()));
  co_return std::expected<void, ApiError>{};
}

Json inference_answer(const std::string& id, const tarvo_ingest::run::RunOutcome& outcome,
                      const std::vector<std::string>& hidden, bool stream_failed, bool canceled, bool applied,
                      std::map<std::string, Json> results) {
  std::optional<std::string> error;
  if (outcome.error) error = tarvo_ingest::run::redact(outcome.error->message, hidden);
  // A canceled sample did not succeed, though nothing in it failed.
  if (canceled && !error) error = "The run was canceled before it finished.";
  Json out = Json::object();
  out["id"] = id;
  out["ok"] = !error && !stream_failed;
  out["applied"] = applied;
  if (error) out["error"] = *error;
  Json streams = Json::object();
  for (auto& [name, r] : results) streams[name] = std::move(r);
  out["streams"] = std::move(streams);
  return out;
}

}  // namespace

void infer_schema(Call call) {
  auto work = [](EngineState& state, Call& c, const InferSchemaRequest& body) -> boost::asio::awaitable<Outcome> {
    const std::string id = c.param("id");
    auto run = co_await checked_run(state, id, kInferred, "Connector", body.source_id, std::nullopt);
    if (!run) co_return std::unexpected(std::move(run.error()));
    auto& [inputs, checked] = *run;
    auto connector = connector_of(std::move(checked.manifest), inputs.row.sha256);
    // The streams the run has: a connector whose setup lists tables runs one
    // stream per listed table, named by it, in place of its template stream.
    const Json run_config = inputs.source                             ? inputs.source->config_object()
                            : body.config && body.config->is_object() ? *body.config
                                                                      : Json::object();
    if (auto unknown = unknown_stream(*connectors::run_manifest(connector, run_config), body.streams, "Connector", id))
      co_return std::unexpected(std::move(*unknown));
    if (auto changed = other_version(inputs.row, body.sha256, id)) co_return std::unexpected(std::move(*changed));
    auto setup = co_await inference_setup(state, id, body, inputs, connector.manifest());
    if (!setup) co_return std::unexpected(std::move(setup.error()));
    const std::vector<std::string> hidden = secret_values(setup->secrets);
    auto access = access_for(state, setup->run_source, setup->config, setup->secrets);
    if (inputs.source && connector.renews_tokens()) {
      // With the source's credentials it spends the source's refresh token
      // as a sync does: the one given in its place is the source's from now on.
      access.tokens =
          std::make_shared<sign_in::KeychainTokens>(state.secrets(), sign_in::source_record(inputs.source->id));
    }
    auto label = fmt::format("infer-schema-{}", tarvo_contracts::ids::new_uuid());
    auto job = run_job(state, access, connector, std::move(label), body.streams);
    if (!job) co_return std::unexpected(std::move(job.error()));
    const auto ran = (*job)->manifest;
    sample_only(**job, *ran);
    tarvo_ingest::infer::InferSink sink(parent_links(*ran));
    auto cursors = tarvo_ingest::state::FileState::in_memory();
    CollectingEvents events(hidden);
    // With a source's credentials it stops when the source is removed, as a
    // draft run does: it went on asking with the removed source's key.
    // Without one, the engine's stop still ends it.
    const std::string stopper = inputs.source ? source_run_stopper(inputs.source->id)
                                              : fmt::format("schema-inference:{}", tarvo_contracts::ids::new_uuid());
    state.running().attach(stopper, rt::AbortHandle{}, (*job)->stop);
    struct Detach {
      EngineState& state;
      std::string id;
      ~Detach() { state.running().detach(id); }
    };
    tarvo_ingest::run::RunOutcome outcome;
    {
      Detach detach{state, stopper};
      // A source removed while its credentials were read found nothing of
      // this inference to stop: the inference is for no source, and asks
      // nothing.
      if (inputs.source) {
        auto reading = [&state, source_id = inputs.source->id] {
          return control::sources::source(state.control(), source_id);
        };
        auto still = co_await step(state, std::move(reading));
        if (!still) co_return std::unexpected(ApiError::internal(still.error()));
        if (!*still) co_return std::unexpected(ApiError(404, "No source with this id."));
      }
      // Named before the co_await: GCC 12 destroys an aggregate temporary
      // among the awaited call's arguments (a bare `{}` for the hooks) twice.
      const tarvo_ingest::run::RunHooks hooks{};
      outcome = co_await tarvo_ingest::run::run_connector_streams(**job, sink, cursors, events, hooks);
    }
    const bool canceled = (*job)->stop->load();
    auto errors = stream_errors(outcome, hidden);
    auto inferred = inferred_streams(*ran, streams_or_all(body.streams, *ran), std::move(sink).proposals(), errors,
                                     std::move(checked.schemas));
    bool applied = false;
    // A canceled sample is cut short: nothing of it is saved.
    if (body.apply && inferred.changed && !canceled) {
      auto saved = co_await save_inferred(state, id, inputs.row, inferred.merged);
      if (!saved) co_return std::unexpected(std::move(saved.error()));
      applied = true;
    }
    co_return json_value(
        200, inference_answer(id, outcome, hidden, !errors.empty(), canceled, applied, std::move(inferred.results)));
  };
  async_body<InferSchemaRequest>(std::move(call), std::move(work));
}

}  // namespace tarvo_engine::api::workspace_connector_routes
