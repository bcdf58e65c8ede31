#include "testkit/kit/kit.hpp"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/catalog/connector.hpp"
#include "ingest/catalog/table_streams.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/http/url.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/check.hpp"
#include "ingest/run/credentials.hpp"
#include "ingest/run/job.hpp"
#include "ingest/template/templates.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"
#include "testkit/connector/connector.hpp"
#include "testkit/records/records.hpp"
#include "testkit/rules/rules.hpp"
#include "testkit/serve/server.hpp"
#include "testkit/serve/shared.hpp"
#include "testkit/sheet/sheet.hpp"
#include "testkit/sign_in/sign_in.hpp"
#include "testkit/verdict/verdict.hpp"

namespace tarvo_testkit {

namespace {

namespace m = tarvo_ingest::manifest;
using OJson = nlohmann::ordered_json;

constexpr std::uint64_t kJobMemoryBytes = 67'108'864;
// A token handed in by the caller lasts as long as any test can run.
constexpr std::int64_t kGivenTokenSeconds = 315'360'000;

// A usage store that remembers nothing: kit runs start with fresh limits.
class NoUsage final : public tarvo_ingest::limits::UsageStore {
 public:
  std::optional<OJson> load(const std::string&) override { return std::nullopt; }
  void save(const std::string&, const OJson&) override {}
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A lifetime past what an instant holds ends at its last moment (or, before
// now, its first), where the sum would wrap round to another time.
tarvo_ingest::oauth::Instant seconds_from_now(std::int64_t seconds) {
  using Instant = tarvo_ingest::oauth::Instant;
  static_assert(Instant::period::num == 1);
  auto now = std::chrono::time_point_cast<Instant::duration>(std::chrono::system_clock::now());
  Instant::rep ahead = 0, at = 0;
  if (__builtin_mul_overflow(seconds, Instant::rep{Instant::period::den}, &ahead) ||
      __builtin_add_overflow(now.time_since_epoch().count(), ahead, &at)) {
    return seconds > 0 ? Instant::max() : Instant::min();
  }
  return Instant(Instant::duration(at));
}

void set_member(OJson& object, const std::string& key, OJson value) { object[key] = std::move(value); }

}  // namespace

// --- RecordedTokens ---

RecordedTokens::RecordedTokens() {
  static std::atomic<std::uint64_t> made{0};
  key_ = fmt::format("kit:{}", ++made);
}

std::expected<void, tarvo_ingest::error::IngestError> RecordedTokens::save(const tarvo_ingest::oauth::Tokens& tokens) {
  std::lock_guard lock(mutex_);
  saved_.push_back(tokens);
  return {};
}

std::expected<std::optional<tarvo_ingest::oauth::Tokens>, tarvo_ingest::error::IngestError> RecordedTokens::load() {
  std::lock_guard lock(mutex_);
  if (saved_.empty()) return std::optional<tarvo_ingest::oauth::Tokens>();
  return std::optional(saved_.back());
}

std::vector<tarvo_ingest::oauth::Tokens> RecordedTokens::saved() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

// --- TempFolder ---

std::expected<std::unique_ptr<TempFolder>, std::string> TempFolder::make(std::string_view stem) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(fmt::format("finding the temporary folder: {}", ec.message()));
  std::string pattern = (base / fmt::format("{}-XXXXXX", stem)).string();
  // mkdtemp makes the folder with mode 0700, so no other user can read what
  // a run spools there.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(
        fmt::format("making a temporary folder in {}: {}", base.string(), std::generic_category().message(errno)));
  }
  return std::unique_ptr<TempFolder>(new TempFolder(pattern));
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// --- KitBuilder ---

KitBuilder::KitBuilder(std::filesystem::path dir, std::shared_ptr<const m::Manifest> connector)
    : dir_(std::move(dir)), connector_(std::move(connector)) {}

KitBuilder& KitBuilder::scenario(std::string name) {
  scenarios_.push_back(std::move(name));
  return *this;
}

KitBuilder& KitBuilder::set(std::string name) {
  set_ = std::move(name);
  return *this;
}

KitBuilder& KitBuilder::gap(std::chrono::steady_clock::duration idle) {
  gap_ = idle;
  return *this;
}

KitBuilder& KitBuilder::port(std::uint16_t port) {
  port_ = port;
  return *this;
}

KitBuilder& KitBuilder::settings(const OJson& values) {
  OJson merged = OJson::object();
  for (const auto& field : connector_->setup.fields) {
    if (field.default_value) merged[field.key] = tarvo_ingest::catalog::filled_default(*field.default_value);
  }
  for (const auto& [k, v] : values.items()) merged[k] = v;
  settings_ = std::make_shared<const OJson>(std::move(merged));
  return *this;
}

KitBuilder& KitBuilder::on_unfinished(std::function<void(const Leftovers&)> report) {
  on_unfinished_ = std::move(report);
  return *this;
}

KitBuilder& KitBuilder::clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  clock_ = std::move(clock);
  return *this;
}

