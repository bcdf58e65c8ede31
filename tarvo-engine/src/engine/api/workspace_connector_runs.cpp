// The runs of a stored workspace connector: its test against its saved
// fixtures through the connector test kit, and the draft run against the
// real provider with a source's credentials; the steps both share with the
// inference.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "contracts/ids.hpp"
#include "decode/decoder.hpp"
#include "duck/duck.hpp"
#include "engine/api/async_handler.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/source_access.hpp"
#include "engine/api/workspace_connector_routes.hpp"
#include "engine/api/workspace_connector_steps.hpp"
#include "engine/connectors/access.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/jobs.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/sign_in/tokens.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/state/job_endings.hpp"
#include "ingest/catalog/connector.hpp"
#include "ingest/duckdb/duckdb_sink.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/driver.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/state/state_store.hpp"
#include "ingest/workspace_safety/safety.hpp"
#include "rt/asio.hpp"
#include "slog/slog.hpp"
#include "sqltext/quote.hpp"
#include "testkit/kit/connector_test.hpp"
#include "testkit/kit/kit.hpp"
#include "text/secrets.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::api::workspace_connector_routes {

namespace fs = std::filesystem;

struct TestConnectorRequest {
  std::optional<Json> config;
  std::optional<Json> secrets;
  std::optional<std::vector<std::string>> scenarios;
  std::optional<std::vector<std::string>> streams;
};

struct DraftRunRequest {
  std::string source_id;
  std::optional<std::vector<std::string>> streams;
  std::optional<std::string> sha256;
};

const decode::Struct<TestConnectorRequest>& decode_shape(decode::Tag<TestConnectorRequest>) {
  static const auto shape =
      decode::Struct<TestConnectorRequest>("TestConnectorRequest")
          .optional("streams", &TestConnectorRequest::streams)
          // After the streams, each may be left off a list of the values.
          .custom("scenarios", decode::Presence::Defaulted, null_as_left_out(&TestConnectorRequest::scenarios))
          .custom("config", decode::Presence::Defaulted, object_or_absent(&TestConnectorRequest::config))
          .custom("secrets", decode::Presence::Defaulted, object_or_absent(&TestConnectorRequest::secrets));
  return shape;
}

const decode::Struct<DraftRunRequest>& decode_shape(decode::Tag<DraftRunRequest>) {
  static const auto shape = decode::Struct<DraftRunRequest>("DraftRunRequest")
                                .required("sourceId", &DraftRunRequest::source_id)
                                .optional("streams", &DraftRunRequest::streams)
                                // The version an approval names; a list of
                                // the two values above may leave it off.
                                .custom("sha256", decode::Presence::Defaulted,
                                        [](decode::Context& c, const decode::Node& n, DraftRunRequest& out) {
                                          if (decode::is_null(c, n)) return true;
                                          return decode::Codec<std::string>::decode(c, n, out.sha256.emplace());
                                        });
  return shape;
}

namespace {

constexpr std::uint64_t kRunMemory = 64ull << 20;
// The test reads the draft, else the newest published version; a draft run
// reads the draft only.
constexpr Wanted kTested{true, "No draft or published workspace connector found for this id."};
constexpr Wanted kDrafted{false, "No draft exists for this workspace connector."};

// ---- the test against fixtures ----

// The streams asked for, each once, in the order first named: a stream
// named twice ran twice, asked the provider again, and an appending stream
// kept every row twice.
std::vector<std::string> each_once(const std::vector<std::string>& streams) {
  std::vector<std::string> out;
  for (const auto& name : streams)
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  return out;
}

std::expected<void, ApiError> write_fixture_file(const fs::path& folder, std::string_view path, std::string_view text) {
  fs::path relative(path);
  // A NUL ends the name the file system is given: the file would be written
  // under another name than the fixture's, or a folder opened as one.
  bool ok = !path.empty() && path.find('\0') == std::string_view::npos && relative.is_relative() &&
            !relative.has_root_name() && !relative.has_root_directory();
  for (const auto& part : relative) {
    // An empty part is a path ending in a slash (a folder, not a file); no
    // name of a file system is longer than 255 bytes.
    if (part == ".." || part.empty() || part.native().size() > 255) ok = false;
  }
  auto invalid = [&] { return std::unexpected(ApiError(400, fmt::format("Invalid fixture path '{}'.", path))); };
  if (!ok) return invalid();
  fs::path target = folder / relative;
  // One fixture's folder may not be another's file.
  auto clash = [&] {
    return std::unexpected(ApiError(400, fmt::format("The fixture path '{}' is both a file and a folder.", path)));
  };
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec == std::errc::not_a_directory || ec == std::errc::file_exists) return clash();
  // Within the test's folder the whole path is longer than the file system
  // takes, each name short enough as it is.
  if (ec == std::errc::filename_too_long) return invalid();
  if (ec)
    return std::unexpected(
        ApiError::internal(errs::Error(fmt::format("creating {}: {}", target.parent_path().string(), ec.message()))));
  if (fs::is_directory(target, ec)) return clash();
  if (ec == std::errc::filename_too_long) return invalid();
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return std::unexpected(ApiError::internal(errs::Error(fmt::format("writing {}", target.string()))));
  return {};
}

