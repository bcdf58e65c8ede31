// The routes and steps that ask the destination itself: a list made for a
// sync's settings, a destination action (or its dry run), an object's fields
// and the lists a sync of it may send into. Each builds a connector job of
// 16 MiB labelled "lists" with the destination's stored sign-in.
#include <chrono>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "decode/json_reader.hpp"
#include "engine/api/async_handler.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/sync_steps.hpp"
#include "engine/connectors/access.hpp"
#include "engine/destinations/connector.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/sign_in/tokens.hpp"
#include "engine/state/engine_state.hpp"
#include "ingest/destination/actions.hpp"
#include "ingest/destination/descriptions.hpp"
#include "ingest/http/answer.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/oauth/credentials.hpp"
#include "ingest/paginate/page.hpp"
#include "ingest/run/context.hpp"
#include "ingest/run/credentials.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/options.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/template/templates.hpp"
#include "rt/runtime.hpp"
#include "slog/slog.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::api::sync_routes {

namespace {

using Json = nlohmann::ordered_json;
namespace dest = tarvo_ingest::destination;
namespace run = tarvo_ingest::run;
using tarvo_ingest::error::IngestError;

constexpr const char* kTarget = "tarvo_engine::api::sync_routes";
constexpr std::uint64_t kListsMemory = 16 * 1024 * 1024;

ApiError ingest_answer(const IngestError& e) { return from_connector(connectors::ConnectorError::from(e)); }

// The destination's connector job for one-off requests.
boost::asio::awaitable<std::expected<std::shared_ptr<run::Job>, ApiError>> lists_job(
    EngineState& state, const ResolvedDestination& destination) {
  const std::string record = "destination:" + destination.row.id;
  auto secrets = co_await step(state, [&]() -> std::expected<Json, ApiError> {
    auto loaded = state.secrets()->load(record);
    if (loaded) return std::move(*loaded);
    if (secrets::is_missing(loaded.error())) return Json::object();
    return std::unexpected(ApiError::internal(loaded.error()));
  });
  if (!secrets) co_return std::unexpected(std::move(secrets.error()));
  auto connector = destinations::file_connector(*destination.file);
  std::shared_ptr<tarvo_ingest::oauth::TokenStore> tokens;
  if (connector.browser_sign_in()) tokens = std::make_shared<sign_in::KeychainTokens>(state.secrets(), record);
  auto access = destinations::access(state, destination.row.id, destination.row.config, *secrets, std::move(tokens));
  // A refresh token the provider rotates is replaced in the record by the one
  // it gives back, or the next call sends the spent one.
  if (connector.renews_tokens()) access.tokens = std::make_shared<sign_in::KeychainTokens>(state.secrets(), record);
  auto memory = tarvo_ingest::memory::JobMemory::create(rt::executor(state.runtime()), kListsMemory);
  auto job = access.job_of(connector, "lists", std::move(memory));
  if (!job) co_return std::unexpected(from_connector(job.error()));
  co_return std::move(*job);
}

// The job's template context at the current time with `add` applied.
std::expected<Json, IngestError> context_of(const run::Job& job, const tarvo_ingest::template_::Templates& templates,
                                            const std::function<void(Json&)>& add) {
  auto now = tarvo_ingest::template_::Instant::from(std::chrono::system_clock::now());
  auto base = run::base_context(job, now, templates);
  if (!base) return base;
  add(*base);
  return base;
}

struct OneAnswer {
  std::uint16_t status = 0;
  std::string body;
  tarvo_ingest::http::Headers headers;
};

// The value an action's output path names in its answer: the body's member
// at the path, or, when the body holds none and the path is
// "headers.<name>", the answer's header of that name (any case), kept when
// it is visible ASCII. A Rest.li create answers with an empty body and the
// new entity's key in x-restli-id.
std::optional<Json> output_value(const Json& body, const OneAnswer& answer, std::string_view path) {
  if (!body.is_discarded()) {
    const Json* found = tarvo_ingest::http::at_path(body, path);
    if (found && !found->is_null()) return *found;
  }
  constexpr std::string_view kHeaders = "headers.";
  if (!path.starts_with(kHeaders) || path.size() == kHeaders.size()) return std::nullopt;
  const std::string_view name = path.substr(kHeaders.size());
  for (const auto& [n, value] : answer.headers) {
    if (!text::iequals(n, name)) continue;
    if (value.empty() || !tarvo_ingest::http::visible_ascii(value)) return std::nullopt;
    return Json(value);
  }
  return std::nullopt;
}

// Sends one request of the destination file with the job's credentials,
// limits and error rules; errors come back with the secret values hidden.
boost::asio::awaitable<std::expected<OneAnswer, IngestError>> send_one(
    const run::Job& job, const tarvo_ingest::manifest::RequestSpec& request, const std::function<void(Json&)>& add) {
  tarvo_ingest::template_::Templates templates;
  const Json secrets = run::secret_values(*job.manifest, *job.config, *job.secrets);
  auto creds = run::credentials(job);
  if (!creds) co_return std::unexpected(run::Redactor(secrets).error(std::move(creds.error())));
  run::Redactor redactor(secrets, *creds);
  tarvo_ingest::http::Counters counters;
  auto limiter = job.limiter ? job.limiter : std::make_shared<tarvo_ingest::limits::Limiter>();
  tarvo_ingest::limits::JobLimits limits(limiter, job.usage, job.stop, job.source);
  auto base = context_of(job, templates, add);
  if (!base) co_return std::unexpected(redactor.error(std::move(base.error())));
  auto client = run::client(job, templates, counters, limits, *creds);
  const Json with = run::with_secrets(*base, secrets);
  const bool resend = request.method == tarvo_ingest::manifest::Method::Get || request.idempotent;
  tarvo_ingest::http::Client::BuildStep build = [&client, &request, &with] {
    return client.build(request, with, with, tarvo_ingest::paginate::Page{}, nullptr);
  };
  auto sent = co_await client.send(*base, std::move(build), request.budget, false, resend);
  if (!sent) co_return std::unexpected(redactor.error(std::move(sent.error())));
  co_return OneAnswer{sent->answer.status, std::string(sent->answer.body.text()), sent->answer.headers};
}

const dest::ObjectSpec* object_named(const dest::DestinationFile& file, std::string_view name) {
  for (const auto& [n, spec] : file.objects) {
    if (n == name) return &spec;
  }
  return nullptr;
}

std::string_view safety_name(dest::actions::ActionSafety s) {
  using S = dest::actions::ActionSafety;
  switch (s) {
    case S::ReadOnly:
      return "read_only";
    case S::Draft:
      return "draft";
    case S::Mutating:
      return "mutating";
    case S::Destructive:
      return "destructive";
  }
  return "mutating";
}

std::string_view safety_variant(dest::actions::ActionSafety s) {
  using S = dest::actions::ActionSafety;
  switch (s) {
    case S::ReadOnly:
      return "ReadOnly";
    case S::Draft:
      return "Draft";
    case S::Mutating:
      return "Mutating";
    case S::Destructive:
      return "Destructive";
  }
  return "Mutating";
}

std::string_view method_name(tarvo_ingest::manifest::Method m) {
  using M = tarvo_ingest::manifest::Method;
  switch (m) {
    case M::Get:
      return "GET";
    case M::Post:
      return "POST";
    case M::Delete:
      return "DELETE";
  }
  return "GET";
}

struct RunActionBody {
  Json inputs = Json::object();
  bool approved = false;
  bool dry_run = false;
  std::optional<std::string> idempotency_key;
};

// The inputs are named values; anything else is refused rather than taken
// for no inputs, which would run the action on its defaults alone.
bool inputs_object(decode::Context& c, const decode::Node& n, RunActionBody& out) {
  return decode::expect_mapping(c, n) && decode::decode_json(c, n, out.inputs);
}

const decode::Struct<RunActionBody>& decode_shape(decode::Tag<RunActionBody>) {
  static const auto shape = decode::Struct<RunActionBody>("RunActionBody")
                                .custom("inputs", decode::Presence::Defaulted, inputs_object)
                                .defaulted("approved", &RunActionBody::approved)
                                .defaulted("dryRun", &RunActionBody::dry_run)
                                .optional("idempotencyKey", &RunActionBody::idempotency_key);
  return shape;
}

Json choice_json(const tarvo_ingest::setup::Choice& c) {
  Json out{{"value", c.value}, {"label", c.label}};
  if (!c.shown.empty()) {
    Json details = Json::array();
    for (const auto& d : c.shown) details.push_back(Json{{"label", d.label}, {"value", d.value}});
    out["details"] = std::move(details);
  }
  return out;
}

std::expected<ResolvedDestination, ApiError> resolve(EngineState& state, const std::string& id) {
  return file_of(state, id);
}

}  // namespace