KitBuilder& KitBuilder::now(std::chrono::system_clock::time_point at) {
  now_ = at;
  return *this;
}

std::expected<StartedKit, errs::Error> KitBuilder::start(rt::Runtime& runtime) {
  auto sheet = sheet::Sheet::load(dir_ / "provider.yaml");
  if (!sheet) return std::unexpected(std::move(sheet.error()));
  auto rules = rules::RulesFile::load(dir_ / "rules.yaml");
  if (!rules) return std::unexpected(std::move(rules.error()));
  auto records =
      records::Records::load(dir_, set_, records::Instant::from(now_.value_or(std::chrono::system_clock::now())));
  if (!records) return std::unexpected(std::move(records.error()));

  const m::Manifest& connector = *connector_;
  const OJson* settings_values = settings_.get();
  std::vector<std::string> fit = connector::fit_problems(*sheet, *rules, connector, settings_values);

  serve::Settings settings;
  if (const auto* key = std::get_if<m::AuthSpec::ApiKey>(&connector.auth.kind)) {
    settings.api_key_params.push_back(lower(key->name));
  }
  settings.requests = connector::requests(connector, settings_values);
  settings.run_gap = gap_;
  settings.clock = clock_;
  auto shared =
      std::make_shared<serve::Shared>(std::move(*sheet), std::move(*rules), std::move(*records), std::move(settings));
  for (const auto& name : scenarios_) {
    if (auto on = shared->scenario(name); !on) return std::unexpected(std::move(on.error()));
  }
  auto server = serve::KitServer::start(runtime, shared, port_);
  if (!server) return std::unexpected(std::move(server.error()));
  std::unique_ptr<Kit> kit(
      new Kit(runtime, connector_, std::move(shared), std::move(*server), std::move(on_unfinished_)));
  return StartedKit{std::move(kit), std::move(fit)};
}

// --- Kit ---

Kit::Kit(rt::Runtime& runtime, std::shared_ptr<const m::Manifest> connector, std::shared_ptr<serve::Shared> shared,
         std::unique_ptr<serve::KitServer> server, std::function<void(const Leftovers&)> on_unfinished)
    : runtime_(runtime),
      connector_(std::move(connector)),
      shared_(std::move(shared)),
      server_(std::move(server)),
      on_unfinished_(std::move(on_unfinished)) {}

Kit::~Kit() {
  // A kit dropped while an exception unwinds is not asked: its findings
  // would only bury the failure that is on its way.
  if (!finished_ && std::uncaught_exceptions() == 0) {
    try {
      Leftovers left{pending_violations(), unused_rules()};
      if (!left.empty()) {
        if (on_unfinished_) {
          on_unfinished_(left);
        } else {
          slog::warn("tarvo_testkit", "the test kit ended with findings nobody took",
                     {slog::list("violations", left.violations), slog::list("unused_rules", left.unused_rules)});
        }
      }
    } catch (...) {
      // A destructor must not throw; the findings are lost with the log.
    }
  }
  server_.reset();
}

std::string Kit::url() const { return server_->url(); }

std::uint16_t Kit::port() const { return server_->port(); }

JobBuilder Kit::job() { return JobBuilder(*this); }

std::string Kit::issue_key() { return shared_->issue_key(); }