const Json* member(const Json& object, std::string_view a, std::string_view b) {
  if (auto it = object.find(a); it != object.end()) return &*it;
  if (auto it = object.find(b); it != object.end()) return &*it;
  return nullptr;
}

std::expected<void, ApiError> write_fixtures(const fs::path& folder, const Json& fixtures) {
  if (!fixtures.is_object()) {
    return std::unexpected(ApiError(400, "fixtures must be a JSON object with provider_yaml/records or files."));
  }
  if (auto files = fixtures.find("files"); files != fixtures.end() && files->is_object()) {
    for (const auto& [path, text] : files->items()) {
      if (!text.is_string())
        return std::unexpected(ApiError(400, fmt::format("fixtures.files.{} must be a string.", path)));
      if (auto w = write_fixture_file(folder, path, text.get<std::string>()); !w) return w;
    }
  } else {
    const Json* provider = member(fixtures, "provider_yaml", "providerYaml");
    if (!provider || !provider->is_string()) {
      return std::unexpected(
          ApiError(400, "fixtures must include `provider_yaml` (or `files` containing `provider.yaml`)."));
    }
    if (auto w = write_fixture_file(folder, "provider.yaml", provider->get<std::string>()); !w) return w;
    if (const Json* rules = member(fixtures, "rules_yaml", "rulesYaml"); rules && rules->is_string()) {
      if (auto w = write_fixture_file(folder, "rules.yaml", rules->get<std::string>()); !w) return w;
    }
    if (auto records = fixtures.find("records"); records != fixtures.end() && records->is_object()) {
      for (const auto& [key, text] : records->items()) {
        if (!text.is_string()) {
          return std::unexpected(ApiError(400, fmt::format("fixtures.records.{} must be a YAML string.", key)));
        }
        std::string name = key.ends_with(".yaml") || key.ends_with(".yml") ? key : key + ".yaml";
        std::string path = name.starts_with("records/") ? name : "records/" + name;
        if (auto w = write_fixture_file(folder, path, text.get<std::string>()); !w) return w;
      }
    }
  }
  std::error_code ec;
  if (!fs::exists(folder / "provider.yaml", ec)) {
    return std::unexpected(ApiError(400, "fixtures must include provider.yaml."));
  }
  return {};
}

// ---- what the runs of a stored version share ----

std::expected<std::optional<WorkspaceConnectorRow>, ApiError> stored_version(EngineState& state, const std::string& id,
                                                                             bool published_too) {
  auto draft = control::get_workspace_connector(state.control(), id, 0);
  if (!draft) return std::unexpected(storage(draft.error()));
  if (*draft || !published_too) return std::move(*draft);
  auto published = control::latest_published_workspace_connector(state.control(), id);
  if (!published) return std::unexpected(storage(published.error()));
  return std::move(*published);
}

