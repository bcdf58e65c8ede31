#include "engine/jobs/start.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contracts/ids.hpp"
#include "contracts/timestamp.hpp"
#include "engine/computed/computed.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/destinations/push.hpp"
#include "engine/disk/full.hpp"
#include "engine/jobs/follow_ups.hpp"
#include "engine/jobs/lines.hpp"
#include "engine/jobs/output.hpp"
#include "engine/jobs/run.hpp"
#include "engine/jobs/tasks.hpp"
#include "engine/model_tables/model_tables.hpp"
#include "engine/models/builtin.hpp"
#include "engine/models/keep.hpp"
#include "engine/rates/rates.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/state/job_endings.hpp"
#include "engine/streams/streams.hpp"
#include "ingest/manifest/manifest.hpp"
#include "rt/asio.hpp"
#include "rt/task.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::jobs {

namespace {

constexpr const char* kTarget = "tarvo_engine::jobs";
constexpr const char* kCanceled = "Canceled by user.";

// The source's streams, in the connector's order, with their stored state.
std::expected<std::vector<streams::StreamSettings>, errs::Error> stream_list(
    control::ControlDb& db, std::string_view source_id, const tarvo_ingest::manifest::Manifest& m) {
  auto rows = control::sources::stream_states(db, source_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<streams::StreamSettings> list;
  for (const auto& [name, spec] : m.streams) {
    const control::StreamStateRow* row = nullptr;
    for (const auto& r : *rows) {
      if (r.stream == name) row = &r;
    }
    list.push_back(streams::settings(name, spec, row));
  }
  return list;
}

std::string now_text() {
  namespace ts = tarvo_contracts::timestamp;
  return ts::format_whole_seconds(std::chrono::system_clock::now(), ts::Suffix::Z);
}

}  // namespace

StartError StartError::engine(const errs::Error& error) {
  if (disk::is_full(error)) return {Kind::DiskFull, error.chain()};
  return engine(error.chain());
}

std::string StartError::message() const {
  if (kind == Kind::Engine) return "The engine failed: " + text;
  if (kind == Kind::DiskFull) return std::string(disk::kFullSentence);
  return text;
}

int StartError::status() const {
  switch (kind) {
    case Kind::NotFound:
      return 404;
    case Kind::Conflict:
      return 409;
    case Kind::Invalid:
      return 400;
    case Kind::DiskFull:
      return 503;
    case Kind::Engine:
      break;
  }
  return 500;
}

std::expected<std::string, StartError> start_sync(api::EngineState& state, const std::string& source_id,
                                                  const std::string& trigger,
                                                  std::optional<std::vector<std::string>> streams) {
  // Once the engine stops, what it cancelled must stay cancelled: a sync
  // started meanwhile (the scheduler still ticks) would be cut off at the
  // runtime's end with nothing on record.
  if (state.stopping()) return std::unexpected(StartError::conflict(std::string(control::kEngineStopping)));
  auto& db = state.control();
  auto source = control::sources::source(db, source_id);
  if (!source) return std::unexpected(StartError::engine(source.error().chain()));
  if (!*source) return std::unexpected(StartError::not_found("No source with this id."));

  auto resolved = connectors::Connector::resolve(db, (*source)->connector);
  if (!resolved) {
    if (auto why = connectors::Connector::unpublished(db, (*source)->connector)) {
      return std::unexpected(StartError::conflict(std::move(*why)));
    }
    return std::unexpected(StartError::engine(fmt::format("unknown connector {}", (*source)->connector)));
  }
  auto connector = std::make_shared<const connectors::Connector>(std::move(*resolved));
  const auto as_run = connectors::run_manifest(*connector, (*source)->config_object());
  const auto& manifest = *as_run;
  if (connector->reads_in_place()) {
    return std::unexpected(StartError::invalid(
        fmt::format("{} reads its dataset in place. It has nothing to sync.", connector->display_name())));
  }
  if (streams) {
    auto list = stream_list(db, source_id, manifest);
    if (!list) return std::unexpected(StartError::engine(list.error().chain()));
    if (streams->empty()) return std::unexpected(StartError::invalid("Choose a stream to sync."));
    for (const auto& chosen : *streams) {
      auto it = std::find_if(list->begin(), list->end(), [&](const auto& s) { return s.name == chosen; });
      if (it == list->end()) {
        return std::unexpected(
            StartError::invalid(fmt::format("{} has no stream {}.", connector->display_name(), chosen)));
      }
      if (!it->enabled) {
        return std::unexpected(
            StartError::invalid(fmt::format("{} is off. Turn it on in Streams to sync it.", it->display_name)));
      }
    }
  }

  if (!state.running().claim(source_id)) {
    return std::unexpected(StartError::conflict("This source is already syncing."));
  }
  std::string job_id = tarvo_contracts::ids::new_uuid();
  if (auto created = control::create_job(db, job_id, source_id, "source_sync", trigger); !created) {
    state.running().release(source_id);
    return std::unexpected(StartError::engine(created.error()));
  }
  // The streams' run stamp is best effort: the sync starts anyway.
  std::vector<std::string> stamped;
  if (streams) {
    stamped = *streams;
  } else if (auto list = stream_list(db, source_id, manifest)) {
    for (const auto& s : *list) {
      if (s.enabled) stamped.push_back(s.name);
    }
  }
  if (auto done = control::sources::set_streams_run(db, source_id, stamped, now_text()); !done) {
    slog::error(kTarget, "could not record the streams' run: " + done.error().chain(),
                {slog::disp("source", source_id)});
  }
  slog::info(kTarget, "sync queued",
             {slog::disp("job", job_id), slog::disp("source", source_id), slog::disp("trigger", trigger)});

  auto inputs = std::make_shared<SyncInputs>();
  inputs->state = state.shared_from_this();
  inputs->job_id = job_id;
  inputs->source_id = source_id;
  inputs->source = **source;
  inputs->connector = connector;
  inputs->streams = std::move(streams);
  inputs->output = Output::create(state.shared_from_this(), connector->id(), source_id);
  // A workspace connector's sync loads with its own version's schemas, even
  // when a version published meanwhile takes their keys.
  if (const auto& entry = connector->entry(); entry && !entry->schemas.empty())
    inputs->output->pin_schemas(entry->schemas);
  auto cancel_flag = inputs->cancel;
  auto given_back = inputs->source_given_back;

  auto task = rt::spawn_abortable(state.runtime(), run(inputs));
  state.running().attach(job_id, task.abort_handle(), cancel_flag);
  // Spawned after the attach, so the supervisor's detach always follows it.
  auto stats = [output = inputs->output] { return output->stats(); };
  rt::co_spawn_detached(state.runtime(), supervise(job_id, source_id, state.shared_from_this(), std::move(stats),
                                                   std::move(task), std::move(given_back)));
  return job_id;
}

std::expected<void, StartError> cancel(api::EngineState& state, const std::string& job_id) {
  auto& db = state.control();
  auto row = control::job(db, job_id);
  if (!row) return std::unexpected(StartError::engine(row.error()));
  if (!*row) return std::unexpected(StartError::not_found("No job with this id."));
  const auto& status = (*row)->status;
  if (status != "queued" && status != "pending" && status != "running") {
    return std::unexpected(StartError::conflict("Only queued or running jobs can be canceled."));
  }
  // A stored-model run stops through its own runner.
  if (status == "running" && model_tables::interrupt(job_id)) {
    slog::info(kTarget, "cancel requested", {slog::disp("job", job_id)});
    return {};
  }
  if (auto stopper = state.running().stopper(job_id)) {
    if (stopper->cancel) {
      // The runner sees the flag at its next step and stops; the watchdog
      // bounds how long that may take.
      stopper->cancel->store(true);
      rt::co_spawn_detached(state.runtime(), cancel_watchdog(state.job_clock(), stopper->abort));
      // A sync's row reads canceled from now on, whatever the runner still
      // does before it sees the flag: a run whose streams had already ended
      // would otherwise close it as completed. It keeps the rows the
      // committed windows wrote so far. Other jobs with a flag (a push to a
      // destination file, a draft run) close their own row when they stop,
      // with what they sent or read by then.
      if (!state.stopping() && (*row)->kind == "source_sync") {
        auto written = nlohmann::ordered_json::object();
        if ((*row)->stats) {
          auto parsed = nlohmann::ordered_json::parse(*(*row)->stats, nullptr, false);
          if (parsed.is_object()) written = std::move(parsed);
        }
        if (auto done = control::finish_job(db, job_id, "canceled", written, kCanceled); !done) {
          return std::unexpected(StartError::engine(done.error()));
        }
      }
    } else {
      stopper->abort.abort();
    }
  } else {
    // A job that ended while the database refused its ending is still
    // active in its row: its kept ending is written, not a cancel over it.
    api::record_kept_job_endings(state);
    auto again = control::job(db, job_id);
    if (!again) return std::unexpected(StartError::engine(again.error()));
    if (*again && (*again)->status != "queued" && (*again)->status != "pending" && (*again)->status != "running") {
      return std::unexpected(StartError::conflict("Only queued or running jobs can be canceled."));
    }
    // No task of this process runs it: nobody else will close the row. At
    // the engine's stop nobody asked for the cancel.
    const char* why = state.stopping() ? control::kStoppedJob : kCanceled;
    if (auto done = control::finish_job(db, job_id, "canceled", nlohmann::ordered_json::object(), why); !done) {
      return std::unexpected(StartError::engine(done.error()));
    }
  }
  slog::info(kTarget, "cancel requested", {slog::disp("job", job_id)});
  return {};
}

bool stop_everything(api::EngineState& state, std::chrono::milliseconds longest) {
  state.begin_stop();
  // A run that ended but whose end the database refused is written as it
  // ended, not stopped below as one still going on; left for a scheduler
  // pass that never comes, the next start failed it as cut off by the stop.
  api::record_kept_job_endings(state);
  model_tables::finish_unrecorded(state);
  // A stored model's run stops through its own runner, and holds the engine
  // until its statement ends.
  if (auto runs = control::active_model_runs(state.control()); runs) {
    for (const auto& run : *runs) {
      if (run.status != "running") continue;
      if (auto asked = cancel(state, run.id); !asked) {
        slog::warn(kTarget, "could not stop a model's run: " + asked.error().message(), {slog::disp("job", run.id)});
      }
    }
  }
  for (const auto& id : state.running().stopped_by()) {
    auto row = control::job(state.control(), id);
    if (row && *row) {
      if (auto asked = cancel(state, id); !asked) {
        slog::warn(kTarget, "could not stop a job: " + asked.error().message(), {slog::disp("job", id)});
      }
      continue;
    }
    // No job row: work with a stop flag of its own, such as a connector test.
    if (auto stopper = state.running().stopper(id)) {
      if (stopper->cancel) stopper->cancel->store(true);
      stopper->abort.abort();
    }
  }
  bool all_ended = state.running().wait_until_none(longest);
  // And those of the jobs that the stop ended, when the database refused
  // them at first.
  api::record_kept_job_endings(state);
  return all_ended;
}

std::expected<void, errs::Error> keep_models_at_start(api::EngineState& state) {
  if (auto kept = models::keep_after_start(state); !kept) return kept;
  // A sync the last stop broke off may have written its rows before its
  // stored models ran on them, and a sync of the same file again writes
  // none: they run now on what the tables hold.
  std::vector<std::string> done;
  for (const auto& id : state.interrupted_syncs()) {
    auto source = control::sources::source(state.control(), id);
    if (!source || !*source) continue;
    auto ran = run_models_reading_source(state, (*source)->connector, id);
    if (!ran) {
      slog::warn(kTarget, "could not run the stored models at start: " + ran.error().chain(),
                 {slog::str("source", id)});
    } else if (!ran->empty()) {
      slog::info(kTarget, "stored models ran at start after a sync the last stop broke off",
                 {slog::str("source", id), slog::num("models", static_cast<std::uint64_t>(ran->size()))});
      // And the destinations that send them or the source's tables, as the
      // sync would have pushed: they kept the rows from before until a
      // later one.
      destinations::push_after_import(state, id, *ran);
      done.insert(done.end(), ran->begin(), ran->end());
    }
  }
  // So do the runs for changed data that it broke off or left queued (those
  // just run aside), each after those of them it reads: started all at
  // once, a model ran before the one it reads had its rows again, and kept
  // the old ones.
  std::vector<std::string> owed;
  for (const auto& model : state.interrupted_model_runs()) {
    if (std::ranges::find(done, model) == done.end()) owed.push_back(model);
  }
  model_tables::run_in_order(state, owed, "upstream");
  // Counted again whether or not a model was built again: a start cannot
  // tell a rebuilt events table from one kept as it was.
  if (auto checked = computed::revalidate(state); !checked) {
    slog::warn(kTarget, "could not check the computed properties at start: " + checked.error().chain());
  }
  return {};
}

rates::Env rates_env(api::EngineState& state) {
  auto env = models::rates_env(state);
  env.rebuild_models = [&state, rebuild = std::move(env.rebuild_models)]() -> std::expected<void, errs::Error> {
    if (rebuild) {
      if (auto built = rebuild(); !built) return built;
    }
    // Failures here are logged: the models the refresh owes are built.
    model_tables::run_readers(state, {{"models", "ads"}, {"models", "events"}});
    if (auto checked = computed::revalidate(state); !checked) {
      slog::warn(kTarget, "could not count the computed properties again after the currency changed: " +
                              checked.error().chain());
    }
    return {};
  };
  return env;
}

}  // namespace tarvo_engine::jobs