std::pair<std::string, std::string> Kit::issue_client() { return shared_->issue_client(); }

std::expected<std::string, errs::Error> Kit::issue_service_account() {
  auto account = shared_->issue_service_account();
  if (!account) return std::unexpected(std::move(account.error()));
  return std::move(account->key_json);
}

std::vector<calls::Call> Kit::calls() {
  return shared_->with_state([](serve::KitState& s) { return s.calls; });
}

std::uint64_t Kit::next_run() {
  return shared_->with_state([](serve::KitState& s) {
    s.next_run();
    return s.run;
  });
}

tarvo_ingest::oauth::Tokens sign_in_tokens(const OJson& answer) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find(key);
    if (it == answer.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Only a whole number that fits is a lifetime; anything else is an hour.
  std::int64_t expires_in = 3600;
  if (auto it = answer.is_object() ? answer.find("expires_in") : answer.end(); it != answer.end()) {
    if (it->is_number_unsigned()) {
      if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        expires_in = static_cast<std::int64_t>(it->get<std::uint64_t>());
      }
    } else if (it->is_number_integer()) {
      expires_in = it->get<std::int64_t>();
    }
  }
  tarvo_ingest::oauth::Tokens tokens;
  tokens.access_token = text("access_token").value_or("");
  tokens.refresh_token = text("refresh_token").value_or("");
  tokens.token_secret = text("token_secret");
  tokens.expires_at = seconds_from_now(expires_in);
  return tokens;
}

tarvo_ingest::oauth::Tokens Kit::issue_tokens() {
  return sign_in_tokens(shared_->with_state([](serve::KitState& s) { return s.sign_in.issue(); }));
}

std::expected<void, errs::Error> Kit::scenario(std::string_view name) { return shared_->scenario(name); }

std::vector<std::string> Kit::pending_violations() {
  auto found = shared_->with_state([&](serve::KitState& s) {
    std::vector<std::string> out = s.violations;
    for (auto& v : verdict::invariants(shared_->sheet, s.calls)) out.push_back(std::move(v));
    return out;
  });
  std::lock_guard lock(taken_mutex_);
  std::erase_if(found, [&](const std::string& v) { return taken_.contains(v); });
  return found;
}

std::vector<std::string> Kit::unused_rules() {
  return shared_->with_state([](serve::KitState& s) {
    std::vector<std::string> out;
    for (const auto& active : s.rules) {
      // A rule that may answer no call is never a finding.
      if (active.answered > 0 || active.rule.times == std::optional<std::uint32_t>(0)) continue;
      out.push_back(fmt::format("scenarios.{}: the rule on {} (status {}) answered no call", active.scenario,
                                active.rule.on.endpoint ? *active.rule.on.endpoint : std::string("every endpoint"),
                                active.rule.respond.status));
    }
    return out;
  });
}

std::vector<std::string> Kit::take_violations() {
  auto found = pending_violations();
  std::lock_guard lock(taken_mutex_);
  for (const auto& v : found) taken_.insert(v);
  return found;
}

Leftovers Kit::finish() {
  Leftovers left{take_violations(), unused_rules()};
  finished_ = true;
  return left;
}

// --- JobBuilder ---

JobBuilder::JobBuilder(Kit& kit)
    : kit_(&kit),
      config_(std::make_unique<OJson>(OJson::object())),
      secrets_(std::make_unique<OJson>(OJson::object())) {}
JobBuilder::~JobBuilder() = default;
JobBuilder::JobBuilder(JobBuilder&&) noexcept = default;
JobBuilder& JobBuilder::operator=(JobBuilder&&) noexcept = default;

JobBuilder& JobBuilder::config(const OJson& values) {
  if (!values.is_object()) return *this;
  for (const auto& [k, v] : values.items()) set_member(*config_, k, v);
  return *this;
}

JobBuilder& JobBuilder::secret(std::string name, std::string value) {
  set_member(*secrets_, name, OJson(std::move(value)));
  return *this;
}

JobBuilder& JobBuilder::streams(std::vector<std::string> names) {
  streams_ = std::move(names);
  return *this;
}

JobBuilder& JobBuilder::token(std::string access_token) {
  token_ = std::move(access_token);
  return *this;
}

