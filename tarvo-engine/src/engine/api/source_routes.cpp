#include "engine/api/source_routes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "contracts/ids.hpp"
#include "decode/query.hpp"
#include "duck/duck.hpp"
#include "engine/api/async_handler.hpp"
#include "engine/api/requests.hpp"
#include "engine/api/source_access.hpp"
#include "engine/api/source_bodies.hpp"
#include "engine/api/source_steps.hpp"
#include "engine/api/sync_routes.hpp"
#include "engine/computed/computed.hpp"
#include "engine/connectors/access.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/destination_reads.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/models.hpp"
#include "engine/control/quality.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/sources_list.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/control/verifications.hpp"
#include "engine/destinations/bigquery.hpp"
#include "engine/identity_run/identity.hpp"
#include "engine/in_place/in_place.hpp"
#include "engine/in_place/tables.hpp"
#include "engine/jobs/start.hpp"
#include "engine/jobs/usage_store.hpp"
#include "engine/model_tables/model_tables.hpp"
#include "engine/models/builtin.hpp"
#include "engine/models/kept.hpp"
#include "engine/models/readers.hpp"
#include "engine/models/store.hpp"
#include "engine/quality/quality.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/scheduler/schedules.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/sign_in/options.hpp"
#include "engine/sign_in/sign_ins.hpp"
#include "engine/sign_in/tokens.hpp"
#include "engine/source_health/health.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/usage/events.hpp"
#include "engine/warehouse/warehouse.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/bigquery/select_only.hpp"
#include "ingest/catalog/builtin_names.hpp"
#include "ingest/catalog/catalog.hpp"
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

// The listing and detail of sources (list, read, edit, remove, kept files,
// limits, verifications and data quality), what the family shares, and its
// route table; adding, syncs and streams, and previews have files of their own.
namespace tarvo_engine::api::source_routes {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> access_label(const Connector& c, std::string_view access) {
  if (const auto* oauth = std::get_if<tarvo_ingest::manifest::AuthSpec::Oauth2>(&c.manifest().auth.kind)) {
    for (const auto& [name, spec] : oauth->access) {
      if (name == access) return spec.label;
    }
  }
  return std::nullopt;
}

}  // namespace

ApiError no_source() { return ApiError(404, "No source with this id."); }

ApiError from_sign_in(const sign_in::SignInError& e) {
  return ApiError(static_cast<std::uint16_t>(e.status()), e.message());
}

ApiError from_start(const jobs::StartError& e) {
  if (e.kind == jobs::StartError::Kind::DiskFull) return ApiError::disk_full(e.text);
  return ApiError(static_cast<std::uint16_t>(e.status()), e.message());
}

rt::http::Response data_response(Json list) {
  Json out;
  out["data"] = std::move(list);
  return json_value(200, out);
}

rt::http::Response no_content() {
  rt::http::Response r;
  r.status = 204;
  return r;
}

Json streams_data(const std::vector<streams::StreamSettings>& list) {
  Json data = Json::array();
  for (const auto& s : list) data.push_back(stream_json(s));
  return data;
}

std::optional<ApiError> missing_access(const Connector& c, const std::vector<std::string>& names,
                                       const std::vector<std::string>& granted) {
  for (const auto& name : names) {
    for (const auto& s : c.streams()) {
      if (s.name != name || !s.requires_access) continue;
      if (std::find(granted.begin(), granted.end(), *s.requires_access) != granted.end()) continue;
      auto label = access_label(c, *s.requires_access);
      return ApiError::needs_access(c.display_name(), s.display_name, *s.requires_access, label ? &*label : nullptr);
    }
  }
  return std::nullopt;
}

ApiError nothing_to_sync(const Connector& connector) {
  return ApiError(400, fmt::format("{} reads its dataset in place. It has nothing to sync, schedule or pause.",
                                   connector.display_name()));
}

// ---- blocking bodies ----

