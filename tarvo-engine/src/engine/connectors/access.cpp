#include "engine/connectors/access.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/disk/disk.hpp"
#include "ingest/catalog/table_streams.hpp"
#include "ingest/http/csv_source.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/check.hpp"
#include "ingest/run/credentials.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/template/templates.hpp"
#include "rt/asio.hpp"

namespace tarvo_engine::connectors {
namespace {

using Json = nlohmann::ordered_json;

ConnectorError not_a_url(std::string_view text) {
  return ConnectorError{ConnectorErrorKind::Engine, fmt::format("{} is not a URL", text)};
}

class NoUsage final : public tarvo_ingest::limits::UsageStore {
 public:
  std::optional<Json> load(const std::string&) override { return std::nullopt; }
  void save(const std::string&, const Json&) override {}
};

constexpr std::uint64_t kCheckMemory = 16ull << 20;

}  // namespace

std::expected<tarvo_ingest::http::Url, ConnectorError> EndpointOverrides::sign_in() const {
  std::string_view text = sign_in_base ? std::string_view(*sign_in_base) : kSignInService;
  auto url = tarvo_ingest::http::parse_url(text);
  if (!url) return std::unexpected(not_a_url(text));
  return *url;
}

std::expected<SignInRoute, ConnectorError> service_route(const EndpointOverrides& overrides,
                                                         std::shared_ptr<tarvo_ingest::oauth::TokenStore> tokens) {
  auto base = overrides.sign_in();
  if (!base) return std::unexpected(std::move(base.error()));
  return SignInRoute{.kind = SignInRoute::Kind::Service, .base = std::move(*base), .tokens = std::move(tokens)};
}

std::shared_ptr<tarvo_ingest::limits::UsageStore> transient_usage() { return std::make_shared<NoUsage>(); }

std::expected<std::shared_ptr<tarvo_ingest::run::Job>, ConnectorError> Access::job_of(
    const Connector& connector, std::string label, std::shared_ptr<tarvo_ingest::memory::JobMemory> memory) const {
  std::optional<std::string> origin;
  if (overrides) {
    if (auto it = overrides->connector_bases.find(connector.id()); it != overrides->connector_bases.end()) {
      if (!tarvo_ingest::http::parse_url(it->second)) return std::unexpected(not_a_url(it->second));
      origin = it->second;
    }
  }
  auto job = std::make_shared<tarvo_ingest::run::Job>();
  job->id = std::move(label);
  job->source = source_id;
  job->config = tarvo_ingest::run::shared_object(config ? *config : Json::object());
  job->secrets = tarvo_ingest::run::shared_object(secrets ? *secrets : Json::object());
  job->override_origin = origin;
  job->builtin = connector.entry()->builtin;
  job->files = files;
  job->spool_dir = spool;
  // The spool folder is the workspace's: a download keeps the room its
  // warehouse needs.
  if (spool) job->spool_keep_free = disk::kLowSpace;
  if (sign_in) {
    auto access = std::make_shared<tarvo_ingest::run::SignInAccess>();
    if (sign_in->kind == SignInRoute::Kind::Service) {
      access->state = tarvo_ingest::run::SignInAccess::StoredTokens{tarvo_ingest::oauth::SignIn(sign_in->base)};
    } else {
      access->state = tarvo_ingest::run::SignInAccess::ServiceAccess{
          tarvo_ingest::oauth::ControlPlaneToken{.url = sign_in->base, .api_secret = sign_in->api_secret}};
    }
    job->sign_in = std::move(access);
    job->token_store = sign_in->tokens;
  } else {
    job->token_store = tokens;
  }
  // A source that lists its tables runs one stream per table.
  auto manifest = tarvo_ingest::catalog::with_table_streams(
      std::shared_ptr<const tarvo_ingest::manifest::Manifest>(connector.entry(), &connector.manifest()), *job->config);
  if (!manifest) return std::unexpected(ConnectorError::from(manifest.error()));
  job->manifest = std::move(*manifest);
  job->manifest_sha256 = connector.sha256();
  job->runtime = runtime;
  job->transport = client;
  if (!job->transport && runtime) {
    // Only a test's overridden base may be a local address.
    job->transport = tarvo_ingest::http::Transport::create(*runtime, {.public_only = !origin.has_value()});
  }
  job->memory = std::move(memory);
  job->usage = usage ? usage : transient_usage();
  job->limiter = limiter ? limiter : tarvo_ingest::limits::Limiter::with_in_flight(8);
  return job;
}

boost::asio::awaitable<std::expected<void, ConnectorError>> check_connection(const Access& access,
                                                                             const Connector& connector) {
  using Result = std::expected<void, ConnectorError>;
  if (connector.reads_in_place()) {
    if (!access.in_place_check) {
      co_return Result(std::unexpect, ConnectorError{ConnectorErrorKind::Engine,
                                                     "Checking a dataset read in place is not available yet."});
    }
    const Json none = Json::object();
    co_return co_await access.in_place_check(access.config ? *access.config : none,
                                             access.secrets ? *access.secrets : none);
  }
  auto memory = tarvo_ingest::memory::JobMemory::create(rt::executor(*access.runtime), kCheckMemory);
  auto built = access.job_of(connector, "check", std::move(memory));
  if (!built) co_return Result(std::unexpect, std::move(built.error()));
  std::shared_ptr<tarvo_ingest::run::Job> job = std::move(*built);
  if (connector.csv_upload()) {
    auto files = job->files;
    auto source = job->source;
    auto config = job->config;
    auto work = [files, source, config] { return tarvo_ingest::csv_source::check(files, source, *config); };
    auto checked = co_await rt::blocking(*access.runtime, std::move(work));
    if (!checked) {
      // A file that is not CSV text is the user's to mend, as its upload
      // says, not a failure of the engine.
      if (checked.error().kind == tarvo_ingest::error::ErrorKind::Data) {
        co_return Result(std::unexpect, ConnectorError{ConnectorErrorKind::Invalid, checked.error().message});
      }
      co_return Result(std::unexpect, ConnectorError::from(checked.error()));
    }
    co_return Result();
  }
  const auto& check = connector.manifest().check;
  if (!check) {
    co_return Result(std::unexpect, ConnectorError{ConnectorErrorKind::Invalid,
                                                   fmt::format("{} has no check request", connector.id())});
  }
  auto answer = co_await tarvo_ingest::run::run_connector_check(*job, check->request, check->expect.has_value());
  // A provider that took the request and has nothing for it yet (PayPal's
  // search before its data of the day is ready) accepted the setup: what
  // it has comes at the syncs.
  if (!answer && answer.error().kind == tarvo_ingest::error::ErrorKind::Empty) co_return Result();
  if (!answer) {
    auto failed = ConnectorError::from(answer.error());
    // No sync goes on from a check the provider asks to wait: the setup is
    // not saved, so the user is told to come back then.
    constexpr std::string_view kNextSync = " The next sync goes on from here.";
    if (answer.error().later && failed.message.ends_with(kNextSync))
      failed.message.replace(failed.message.size() - kNextSync.size(), kNextSync.size(), " Try again then.");
    co_return Result(std::unexpect, std::move(failed));
  }
  if (!check->expect) co_return Result();
  // The answer may quote the key or token back: what is shown of it, a
  // rendered sentence or a template's failure, has the secrets hidden, and
  // the tokens the check got for its request too.
  const tarvo_ingest::run::Redactor& redactor = answer->redactor;
  auto shown = [&redactor](const tarvo_ingest::error::IngestError& e) {
    return ConnectorError::from(redactor.error(e));
  };
  nlohmann::json context = nlohmann::json::object();
  context["response"] = answer->body ? nlohmann::json::parse(answer->body->dump()) : nlohmann::json(nullptr);
  // The expectation may compare the answer with the entered setup values,
  // such as the project the answer should be for; secrets stay out, since
  // the message is shown.
  context["config"] = job->config ? nlohmann::json::parse(job->config->dump()) : nlohmann::json::object();
  tarvo_ingest::template_::Templates templates;
  auto holds = tarvo_ingest::template_::evaluate_expression(templates, *check->expect, context);
  if (!holds) co_return Result(std::unexpect, shown(holds.error()));
  if (*holds) co_return Result();
  if (check->message) {
    auto text = tarvo_ingest::template_::render_text(templates, *check->message, context);
    if (!text) co_return Result(std::unexpect, shown(text.error()));
    co_return Result(std::unexpect, ConnectorError{ConnectorErrorKind::Invalid, redactor.text(*text)});
  }
  co_return Result(std::unexpect,
                   ConnectorError{ConnectorErrorKind::Invalid,
                                  fmt::format("{} returned an unexpected response during connection check.",
                                              connector.display_name())});
}

}  // namespace tarvo_engine::connectors
