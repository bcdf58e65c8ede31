// testkit/kit/kit.hpp: the connector test kit as its callers use it: start a
// fake provider from a connector's fixtures, prepare a run against it, then
// take what it found.
//
//   auto started = KitBuilder(folder, manifest).scenario("rate_limited").start(runtime);
//   if (!started) show(started.error().chain());          // "…/provider.yaml: endpoints.x: …"
//   Kit& kit = *started->kit;                             // started->fit_problems: where the sheet does not fit
//   auto job = co_await kit.job().secret("api_token", "t").prepare();   // a run::Job aimed at the kit
//   kit.next_run();
//   …                                                      // run the connector with job->job
//   Leftovers left = kit.finish();                         // violations and rules that never answered
//
// A kit serves on 127.0.0.1 at a port of its own from `start` until it is
// destroyed. A kit destroyed before `finish` logs what it still held at
// warn level (target "tarvo_testkit") and never throws, so that no finding
// is lost silently and a destructor cannot end the process.
//
// Threads: every operation of a Kit may be called from any thread while its
// server answers; the server's state lock and the lock over handed-out
// violations are never held together.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "errs/error.hpp"
#include "ingest/oauth/token_store.hpp"
#include "testkit/calls/call.hpp"

namespace rt {
class Runtime;
}
namespace tarvo_ingest::manifest {
struct Manifest;
}
namespace tarvo_ingest::run {
struct Job;
}
namespace tarvo_testkit::serve {
class Shared;
class KitServer;
}  // namespace tarvo_testkit::serve

namespace tarvo_testkit {

class Kit;

// The source id of every kit run; the run's warehouse tables are named
// after it.
inline constexpr std::string_view kKitSourceId = "7d1e2c3b-4a59-4f68-8e7d-6c5b4a3f2e1d";

// What a kit still held when it ended: violations nobody took, and scenario
// rules that were switched on but never answered a call.
struct Leftovers {
  std::vector<std::string> violations;
  std::vector<std::string> unused_rules;
  bool empty() const { return violations.empty() && unused_rules.empty(); }
};

// The token store of a kit run: keeps every token set the run saved. Each
// store is a record of its own, named apart from every other run's, as the
// kit's sign-ins issue the same token texts to every run.
class RecordedTokens final : public tarvo_ingest::oauth::TokenStore {
 public:
  RecordedTokens();
  std::expected<void, tarvo_ingest::error::IngestError> save(const tarvo_ingest::oauth::Tokens& tokens) override;
  // The last set saved, if any.
  std::expected<std::optional<tarvo_ingest::oauth::Tokens>, tarvo_ingest::error::IngestError> load() override;
  std::string key() const override { return key_; }
  std::vector<tarvo_ingest::oauth::Tokens> saved() const;

 private:
  std::string key_;
  mutable std::mutex mutex_;
  std::vector<tarvo_ingest::oauth::Tokens> saved_;
};

// A folder made by mkdtemp (mode 0700) and removed with everything in it
// when this goes.
class TempFolder {
 public:
  static std::expected<std::unique_ptr<TempFolder>, std::string> make(std::string_view stem);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// A run prepared against a kit: the job and what it keeps alive.
struct PreparedJob {
  std::shared_ptr<tarvo_ingest::run::Job> job;
  std::shared_ptr<RecordedTokens> tokens;
  std::shared_ptr<TempFolder> spool;
};

class JobBuilder {
 public:
  // Each member of an object is set (a later value wins); anything but an
  // object is ignored.
  JobBuilder& config(const nlohmann::ordered_json& values);
  JobBuilder& secret(std::string name, std::string value);
  JobBuilder& streams(std::vector<std::string> names);
  // An access token instead of a sign-in through the kit (oauth2 only).
  JobBuilder& token(std::string access_token);
  // Marks the job as one of a built-in manifest, as the engine does for the
  // texts it ships: the host a setup value names is then admitted by the
  // built-ins' rule, while every request still goes to the kit.
  JobBuilder& builtin(bool shipped = true);

  // Issues the credentials the connector's auth needs (a key for each of its
  // secrets, and one set in the config for a Basic user name read from it),
  // runs the oauth2 account request against the kit, and gives the job; the
  // builder is spent. Errors are the sentence shown after "Could not prepare
  // test job: ".
  boost::asio::awaitable<std::expected<PreparedJob, std::string>> prepare();

 private:
  friend class Kit;
  explicit JobBuilder(Kit& kit);
  // The builder moves into the coroutine, so it lives as long as the work.
  static boost::asio::awaitable<std::expected<PreparedJob, std::string>> prepare_job(JobBuilder builder);
  Kit* kit_;
  std::unique_ptr<nlohmann::ordered_json> config_;
  std::unique_ptr<nlohmann::ordered_json> secrets_;
  std::optional<std::vector<std::string>> streams_;
  std::optional<std::string> token_;
  bool builtin_ = false;