namespace {

// What a list reads once for all its sources: their connectors (a list of
// many sources has few connectors) and which sources have broken mappings.
struct Resolved {
  std::map<std::string, std::optional<Connector>, std::less<>> connectors;
  std::optional<std::set<std::string, std::less<>>> broken;
};

Source complete_with(EngineState& state, Source source, Resolved& resolved,
                     const control::sources::SourceListFacts* facts = nullptr) {
  auto it = resolved.connectors.find(source.connector);
  if (it == resolved.connectors.end()) {
    it = resolved.connectors.emplace(source.connector, Connector::resolve(state.control(), source.connector)).first;
  }
  return scheduler::with_next_sync(state.control(), std::move(source), it->second ? &*it->second : nullptr,
                                   resolved.broken ? &*resolved.broken : nullptr, facts);
}

}  // namespace

Source completed(EngineState& state, Source source) {
  Resolved resolved;
  return complete_with(state, std::move(source), resolved);
}

std::expected<std::optional<Source>, errs::Error> load_source_with_next_sync(EngineState& state, std::string_view id) {
  auto s = control::sources::source(state.control(), id);
  if (!s) return std::unexpected(std::move(s.error()));
  if (!*s) return std::optional<Source>();
  return std::optional<Source>(completed(state, std::move(**s)));
}

namespace {

// Holds off the runs of the source's models and asks the one under way of
// each to stop.
std::expected<std::vector<models::RunsHeldOff>, errs::Error> stop_model_runs(EngineState& state,
                                                                             const std::string& source_id) {
  auto own = control::source_models(state.control(), source_id);
  if (!own) return std::unexpected(std::move(own.error()));
  std::vector<models::RunsHeldOff> held;
  std::vector<std::string> ids;
  for (const auto& m : *own) {
    held.emplace_back(m.id);
    ids.push_back(m.id);
  }
  auto runs = control::running_model_runs(state.control(), ids);
  if (!runs) return std::unexpected(std::move(runs.error()));
  for (const auto& run : *runs) {
    if (model_tables::interrupt(run.id)) {
      slog::info(kTarget, "the removal stops a model's run",
                 {slog::str("source", source_id), slog::str("model", *run.model_id), slog::str("job", run.id)});
    }
  }
  return held;
}

}  // namespace

std::expected<bool, errs::Error> remove_source(EngineState& state, std::string_view id) {
  auto found = control::sources::source(state.control(), id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return false;
  const Source& source = **found;
  // The source's own mapped tables feed qel's events and ads, and their
  // mappings go with the source's row below, as do the mappings of models
  // saved under the source.
  auto every = control::semantic_mappings(state.control());
  if (!every) return std::unexpected(std::move(every.error()));
  const bool owns_mappings =
      std::ranges::any_of(*every, [&](const control::SemanticMapping& m) { return m.source_id == source.id; });
  // So do the syncs that send its rows or its models' rows: what they sent
  // is forgotten with them.
  auto syncs = control::syncs_reading(state.control(), source.id);
  if (!syncs) return std::unexpected(std::move(syncs.error()));
  // The runs of its stored models stop: their tables go with the source,
  // and the removal below waits for a run under way to end, which could
  // take hours. The holds keep another from starting meanwhile.
  auto stopped = stop_model_runs(state, source.id);
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  // The models go first: until the row goes the source can be removed again.
  if (auto m = models::remove_connector_models(state, source.id); !m) return std::unexpected(std::move(m.error()));
  auto prefix = tarvo_ingest::duckdb::raw_table_name(source.connector, source.id, "");
  std::vector<models::TableRef> dropped_tables;
  {
    auto conn = state.workspace().warehouse();
    // Named, not counted: a view of the prefix made by hand over a table that
    // went cannot be counted, and would keep the source from going for good.
    auto tables = warehouse::raw_names(*conn, prefix);
    if (!tables) return std::unexpected(std::move(tables.error()));
    auto dropped = warehouse::drop_raw_tables(*conn, prefix);
    if (!dropped) return std::unexpected(std::move(dropped.error()));
    for (const auto& name : *tables) dropped_tables.push_back({"raw", name});
  }
  if (auto d = control::sources::delete_source(state.control(), id); !d) return std::unexpected(std::move(d.error()));
  // The models that read the dropped tables now say that they cannot.
  if (auto r = models::revalidate_readers(state, dropped_tables); !r) return std::unexpected(std::move(r.error()));
  auto readers = models::readers_closure(state, dropped_tables);
  if (!readers) return std::unexpected(std::move(readers.error()));
  // Without its mappings the source is no part of qel's models any more: its
  // events and ads leave them now, not at the next sync of another source.
  // So do those that came through a model reading its tables.
  if (owns_mappings || !readers->empty()) {
    if (auto kept = models::ensure_tarvo_models_for(state, models::ModelScope::nothing()); !kept) {
      slog::warn(kTarget, "could not bring qel's models in step after removing the source: " + kept.error().chain(),
                 {slog::str("source", id)});
    }
    // The computed properties over those events, such as the customers'
    // order totals, are counted again without them.
    if (auto checked = computed::revalidate(state); !checked) {
      slog::warn(kTarget,
                 "could not check the computed properties after removing the source: " + checked.error().chain(),
                 {slog::str("source", id)});
    }
  }
  sync_routes::forget_all(state, *syncs);
  if (auto r = state.secrets()->remove(source_record(id)); !r && !secrets::is_missing(r.error())) {
    slog::warn(kTarget, "could not remove the credentials: " + r.error().chain(), {slog::str("source", id)});
  }
  state.table_lists()->forget(state.workspace().paths().root, std::string(id));
  auto folder = state.workspace().paths().files() / std::string(id);
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found && !ec) {
    fs::remove_all(folder, ec);
    if (ec) slog::warn(kTarget, "could not remove its files: " + ec.message(), {slog::str("source", id)});
  }
  slog::info(kTarget, "source removed", {slog::str("source", id)});
  usage::source_removed(state.usage(), state.control(), source.connector, source.created_at);
  return true;
}

