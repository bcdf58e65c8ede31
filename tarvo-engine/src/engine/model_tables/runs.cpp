// The runs of stored models: queuing, one run from claim to finish, the
// stored models that read changed data, and the cancel of a running one.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/event_bus/routing.hpp"
#include "contracts/event_envelope.hpp"
#include "contracts/ids.hpp"
#include "contracts/resource.hpp"
#include "duck/duck.hpp"
#include "engine/attribution/inputs.hpp"
#include "engine/connectors/connector.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/model_tables.hpp"
#include "engine/control/models.hpp"
#include "engine/control/semantic_mappings.hpp"
#include "engine/control/sources.hpp"
#include "engine/destinations/push.hpp"
#include "engine/disk/full.hpp"
#include "engine/model_tables/model_tables.hpp"
#include "engine/models/builtin.hpp"
#include "engine/models/readers.hpp"
#include "engine/models/store.hpp"
#include "engine/quality/quality.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/manifest/manifest.hpp"
#include "rt/runtime.hpp"
#include "slog/slog.hpp"
#include "sqltext/quote.hpp"

namespace tarvo_engine::model_tables {

namespace {

constexpr const char* kTarget = "tarvo_engine::model_tables";

using Json = nlohmann::ordered_json;

// One run under way in this process, from its claim to its end.
struct Running {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::optional<duck::Interrupter> interrupter;  // while its statements run
};

struct Registry {
  std::mutex mutex;
  // Two starters of one job register both until the claim picks one.
  std::multimap<std::string, std::shared_ptr<Running>, std::less<>> runs;
};

Registry& running_queries() {
  static Registry registry;
  return registry;
}

// The job's runs under way, copied out under the registry's lock.
std::vector<std::shared_ptr<Running>> runs_of(std::string_view job_id) {
  std::vector<std::shared_ptr<Running>> found;
  auto& r = running_queries();
  std::lock_guard lock(r.mutex);
  auto [from, to] = r.runs.equal_range(job_id);
  for (auto it = from; it != to; ++it) found.push_back(it->second);
  return found;
}

// Holds the job's entry in the registry for the life of the run.
class Registered {
 public:
  explicit Registered(std::string job_id) : job_id_(std::move(job_id)), run_(std::make_shared<Running>()) {
    auto& r = running_queries();
    std::lock_guard lock(r.mutex);
    r.runs.emplace(job_id_, run_);
  }
  ~Registered() {
    auto& r = running_queries();
    std::lock_guard lock(r.mutex);
    auto [from, to] = r.runs.equal_range(job_id_);
    for (auto it = from; it != to; ++it) {
      if (it->second == run_) {
        r.runs.erase(it);
        break;
      }
    }
  }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;

  Running& run() { return *run_; }
  // From here a cancel interrupts the connection's statements.
  void attach(const duck::Connection& conn) {
    std::lock_guard lock(run_->mutex);
    run_->interrupter = conn.interrupter();
  }
  void detach() {
    std::lock_guard lock(run_->mutex);
    run_->interrupter.reset();
  }