JobBuilder& JobBuilder::builtin(bool shipped) {
  builtin_ = shipped;
  return *this;
}

boost::asio::awaitable<std::expected<PreparedJob, std::string>> JobBuilder::prepare() {
  return prepare_job(std::move(*this));
}

boost::asio::awaitable<std::expected<PreparedJob, std::string>> JobBuilder::prepare_job(JobBuilder b) {
  Kit& kit = *b.kit_;
  const m::Manifest& connector = kit.connector();
  const auto& sheet = kit.shared().sheet;
  const auto* oauth = std::get_if<m::AuthSpec::Oauth2>(&connector.auth.kind);

  OJson secrets = OJson::object();
  OJson creds_config = OJson::object();
  if (oauth) {
    tarvo_ingest::oauth::Tokens tokens;
    if (b.token_) {
      tokens.access_token = *b.token_;
      tokens.refresh_token = fmt::format("{}{}", sign_in::kRefreshPrefix, *b.token_);
      tokens.expires_at = seconds_from_now(kGivenTokenSeconds);
    } else if (!sheet.sign_in) {
      co_return std::unexpected(
          fmt::format("{}'s sheet has no sign_in: give the job a token with .token()", sheet.provider));
    } else {
      tokens = kit.issue_tokens();
    }
    secrets = tokens.to_secrets();
  } else if (const auto* cc = std::get_if<m::AuthSpec::ClientCredentials>(&connector.auth.kind)) {
    auto [id, secret] = kit.issue_client();
    for (const auto& [issued, tmpl] : {std::pair{id, cc->client_id}, std::pair{secret, cc->client_secret}}) {
      for (const auto& k : connector::keys_in(tmpl, "secrets.")) set_member(secrets, k, issued);
      for (const auto& k : connector::keys_in(tmpl, "config.")) set_member(creds_config, k, issued);
    }
  } else if (const auto* rt = std::get_if<m::AuthSpec::RefreshToken>(&connector.auth.kind)) {
    auto [id, secret] = kit.issue_client();
    std::string refresh = kit.shared().issue_refresh_token(id);
    std::vector<std::pair<std::string, std::string>> issued{{id, rt->client_id}, {refresh, rt->refresh_token}};
    if (rt->client_secret) issued.emplace_back(secret, *rt->client_secret);
    for (const auto& [value, tmpl] : issued) {
      for (const auto& k : connector::keys_in(tmpl, "secrets.")) set_member(secrets, k, value);
      for (const auto& k : connector::keys_in(tmpl, "config.")) set_member(creds_config, k, value);
    }
  } else if (const auto* oidc = std::get_if<m::AuthSpec::OidcSignin>(&connector.auth.kind);
             oidc && sheet.auth.oidc_signin) {
    // The sign-in form's account and the client are the kit's own, so that
    // the kit signs in only what it issued.
    auto client = kit.issue_client().first;
    auto [user, password] = kit.shared().issue_oidc_account();
    std::vector<std::pair<std::string, std::string>> issued{{client, oidc->client_id}};
    for (const auto& [field, tmpl] : oidc->signin_form) {
      if (field == sheet.auth.oidc_signin->user) issued.emplace_back(user, tmpl);
      if (field == sheet.auth.oidc_signin->password) issued.emplace_back(password, tmpl);
    }
    for (const auto& [value, tmpl] : issued) {
      for (const auto& k : connector::keys_in(tmpl, "secrets.")) set_member(secrets, k, value);
      for (const auto& k : connector::keys_in(tmpl, "config.")) set_member(creds_config, k, value);
    }
  } else if (const auto* sa = std::get_if<m::AuthSpec::GcpServiceAccount>(&connector.auth.kind);
             sa && sheet.auth.service_account) {
    // The key file of a service account the kit issued, made now: the kit
    // checks each assertion against the account's public key.
    auto account = kit.shared().issue_service_account();
    if (!account) co_return std::unexpected(account.error().chain());
    for (const auto& k : connector::keys_in(sa->key, "secrets.")) set_member(secrets, k, account->key_json);
  } else {
    for (const auto& name : connector::auth_secrets(connector.auth)) set_member(secrets, name, kit.issue_key());
    // A Basic user name that is a setup value (a service account's name) is
    // an account the kit knows, as a client id is: it is issued like a key,
    // so that the kit checks the user of every call and not only its password.
    if (const auto* basic = std::get_if<m::AuthSpec::Basic>(&connector.auth.kind)) {
      for (const auto& k : connector::keys_in(basic->username, "config.")) {
        set_member(creds_config, k, kit.issue_key());
      }
    }
  }
  for (const auto& [k, v] : b.secrets_->items()) set_member(secrets, k, v);

  OJson config = OJson::object();
  for (const auto& field : connector.setup.fields) {
    if (field.default_value) set_member(config, field.key, tarvo_ingest::catalog::filled_default(*field.default_value));
  }

  auto spool = TempFolder::make("tarvo-kit-spool");
  if (!spool) co_return std::unexpected(std::move(spool.error()));

  // The call log hides every value the job was given as a secret.
  std::vector<std::string> secret_values;
  for (const auto& [k, v] : secrets.items()) {
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) secret_values.push_back(v.get<std::string>());
  }
  kit.shared().with_state([&](serve::KitState& s) {
    for (auto& v : secret_values) s.job_secrets.push_back(v);
  });

  auto job = std::make_shared<tarvo_ingest::run::Job>();
  auto tokens = std::make_shared<RecordedTokens>();
  job->id = "kit";
  job->source = std::string(kKitSourceId);
  job->config = tarvo_ingest::run::shared_object(config);
  job->secrets = tarvo_ingest::run::shared_object(secrets);
  job->streams = b.streams_;
  job->override_origin = kit.url();
  job->builtin = b.builtin_;
  job->spool_dir = (*spool)->path();
  job->token_store = tokens;
  if (oauth) {
    auto access = std::make_shared<tarvo_ingest::run::SignInAccess>();
    access->state = tarvo_ingest::run::SignInAccess::StoredTokens{
        tarvo_ingest::oauth::SignIn(*tarvo_ingest::http::parse_url(kit.url() + "/"))};
    job->sign_in = access;
  }
  job->manifest = kit.connector_ptr();
  job->transport = tarvo_ingest::http::Transport::create(kit.runtime(), {.public_only = false});
  job->runtime = &kit.runtime();
  job->memory = tarvo_ingest::memory::JobMemory::create(rt::executor(kit.runtime()), kJobMemoryBytes);
  job->limiter = std::make_shared<tarvo_ingest::limits::Limiter>();
  job->usage = std::make_shared<NoUsage>();

  OJson account_values = OJson::object();
  if (oauth && !b.token_ && oauth->account) {
    auto answer = co_await tarvo_ingest::run::run_connector_check(*job, oauth->account->request, true);
    if (!answer) {
      co_return std::unexpected(
          fmt::format("the connector's account request failed against the kit: {}", answer.error().message));
    }
    nlohmann::json context = nlohmann::json::object();
    context["response"] = nlohmann::json::parse(answer->body.value_or(OJson(nullptr)).dump());
    tarvo_ingest::template_::Templates templates;
    for (const auto& [name, tmpl] : oauth->account->values) {
      auto value = tarvo_ingest::template_::render_text(templates, tmpl, context);
      if (!value) {
        co_return std::unexpected(
            fmt::format("the connector's account request failed against the kit: {}", value.error().message));
      }
      set_member(account_values, name, *value);
    }
  }
  for (const auto* layer : {&account_values, &creds_config, b.config_.get()}) {
    for (const auto& [k, v] : layer->items()) set_member(config, k, v);
  }
  // A source that lists its tables runs one stream per table, as in the engine.
  auto manifest = tarvo_ingest::catalog::with_table_streams(job->manifest, config);
  if (!manifest) co_return std::unexpected(std::move(manifest.error().message));
  job->manifest = std::move(*manifest);
  job->config = tarvo_ingest::run::shared_object(std::move(config));

  co_return PreparedJob{std::move(job), std::move(tokens), std::shared_ptr<TempFolder>(std::move(*spool))};
}

}  // namespace tarvo_testkit