std::expected<RunInputs, ApiError> read_run_inputs(EngineState& state, const std::string& id, Wanted wanted,
                                                   const std::optional<std::string>& source_id) {
  auto row = stored_version(state, id, wanted.published_too);
  if (!row) return std::unexpected(std::move(row.error()));
  std::optional<control::sources::Source> source;
  if (source_id) {
    auto read = control::sources::source(state.control(), *source_id);
    if (!read) return std::unexpected(ApiError::internal(read.error()));
    source = std::move(*read);
  }
  if (!*row) return std::unexpected(ApiError(404, std::string(wanted.missing)));
  if (source_id && !source) return std::unexpected(ApiError(404, "No source with this id."));
  if (source && source->connector != id) {
    return std::unexpected(
        ApiError(422, fmt::format("Source '{}' uses connector '{}', not '{}'.", *source_id, source->connector, id)));
  }
  return RunInputs{std::move(**row), std::move(source)};
}

std::string host_of(std::string_view host) {
  std::string h(text::trim_ascii(host));
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  return h;
}

}  // namespace

boost::asio::awaitable<std::expected<RunInputs, ApiError>> run_inputs(EngineState& state, std::string id, Wanted wanted,
                                                                      std::optional<std::string> source_id) {
  auto reading = [&state, id, wanted, source_id] { return read_run_inputs(state, id, wanted, source_id); };
  co_return co_await step(state, std::move(reading));
}

std::expected<CheckedVersion, ApiError> checked_version(const WorkspaceConnectorRow& row, std::string_view subject) {
  auto schemas = control::parse_schema_set(row.schemas_json);
  if (!schemas) {
    return std::unexpected(ApiError(422, fmt::format("Invalid schemas_json: {}", schemas.error().message())));
  }
  auto texts = schema_texts(*schemas);
  auto manifest = tarvo_ingest::workspace_safety::validate_workspace_connector(row.yaml, texts);
  if (!manifest) {
    return std::unexpected(
        ApiError(422, fmt::format("{} failed validation:\n- {}", subject, joined(manifest.error()))));
  }
  return CheckedVersion{std::move(*schemas), std::move(texts), std::move(*manifest)};
}