std::expected<std::optional<KeptFile>, errs::Error> kept_file(EngineState& state, std::string_view id,
                                                              std::string_view stream, std::string_view name) {
  using Result = std::optional<KeptFile>;
  auto s = control::sources::source(state.control(), id);
  if (!s) return std::unexpected(std::move(s.error()));
  if (!*s) return Result();
  auto c = Connector::resolve(state.control(), (*s)->connector);
  if (!c) return Result();
  const tarvo_ingest::manifest::FilesSpec* spec = nullptr;
  for (const auto& [n, st] : c->manifest().streams) {
    if (n == stream && st.files) spec = &*st.files;
  }
  if (!spec) return Result();
  auto rules = tarvo_ingest::files::rules_of(*spec);
  if (!tarvo_ingest::files::is_kept_name(name, rules)) return Result();
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return Result();
  auto ext = name.substr(dot + 1);
  std::optional<std::string> type;
  for (const auto& [t, e] : spec->types) {
    if (e == ext) {
      type = t;
      break;
    }
  }
  if (!type) return Result();
  auto root = state.workspace().paths().files();
  auto path = tarvo_ingest::files::dir(root, id, stream) / std::string(name);
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Result();
    return std::unexpected(errs::Error(fmt::format("reading a kept file's details: {}", ec.message())));
  }
  if (st.type() != fs::file_type::regular) return Result();
  auto size = fs::file_size(path, ec);
  if (ec || size > spec->max_bytes) return Result();
  auto canon_root = fs::canonical(root, ec);
  if (ec) return Result();
  auto canon = fs::canonical(path, ec);
  if (ec) return Result();
  auto rel = canon.lexically_relative(canon_root);
  if (rel.empty() || *rel.begin() == "..") return Result();
  std::ifstream in(canon, std::ios::binary);
  if (!in) return Result();
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(errs::Error("reading a kept file: the read failed"));
  if (bytes.size() > spec->max_bytes) return Result();
  return Result(KeptFile{*type, std::move(bytes)});
}

// ---- handlers ----

void list_sources(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    // The text of data_response over each source's to_json.
    auto body = list_body(*c.state);
    if (!body) return std::unexpected(ApiError::internal(body.error()));
    return json_answer(200, std::move(*body));
  });
}