 private:
  std::string job_id_;
  std::shared_ptr<Running> run_;
};

// A run's end that could not be written to its job row.
struct Unrecorded {
  std::string job_id;
  std::string model_id;
  std::string error;
};

struct UnrecordedList {
  std::mutex mutex;
  std::vector<Unrecorded> ends;
};

UnrecordedList& unrecorded() {
  static UnrecordedList list;
  return list;
}

void note_unrecorded(Unrecorded end) {
  auto& list = unrecorded();
  std::lock_guard lock(list.mutex);
  list.ends.push_back(std::move(end));
}

// What a failed run keeps as its error: a full disk or a stopped warehouse
// in the sentences the API answers them with, anything else as it came.
std::string failure_text(const errs::Error& error) {
  if (disk::stopped_warehouse(error)) return std::string(disk::kWarehouseStoppedSentence);
  if (disk::is_full(error)) return std::string(disk::kFullSentence);
  return error.chain();
}

// The preparation's failure or what the run needs.
struct Prepared {
  control::Model model;
  WriteMode mode = WriteMode::Replace;
  std::vector<std::string> unique_keys;
  std::optional<std::string> partition_field;
  std::optional<std::string> incremental_column;
};

std::expected<Prepared, std::string> prepare(api::EngineState& state, const std::string& model_id) {
  auto& db = state.control();
  auto read = control::model(db, model_id);
  if (!read) return std::unexpected(failure_text(read.error()));
  if (!*read) return std::unexpected("the model is gone");
  Prepared p{.model = std::move(**read)};
  std::vector<studio::TableRef> reads;
  for (const auto& input : p.model.inputs) reads.push_back({input.schema, input.table});
  auto block = quality::read_block(state, reads);
  if (!block) return std::unexpected(failure_text(block.error()));
  if (*block) return std::unexpected((*block)->message());
  if (auto ready = attribution::inputs::ensure_for_model(state, model_id); !ready) {
    return std::unexpected(failure_text(ready.error()));
  }
  auto row = control::model_table(db, model_id);
  if (!row) return std::unexpected(failure_text(row.error()));
  if (!*row) return std::unexpected("the model is not a table");
  const auto& config = (*row)->output_config;
  if (config.is_object() && config.contains("write_mode")) {
    const auto& mode = config["write_mode"];
    auto known = mode.is_string() ? write_mode(mode.get<std::string>()) : std::nullopt;
    if (!known) return std::unexpected(fmt::format("{} is not a write mode", mode.dump()));
    p.mode = *known;
  }
  if (config.is_object() && config.contains("unique_keys") && config["unique_keys"].is_array()) {
    for (const auto& key : config["unique_keys"]) {
      if (!key.is_string()) {
        p.unique_keys.clear();
        break;
      }
      p.unique_keys.push_back(key.get<std::string>());
    }
  }
  if (config.is_object() && config.contains("partition_field") && config["partition_field"].is_string()) {
    p.partition_field = config["partition_field"].get<std::string>();
  }
  p.incremental_column = (*row)->incremental_column;
  return p;
}

void publish_published(api::EngineState& state, const std::string& model_id, const std::string& job_id,
                       const std::string& slug, std::int64_t rows, std::chrono::system_clock::time_point at) {
  namespace event = tarvo_contracts::event;
  Json data = Json::object();
  data["model_id"] = model_id;
  data["slug"] = slug;
  data["job_id"] = job_id;
  // Ordered by the run's end: a job id is random, and a subscription that
  // compared two as texts took most later runs for older ones.
  data["version"] = event::data_version(std::chrono::time_point_cast<std::chrono::nanoseconds>(at));
  data["rows"] = rows;
  auto envelope = event::brain_event_envelope(
      "model.published", state.workspace().id(), event::ProducerRef{.kind = "model", .id = model_id, .run_id = job_id},
      fmt::format("model:{}:job:{}", model_id, job_id), std::chrono::time_point_cast<std::chrono::nanoseconds>(at),
      std::move(data));
  envelope.subject = "model:" + model_id;
  envelope.changes =
      tarvo_contracts::resource::ChangeSummary{.rows_inserted = rows > 0 ? static_cast<std::uint64_t>(rows) : 0};
  if (auto done = state.workspace().publish_brain_event(envelope, at); !done) {
    slog::warn(kTarget, "could not publish model.published to embedded brain: " + done.error().chain(),
               {slog::disp("model", model_id), slog::disp("job", job_id)});
  }
}

std::string_view change_name(control::HealthChange change) {
  return change == control::HealthChange::Recovered ? "recovered" : "unhealthy";
}

// Whether an "upstream_all" model is due: every source it reads synced
// since its last successful run. A source whose raw tables `changed` holds
// is syncing now: its models run before its job ends, so its last sync is
// the one before, and the model ran one sync late (a model of one source,
// every other sync). A time later than now was stamped before the clock was
// put back and no longer says what came later: for a source where either
// time is, the order the jobs were made decides. Compared by time, the model
// waited for syncs later than its run stamped ahead, until the clock caught
// up, and a sync stamped ahead counted as since every run after it.
std::expected<bool, errs::Error> all_sources_synced(api::EngineState& state, const control::Model& model,
                                                    const control::ModelTable& row,
                                                    const std::vector<models::TableRef>& changed) {
  auto& db = state.control();
  auto success = control::jobs_filtered_model_success(db, model.id);
  if (!success) return std::unexpected(std::move(success.error()));
  std::optional<std::string> last = *success;
  if (!last && row.last_run_status == "completed") last = row.last_run_at;
  if (!last) return true;
  const std::string now = control::timestamp(db.now());
  auto sources = control::sources::sources(db);
  if (!sources) return std::unexpected(std::move(sources.error()));
  auto tables = upstream_sources(state, model);
  if (!tables) return std::unexpected(std::move(tables.error()));
  for (const auto& table : *tables) {
    for (const auto& source : *sources) {
      const auto prefix = tarvo_ingest::duckdb::raw_table_name(source.connector, source.id, "");
      if (!table.starts_with(prefix)) continue;
      const bool syncing = std::ranges::any_of(
          changed, [&](const models::TableRef& t) { return t.schema == "raw" && t.table.starts_with(prefix); });
      // Both times are whole seconds: a sync that ended in the second of the
      // model's last run counts as since it, or the model waited for a sync
      // that had come (an extra run reads the same rows again).
      if (syncing) break;
      if (*last > now || (source.last_synced_at && *source.last_synced_at > now)) {
        auto after = control::source_synced_after_model_success(db, source.id, model.id);
        if (!after) return std::unexpected(std::move(after.error()));
        if (!*after) return false;
      } else if (!source.last_synced_at || *source.last_synced_at < *last) {
        return false;
      }
      break;
    }
  }
  return true;
}

// The due models each due model reads, by slug, directly or through other
// models (a view over a stored table).
using DueReads = std::map<std::string, std::set<std::string>>;

DueReads due_reads(const std::vector<control::Model>& due, const std::vector<control::Model>& all) {
  std::map<std::string, const control::Model*, std::less<>> by_slug;
  for (const auto& m : all) by_slug.emplace(m.slug, &m);
  std::set<std::string> due_slugs;
  for (const auto& m : due) due_slugs.insert(m.slug);
  DueReads reads;
  for (const auto& m : due) {
    auto& found = reads[m.slug];
    std::set<std::string> seen{m.slug};
    std::vector<const control::Model*> stack{&m};
    while (!stack.empty()) {
      const control::Model* at = stack.back();
      stack.pop_back();
      for (const auto& input : at->inputs) {
        if (input.schema != "models" || !seen.insert(input.table).second) continue;
        if (due_slugs.contains(input.table)) found.insert(input.table);
        if (auto next = by_slug.find(input.table); next != by_slug.end()) stack.push_back(next->second);
      }
    }
  }
  return reads;
}

// The due models, each after the due models it reads: read through a view,
// a table ran before the one under the view and kept what that held before.
std::vector<control::Model> in_run_order(std::vector<control::Model> due, DueReads reads) {
  std::vector<control::Model> order;
  std::set<std::string> placed;
  while (!due.empty()) {
    std::vector<control::Model> rest;
    for (auto& m : due) {
      const auto& before = reads[m.slug];
      const bool waits = std::ranges::any_of(before, [&](const std::string& d) { return !placed.contains(d); });
      if (waits) {
        rest.push_back(std::move(m));
      } else {
        placed.insert(m.slug);
        order.push_back(std::move(m));
      }
    }
    if (rest.size() == due.size()) {
      for (auto& m : rest) order.push_back(std::move(m));
      break;
    }
    due = std::move(rest);
  }
  return order;
}

void push_models(api::EngineState& state, const std::vector<std::string>& model_ids) {
  if (model_ids.empty()) return;
  destinations::push_after_import(state, "", model_ids);
}

// Whether the model is one its source's connector ships as events or ad
// data: its rows are copied like those of a mapped model.
bool ships_a_copied_role(api::EngineState& state, const std::string& model_id) {
  auto m = control::model(state.control(), model_id);
  if (!m || !*m || !(*m)->enabled || !(*m)->source_id || !(*m)->source_model) return false;
  auto source = control::sources::source(state.control(), *(*m)->source_id);
  if (!source || !*source) return false;
  auto connector = connectors::Connector::resolve(state.control(), (*source)->connector);
  if (!connector) return false;
  const auto& shipped = connector->manifest().models;
  auto spec = std::ranges::find_if(shipped, [&](const auto& s) { return s.key == *(*m)->source_model; });
  if (spec == shipped.end() || !spec->role) return false;
  return *spec->role == tarvo_ingest::manifest::ModelRole::Event ||
         *spec->role == tarvo_ingest::manifest::ModelRole::AdData;
}

// The canonical events and the Ads table hold copies of the rows of the
// models mapped into them or shipped for them. A stored model's copy, and
// that of each view that reads its table, is written again from the table
// its run has just made: a sync keeps them before the runs that follow it,
// and a run asked for keeps nothing, so the copy held the rows of an earlier
// run. A stored reader of the table keeps its own after its run.
void keep_mapped_rows(api::EngineState& state, const control::Model& model) {
  std::set<std::string> ids{model.id};
  auto readers = models::readers_closure(state, {{"models", model.slug}});
  if (!readers) {
    slog::warn(kTarget, "could not read the model's readers after its run: " + readers.error().chain(),
               {slog::disp("model", model.id)});
    return;
  }
  for (const auto& id : *readers) {
    auto stored = control::model_table(state.control(), id);
    if (stored && !*stored) ids.insert(id);
  }
  bool copied = false;
  for (const auto& id : ids) {
    if (ships_a_copied_role(state, id)) {
      copied = true;
      continue;
    }
    auto mappings = control::semantic_mappings_for_model(state.control(), id);
    if (!mappings) {
      slog::warn(kTarget, "could not read the model's mappings after its run: " + mappings.error().chain(),
                 {slog::disp("model", id)});
      return;
    }
    copied = copied || std::ranges::any_of(*mappings, [](const control::SemanticMapping& m) {
               return m.is_active && (m.data_type == "event" || m.data_type == "ad_data");
             });
  }
  if (!copied) return;
  auto scope = models::ModelScope::source_models(model.source_id.value_or(""), std::move(ids));
  if (auto kept = models::ensure_tarvo_models_for(state, scope); !kept) {
    slog::warn(kTarget, "could not keep qel's models after the model's run: " + kept.error().chain(),
               {slog::disp("model", model.id)});
  }
}

}  // namespace

std::expected<std::optional<std::string>, errs::Error> request_run(api::EngineState& state, const std::string& model_id,
                                                                   std::string_view trigger) {
  auto job = models::queue_stored_run(state, model_id, trigger);
  if (!job || !*job) return job;
  state.runtime().spawn_blocking(
      [owner = state.shared_from_this(), model_id, job_id = **job] { run_and_follow(*owner, model_id, job_id); });
  return job;
}

namespace {

// A run for changed data that the engine's stop ended, or came before, is
// owed to the model: one is left queued, which the next start fails as
// interrupted and runs again. Without it the table kept what it held before
// the change, and its sync read "completed".
void owe_run(api::EngineState& state, const std::string& model_id) {
  auto& db = state.control();
  auto queued = control::queued_model_job(db, model_id);
  if (queued && *queued && (*queued)->second == "upstream") return;
  auto kept = queued ? control::create_model_job(db, tarvo_contracts::ids::new_uuid(), model_id, "upstream")
                     : std::expected<void, errs::Error>(std::unexpected(std::move(queued.error())));
  if (!kept) {
    slog::warn(kTarget, "could not keep the run the engine's stop owes a model: " + kept.error().chain(),
               {slog::disp("model", model_id)});
  }
}

}  // namespace

void run_in_order(api::EngineState& state, const std::vector<std::string>& model_ids, std::string_view trigger) {
  if (model_ids.empty()) return;
  auto all = control::models(state.control());
  if (!all) {
    slog::warn(kTarget, "could not read the models to run: " + all.error().chain());
    return;
  }
  std::vector<control::Model> wanted;
  for (const auto& m : *all) {
    if (m.enabled && std::ranges::find(model_ids, m.id) != model_ids.end()) wanted.push_back(m);
  }
  auto reads = due_reads(wanted, *all);
  for (const auto& model : in_run_order(std::move(wanted), std::move(reads))) {
    if (state.stopping()) {
      owe_run(state, model.id);
      continue;
    }
    auto job = models::queue_stored_run(state, model.id, trigger);
    if (!job) {
      slog::warn(kTarget, "could not run a stored model: " + job.error().chain(), {slog::disp("model", model.id)});
      continue;
    }
    if (*job) run_and_follow(state, model.id, **job);
  }
}

void run_and_follow(api::EngineState& state, const std::string& model_id, const std::string& job_id) {
  // The job stays under way until the runs and pushes that follow it end,
  // so that waiting for the job waits for them too.
  Registered whole(job_id);
  auto completed = run_job(state, model_id, job_id);
  if (!completed || !*completed) return;
  std::vector<std::string> ran{model_id};
  for (auto& id : run_readers(state, {output_ref(state, model_id)})) ran.push_back(std::move(id));
  push_models(state, ran);
}

bool interrupt(std::string_view job_id) {
  auto found = runs_of(job_id);
  // The interrupts go out after the registry's lock is released.
  for (const auto& run : found) {
    run->stop.store(true);
    std::optional<duck::Interrupter> interrupter;
    {
      std::lock_guard lock(run->mutex);
      interrupter = run->interrupter;
    }
    if (interrupter) interrupter->interrupt();
  }
  return !found.empty();
}

bool under_way(std::string_view job_id) {
  auto& r = running_queries();
  std::lock_guard lock(r.mutex);
  return r.runs.find(job_id) != r.runs.end();
}

bool writing(std::string_view job_id) {
  auto found = runs_of(job_id);
  for (const auto& run : found) {
    std::lock_guard lock(run->mutex);
    if (run->interrupter) return true;
  }
  return false;
}

std::expected<bool, errs::Error> run_job(api::EngineState& state, const std::string& model_id,
                                         const std::string& job_id) {
  auto& db = state.control();
  // Registered before the claim, so that a cancel that finds the job running
  // always finds its run here too.
  Registered registered(job_id);
  auto claimed = models::claim_run(state, model_id, job_id);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (!*claimed) return false;

  std::expected<std::int64_t, std::string> outcome = std::unexpected(std::string());
  auto prepared = prepare(state, model_id);
  if (!prepared) {
    outcome = std::unexpected(std::move(prepared.error()));
  } else {
    auto reader = state.workspace().reader();
    if (!reader) {
      outcome = std::unexpected(failure_text(reader.error()));
    } else {
      registered.attach(*reader);
      auto table = sqltext::qualified("models", prepared->model.slug);
      auto written = write_output(*reader, prepared->model, table, prepared->incremental_column, prepared->mode,
                                  prepared->unique_keys, prepared->partition_field, &registered.run().stop);
      registered.detach();
      if (written) {
        outcome = *written;
      } else {
        outcome = std::unexpected(failure_text(written.error()));
      }
    }
  }
  // A cancel that came after the commit is too late: the table holds the
  // new rows and the run completed.
  bool canceled = !outcome && registered.run().stop.load();
  std::string status = "completed";
  std::optional<std::string> error;
  std::int64_t rows = 0;
  if (canceled) {
    // Asked to stop: whatever the write reported, it was rolled back or
    // never committed.
    status = "canceled";
    error = std::string(state.stopping() ? control::kStoppedJob : kCanceled);
  } else if (!outcome) {
    status = "failed";
    error = outcome.error();
  } else {
    rows = *outcome;
  }

  auto again = control::model(db, model_id);
  std::optional<std::string> slug;
  if (again && *again) slug = (*again)->slug;
  Json stats = Json::object();
  if (slug) stats[*slug] = status == "completed" ? rows : 0;
  std::optional<std::string_view> error_view;
  if (error) error_view = *error;
  if (auto finished = control::finish_job(db, job_id, status, stats, error_view); !finished) {
    note_unrecorded({job_id, model_id, error.value_or(std::string())});
    return std::unexpected(std::move(finished.error()));
  }
  auto at = db.now();
  if (status == "completed") {
    publish_published(state, model_id, job_id, slug.value_or(model_id), rows, at);
    // The table it made is what the model's status checks.
    auto checker = state.workspace().reader();
    auto checked = checker ? models::record_status(state, *checker, model_id)
                           : std::expected<void, errs::Error>(std::unexpected(std::move(checker.error())));
    if (!checked) {
      slog::warn(kTarget, "could not record the model's status after its run: " + checked.error().chain(),
                 {slog::disp("model", model_id), slog::disp("job", job_id)});
    }
    // So is what its readers read: a view over a column the run's new SQL
    // no longer makes read "valid" and failed on every read.
    if (slug) {
      if (auto readers = models::revalidate_readers(state, {{"models", *slug}}); !readers) {
        slog::warn(kTarget, "could not check the model's readers after its run: " + readers.error().chain(),
                   {slog::disp("model", model_id), slog::disp("job", job_id)});
      }
    }
    if (again && *again) keep_mapped_rows(state, **again);
  }
  auto change = control::finish_model_run(db, model_id, job_id, status, error_view, at);
  if (!change) return std::unexpected(std::move(change.error()));
  if (*change != control::HealthChange::None) {
    slog::info(kTarget, "model health changed",
               {slog::disp("model", model_id), slog::str("change", change_name(*change))});
  }
  if (status == "completed") {
    auto summary = quality::check_model(state, model_id, job_id);
    if (!summary) {
      slog::warn(kTarget, "could not run the model's data-quality checks: " + summary.error().chain(),
                 {slog::disp("model", model_id), slog::disp("job", job_id)});
    } else if (auto line = summary->line()) {
      if (auto added = control::add_job_event(db, job_id, summary->failed > 0 ? "warn" : "info", *line); !added) {
        slog::warn(kTarget, "could not add the job's line: " + added.error().chain(), {slog::disp("job", job_id)});
      }
    }
    slog::info(kTarget, "model run completed",
               {slog::disp("model", model_id), slog::disp("job", job_id), slog::num("rows", rows)});
  } else {
    slog::warn(kTarget, fmt::format("model run {}: {}", status, error.value_or("")),
               {slog::disp("model", model_id), slog::disp("job", job_id)});
  }
  if (canceled && state.stopping()) {
    if (auto row = control::job(db, job_id); row && *row && (*row)->trigger == "upstream") owe_run(state, model_id);
  }
  // The run queued behind this one because what the model reads changed
  // while it ran starts now: the model tick, which starts queued runs, waits
  // for the network, and the table held what this run read.
  // At the engine's stop it is left to the next start.
  if (auto next = control::queued_model_job(db, model_id);
      !state.stopping() && next && *next && (*next)->second == "upstream") {
    state.runtime().spawn_blocking([owner = state.shared_from_this(), model_id, next_job = (*next)->first] {
      run_and_follow(*owner, model_id, next_job);
    });
  }
  return status == "completed";
}

std::size_t finish_unrecorded(api::EngineState& state) {
  std::vector<Unrecorded> ends;
  {
    auto& list = unrecorded();
    std::lock_guard lock(list.mutex);
    ends.swap(list.ends);
  }
  std::size_t finished = 0;
  std::vector<Unrecorded> again;
  auto& db = state.control();
  for (auto& end : ends) {
    std::string error = end.error.empty() ? "The run's end could not be recorded." : end.error;
    if (auto done = control::finish_job(db, end.job_id, "failed", Json::object(), error); !done) {
      again.push_back(std::move(end));
      continue;
    }
    ++finished;
    if (auto recorded = control::finish_model_run(db, end.model_id, end.job_id, "failed", error, db.now()); !recorded) {
      slog::warn(kTarget, "could not record the model's run: " + recorded.error().chain(),
                 {slog::disp("model", end.model_id), slog::disp("job", end.job_id)});
    }
    slog::warn(kTarget, "a model run whose end was not recorded is failed now",
               {slog::disp("model", end.model_id), slog::disp("job", end.job_id)});
  }
  if (!again.empty()) {
    auto& list = unrecorded();
    std::lock_guard lock(list.mutex);
    for (auto& end : again) list.ends.push_back(std::move(end));
  }
  return finished;
}

std::expected<std::vector<Ran>, errs::Error> run_due_readers(api::EngineState& state,
                                                             const std::vector<models::TableRef>& changed) {
  std::vector<Ran> ran;
  if (changed.empty()) return ran;
  auto& db = state.control();
  auto readers = models::readers_closure(state, changed);
  if (!readers) return std::unexpected(std::move(readers.error()));
  std::vector<control::Model> due;
  for (const auto& id : *readers) {
    auto read = policy(state, id);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) continue;
    auto kind = (*read)->kind;
    if (kind != PolicyKind::UpstreamAll && kind != PolicyKind::UpstreamAny) continue;
    auto model = control::model(db, id);
    if (!model || !*model || !(*model)->enabled) continue;
    if (kind == PolicyKind::UpstreamAll) {
      auto row = control::model_table(db, id);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) continue;
      auto synced = all_sources_synced(state, **model, **row, changed);
      if (!synced) return std::unexpected(std::move(synced.error()));
      if (!*synced) continue;
    }
    due.push_back(std::move(**model));
  }
  auto all = control::models(db);
  if (!all) return std::unexpected(std::move(all.error()));
  auto reads = due_reads(due, *all);
  // The due models whose run comes later, after one going on: the models
  // reading them run after them too, with the readers of that later run.
  // Run now, they read the tables from before the change and kept them.
  std::set<std::string> later;
  for (const auto& model : in_run_order(std::move(due), reads)) {
    if (state.stopping()) {
      owe_run(state, model.id);
      continue;
    }
    if (std::ranges::any_of(reads[model.slug], [&](const std::string& d) { return later.contains(d); })) {
      later.insert(model.slug);
      continue;
    }
    auto active = control::active_model_job(db, model.id);
    if (active && *active) {
      later.insert(model.slug);
      // A run that is going on may have read the tables before they changed:
      // one more is queued behind it, which starts as that run ends. A run
      // still queued reads them as they are now.
      auto queued = control::queued_model_job(db, model.id);
      if (!queued) return std::unexpected(std::move(queued.error()));
      if ((*active)->second != "queued" && !*queued) {
        if (auto created = control::create_model_job(db, tarvo_contracts::ids::new_uuid(), model.id, "upstream");
            !created) {
          return std::unexpected(std::move(created.error()));
        }
      }
      continue;
    }
    auto job_id = tarvo_contracts::ids::new_uuid();
    if (auto created = control::create_model_job(db, job_id, model.id, "upstream"); !created) {
      return std::unexpected(std::move(created.error()));
    }
    auto completed = run_job(state, model.id, job_id);
    if (!completed) return std::unexpected(std::move(completed.error()));
    ran.push_back({job_id, model.id, *completed});
  }
  return ran;
}