std::optional<ApiError> unknown_stream(const tarvo_ingest::manifest::Manifest& manifest,
                                       const std::optional<std::vector<std::string>>& streams, std::string_view subject,
                                       std::string_view id) {
  for (const auto& name : streams.value_or(std::vector<std::string>{})) {
    bool known =
        std::any_of(manifest.streams.begin(), manifest.streams.end(), [&](const auto& s) { return s.first == name; });
    if (!known) return ApiError(400, fmt::format("{} '{}' has no stream '{}'.", subject, id, name));
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<CheckedRun, ApiError>> checked_run(
    EngineState& state, std::string id, Wanted wanted, std::string_view subject, std::optional<std::string> source_id,
    std::optional<std::vector<std::string>> streams) {
  using Result = std::expected<CheckedRun, ApiError>;
  auto inputs = co_await run_inputs(state, id, wanted, std::move(source_id));
  if (!inputs) co_return Result(std::unexpect, std::move(inputs.error()));
  auto checked = checked_version(inputs->row, subject);
  if (!checked) co_return Result(std::unexpect, std::move(checked.error()));
  if (auto unknown = unknown_stream(checked->manifest, streams, subject, id)) {
    co_return Result(std::unexpect, std::move(*unknown));
  }
  co_return CheckedRun{std::move(*inputs), std::move(*checked)};
}

std::optional<ApiError> other_version(const WorkspaceConnectorRow& row, const std::optional<std::string>& sha256,
                                      std::string_view id) {
  if (!sha256 || *sha256 == row.sha256) return std::nullopt;
  return ApiError(409, fmt::format("Workspace connector '{}' is not the version this run was asked for, so nothing "
                                   "ran. Ask again to run it as it is now.",
                                   id));
}

const tarvo_ingest::manifest::StreamSpec* spec_of(const tarvo_ingest::manifest::Manifest& manifest,
                                                  std::string_view name) {
  const tarvo_ingest::manifest::StreamSpec* spec = nullptr;
  for (const auto& [n, s] : manifest.streams) {
    if (n == name) spec = &s;
  }
  return spec;
}

std::vector<std::string> streams_or_all(const std::optional<std::vector<std::string>>& streams,
                                        const tarvo_ingest::manifest::Manifest& manifest) {
  if (streams) return each_once(*streams);
  std::vector<std::string> out;
  for (const auto& [name, _] : manifest.streams) out.push_back(name);
  return out;
}

connectors::Connector connector_of(tarvo_ingest::manifest::Manifest manifest, const std::string& sha256) {
  auto entry = std::make_shared<tarvo_ingest::catalog::Connector>();
  entry->manifest = std::move(manifest);
  entry->sha256 = sha256;
  return connectors::Connector(entry);
}

std::vector<std::string> secret_values(const Json& record) {
  std::vector<std::string> out;
  if (!record.is_object()) return out;
  for (const auto& [_, v] : record.items()) {
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  }
  return out;
}

boost::asio::awaitable<std::expected<Json, ApiError>> source_secrets(EngineState& state, std::string source_id) {
  auto loading = [&state, source_id] { return stored_secrets(state, source_id); };
  co_return co_await step(state, std::move(loading));
}

std::expected<std::shared_ptr<tarvo_ingest::run::Job>, ApiError> run_job(
    EngineState& state, const connectors::Access& access, const connectors::Connector& connector, std::string label,
    const std::optional<std::vector<std::string>>& streams) {
  auto memory = tarvo_ingest::memory::JobMemory::create(rt::executor(state.runtime()), kRunMemory);
  auto built = access.job_of(connector, std::move(label), std::move(memory));
  if (!built) return std::unexpected(from_connector(built.error()));
  if (streams) (*built)->streams = each_once(*streams);
  return std::move(*built);
}

boost::asio::awaitable<std::optional<ApiError>> hosts_refusal(EngineState& state, const std::string& id,
                                                              const tarvo_ingest::manifest::Manifest& manifest) {
  auto resolving = [&state, id] { return connectors::Connector::resolve(state.control(), id); };
  auto published = co_await step(state, std::move(resolving));
  if (!published) {
    // A source of the connector means it was published once: its versions
    // were retired since, and "publish once" would tell the author nothing.
    auto asking = [&state, id] { return connectors::Connector::unpublished(state.control(), id); };
    if (co_await step(state, std::move(asking))) {
      co_return ApiError(409, fmt::format("Publish {} again before running its draft with a source's credentials: "
                                          "its published versions were retired.",
                                          id));
    }
    co_return ApiError(409, fmt::format("Publish {} once before running its draft with a source's credentials.", id));
  }
  const auto& allowed = published->manifest().hosts;
  for (const auto& host : manifest.hosts) {
    bool listed =
        std::any_of(allowed.begin(), allowed.end(), [&](const auto& h) { return host_of(h) == host_of(host); });
    if (!listed) {
      co_return ApiError(409, fmt::format("The draft calls {}, which the published {} does not. Publish the draft to "
                                          "run it with this source's credentials.",
                                          host, id));
    }
  }
  co_return std::nullopt;
}

namespace {

// The saved fixtures of the version, written into a private folder (mkdtemp,
// 0700) that goes, with everything in it, when the request ends.
boost::asio::awaitable<std::expected<std::shared_ptr<tarvo_testkit::TempFolder>, ApiError>> fixtures_folder(
    EngineState& state, const WorkspaceConnectorRow& row) {
  using Result = std::expected<std::shared_ptr<tarvo_testkit::TempFolder>, ApiError>;
  if (!row.fixtures_json) {
    co_return Result(std::unexpect, ApiError(400,
                                             "This workspace connector has no saved fixtures. Save fixtures "
                                             "(provider_yaml and records) with save_connector first."));
  }
  Json fixtures;
  try {
    fixtures = Json::parse(*row.fixtures_json);
  } catch (const Json::exception& e) {
    co_return Result(std::unexpect, ApiError(400, fmt::format("Invalid fixtures_json: {}", e.what())));
  }
  auto folder = tarvo_testkit::TempFolder::make("tarvo-connector-test");
  if (!folder) co_return Result(std::unexpect, ApiError::internal(errs::Error(folder.error())));
  std::shared_ptr<tarvo_testkit::TempFolder> scratch = std::move(*folder);
  auto writing = [scratch, fixtures] { return write_fixtures(scratch->path(), fixtures); };
  if (auto written = co_await step(state, std::move(writing)); !written) {
    co_return Result(std::unexpect, std::move(written.error()));
  }
  co_return scratch;
}

// The kit's run of the version over the fixtures in `folder`, with the
// body's config and secrets; the secret values it adds to `hidden`.
tarvo_testkit::ConnectorTest connector_test(const TestConnectorRequest& body, CheckedVersion checked,
                                            const fs::path& folder, std::vector<std::string>& hidden) {
  tarvo_testkit::ConnectorTest test;
  test.fixtures = folder;
  test.connector = std::make_shared<const tarvo_ingest::manifest::Manifest>(std::move(checked.manifest));
  test.schemas = std::move(checked.texts);
  test.scenarios = body.scenarios.value_or(std::vector<std::string>{});
  if (body.config && body.config->is_object() && !body.config->empty()) {
    test.config = std::make_shared<const Json>(*body.config);
  }
  if (body.secrets && body.secrets->is_object()) {
    for (const auto& [k, v] : body.secrets->items()) {
      if (!v.is_string()) continue;
      test.secrets.emplace_back(k, v.get<std::string>());
      if (!v.get<std::string>().empty()) hidden.push_back(v.get<std::string>());
    }
  }
  if (body.streams) test.streams = each_once(*body.streams);
  return test;
}

Json test_answer(const std::string& id, const WorkspaceConnectorRow& row,
                 const tarvo_testkit::ConnectorTestResult& result, const std::vector<std::string>& hidden) {
  Json out = Json::object();
  out["id"] = id;
  out["version"] = row.version;
  out["fits"] = result.fit_problems.empty();
  out["fitProblems"] = result.fit_problems;
  out["checkOk"] = result.check_ok();
  if (result.check_error) out["checkError"] = tarvo_ingest::run::redact(*result.check_error, hidden);
  const tarvo_testkit::SyncReport* sync = result.runs.empty() ? nullptr : &result.runs.front();
  out["syncOk"] = sync && sync->ok();
  if (sync && sync->error) out["syncError"] = tarvo_ingest::run::redact(*sync->error, hidden);
  Json violations = Json::array();
  for (const auto& v : result.violations) violations.push_back(tarvo_ingest::run::redact(v, hidden));
  out["violations"] = std::move(violations);
  Json rows = Json::object();
  if (sync) {
    for (const auto& [stream, n] : sync->rows_by_stream) rows[stream] = n;
  }
  out["rowsByStream"] = std::move(rows);
  out["calls"] = result.calls.size();
  // The kit keeps each event as the run gave it; the author reads the lines
  // a draft run writes.
  Json lines = Json::array();
  if (result.events && result.events->is_array()) {
    for (const auto& e : *result.events) {
      auto type = e.find("type");
      if (type != e.end() && type->is_string()) lines.push_back(event_line(type->get_ref<const std::string&>(), e));
    }
  }
  out["events"] = redacted(lines, hidden);
  return out;
}

}  // namespace

void test_connector(Call call) {
  TestConnectorRequest body;
  if (call.request.header("Content-Type")) {
    auto read = read_body<TestConnectorRequest>(call);
    if (!read) return;
    body = std::move(*read);
  }
  auto work = [body = std::move(body)](Call& c) -> boost::asio::awaitable<Outcome> {
    EngineState& state = *c.state;
    const std::string id = c.param("id");
    // The schemas stay with this test's own warehouse: registering them for
    // the whole engine would change what a published version's syncs read.
    auto run = co_await checked_run(state, id, kTested, "Connector", std::nullopt, std::nullopt);
    if (!run) co_return std::unexpected(std::move(run.error()));
    auto scratch = co_await fixtures_folder(state, run->inputs.row);
    if (!scratch) co_return std::unexpected(std::move(scratch.error()));
    std::vector<std::string> hidden;
    auto test = connector_test(body, std::move(run->checked), (*scratch)->path(), hidden);
    // The engine stopping ends the test: its waits (a rate limit's) may be
    // long, and the test must not outlive the engine.
    test.stop = std::make_shared<std::atomic<bool>>(false);
    const std::string stopper = "connector-test:" + tarvo_contracts::ids::new_uuid();
    state.running().attach(stopper, rt::AbortHandle{}, test.stop);
    struct Detach {
      EngineState& state;
      std::string id;
      ~Detach() { state.running().detach(id); }
    } detach{state, stopper};
    auto ran = co_await tarvo_testkit::run_connector_test(state.runtime(), std::move(test));
    if (!ran) {
      auto text = tarvo_ingest::run::redact(ran.error().message(), hidden);
      co_return std::unexpected(
          ApiError(ran.error().kind == tarvo_testkit::ConnectorTestErrorKind::Warehouse ? 500 : 422, std::move(text)));
    }
    co_return json_value(200, test_answer(id, run->inputs.row, *ran, hidden));
  };
  async(std::move(call), std::move(work));
}

// ---- the draft run ----

namespace {

std::map<std::string, std::uint64_t> count_rows_by_stream(tarvo_ingest::duckdb::DuckDbSink& sink,
                                                          const tarvo_ingest::manifest::Manifest& manifest,
                                                          const std::vector<std::string>& streams) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& name : streams) {
    const auto* spec = spec_of(manifest, name);
    if (!spec) continue;
    const std::string table = sink.table(spec->output.table_suffix.value_or(name));
    std::uint64_t count = 0;
    if (!sqltext::has_nul(table)) {
      auto conn = sink.connection()->lock();
      auto r = conn->query(fmt::format("SELECT COUNT(*) FROM {}", sqltext::qualified("raw", table)));
      if (r && r->row_count() == 1) {
        if (auto v = r->int64(0, 0); v && *v && **v > 0) count = static_cast<std::uint64_t>(**v);
      }
    }
    out[name] = count;
  }
  return out;
}

// The draft's job with the source's config and secrets, signed in as the
// source is when the connector signs in with a browser.
std::expected<std::shared_ptr<tarvo_ingest::run::Job>, ApiError> draft_job(
    EngineState& state, const control::sources::Source& source, const connectors::Connector& draft, const Json& secrets,
    const std::string& job_id, const DraftRunRequest& body) {
  const Json config = source.config_object();
  auto access = access_for(state, body.source_id, config, secrets);
  if (draft.browser_sign_in()) {
    auto route = sign_in::for_source(state.overrides(), state.secrets(), source);
    if (!route) return std::unexpected(from_connector(route.error()));
    access.sign_in = std::move(*route);
  } else if (draft.renews_tokens()) {
    // The run spends the source's refresh token as a sync does: the one the
    // provider gives in its place is the source's from now on.
    access.tokens = std::make_shared<sign_in::KeychainTokens>(state.secrets(), sign_in::source_record(source.id));
  }
  return run_job(state, access, draft, fmt::format("draft-run-{}", job_id), body.streams);
}

// Registered as a job of the source, so that it shows as running and the
// jobs API can cancel it.
boost::asio::awaitable<std::expected<void, ApiError>> register_draft_run(EngineState& state, std::string job_id,
                                                                         std::string source_id) {
  auto registering = [&state, job_id, source_id]() -> std::expected<void, ApiError> {
    auto made = control::create_job(state.control(), job_id, source_id, "draft_run", "manual");
    if (!made) {
      // A source removed since the run read it takes no job any more: the
      // run is for no source, and nothing of it ran.
      auto still = control::sources::source(state.control(), source_id);
      if (still && !*still) return std::unexpected(ApiError(404, "No source with this id."));
      return std::unexpected(ApiError::internal(made.error()));
    }
    if (auto started = control::start_job(state.control(), job_id); !started) {
      // The job is closed as failed, with what the run is answered: left
      // queued with nothing to run it, it read as work under way, and an
      // update waited on it, until the engine stopped.
      auto answer = ApiError::internal(started.error());
      const std::string why = answer.status() == 500 ? "The engine failed: " + answer.message() : answer.message();
      if (auto closed = record_job_ending(state, job_id, "failed", Json::object(), why); !closed) {
        slog::warn(kTarget, "could not close a draft run's job: " + closed.error().chain(), {slog::str("job", job_id)});
      }
      return std::unexpected(std::move(answer));
    }
    return {};
  };
  co_return co_await step(state, std::move(registering));
}

boost::asio::awaitable<void> close_draft_run(EngineState& state, std::string job_id, bool canceled,
                                             std::optional<std::string> error) {
  auto closing = [&state, job_id, canceled, error] {
    return record_job_ending(state, job_id,
                             canceled ? "canceled"
                             : error  ? "failed"
                                      : "completed",
                             Json::object(), error ? std::optional<std::string_view>(*error) : std::nullopt);
  };
  if (auto closed = co_await step(state, std::move(closing)); !closed) {
    slog::warn(kTarget, "could not close a draft run's job", {slog::str("job", job_id)});
  }
}

Json draft_run_answer(const std::string& id, const DraftRunRequest& body, const std::string& job_id,
                      const std::optional<std::string>& error, const std::map<std::string, std::uint64_t>& rows,
                      CollectingEvents& events) {
  Json out = Json::object();
  out["id"] = id;
  out["sourceId"] = body.source_id;
  out["jobId"] = job_id;
  out["ok"] = !error.has_value();
  if (error) out["error"] = *error;
  Json by_stream = Json::object();
  for (const auto& [stream, n] : rows) by_stream[stream] = n;
  out["rowsByStream"] = std::move(by_stream);
  out["events"] = events.into_array();
  return out;
}

}  // namespace