boost::asio::awaitable<std::expected<dest::sync::SyncSettings, ApiError>> made_target(
    EngineState& state, const ResolvedDestination& destination, dest::sync::SyncSettings settings) {
  const auto* object = object_named(*destination.file, settings.object);
  if (!object || !object->target || !settings.target) co_return settings;
  if (settings.target->id && !text::trim_ascii(*settings.target->id).empty()) co_return settings;
  const std::string name(text::trim_ascii(settings.target->name.value_or("")));
  auto job = co_await lists_job(state, destination);
  if (!job) co_return std::unexpected(std::move(job.error()));
  const auto& create = object->target->create;
  auto answer = co_await send_one(**job, create.request, [&](Json& context) {
    context["target"] = Json{{"id", nullptr}, {"name", name}};
  });
  if (!answer) co_return std::unexpected(ingest_answer(answer.error()));
  Json parsed = Json::parse(answer->body, nullptr, false);
  const Json* found = parsed.is_discarded() ? nullptr : tarvo_ingest::http::at_path(parsed, create.id);
  std::string id;
  if (found && found->is_string() && !found->get<std::string>().empty()) {
    id = found->get<std::string>();
  } else if (found && found->is_number()) {
    id = found->dump();
  } else {
    co_return std::unexpected(
        ingest_answer(IngestError{.kind = tarvo_ingest::error::ErrorKind::Data,
                                  .message = fmt::format("{} made the list but its answer has no id at {}.",
                                                         destination.file->manifest.display_name, create.id)}));
  }
  slog::info(kTarget, "made a list to send to", {slog::str("destination", destination.row.id), slog::str("list", id)});
  settings.target->id = id;
  settings.target->name = name;
  co_return settings;
}

