#include "ingest/run/driver.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/http/answer.hpp"
#include "ingest/http/clock.hpp"
#include "ingest/http/csv_source.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/manifest/sections/stream.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/oauth/credentials.hpp"
#include "ingest/run/context.hpp"
#include "ingest/run/credentials.hpp"
#include "ingest/run/events.hpp"
#include "ingest/run/parent_pages.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/run/run_state.hpp"
#include "ingest/run/sink.hpp"
#include "ingest/template/templates.hpp"
#include "ingest/template/time.hpp"
#include "rt/asio.hpp"
#include "rt/run_on.hpp"

namespace tarvo_ingest::run {

namespace asio = boost::asio;
using error::ErrorKind;
using error::IngestError;

namespace {

// The most answer bytes a run holds of parent pages for their children at
// once (their records take several times that); past it, a child asks for
// the windows itself.
constexpr std::uint64_t kKeptParentBytes = 16ull << 20;

const manifest::StreamSpec* find_stream(const manifest::Manifest& m, std::string_view name) {
  for (const auto& [n, s] : m.streams) {
    if (n == name) return &s;
  }
  return nullptr;
}

void raise(std::atomic<std::uint64_t>& peak, std::uint64_t value) {
  auto seen = peak.load(std::memory_order_relaxed);
  while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {}
}

// What the streams task and the progress reporter share.
struct Shared {
  explicit Shared(asio::any_io_executor ex) : reported(ex, 1), wake(std::move(ex), 1) {}
  std::atomic<bool> streams_done{false};
  std::atomic<std::uint64_t> process_peak{0};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> reported;
  // Wakes the reporter between its looks: the streams' end, or its own
  // 100 ms timer. A wake more than needed only makes it look again.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

asio::awaitable<void> report_progress(std::shared_ptr<Shared> shared, const Job* job, const http::Counters* counters,
                                      const std::atomic<std::uint64_t>* rows, const limits::JobLimits* limits,
                                      std::shared_ptr<limits::Clock> clock, const memory::MachineFacts* machine,
                                      events::Events* events) {
  // The first tick passes without a report: a run shorter than the period
  // reports none.
  std::int64_t next = clock->now_ms() + kProgressEveryMs;
  while (!shared->streams_done.load(std::memory_order_acquire)) {
    std::int64_t now = clock->now_ms();
    if (now >= next) {
      next += kProgressEveryMs * ((now - next) / kProgressEveryMs + 1);
      Json p = Json::object();
      p["rows"] = rows->load(std::memory_order_relaxed);
      p["requests"] = counters->requests.load(std::memory_order_relaxed);
      p["bytes"] = counters->bytes.load(std::memory_order_relaxed);
      if (job->memory) {
        auto snap = machine ? memory::Snapshot::now(*job->memory, *machine) : memory::Snapshot::now(*job->memory);
        if (snap.process_bytes) raise(shared->process_peak, *snap.process_bytes);
        p["memory"] = Json::parse(memory::to_json_text(snap));
      } else {
        p["memory"] = nullptr;
      }
      std::uint64_t throttles = 0;
      for (const auto& [label, stats] : limits->stats()) throttles += stats.throttles;
      p["throttles"] = throttles;
      if (job->memory && job->memory->paused()) {
        p["waiting"] = "memory";
      } else if (auto w = limits->waiting()) {
        p["waiting"] = w->first;
        // When the wait ends, for the job's progress and its line.
        if (w->second.kind == limits::Wait::Kind::Until) {
          const auto seconds = std::chrono::floor<std::chrono::seconds>(w->second.until).time_since_epoch().count();
          p["until"] = template_::format_rfc3339(template_::Instant{seconds, 0});
        }
      }
      events->emit("progress", p);
      continue;
    }
    // The period is measured on the run's clock, but the reporter looks at it
    // every 100 ms of real time (a test clock that does not move makes it
    // wait, not spin); the end of the streams wakes it at once, so a run
    // does not end up to 100 ms after its streams.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    timer.async_wait([shared](boost::system::error_code ec) {
      if (!ec) rt::try_send(shared->wake, boost::system::error_code{});
    });
    co_await shared->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    timer.cancel();
  }
  rt::try_send(shared->reported, boost::system::error_code{});
}

Json error_json(const IngestError& e) {
  Json j = events::ErrorInfo::from(e);
  return j;
}

// The result of the stream whose table gives this one its partitions, when
// it failed earlier in this run and this stream keeps a cursor.
const StreamResult* partitions_failed(const manifest::StreamSpec& spec, const std::vector<StreamResult>& done) {
  if (!spec.incremental || !spec.each || !spec.each->from) return nullptr;
  for (const auto& r : done) {
    if (r.stream == spec.each->from->stream && r.error) return &r;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> run_list(const Job& job) {
  const auto& m = *job.manifest;
  std::vector<std::string> list;
  if (job.streams) {
    list = *job.streams;
  } else {
    for (const auto& [name, spec] : m.streams) list.push_back(name);
  }
  auto in_list = [&](const std::string& name) { return std::find(list.begin(), list.end(), name) != list.end(); };
  std::vector<std::string> kept;
  std::vector<std::string> moved;
  for (const auto& name : list) {
    const auto* spec = find_stream(m, name);
    bool child = false;
    if (spec) {
      if (spec->parent && spec->parent->stream && *spec->parent->stream != name && in_list(*spec->parent->stream)) {
        child = true;
      }
      if (spec->each && spec->each->from && spec->each->from->stream != name && in_list(spec->each->from->stream)) {
        child = true;
      }
    }
    (child ? moved : kept).push_back(name);
  }
  kept.insert(kept.end(), moved.begin(), moved.end());
  return kept;
}

namespace {

asio::awaitable<RunOutcome> run_here(const Job& job, Sink& sink, StateStore& state, events::Events& events,
                                     const RunHooks& hooks) {
  auto clock = hooks.clock ? hooks.clock : limits::system_clock();
  const std::int64_t started_ms = clock->now_ms();
  // The run's start time, the same for every stream.
  const template_::Instant now =
      template_::Instant::from(std::chrono::system_clock::time_point(std::chrono::milliseconds(started_ms)));
  const auto& m = *job.manifest;

  // Credentials, redactor, counters, limits.
  auto credentials = run::credentials(job);
  Redactor redactor(secret_values(m, *job.config, *job.secrets), credentials ? *credentials : nullptr);
  http::Counters counters;
  limits::JobLimits limits(job.limiter, job.usage, job.stop, job.source);
  std::atomic<std::uint64_t> rows{0};
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(ex);
  // A run whose task is aborted never reaches its end, and its frame goes
  // with the counters the reporter reads: the reporter is told to stop first.
  struct StopReporter {
    std::shared_ptr<Shared> shared;
    ~StopReporter() {
      shared->streams_done.store(true, std::memory_order_release);
      rt::try_send(shared->wake, boost::system::error_code{});
    }
  } stop_reporter{shared};
  auto footprint = [&]() -> std::optional<std::uint64_t> {
    return hooks.machine ? hooks.machine->footprint() : memory::machine().footprint();
  };
  if (auto f = footprint()) raise(shared->process_peak, *f);

  std::vector<std::string> list = run_list(job);
  {
    Json started = Json::object();
    started["job_id"] = job.id;
    started["connector"] = m.connector;
    started["version"] = m.version;
    started["manifest_sha256"] = job.manifest_sha256;
    started["streams"] = list;
    events.emit("job.started", started);
  }

  asio::co_spawn(ex, report_progress(shared, &job, &counters, &rows, &limits, clock, hooks.machine, &events),
                 asio::detached);

  RunOutcome out;
  // Without ways of their own, windows are read the standard ways.
  const WindowReads reads = hooks.reads.read_slices ? hooks.reads : WindowReads::standard();
  // The streams task.
  template_::Templates templates;
  auto base = base_context(job, now, templates);
  bool early = false;
  if (!base) {
    out.error = redactor.error(std::move(base.error()));
    early = true;
  } else if (!credentials) {
    out.error = redactor.error(credentials.error());
    early = true;
  } else {
    for (const auto& name : list) {
      if (!find_stream(m, name)) {
        out.error = IngestError{ErrorKind::Config, fmt::format("{} is not a stream of {}.", name, m.display_name)};
        early = true;
        break;
      }
    }
  }
  if (!early) {
    // The parents whose children of this run read only what the parent's
    // records hold: their windows' pages are kept, so each is asked once.
    std::set<std::string> parents;
    for (const auto& name : list) {
      const auto& spec = *find_stream(m, name);
      if (!spec.parent || !spec.parent->stream || !spec.parent->embedded || !spec.parent->embedded->only) continue;
      if (std::find(list.begin(), list.end(), *spec.parent->stream) != list.end()) parents.insert(*spec.parent->stream);
    }
    std::optional<ParentPages> parent_memo;
    if (!parents.empty()) parent_memo.emplace(std::move(parents), kKeptParentBytes, job.memory);
    RunShared run{.job = job,
                  .base_context = *base,
                  .templates = templates,
                  .limits = limits,
                  .credentials = *credentials,
                  .now = now,
                  .sink = sink,
                  .state = state,
                  .events = events,
                  .counters = counters,
                  .rows = rows,
                  .redactor = redactor,
                  .reads = reads,
                  .parent_memo = parent_memo ? &*parent_memo : nullptr};
    for (const auto& name : list) {
      const auto& spec = *find_stream(m, name);
      StreamTask task = StreamTask::of(name, spec, counters);
      auto settings = job.run_for(name, spec);
      // A stream that cannot read incrementally and appends keeps every
      // sync's rows, as its output asks: only a full read of a stream that
      // could read less replaces its table.
      const bool keeps_every_sync = !spec.incremental && task.load == manifest::Load::Append;
      if (m.database != manifest::Database::Csv && settings.mode == manifest::SyncMode::FullRefresh &&
          !keeps_every_sync) {
        task.load = (spec.sync && spec.sync->keep_unlisted) ? manifest::Load::Merge : manifest::Load::FullReplace;
      }
      // A CSV file's loading comes from the source's settings, not the
      // output: a setting that cannot be met fails the stream before a row
      // is written.
      std::optional<IngestError> unloadable;
      bool already_appended = false;
      std::optional<std::string> append_mark;
      if (m.database == manifest::Database::Csv) {
        auto files = job.files;
        auto source = job.source;
        auto table = task.table;
        auto config = job.config;
        struct CsvSetup {
          std::expected<std::string, IngestError> schema;
          std::expected<csv_source::Loading, IngestError> loading;
          // Of a file appended without a key: its mark, and whether a sync
          // appended it already.
          std::optional<std::string> mark;
          bool appended = false;
          std::filesystem::path path{};
        };
        auto registration = [files, source, table, config] {
          auto header = csv_source::check_header(files, source, *config);
          if (!header) return CsvSetup{std::unexpected(header.error()), csv_source::loading(*config, nullptr, nullptr)};
          CsvSetup setup{csv_source::register_columns(source, table, header->columns),
                         csv_source::loading(*config, &header->columns, &header->texts)};
          if (files && setup.loading && setup.loading->append && !setup.loading->unique_key) {
            if (auto path = csv_source::resolve_csv_path(files, source, *config)) {
              setup.path = *path;
              setup.mark = csv_source::appended_mark(*path);
              setup.appended = csv_source::same_mark(csv_source::recorded_mark(*files, source), setup.mark);
            }
          }
          return setup;
        };
        // An if, not a conditional: g++ 12 destroys the result of a co_await
        // inside a conditional expression twice.
        std::optional<CsvSetup> made;
        if (job.runtime) {
          made.emplace(co_await rt::blocking(*job.runtime, std::move(registration)));
        } else {
          made.emplace(registration());
        }
        auto& setup = *made;
        append_mark = setup.mark;
        if (setup.schema) {
          task.schema = *setup.schema;
        } else {
          // The stream still loads into the output's schema; the user learns
          // why its columns are not the file's.
          events.log("warn", redactor.text(fmt::format("{}: the file's columns could not be registered: {}",
                                                       spec.display_name, setup.schema.error().message)));
        }
        if (!setup.loading) {
          unloadable = std::move(setup.loading.error());
        } else if (setup.appended) {
          already_appended = true;
        } else if (setup.loading->append) {
          task.load = setup.loading->unique_key ? manifest::Load::Merge : manifest::Load::Append;
          task.unique_keys.clear();
          if (setup.loading->unique_key) task.unique_keys.push_back(*setup.loading->unique_key);
        }
        // The warehouse keeps the mark with the rows it appended: a sync that
        // stopped after their commit and before noting the file appended
        // them all the same.
        if (setup.mark && !already_appended && !unloadable) {
          SinkTarget probe{.job = job, .task = task, .tracker = nullptr, .counters = counters, .rows = rows};
          auto kept = co_await sink.committed_file_mark(probe);
          if (!kept) {
            unloadable = std::move(kept.error());
          } else if (csv_source::same_mark(*kept, setup.mark)) {
            already_appended = true;
          } else {
            // The file as it is read, with its digest: one that grew from the
            // file the warehouse noted adds only the rows after those.
            auto look = [path = setup.path, kept = *kept, delimiter = csv_source::delimiter(*config)] {
              return csv_source::appending(path, kept, delimiter);
            };
            std::optional<csv_source::Appending> read;
            if (job.runtime) {
              read = co_await rt::blocking(*job.runtime, std::move(look));
            } else {
              read = look();
            }
            if (read) {
              task.file_mark = read->mark;
              task.file_from = read->span.from;
              task.file_to = read->span.to;
              task.file_records = read->span.records;
              append_mark = read->mark;
              if (read->span.from > 0 && read->span.from == read->span.to) {
                events.log("info", fmt::format("{}: the file holds the same rows a sync appended already, so none "
                                               "were added.",
                                               spec.display_name));
              } else if (read->span.from > 0) {
                events.log("info", fmt::format("{}: the file grew since a sync appended it, so only the rows "
                                               "after those were added.",
                                               spec.display_name));
              }
            } else {
              task.file_mark = setup.mark;
            }
          }
        }
      }

      std::optional<IngestError> failure;
      std::string status = "completed";
      const StreamResult* failed_partitions = partitions_failed(spec, out.streams);
      if (out.canceled) {
        status = "canceled";
      } else if (failed_partitions) {
        // Its partitions would come from a table this sync left short, and
        // its cursor would pass the days of the partitions missing there:
        // they would never be read. It fails with the failure it waits on
        // (one line naming both, and retried alike) and goes on from its
        // cursor next time.
        status = "failed";
        failure = failed_partitions->error;
      } else if (unloadable) {
        status = "failed";
        failure = redactor.error(*unloadable);
      } else if (already_appended) {
        events.log("info", fmt::format("{}: a sync appended this file's rows already, so none were added. Upload a "
                                       "new file to add its rows.",
                                       spec.display_name));
      } else {
        auto done = co_await run_stream(run, name, spec, task);
        if (!done) {
          const Stop& stop = done.error();
          if (stop.is_canceled()) {
            status = "canceled";
            out.canceled = true;
          } else if (const auto* e = stop.error()) {
            status = "failed";
            failure = redactor.error(*e);
          } else {
            status = "failed";
            // A split reason may quote the provider: it is hidden like any error.
            failure = IngestError{ErrorKind::Internal, redactor.text(*stop.split_reason())};
          }
        } else if (append_mark && job.files) {
          // The rows are committed, and the warehouse noted the file with
          // them. The note beside the upload is still written, for the
          // files appended before the warehouse kept notes are known by it;
          // one that cannot be written loses nothing.
          auto files = *job.files;
          auto source = job.source;
          auto mark = *append_mark;
          auto keep = [files, source, mark] { return csv_source::record_mark(files, source, mark); };
          if (job.runtime) {
            (void)co_await rt::blocking(*job.runtime, std::move(keep));
          } else {
            (void)keep();
          }
        }
      }
      auto result = StreamResult::of(task, spec.display_name, counters, failure);
      Json d = Json::object();
      d["stream"] = name;
      d["status"] = status;
      d["rows"] = result.rows;
      d["requests"] = result.requests;
      d["bytes"] = result.bytes;
      if (!result.drift.values.empty() || !result.drift.fields.empty()) d["drift"] = result.drift;
      if (result.error) d["error"] = error_json(*result.error);
      events.emit("stream.done", d);
      out.streams.push_back(std::move(result));
    }
    out.error = combined(out.streams);
  }

  // The reporter ends with the streams.
  shared->streams_done.store(true, std::memory_order_release);
  rt::try_send(shared->wake, boost::system::error_code{});
  co_await shared->reported.async_receive(asio::as_tuple(asio::use_awaitable));

  if (auto f = footprint()) raise(shared->process_peak, *f);
  if (auto peak = shared->process_peak.load(); peak > 0) out.process_peak_bytes = peak;
  if (job.memory) {
    out.job_peak_bytes = job.memory->peak();
    out.job_budget_bytes = job.memory->limit();
  }
  for (const auto& r : out.streams) out.rows += r.rows;
  out.limits = limits.stats();
  out.requests = counters.requests.load();
  out.bytes = counters.bytes.load();
  out.provider_ms = counters.provider_ms.load();
  out.write_ms = counters.write_ms.load();

  Json done = Json::object();
  done["verdict"] = out.canceled ? "canceled" : (out.error ? "failed" : "completed");
  done["rows"] = out.rows;
  done["requests"] = out.requests;
  done["bytes"] = out.bytes;
  done["provider_ms"] = out.provider_ms;
  done["write_ms"] = out.write_ms;
  done["limits"] = limits::budget_stats_json(out.limits);
  if (out.error) done["error"] = error_json(*out.error);
  Json memory = Json::object();
  memory["job_peak_bytes"] = out.job_peak_bytes;
  memory["job_budget_bytes"] = out.job_budget_bytes;
  if (out.process_peak_bytes) memory["process_peak_bytes"] = *out.process_peak_bytes;
  done["memory"] = memory;
  done["wall_ms"] = std::max<std::int64_t>(0, clock->now_ms() - started_ms);
  events.emit("job.done", done);
  if (out.canceled) events.log("info", "Canceled; windows already written keep their cursors.");
  co_return out;
}

}  // namespace

asio::awaitable<RunOutcome> run_connector_streams(const Job& job, Sink& sink, StateStore& state, events::Events& events,
                                                  const RunHooks& hooks) {
  auto ex = co_await asio::this_coro::executor;
  if (!job.runtime || rt::Lane::is_lane(*job.runtime, asio::query(ex, asio::execution::context))) {
    co_return co_await run_here(job, sink, state, events, hooks);
  }
  // The run keeps to one lane: each request, its transfer and the next
  // request then follow each other on one thread, with no other woken.
  rt::Lane lane(*job.runtime);
  auto on_lane = rt::run_on(lane.executor(), run_here(job, sink, state, events, hooks));
  co_return co_await std::move(on_lane);
}

}  // namespace tarvo_ingest::run