 public:
  ~JobBuilder();
  JobBuilder(JobBuilder&&) noexcept;
  JobBuilder& operator=(JobBuilder&&) noexcept;
};

struct StartedKit;

// A sign-in's token answer as a token set: the texts it holds, and an expiry
// `expires_in` seconds from now when that is a whole number, else an hour.
tarvo_ingest::oauth::Tokens sign_in_tokens(const nlohmann::ordered_json& answer);

class KitBuilder {
 public:
  KitBuilder(std::filesystem::path dir, std::shared_ptr<const tarvo_ingest::manifest::Manifest> connector);

  // A scenario of rules.yaml switched on at start, in the order given.
  KitBuilder& scenario(std::string name);
  // The named record set to load.
  KitBuilder& set(std::string name);
  // Idle time after which the next call counts as a new sync; without it a
  // sync may make at most 2000 calls.
  KitBuilder& gap(std::chrono::steady_clock::duration idle);
  // 0: any free port.
  KitBuilder& port(std::uint16_t port);
  // The setup values the connector runs with, over its fields' defaults: the
  // fit checks then leave out the parameters they make empty.
  KitBuilder& settings(const nlohmann::ordered_json& values);
  // Where an unfinished kit reports what it still held; none: the log.
  KitBuilder& on_unfinished(std::function<void(const Leftovers&)> report);
  // The records' now (their `now`, `ago` and the provider's refresh time);
  // none: the system clock's at start.
  KitBuilder& now(std::chrono::system_clock::time_point at);
  // The monotonic clock of the sync gap and of the rules' `for_seconds` (a
  // test's clock that skips its waits); none: the steady clock.
  KitBuilder& clock(std::function<std::chrono::steady_clock::time_point()> clock);

  // Loads the fixtures, checks the fit and starts the server; the builder is
  // spent. A failed start leaves nothing listening.
  std::expected<StartedKit, errs::Error> start(rt::Runtime& runtime);

 private:
  std::filesystem::path dir_;
  std::shared_ptr<const tarvo_ingest::manifest::Manifest> connector_;
  std::vector<std::string> scenarios_;
  std::optional<std::string> set_;
  std::optional<std::chrono::steady_clock::duration> gap_;
  std::uint16_t port_ = 0;
  std::shared_ptr<const nlohmann::ordered_json> settings_;
  std::function<void(const Leftovers&)> on_unfinished_;
  std::optional<std::chrono::system_clock::time_point> now_;
  std::function<std::chrono::steady_clock::time_point()> clock_;
};

class Kit {
 public:
  ~Kit();
  Kit(const Kit&) = delete;
  Kit& operator=(const Kit&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;
  std::uint16_t port() const;
  const tarvo_ingest::manifest::Manifest& connector() const { return *connector_; }
  const std::shared_ptr<const tarvo_ingest::manifest::Manifest>& connector_ptr() const { return connector_; }
  rt::Runtime& runtime() const { return runtime_; }

  JobBuilder job();
  std::string issue_key();
  std::pair<std::string, std::string> issue_client();
  // The key file (JSON) of a new Google service account the kit's token
  // endpoint signs in (the sheet needs auth.service_account).
  std::expected<std::string, errs::Error> issue_service_account();
  // A token set as if the user had signed in through the kit (the sheet
  // needs a sign_in block).
  tarvo_ingest::oauth::Tokens issue_tokens();
  std::vector<calls::Call> calls();
  // Starts a new sync: its number.
  std::uint64_t next_run();
  // Switches a scenario on while the kit runs ("no scenario {} in rules.yaml").
  std::expected<void, errs::Error> scenario(std::string_view name);
  // The violations not handed out before, recorded ones first, then the
  // verdicts over the whole call log; each is handed out once.
  std::vector<std::string> take_violations();
  // What is left: the untaken violations and the rules that never answered.
  // The kit keeps serving; its destructor then stays quiet.
  Leftovers finish();

  serve::Shared& shared() { return *shared_; }

 private:
  friend class KitBuilder;
  friend class JobBuilder;
  Kit(rt::Runtime& runtime, std::shared_ptr<const tarvo_ingest::manifest::Manifest> connector,
      std::shared_ptr<serve::Shared> shared, std::unique_ptr<serve::KitServer> server,
      std::function<void(const Leftovers&)> on_unfinished);
  std::vector<std::string> pending_violations();
  std::vector<std::string> unused_rules();

  rt::Runtime& runtime_;
  std::shared_ptr<const tarvo_ingest::manifest::Manifest> connector_;
  std::shared_ptr<serve::Shared> shared_;
  std::unique_ptr<serve::KitServer> server_;
  std::function<void(const Leftovers&)> on_unfinished_;
  std::mutex taken_mutex_;
  std::set<std::string> taken_;
  bool finished_ = false;
};

struct StartedKit {
  std::unique_ptr<Kit> kit;
  std::vector<std::string> fit_problems;
};

}  // namespace tarvo_testkit