// The source as load_source_with_next_sync gives it. A source of a built-in
// connector, once the catalog is ready, is read from the control database
// alone, and is the short step; any other needs its connector resolved
// (a published workspace connector may be checked first), on the pool.
void get_source(Call call) {
  blocking_short_then(std::move(call), [](Call& c) -> ShortStep {
    auto s = control::sources::source(c.state->control(), c.param("id"));
    if (!s) return Outcome(std::unexpected(ApiError::internal(s.error())));
    if (!*s) return Outcome(std::unexpected(no_source()));
    Source source = std::move(**s);
    if (tarvo_ingest::catalog::is_builtin(source.connector) && tarvo_ingest::catalog::bundled_ready()) {
      return json_value(200, completed(*c.state, std::move(source)).to_json());
    }
    return Rest([source = std::move(source)](Call& c) -> Outcome {
      return json_value(200, completed(*c.state, source).to_json());
    });
  });
}

void update_source(Call call) {
  auto body = or_refused(call, read_source_change(*call.state, call.request));
  if (!body) return;
  std::optional<std::string> name;
  if (body->name) {
    name = std::string(text::trim_unicode(*body->name));
    if (name->empty()) {
      call.answer(std::unexpected(ApiError(400, "Name cannot be empty.")));
      return;
    }
    if (auto refused = source_name_refusal(*name)) {
      call.answer(std::unexpected(ApiError(400, *refused)));
      return;
    }
  }
  if (body->state && *body->state != "active" && *body->state != "paused") {
    call.answer(std::unexpected(ApiError(400, "State must be active or paused.")));
    return;
  }
  std::optional<std::optional<std::int64_t>> schedule;
  if (body->schedule) {
    auto parsed = parse_schedule(*body->schedule);
    if (!parsed) {
      call.answer(std::unexpected(ApiError(400, parsed.error())));
      return;
    }
    schedule = *parsed;
  }
  // No-data alerts are no sync: a source read in place may turn them off.
  bool runs = body->state || body->schedule;
  control::sources::SourceChange change{.name = name,
                                        .state = body->state,
                                        .schedule_minutes = schedule,
                                        .no_data_alerts_enabled = body->no_data_alerts_enabled};
  blocking(std::move(call), [change, runs](Call& c) -> Outcome {
    EngineState& state = *c.state;
    const auto& id = c.param("id");
    auto s = control::sources::source(state.control(), id);
    if (!s) return std::unexpected(ApiError::internal(s.error()));
    if (!*s) return std::unexpected(no_source());
    if (runs) {
      if (auto connector = Connector::resolve(state.control(), (*s)->connector);
          connector && connector->reads_in_place()) {
        return std::unexpected(nothing_to_sync(*connector));
      }
    }
    if (auto r = control::sources::update_source(state.control(), id, change); !r) {
      return std::unexpected(ApiError::internal(r.error()));
    }
    // Built-in models carry the source's name, and the mapped tables of a
    // paused source are no part of them: a pause takes its events out at
    // once and a resume brings them back, rather than whenever some sync
    // next keeps the models. A failure leaves the change done.
    const bool paused_or_resumed = change.state && *change.state != (*s)->state;
    if (change.name || paused_or_resumed) {
      if (auto kept = models::ensure_tarvo_models_for(state, models::ModelScope::nothing()); !kept) {
        slog::warn(
            kTarget,
            fmt::format("could not keep qel's models after {}: ", change.name ? "a rename" : "a pause or resume") +
                kept.error().chain(),
            {slog::str("source", id)});
      }
      // The events a pause takes out or a resume brings back are counted
      // again by the properties over them; a name is none of theirs.
      if (paused_or_resumed) {
        if (auto checked = computed::revalidate(state); !checked) {
          slog::warn(kTarget, "could not check the computed properties: " + checked.error().chain(),
                     {slog::str("source", id)});
        }
      }
    }
    auto view = load_source_with_next_sync(state, id);
    if (!view) return std::unexpected(ApiError::internal(view.error()));
    if (!*view) return std::unexpected(no_source());
    return json_value(200, (*view)->to_json());
  });
}