boost::asio::awaitable<Outcome> run_action(EngineState& state, std::string id, std::string name, ActionRun body) {
  {
    auto destination = co_await step(state, [&] { return resolve(state, id); });
    if (!destination) co_return std::unexpected(std::move(destination.error()));
    const dest::actions::ActionSpec* action = nullptr;
    for (const auto& [n, spec] : destination->file->actions) {
      if (n == name) action = &spec;
    }
    if (!action) {
      co_return std::unexpected(ApiError(404, fmt::format("{} has no action `{}`.", destination->row.name, name)));
    }
    auto job = co_await lists_job(state, *destination);
    if (!job) co_return std::unexpected(std::move(job.error()));
    auto started = std::chrono::steady_clock::now();
    auto inputs = dest::actions::validate_and_resolve_inputs(*action, body.inputs);
    if (!inputs) co_return std::unexpected(ingest_answer(inputs.error()));
    if (!body.dry_run && action->requires_approval() && !body.approved) {
      co_return std::unexpected(ingest_answer(
          IngestError{.kind = tarvo_ingest::error::ErrorKind::Permission,
                      .message = fmt::format("Action `{}` ({}) requires explicit approval (`approved: true`).", name,
                                             safety_variant(action->safety))}));
    }
    auto add = [&](Json& context) {
      context["inputs"] = *inputs;
      if (body.idempotency_key) context["idempotency_key"] = *body.idempotency_key;
    };
    auto elapsed = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    };
    Json result{{"action", name}, {"safety", safety_name(action->safety)}, {"dryRun", body.dry_run}};
    if (body.dry_run) {
      tarvo_ingest::template_::Templates templates;
      auto context = context_of(**job, templates, add);
      if (!context) co_return std::unexpected(ingest_answer(context.error()));
      const auto& request = action->request;
      auto url = tarvo_ingest::template_::render_text(templates, request.url, nlohmann::json(*context));
      if (!url) co_return std::unexpected(ingest_answer(url.error()));
      Json params = Json::object();
      for (const auto& [key, value] : request.params) {
        if (const auto* text = std::get_if<std::string>(&value.value)) {
          auto r = tarvo_ingest::template_::render_text(templates, *text, nlohmann::json(*context));
          if (!r) co_return std::unexpected(ingest_answer(r.error()));
          params[key] = *r;
        } else {
          Json list = Json::array();
          for (const auto& item : std::get<std::vector<std::string>>(value.value)) {
            auto r = tarvo_ingest::template_::render_text(templates, item, nlohmann::json(*context));
            if (!r) co_return std::unexpected(ingest_answer(r.error()));
            list.push_back(*r);
          }
          params[key] = std::move(list);
        }
      }
      Json rendered = nullptr;
      if (request.json) {
        auto b = dest::actions::render_json_preview(*request.json, templates, *context);
        if (!b) co_return std::unexpected(ingest_answer(b.error()));
        rendered = std::move(*b);
      }
      result["status"] = 0;
      result["outputs"] = Json::object();
      result["previewRequest"] = Json{
          {"method", method_name(request.method)}, {"url", *url}, {"params", std::move(params)}, {"body", rendered}};
      result["durationMs"] = elapsed();
      co_return json_value(200, result);
    }
    auto answer = co_await send_one(**job, action->request, add);
    if (!answer) co_return std::unexpected(ingest_answer(answer.error()));
    Json outputs = Json::object();
    // An answer nested past any answer's depth gives no outputs: an output
    // is copied into the result and written out once a level.
    Json parsed = decode::nests_deeper_than(answer->body, decode::kOutsideNesting)
                      ? Json(Json::value_t::discarded)
                      : Json::parse(answer->body, nullptr, false);
    for (const auto& [output, path] : action->outputs) {
      if (auto value = output_value(parsed, *answer, path)) outputs[output] = std::move(*value);
    }
    result["status"] = answer->status;
    result["outputs"] = std::move(outputs);
    result["durationMs"] = elapsed();
    co_return json_value(200, result);
  }
}