void draft_run(Call call) {
  auto work = [](EngineState& state, Call& c, const DraftRunRequest& body) -> boost::asio::awaitable<Outcome> {
    const std::string id = c.param("id");
    auto run = co_await checked_run(state, id, kDrafted, "Draft", body.source_id, std::nullopt);
    if (!run) co_return std::unexpected(std::move(run.error()));
    auto& [inputs, checked] = *run;
    auto draft = connector_of(std::move(checked.manifest), inputs.row.sha256);
    // The streams the source's run has: a draft whose setup lists tables
    // runs one stream per listed table, named by it, in place of its
    // template stream.
    const auto streams = connectors::run_manifest(draft, inputs.source->config_object());
    if (auto unknown = unknown_stream(*streams, body.streams, "Draft", id))
      co_return std::unexpected(std::move(*unknown));
    if (auto changed = other_version(inputs.row, body.sha256, id)) co_return std::unexpected(std::move(*changed));
    if (auto refused = co_await hosts_refusal(state, id, draft.manifest()); refused) {
      co_return std::unexpected(std::move(*refused));
    }
    auto secrets = co_await source_secrets(state, body.source_id);
    if (!secrets) co_return std::unexpected(std::move(secrets.error()));
    const std::vector<std::string> hidden = secret_values(*secrets);
    const std::string job_id = tarvo_contracts::ids::new_uuid();
    auto job = draft_job(state, *inputs.source, draft, *secrets, job_id, body);
    if (!job) co_return std::unexpected(std::move(job.error()));

    auto opening = [] { return tarvo_ingest::duckdb::open_in_memory(); };
    auto conn = co_await step(state, std::move(opening));
    if (!conn) co_return std::unexpected(ApiError::internal(conn.error()));
    auto sink = tarvo_ingest::duckdb::DuckDbSink(std::move(*conn), draft.id(), body.source_id)
                    .with_inline_schemas(checked.texts);
    auto cursors = tarvo_ingest::state::FileState::in_memory();
    CollectingEvents events(hidden);
    // Stoppable by its source as well as by its job: a removal finds the
    // job gone with the source's row, its jobs with it. Attached before the
    // job is kept, so a removal either finds it or leaves the job no source.
    const std::string by_source = source_run_stopper(body.source_id);
    state.running().attach(by_source, rt::AbortHandle{}, (*job)->stop);
    struct Detach {
      EngineState& state;
      std::string id;
      ~Detach() { state.running().detach(id); }
    } detach{state, by_source};
    // Its job's stopper, too, is there before the job is kept: a cancel
    // through the jobs API that found the job and no stopper closed it as
    // canceled, and the run then ran in full.
    state.running().attach(job_id, rt::AbortHandle{}, (*job)->stop);
    if (auto registered = co_await register_draft_run(state, job_id, body.source_id); !registered) {
      state.running().detach(job_id);
      co_return std::unexpected(std::move(registered.error()));
    }
    // Named before the co_await: GCC 12 destroys an aggregate temporary among
    // the awaited call's arguments (a bare `{}` for the hooks) twice.
    const tarvo_ingest::run::RunHooks hooks{};
    auto outcome = co_await tarvo_ingest::run::run_connector_streams(**job, sink, cursors, events, hooks);
    state.running().detach(job_id);
    std::optional<std::string> error;
    if (outcome.error) error = tarvo_ingest::run::redact(outcome.error->message, hidden);
    const bool canceled = (*job)->stop->load();
    co_await close_draft_run(state, job_id, canceled, error);
    // A canceled run did not succeed, though nothing in it failed.
    if (canceled && !error) error = "The run was canceled before it finished.";
    const auto ran = (*job)->manifest;
    auto counted = streams_or_all((*job)->streams, *ran);
    auto counting = [&sink, ran, counted] { return count_rows_by_stream(sink, *ran, counted); };
    auto rows = co_await step(state, std::move(counting));
    co_return json_value(200, draft_run_answer(id, body, job_id, error, rows, events));
  };
  async_body<DraftRunRequest>(std::move(call), std::move(work));
}

