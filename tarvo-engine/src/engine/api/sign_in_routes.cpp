#include "engine/api/sign_in_routes.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "engine/api/async_handler.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/source_access.hpp"
#include "engine/api/source_routes.hpp"
#include "engine/connectors/access.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/destinations.hpp"
#include "engine/control/sources.hpp"
#include "engine/destinations/connector.hpp"
#include "engine/destinations/push.hpp"
#include "engine/jobs/start.hpp"
#include "engine/jobs/usage_store.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/sign_in/options.hpp"
#include "engine/sign_in/tokens.hpp"
#include "engine/state/engine_state.hpp"
#include "ingest/destination/destination_file.hpp"
#include "ingest/http/form.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/oauth/exchange_client.hpp"
#include "ingest/oauth/sign_in.hpp"
#include "ingest/run/check.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/template/templates.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"
#include "text/secrets.hpp"

namespace tarvo_engine::sign_in {

const decode::Enum<SignInRole>& decode_shape(decode::Tag<SignInRole>) {
  static const decode::Enum<SignInRole> shape("SignInRole", {
                                                                {"source", SignInRole::Source},
                                                                {"destination", SignInRole::Destination},
                                                            });
  return shape;
}

}  // namespace tarvo_engine::sign_in

namespace tarvo_engine::api::sign_in_routes {

struct StartSignIn {
  std::optional<std::vector<std::string>> access;
  std::optional<sign_in::SignInRole> role;
};

struct FinishSignIn {
  std::string callback;
};

struct Reconnect {
  std::string sign_in;
};

const decode::Struct<StartSignIn>& decode_shape(decode::Tag<StartSignIn>) {
  static const auto shape = decode::Struct<StartSignIn>("StartSignIn", decode::Unknown::Refuse)
                                .optional("access", &StartSignIn::access)
                                .optional("role", &StartSignIn::role);
  return shape;
}

const decode::Struct<FinishSignIn>& decode_shape(decode::Tag<FinishSignIn>) {
  static const auto shape = decode::Struct<FinishSignIn>("FinishSignIn").required("callback", &FinishSignIn::callback);
  return shape;
}

const decode::Struct<Reconnect>& decode_shape(decode::Tag<Reconnect>) {
  static const auto shape = decode::Struct<Reconnect>("Reconnect").required("signIn", &Reconnect::sign_in);
  return shape;
}

namespace {

using Json = nlohmann::ordered_json;
using connectors::Connector;
using sign_in::SignInRole;
using tarvo_ingest::oauth::Tokens;
using Oauth2 = tarvo_ingest::manifest::AuthSpec::Oauth2;

constexpr std::string_view kTarget = "tarvo_engine::api::sign_in_routes";
constexpr std::uint64_t kSignInMemory = 64ull << 20;

ApiError from_ingest(const tarvo_ingest::error::IngestError& e) {
  return from_connector(connectors::ConnectorError::from(e));
}
ApiError from_sign_in(const sign_in::SignInError& e) {
  return ApiError(static_cast<std::uint16_t>(e.status()), e.message());
}

const Oauth2* oauth_of(const Connector& c) { return std::get_if<Oauth2>(&c.manifest().auth.kind); }

// The origin a test points the connector's requests at: the only place the
// sign-in service may be reached over plain http.
std::optional<tarvo_ingest::http::Url> test_origin(EngineState& state, const Connector& connector) {
  const auto& bases = state.overrides().connector_bases;
  auto it = bases.find(connector.id());
  if (it == bases.end()) return std::nullopt;
  return tarvo_ingest::http::parse_url(it->second);
}

// The sign-in service's address. It receives authorization codes and
// answers tokens, so it is held to the https rule of every credentialed
// exchange.
std::expected<tarvo_ingest::http::Url, ApiError> service_base(EngineState& state, const Connector& connector) {
  auto base = state.overrides().sign_in();
  if (!base) return std::unexpected(from_connector(base.error()));
  if (auto ok = tarvo_ingest::http::credentialed_address_ok(*base, test_origin(state, connector)); !ok) {
    return std::unexpected(from_ingest(ok.error()));
  }
  return *base;
}

Json choice_json(const tarvo_ingest::setup::Choice& c) {
  Json out = Json::object();
  out["value"] = c.value;
  out["label"] = c.label;
  if (!c.shown.empty()) {
    Json details = Json::array();
    for (const auto& d : c.shown) details.push_back(Json{{"label", d.label}, {"value", d.value}});
    out["details"] = std::move(details);
  }
  return out;
}

// A JSON value as a sentence shows it: a text as it stands, anything else
// in its compact form.
std::string value_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

bool blank_body(std::string_view body) {
  return std::all_of(body.begin(), body.end(),
                     [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r'; });
}

// ---- handlers ----

void start_sign_in(Call call) {
  StartSignIn body;
  if (!blank_body(call.request.body)) {
    auto read = decode::from_json<StartSignIn>(call.request.body);
    if (!read) {
      call.answer(std::unexpected(ApiError(400, read.error().detail())));
      return;
    }
    body = std::move(*read);
  }
  auto work = [body = std::move(body)](Call& c) -> boost::asio::awaitable<Outcome> {
    EngineState& state = *c.state;
    const SignInRole role = body.role.value_or(SignInRole::Source);
    auto signer = Signer::of(role, c.param("id"));
    if (!signer) co_return std::unexpected(std::move(signer.error()));
    const Connector& connector = signer->connector();
    const auto info = signer->info();
    const Oauth2* oauth = oauth_of(connector);
    if (!oauth) {
      co_return std::unexpected(ApiError(400, fmt::format("{} doesn't sign in with a browser.", info.display_name)));
    }
    std::vector<std::string> access;
    if (role == SignInRole::Destination && !body.access) {
      for (const auto& [name, _] : oauth->access) access.push_back(name);
    } else {
      access = body.access.value_or(std::vector<std::string>{});
    }
    for (const auto& name : access) {
      bool offered = std::any_of(oauth->access.begin(), oauth->access.end(),
                                 [&](const auto& entry) { return entry.first == name; });
      if (!offered) {
        co_return std::unexpected(ApiError(400, fmt::format("{} has no access named {}.", info.display_name, name)));
      }
    }
    auto base = service_base(state, connector);
    if (!base) co_return std::unexpected(std::move(base.error()));
    auto started = state.sign_ins().start(role, connector.id(), oauth->service, std::move(access));
    if (!started) co_return std::unexpected(from_sign_in(started.error()));
    auto url = tarvo_ingest::oauth::SignIn(*base).authorize_url(started->attempt);
    if (!url) co_return std::unexpected(from_ingest(url.error()));
    slog::info(kTarget, "sign-in started",
               {slog::str("connector", connector.id()), slog::str("role", sign_in::role_text(role))});
    Json out = Json::object();
    out["attempt"] = started->id;
    out["url"] = url->text();
    co_return json_value(201, out);
  };
  async(std::move(call), std::move(work));
}

// The account values of a finished sign-in, read with the job.
boost::asio::awaitable<std::expected<Json, ApiError>> account_values(const tarvo_ingest::run::Job& job,
                                                                     const Oauth2& oauth) {
  using Result = std::expected<Json, ApiError>;
  Json values = Json::object();
  if (!oauth.account) co_return values;
  auto answer = co_await tarvo_ingest::run::run_connector_check(job, oauth.account->request, true);
  if (!answer) co_return Result(std::unexpect, from_ingest(answer.error()));
  nlohmann::json context = nlohmann::json::parse(answer->context.dump());
  context["secrets"] = nlohmann::json::parse(job.secrets ? job.secrets->dump() : std::string("{}"));
  context["response"] = answer->body ? nlohmann::json::parse(answer->body->dump()) : nlohmann::json(nullptr);
  tarvo_ingest::template_::Templates templates;
  // The answer may quote the new tokens back, and a template's failure may
  // name what it read: the failure shown has the secrets hidden.
  const tarvo_ingest::run::Redactor& redactor = answer->redactor;
  for (const auto& [name, text] : oauth.account->values) {
    auto value = tarvo_ingest::template_::render_text(templates, text, context);
    if (!value) co_return Result(std::unexpect, from_ingest(redactor.error(value.error())));
    values[name] = std::move(*value);
  }
  co_return values;
}

// What a finish answers: the attempt, its connector and role, the account
// values read and the name a new source takes by default.
Json finished_json(std::string_view id, const Connector& connector, SignInRole role, Json values, std::string name) {
  Json out = Json::object();
  out["attempt"] = id;
  out["connector"] = connector.id();
  out["role"] = sign_in::role_text(role);
  out["values"] = std::move(values);
  out["name"] = std::move(name);
  return out;
}

// Gives a claimed code back when the finish ends before its sign-in is
// stored (a stored one holds it for good).
class ClaimedCode {
 public:
  ClaimedCode(sign_in::SignIns& sign_ins, std::string id, std::string code)
      : sign_ins_(sign_ins), id_(std::move(id)), code_(std::move(code)) {}
  ClaimedCode(const ClaimedCode&) = delete;
  ClaimedCode& operator=(const ClaimedCode&) = delete;
  ~ClaimedCode() { sign_ins_.release(id_, code_); }

 private:
  sign_in::SignIns& sign_ins_;
  std::string id_;
  std::string code_;
};

void finish_sign_in(Call call) {
  auto work = [](EngineState& state, Call& c, const FinishSignIn& body) -> boost::asio::awaitable<Outcome> {
    const std::string id = c.param("attempt");
    auto pending = state.sign_ins().attempt(id);
    if (!pending) co_return std::unexpected(from_sign_in(pending.error()));
    auto signer = Signer::of(pending->role, pending->connector);
    if (!signer) co_return std::unexpected(std::move(signer.error()));
    const Connector& connector = signer->connector();
    const Oauth2* oauth = oauth_of(connector);
    if (!oauth)
      co_return std::unexpected(
          ApiError(400, fmt::format("{} doesn't sign in with a browser.", signer->info().display_name)));
    auto code = pending->attempt.code(body.callback);
    if (!code) co_return std::unexpected(from_ingest(code.error()));
    auto base = service_base(state, connector);
    if (!base) co_return std::unexpected(std::move(base.error()));
    const auto info = signer->info();
    // A return handed over again answers as the first did: its code is
    // never sent twice.
    auto claimed = state.sign_ins().claim(id, *code);
    if (!claimed) co_return std::unexpected(from_sign_in(claimed.error()));
    if (*claimed) {
      Json values = (*claimed)->values ? *(*claimed)->values : Json::object();
      std::string name = info.default_source_name(values);
      co_return json_value(200, finished_json(id, connector, pending->role, std::move(values), std::move(name)));
    }
    const ClaimedCode held(state.sign_ins(), id, *code);
    // The exchange carries the code and verifier: https only, no redirect
    // followed (the transport follows none), plain http only toward a
    // test's local stand-in, and public addresses unless it is one.
    auto origin = test_origin(state, connector);
    tarvo_ingest::oauth::ExchangeClient client{
        .runtime = &state.runtime(),
        .transport = tarvo_ingest::http::Transport::create(state.runtime(), {.public_only = !origin.has_value()}),
        .plain_http_origin = origin};
    // The service lives in this frame: the exchange's frame refers to it.
    const tarvo_ingest::oauth::SignIn service(*base);
    auto exchange = service.token(client, pending->attempt.service, info.display_name,
                                  tarvo_ingest::oauth::CodeGrant{*code, pending->attempt.verifier});
    auto tokens = co_await std::move(exchange);
    if (!tokens) {
      // The exchange's own secrets, should the service quote them in a refusal.
      const std::string sent[] = {*code, pending->attempt.verifier};
      const text::SecretHider hider(sent);
      auto refused = std::move(tokens.error());
      refused.message = hider.hide(refused.message);
      if (refused.body) refused.body = hider.hide(*refused.body);
      if (refused.detail) refused.detail = hider.hide(*refused.detail);
      co_return std::unexpected(from_ingest(refused));
    }
    auto job = signed_in_job(state, connector, id, *tokens);
    if (!job) co_return std::unexpected(std::move(job.error()));
    auto values = co_await account_values(*job->first, *oauth);
    if (!values) co_return std::unexpected(std::move(values.error()));
    std::string name = info.default_source_name(*values);
    Tokens kept = job->second->latest().value_or(*tokens);
    sign_in::SignedIn signed_in{
        .tokens = std::move(kept), .values = std::make_shared<const Json>(*values), .access = pending->attempt.access};
    if (auto done = state.sign_ins().finish(id, std::move(signed_in), *code); !done) {
      co_return std::unexpected(from_sign_in(done.error()));
    }
    slog::info(kTarget, "signed in",
               {slog::str("connector", connector.id()), slog::str("role", sign_in::role_text(pending->role))});
    co_return json_value(200, finished_json(id, connector, pending->role, std::move(*values), std::move(name)));
  };
  async_body<FinishSignIn>(std::move(call), std::move(work));
}

void sign_in_options(Call call) {
  auto work = [](Call& c) -> boost::asio::awaitable<Outcome> {
    EngineState& state = *c.state;
    const std::string id = c.param("attempt");
    const std::string field = c.param("field");
    auto pending = state.sign_ins().attempt(id);
    if (!pending) co_return std::unexpected(from_sign_in(pending.error()));
    auto signer = Signer::of(pending->role, pending->connector);
    if (!signer) co_return std::unexpected(std::move(signer.error()));
    auto signed_in = state.sign_ins().signed_in(id, pending->role, signer->connector().id());
    if (!signed_in) co_return std::unexpected(from_sign_in(signed_in.error()));
    auto choices = co_await read_choices(state, signer->connector(), id, *signed_in, field);
    if (!choices) co_return std::unexpected(std::move(choices.error()));
    slog::info(kTarget, "read the choices of a sign-in",
               {slog::str("connector", signer->connector().id()), slog::str("field", field),
                slog::num("choices", static_cast<std::int64_t>(choices->size()))});
    co_return json_answer(200, write_options(*choices));
  };
  async(std::move(call), std::move(work));
}

// The options entry named by the setup field `key`, if it has one.
const tarvo_ingest::manifest::OptionsSpec* options_entry(const Connector& connector, std::string_view key) {
  const auto& setup = connector.manifest().setup;
  for (const auto& field : setup.fields) {
    if (field.key != key) continue;
    if (!field.options_from) return nullptr;
    for (const auto& [name, spec] : setup.options) {
      if (name == *field.options_from) return &spec;
    }
    return nullptr;
  }
  return nullptr;
}

void reconnect_source(Call call) {
  auto work = [](EngineState& state, Call& c, const Reconnect& body) -> boost::asio::awaitable<Outcome> {
    const std::string id = c.param("id");
    auto reading = [&state, id] { return control::sources::source(state.control(), id); };
    auto source = co_await step(state, std::move(reading));
    if (!source) co_return std::unexpected(ApiError::internal(source.error()));
    if (!*source) co_return std::unexpected(ApiError(404, "No source with this id."));
    auto connector = Connector::from_id((*source)->connector);
    if (!connector) {
      co_return std::unexpected(
          ApiError::internal(errs::Error(fmt::format("unknown connector {}", (*source)->connector))));
    }
    const auto info = connector->entry()->info();
    if (!oauth_of(*connector)) {
      co_return std::unexpected(ApiError(400, fmt::format("{} doesn't sign in with a browser.", info.display_name)));
    }
    auto signed_in = state.sign_ins().signed_in(body.sign_in, SignInRole::Source, connector->id());
    if (!signed_in) co_return std::unexpected(from_sign_in(signed_in.error()));
    const Json stored = (*source)->config_object();
    if (auto same = same_account(info.display_name, "source", stored, *signed_in); !same) {
      co_return std::unexpected(std::move(same.error()));
    }
    Json config = stored;
    for (const auto& field : info.fields) {
      if (!field.options_from) continue;
      auto it = stored.find(field.key);
      if (it == stored.end() || !it->is_string()) continue;
      const std::string chosen = it->get<std::string>();
      auto choices = co_await read_choices(state, *connector, body.sign_in, *signed_in, field.key);
      if (!choices) co_return std::unexpected(std::move(choices.error()));
      auto found = std::find_if(choices->begin(), choices->end(), [&](const auto& ch) { return ch.value == chosen; });
      if (found == choices->end()) {
        co_return std::unexpected(ApiError(
            409, fmt::format("This sign-in can't read the {} {} this source reads. Sign in with an account that can.",
                             field.label, chosen)));
      }
      if (const auto* entry = options_entry(*connector, field.key)) {
        for (const auto& [name, _] : entry->values) config.erase(name);
      }
      if (found->details && found->details->is_object()) {
        for (const auto& [k, v] : found->details->items()) config[k] = v;
      }
    }
    // Tokens renewed while the choices were read are the ones to keep.
    auto latest = state.sign_ins().signed_in(body.sign_in, SignInRole::Source, connector->id());
    if (!latest) co_return std::unexpected(from_sign_in(latest.error()));
    const bool changed = config != stored;
    // One sign-in serves one record: of two uses of it at once, the first
    // to get here takes it, and the other writes nothing.
    if (!state.sign_ins().used(body.sign_in)) co_return std::unexpected(from_sign_in(sign_in::SignInError{}));
    auto saving = [&state, id, config, changed, tokens = latest->tokens,
                   access = latest->access]() -> std::expected<void, errs::Error> {
      if (changed) {
        if (auto set = control::sources::set_source_config(state.control(), id, config); !set) return set;
      }
      if (auto saved = save_source_sign_in(state, id, tokens, access); !saved) return saved;
      // The tokens are new: the mark of the old ones' refusal goes, so that
      // a sync failing for another reason leaves the schedule running, and
      // a sync that began with the old ones does not set it again. A sync
      // the new ones fail sets it.
      auto lock = state.sign_in_rounds().lock();
      state.sign_in_rounds().count(id);
      return control::sources::set_source_auth_failed(state.control(), id, std::nullopt);
    };
    auto saved = co_await step(state, std::move(saving));
    if (!saved) co_return std::unexpected(ApiError::internal(saved.error()));
    slog::info(kTarget, "source reconnected", {slog::str("source", id), slog::str("connector", connector->id())});
    auto starting = [&state, id] { return jobs::start_sync(state, id, "manual", std::nullopt); };
    auto started = co_await step(state, std::move(starting));
    if (!started && started.error().kind != jobs::StartError::Kind::Conflict) {
      co_return std::unexpected(
          ApiError(static_cast<std::uint16_t>(started.error().status()), started.error().message()));
    }
    auto again = [&state, id] { return source_routes::load_source_with_next_sync(state, id); };
    auto view = co_await step(state, std::move(again));
    if (!view) co_return std::unexpected(ApiError::internal(view.error()));
    if (!*view) co_return std::unexpected(ApiError::internal(errs::Error("the source is missing")));
    co_return json_value(200, (*view)->to_json());
  };
  async_body<Reconnect>(std::move(call), std::move(work));
}

void reconnect_destination(Call call) {
  auto work = [](EngineState& state, Call& c, const Reconnect& body) -> boost::asio::awaitable<Outcome> {
    const std::string id = c.param("id");
    auto reading = [&state, id] { return control::destinations::destination(state.control(), id); };
    auto destination = co_await step(state, std::move(reading));
    if (!destination) co_return std::unexpected(ApiError::internal(destination.error()));
    if (!*destination) co_return std::unexpected(ApiError(404, "No destination with this id."));
    auto signer = Signer::of(SignInRole::Destination, (*destination)->connector);
    if (!signer) co_return std::unexpected(std::move(signer.error()));
    const auto info = signer->info();
    if (!oauth_of(signer->connector())) {
      co_return std::unexpected(ApiError(400, fmt::format("{} doesn't sign in with a browser.", info.display_name)));
    }
    auto signed_in = state.sign_ins().signed_in(body.sign_in, SignInRole::Destination, signer->connector().id());
    if (!signed_in) co_return std::unexpected(from_sign_in(signed_in.error()));
    if (auto same = same_account(info.display_name, "destination", (*destination)->config, *signed_in); !same) {
      co_return std::unexpected(std::move(same.error()));
    }
    // One sign-in serves one record: of two uses of it at once, the first
    // to get here takes it, and the other writes nothing.
    if (!state.sign_ins().used(body.sign_in)) co_return std::unexpected(from_sign_in(sign_in::SignInError{}));
    auto saving = [&state, id, tokens = signed_in->tokens] { return save_destination_sign_in(state, id, tokens); };
    auto saved = co_await step(state, std::move(saving));
    if (!saved) co_return std::unexpected(ApiError::internal(saved.error()));
    slog::info(kTarget, "destination reconnected",
               {slog::str("destination", id), slog::str("connector", signer->connector().id())});
    auto starting = [&state, id] { return destinations::start_push(state, id, "manual"); };
    auto started = co_await step(state, std::move(starting));
    if (!started && started.error().status != 409) {
      co_return std::unexpected(
          ApiError(static_cast<std::uint16_t>(started.error().status), started.error().message()));
    }
    auto again = [&state, id] { return control::destinations::destination(state.control(), id); };
    auto view = co_await step(state, std::move(again));
    if (!view) co_return std::unexpected(ApiError::internal(view.error()));
    if (!*view) co_return std::unexpected(ApiError::internal(errs::Error("the destination is missing")));
    co_return json_value(200, control::destinations::to_json(**view));
  };
  async_body<Reconnect>(std::move(call), std::move(work));
}

}  // namespace

std::expected<Signer, ApiError> Signer::of(SignInRole role, std::string_view id) {
  if (role == SignInRole::Destination) {
    if (id == "bigquery") return std::unexpected(ApiError(400, "BigQuery doesn't sign in with a browser."));
    const auto* file = tarvo_ingest::destination::find_bundled(id);
    if (!file) return std::unexpected(ApiError(404, fmt::format("Unknown destination {}.", id)));
    return Signer(role, destinations::file_connector(*file));
  }
  auto connector = Connector::from_id(id);
  if (!connector) return std::unexpected(ApiError(404, fmt::format("Unknown source {}.", id)));
  return Signer(role, std::move(*connector));
}

tarvo_ingest::setup::ConnectorInfo Signer::info() const { return connector_.entry()->info(); }

std::expected<std::pair<std::shared_ptr<tarvo_ingest::run::Job>, std::shared_ptr<sign_in::HeldTokens>>, ApiError>
signed_in_job(EngineState& state, const Connector& connector, const std::string& attempt, const Tokens& tokens) {
  auto held = std::make_shared<sign_in::HeldTokens>(attempt);
  const Json config = Json::object();
  const Json secrets = tokens.to_secrets();
  auto route = connectors::service_route(state.overrides(), held);
  if (!route) return std::unexpected(from_connector(route.error()));
  // A sign-in's job keeps nothing in the workspace's folders.
  auto access = access_for(state, attempt, config, secrets);
  access.spool.reset();
  access.files.reset();
  access.sign_in = std::move(*route);
  auto memory = tarvo_ingest::memory::JobMemory::create(rt::executor(state.runtime()), kSignInMemory);
  auto job = access.job_of(connector, "sign-in", std::move(memory));
  if (!job) return std::unexpected(from_connector(job.error()));
  return std::pair{std::move(*job), std::move(held)};
}

boost::asio::awaitable<std::expected<std::vector<tarvo_ingest::setup::Choice>, ApiError>> read_choices(
    EngineState& state, const Connector& connector, const std::string& attempt, const sign_in::SignedIn& signed_in,
    const std::string& field) {
  using Result = std::expected<std::vector<tarvo_ingest::setup::Choice>, ApiError>;
  auto held = std::make_shared<sign_in::HeldTokens>(attempt);
  connectors::Access base{.source_id = attempt,
                          .runtime = &state.runtime(),
                          .overrides = &state.overrides(),
                          .usage = std::make_shared<jobs::ControlUsage>(state.shared_from_this()),
                          .limiter = state.limiter()};
  auto read = co_await sign_in::read_options(std::move(base), connector, signed_in, field, held);
  if (!read) {
    // A failed read keeps no choices, but a pair it renewed is the one that
    // still works: the refresh token it went with may be spent.
    if (auto renewed = held->latest()) (void)state.sign_ins().renewed(attempt, std::move(*renewed));
    co_return Result(std::unexpect, from_connector(read.error()));
  }
  if (auto kept = state.sign_ins().keep_choices(attempt, field, *read, held->latest()); !kept) {
    co_return Result(std::unexpect, from_sign_in(kept.error()));
  }
  co_return std::move(*read);
}

std::expected<void, ApiError> same_account(std::string_view display_name, std::string_view kind, const Json& config,
                                           const sign_in::SignedIn& signed_in) {
  const Json none = Json::object();
  const Json& values = signed_in.values && signed_in.values->is_object() ? *signed_in.values : none;
  for (const auto& [name, fresh] : values.items()) {
    auto it = config.find(name);
    if (it == config.end()) continue;
    if (*it != fresh) {
      return std::unexpected(ApiError(
          409, fmt::format("This {} is for {} {} {}, and the sign-in was for {}. Add that account as a new {}.", kind,
                           display_name, name, value_text(*it), value_text(fresh), kind)));
    }
  }
  // A sign-in that names no account the item holds could be anyone's: it
  // must not take over the item's tokens. One value the item holds, equal
  // as checked above, proves the account; names it does not hold (a value
  // read only by a later version of the connector) are not compared. A
  // connector whose sign-in names no account at all reads the one its setup
  // names (a chosen or typed account id, checked by the choices read and by
  // every request): there the sign-in has nothing to be matched by, and the
  // setup decides.
  bool compared = values.empty();
  for (const auto& [name, _] : values.items()) compared = compared || config.contains(name);
  if (!compared) {
    return std::unexpected(ApiError(
        409,
        fmt::format("This {0} can't be matched to the account of this sign-in. Add that account as a new {0}.", kind)));
  }
  return {};
}

std::string write_options(const std::vector<tarvo_ingest::setup::Choice>& choices) {
  Json list = Json::array();
  for (const auto& c : choices) list.push_back(choice_json(c));
  Json out = Json::object();
  out["options"] = std::move(list);
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// The tokens merged into a secret record's stored values and saved again.
std::expected<void, errs::Error> merge_into_record(EngineState& state, const std::string& record,
                                                   const Tokens& tokens) {
  auto loaded = state.secrets()->load(record);
  Json set = Json::object();
  if (loaded) {
    set = std::move(*loaded);
  } else if (!secrets::is_missing(loaded.error())) {
    // Writing without the stored values would drop the record's other secrets.
    return std::unexpected(
        errs::Error("reading the credentials from the Keychain").caused_by(std::move(loaded.error())));
  }
  sign_in::merge_tokens(set, tokens);
  if (auto saved = state.secrets()->save(record, set); !saved) {
    return std::unexpected(errs::Error("saving the credentials to the Keychain").caused_by(std::move(saved.error())));
  }
  return {};
}

}  // namespace

std::expected<void, errs::Error> save_source_sign_in(EngineState& state, std::string_view source_id,
                                                     const Tokens& tokens, const std::vector<std::string>& access) {
  if (auto merged = merge_into_record(state, sign_in::source_record(source_id), tokens); !merged) return merged;
  return control::sources::set_source_access(state.control(), source_id, access);
}

std::expected<void, errs::Error> save_destination_sign_in(EngineState& state, std::string_view destination_id,
                                                          const Tokens& tokens) {
  return merge_into_record(state, fmt::format("destination:{}", destination_id), tokens);
}

std::vector<Binding> bindings() {
  return {
      {"POST", "/v1/connectors/{id}/sign-in", start_sign_in},
      {"POST", "/v1/sign-ins/{attempt}/finish", finish_sign_in},
      {"GET", "/v1/sign-ins/{attempt}/options/{field}", sign_in_options},
      {"POST", "/v1/sources/{id}/reconnect", reconnect_source},
      {"POST", "/v1/destinations/{id}/reconnect", reconnect_destination},
  };
}

}  // namespace tarvo_engine::api::sign_in_routes