void run_destination_action(Call call) {
  async_body<RunActionBody>(
      std::move(call), [](EngineState& state, Call& c, const RunActionBody& body) -> boost::asio::awaitable<Outcome> {
        // Named before the co_await: GCC 12 destroys a braced temporary among
        // the awaited call's arguments twice, which frees an engaged optional
        // text (the idempotency key) twice.
        ActionRun run{body.inputs, body.idempotency_key, body.approved, body.dry_run};
        co_return co_await run_action(state, c.param("id"), c.param("action"), std::move(run));
      });
}

void object_fields(Call call) {
  async(std::move(call), [](Call& c) -> boost::asio::awaitable<Outcome> {
    auto& state = *c.state;
    std::string id = c.param("id");
    std::string name = c.param("object");
    auto destination = co_await step(state, [&] { return resolve(state, id); });
    if (!destination) co_return std::unexpected(std::move(destination.error()));
    const auto* object = object_named(*destination->file, name);
    if (!object) {
      co_return std::unexpected(ApiError(404, fmt::format("{} has no object `{}`.", destination->row.name, name)));
    }
    auto job = co_await lists_job(state, *destination);
    if (!job) co_return std::unexpected(std::move(job.error()));
    Json fields = dest::to_json(object->info(name))["fields"];
    if (object->fields_from) {
      auto read = co_await run::read_option_list(**job, *object->fields_from);
      if (!read) co_return std::unexpected(ingest_answer(read.error()));
      std::set<std::string> own;
      for (const auto& [field, spec] : object->fields) own.insert(field);
      for (const auto& choice : read->choices) {
        if (own.contains(choice.value)) continue;
        fields.push_back(Json{{"name", choice.value},
                              {"label", choice.label},
                              {"description", ""},
                              {"required", false},
                              {"kind", "string"},
                              {"generated", false},
                              {"hashed", false},
                              {"phone", false},
                              {"suggest", Json::array()}});
      }
    }
    co_return json_value(200, Json{{"data", std::move(fields)}});
  });
}

void object_targets(Call call) {
  async(std::move(call), [](Call& c) -> boost::asio::awaitable<Outcome> {
    auto& state = *c.state;
    std::string id = c.param("id");
    std::string name = c.param("object");
    auto destination = co_await step(state, [&] { return resolve(state, id); });
    if (!destination) co_return std::unexpected(std::move(destination.error()));
    const auto* object = object_named(*destination->file, name);
    if (!object || !object->target) {
      co_return std::unexpected(
          ApiError(404, fmt::format("{} has no lists to pick for {}.", destination->row.name, name)));
    }
    auto job = co_await lists_job(state, *destination);
    if (!job) co_return std::unexpected(std::move(job.error()));
    auto read = co_await run::read_option_list(**job, object->target->options);
    if (!read) co_return std::unexpected(ingest_answer(read.error()));
    Json data = Json::array();
    for (const auto& choice : read->choices) data.push_back(choice_json(choice));
    co_return json_value(200, Json{{"data", std::move(data)}});
  });
}

}  // namespace tarvo_engine::api::sync_routes