// ---- run events ----

Json event_line(std::string_view kind, const Json& fields) {
  Json out = Json::object();
  out["type"] = kind;
  if (!fields.is_object()) return out;
  // The run tells a wait by the limit's name with its end beside it, and
  // leaves out a process peak it never learnt; the line the author reads
  // holds the wait as one object and writes the unknown peak as null.
  const bool progress = kind == "progress";
  const bool done = kind == "job.done";
  // The last day a window read through is the sync job's, for its own
  // lines; the author's line of a window ends with its cursor.
  const bool window_done = kind == "window.done";
  for (const auto& [k, v] : fields.items()) {
    if (k == "type") continue;
    if (window_done && k == "through") continue;
    if (progress && k == "until" && fields.contains("waiting")) continue;
    if (progress && k == "waiting" && v.is_string()) {
      Json waiting = Json::object();
      waiting["limit"] = v;
      if (auto until = fields.find("until"); until != fields.end() && !until->is_null()) waiting["until"] = *until;
      out[k] = std::move(waiting);
      continue;
    }
    // The run's memory figures also carry its pressure word, which the
    // sync's own progress reads; the author's line holds the four counts.
    if (progress && k == "memory" && v.is_object() && v.contains("pressure")) {
      Json memory = v;
      memory.erase("pressure");
      out[k] = std::move(memory);
      continue;
    }
    if (done && k == "memory" && v.is_object() && !v.contains("process_peak_bytes")) {
      Json memory = v;
      memory["process_peak_bytes"] = nullptr;
      out[k] = std::move(memory);
      continue;
    }
    out[k] = v;
  }
  return out;
}

namespace {

// Texts are hidden one by one, keys and values alike: hiding in the written
// line would also take a secret out of its numbers and its syntax (a secret
// "2048" in `"bytes":2048`), and the line would no longer read back.
Json hidden_in(const Json& value, const text::SecretHider& hider) {
  if (value.is_string()) return hider.hide(value.get_ref<const std::string&>(), tarvo_ingest::run::kRedacted);
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(hidden_in(v, hider));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[hider.hide(k, tarvo_ingest::run::kRedacted)] = hidden_in(v, hider);
    return out;
  }
  return value;
}

}  // namespace

Json redacted(const Json& value, std::span<const std::string> secrets) {
  std::vector<std::string> hidden;
  for (const auto& s : secrets) {
    if (!s.empty()) hidden.push_back(s);
  }
  if (hidden.empty()) return value;
  return hidden_in(value, text::SecretHider(hidden));
}

void CollectingEvents::emit(std::string_view kind, const Json& fields) {
  Json line = redacted(event_line(kind, fields), secrets_);
  if (line.is_null()) return;
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(line));
}

Json CollectingEvents::into_array() {
  std::lock_guard lock(mutex_);
  return std::move(events_);
}

}  // namespace tarvo_engine::api::workspace_connector_routes