std::vector<std::string> run_readers(api::EngineState& state, const std::vector<models::TableRef>& changed) {
  auto ran = run_due_readers(state, changed);
  if (!ran) {
    slog::warn(kTarget, "could not run the stored models that read a changed model: " + ran.error().chain());
    return {};
  }
  std::vector<std::string> ids;
  for (const auto& r : *ran) {
    if (r.completed) ids.push_back(r.model_id);
  }
  return ids;
}

void after_definition_change(api::EngineState& state, const std::string& model_id) {
  auto row = control::model_table(state.control(), model_id);
  if (!row) {
    slog::warn(kTarget, "could not read the model after its change: " + row.error().chain(),
               {slog::disp("model", model_id)});
    return;
  }
  if (*row) return;
  state.runtime().spawn_blocking([owner = state.shared_from_this(), model_id] {
    auto ran = run_readers(*owner, {output_ref(*owner, model_id)});
    if (ran.empty()) return;
    slog::info(kTarget, "stored models ran after a change to a model they read",
               {slog::disp("model", model_id), slog::num("models", static_cast<std::uint64_t>(ran.size()))});
    push_models(*owner, ran);
  });
}

std::expected<std::vector<std::string>, errs::Error> run_downstream(api::EngineState& state,
                                                                    const std::vector<models::TableRef>& tables) {
  auto ran = run_due_readers(state, tables);
  if (!ran) return std::unexpected(std::move(ran.error()));
  std::vector<std::string> ids;
  for (const auto& r : *ran) {
    if (r.completed) ids.push_back(r.model_id);
  }
  return ids;
}

}  // namespace tarvo_engine::model_tables