namespace {

// A draft of the source's workspace connector running with its credentials
// stops when the source goes: it went on with the removed source's key.
void stop_draft_runs(EngineState& state, std::string_view source_id) {
  // So does a schema inference with its credentials, which keeps no job row.
  for (const auto& id : state.running().stopped_by()) {
    if (!is_source_run_of(id, source_id)) continue;
    if (auto stopper = state.running().stopper(id); stopper && stopper->cancel) stopper->cancel->store(true);
  }
  const control::JobFilter running{.statuses = {"running"}, .owner = std::string(source_id), .kind = "draft_run"};
  auto page = control::job_page(state.control(), running, control::JobSort::Created, true, 1000, 0);
  if (!page) {
    slog::warn(kTarget, "could not read the source's draft runs to stop them: " + page.error().chain(),
               {slog::str("source", source_id)});
    return;
  }
  for (const auto& job : page->items) {
    if (auto stopper = state.running().stopper(job.id); stopper && stopper->cancel) stopper->cancel->store(true);
  }
}

}  // namespace

void delete_source(Call call) {
  const std::string id = call.param("id");
  // The removal holds the source's sync slot, so no sync can start and
  // write its tables again while they are being dropped.
  if (!call.state->running().claim(id)) {
    call.answer(std::unexpected(ApiError(409, "This source is syncing. Remove it when the sync ends.")));
    return;
  }
  blocking(std::move(call), [id](Call& c) -> Outcome {
    struct Release {
      EngineState& state;
      std::string id;
      ~Release() { state.running().release(id); }
    } release{*c.state, id};
    auto senders = sync_routes::hold_senders(*c.state, id);
    if (!senders) return std::unexpected(std::move(senders.error()));
    stop_draft_runs(*c.state, id);
    auto removed = remove_source(*c.state, id);
    if (!removed) return std::unexpected(ApiError::internal(removed.error()));
    if (!*removed) return std::unexpected(no_source());
    // A run that started while the removal went on found the source's row
    // still there and nothing stopped it: it stops now the row is gone. One
    // that starts from now on finds no source.
    stop_draft_runs(*c.state, id);
    // The customers the source brought are gone: identity resolution runs again.
    identity::request(*c.state);
    return no_content();
  });
}

void source_file(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto file = kept_file(*c.state, c.param("id"), c.param("stream"), c.param("name"));
    if (!file) return std::unexpected(ApiError::internal(file.error()));
    if (!*file) return std::unexpected(ApiError(404, "No such file."));
    rt::http::Response r;
    r.status = 200;
    r.headers.emplace_back("content-type", (*file)->content_type);
    r.headers.emplace_back("x-content-type-options", "nosniff");
    r.body = std::move((*file)->bytes);
    return r;
  });
}

void source_limits(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    EngineState& state = *c.state;
    auto s = control::sources::source(state.control(), c.param("id"));
    if (!s) return std::unexpected(ApiError::internal(s.error()));
    if (!*s) return std::unexpected(no_source());
    Json data = Json::array();
    auto connector = Connector::resolve(state.control(), (*s)->connector);
    if (!connector) return data_response(std::move(data));
    auto budgets = tarvo_ingest::run::source_budgets(connector->manifest(), (*s)->id, (*s)->config_object());
    if (!budgets) return std::unexpected(ApiError::internal(errs::Error(budgets.error().message)));
    // The time of the limiter's own clock, which its cooldowns are kept on.
    const auto now = tarvo_ingest::limits::TimePoint(std::chrono::milliseconds(state.limiter()->clock()->now_ms()));
    std::shared_ptr<tarvo_ingest::limits::UsageStore> store = std::make_shared<jobs::ControlUsage>(c.state);
    for (const auto& b : *budgets) {
      auto use = state.limiter()->usage(b.key, b.rules, store);
      data.push_back(tarvo_ingest::limits::budget_usage_json(b.name, b.label, use, now));
    }
    return data_response(std::move(data));
  });
}

namespace {

constexpr std::string_view kActiveSourceChecks = "integration_id = ?1 AND is_active = 1";

// The source's active checks with up to `limit` results each.
Outcome quality_answer(EngineState& state, const std::string& id, std::int64_t limit) {
  auto checks = control::quality_checks_where(state.control(), kActiveSourceChecks, id);
  if (!checks) return std::unexpected(ApiError::internal(checks.error()));
  auto views = control::quality_views(state.control(), *checks, limit);
  if (!views) return std::unexpected(ApiError::internal(views.error()));
  Json data = Json::array();
  for (auto& v : *views) data.push_back(std::move(v));
  return data_response(std::move(data));
}

}  // namespace

void source_verifications(Call call) {
  auto limit = read_limit(call, 20, 100);
  if (!limit) return;
  blocking(std::move(call), [limit = *limit](Call& c) -> Outcome {
    EngineState& state = *c.state;
    auto s = control::sources::source(state.control(), c.param("id"));
    if (!s) return std::unexpected(ApiError::internal(s.error()));
    if (!*s) return std::unexpected(no_source());
    auto rows = control::verifications(state.control(), c.param("id"), limit);
    if (!rows) return std::unexpected(ApiError::internal(rows.error()));
    Json data = Json::array();
    for (auto& r : *rows) data.push_back(std::move(r));
    return data_response(std::move(data));
  });
}

void source_data_quality(Call call) {
  auto limit = read_limit(call, 10, 100);
  if (!limit) return;
  blocking(std::move(call), [limit = *limit](Call& c) -> Outcome {
    auto s = control::sources::source(c.state->control(), c.param("id"));
    if (!s) return std::unexpected(ApiError::internal(s.error()));
    if (!*s) return std::unexpected(no_source());
    return quality_answer(*c.state, (*s)->id, limit);
  });
}

void run_source_data_quality(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    EngineState& state = *c.state;
    auto s = control::sources::source(state.control(), c.param("id"));
    if (!s) return std::unexpected(ApiError::internal(s.error()));
    if (!*s) return std::unexpected(no_source());
    // A run on demand has no job and no synced streams.
    if (auto connector = Connector::resolve(state.control(), (*s)->connector)) {
      if (auto ran = quality::check_source(state, *connector, (*s)->id, std::nullopt, {}); !ran) {
        return std::unexpected(ApiError::internal(ran.error()));
      }
    }
    // A source removed while its checks ran took them with it.
    auto still = control::sources::source(state.control(), (*s)->id);
    if (!still) return std::unexpected(ApiError::internal(still.error()));
    if (!*still) return std::unexpected(no_source());
    return quality_answer(state, (*s)->id, 10);
  });
}

std::vector<Binding> bindings() {
  return {
      {"GET", "/v1/sources", list_sources},
      {"POST", "/v1/sources", create_source},
      {"GET", "/v1/sources/{id}", get_source},
      {"PATCH", "/v1/sources/{id}", update_source},
      {"DELETE", "/v1/sources/{id}", delete_source},
      {"POST", "/v1/sources/{id}/sync", sync_source},
      {"PATCH", "/v1/sources/{id}/values", replace_source_values},
      {"GET", "/v1/sources/{id}/tables", source_tables},
      {"GET", "/v1/sources/{id}/datasets", source_datasets},
      {"GET", "/v1/sources/{id}/files/{stream}/{name}", source_file},
      {"PUT", "/v1/sources/{id}/csv", upload_csv},
      {"GET", "/v1/sources/{id}/tables/{table}/preview", table_preview},
      {"POST", "/v1/sources/{id}/query", source_query},
      {"GET", "/v1/sources/{id}/limits", source_limits},
      {"GET", "/v1/sources/{id}/verifications", source_verifications},
      {"GET", "/v1/sources/{id}/data-quality", source_data_quality},
      {"POST", "/v1/sources/{id}/data-quality/run", run_source_data_quality},
      {"GET", "/v1/sources/{id}/streams", list_streams},
      {"PATCH", "/v1/sources/{id}/streams", update_streams},
      {"POST", "/v1/sources/{id}/streams/{stream}/resync", resync_stream},
  };
}

}  // namespace tarvo_engine::api::source_routes
