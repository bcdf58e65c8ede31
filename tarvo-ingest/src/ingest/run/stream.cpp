#include "ingest/run/stream.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <exception>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <jinja/value.hpp>
#include <nlohmann/json.hpp>

#include "ingest/http/answer.hpp"
#include "ingest/http/cancellable.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/file_keeper.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/manifest/columns/program.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/manifest/sections/stream.hpp"
#include "ingest/run/context.hpp"
#include "ingest/run/cursor.hpp"
#include "ingest/run/events.hpp"
#include "ingest/run/fetch.hpp"
#include "ingest/run/page_request.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/run/sink.hpp"
#include "ingest/run/windows.hpp"
#include "ingest/state/state_store.hpp"
#include "ingest/template/templates.hpp"
#include "ingest/template/time.hpp"
#include "rt/asio.hpp"
#include "text/trim.hpp"

namespace tarvo_ingest::run {

namespace asio = boost::asio;
using error::ErrorKind;
using error::IngestError;
using template_::Instant;

namespace {

// Blocking store calls go to the blocking pool; a job without a runtime
// (some tests) calls them in place.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_pool(const Job& job, F fn) {
  if (job.runtime == nullptr) co_return fn();
  co_return co_await rt::blocking(*job.runtime, std::move(fn));
}

// The export download of the next window, beside the current window's read.
struct Prefetched {
  explicit Prefetched(asio::any_io_executor ex) : done(std::move(ex), 1) {}
  std::atomic<bool> abandon{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  std::optional<Step<Download>> result;
};

asio::awaitable<void> run_prefetch(std::shared_ptr<Prefetched> p, const WindowReads* reads, const Fetch* fetch,
                                   Json context) {
  auto work = reads->download(*fetch, context);
  auto r = co_await limits::cancellable(p->abandon, std::move(work));
  if (r) {
    p->result = std::move(*r);
  } else {
    p->result = std::unexpected(Stop::from(std::move(r.error())));
  }
  rt::try_send(p->done, boost::system::error_code{});
}

// Waits for the download fetched ahead to end. It uses the stream's fetch
// and reads: when the task awaiting it is aborted, it is given up and still
// waited for, and the abort goes on only once it has ended. Awaited with
// cancellation throwing off: on a task already aborted, awaiting a coroutine
// throws before it runs.
asio::awaitable<void> wait_for(Prefetched& p) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  bool aborted = state.cancelled() != asio::cancellation_type::none;
  if (aborted) p.abandon = true;
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto [ec] = co_await p.done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) break;
    aborted = true;
    p.abandon = true;
  }
  co_await asio::this_coro::throw_if_cancelled(true);
  if (aborted) throw boost::system::system_error(asio::error::operation_aborted);
}

// Streams the slice dispatcher reads through its download branch: their
// windows' exports may be fetched ahead.
bool download_branch(const manifest::Manifest& m, const manifest::StreamSpec& spec) {
  return spec.decode == manifest::Decode::Ndjson && m.database != manifest::Database::Csv && !spec.collection &&
         !spec.bigquery_query && !spec.async_job;
}

Json window_fields(std::string_view stream, std::uint64_t window, std::uint64_t windows) {
  Json f = Json::object();
  f["stream"] = stream;
  f["window"] = window;
  f["windows"] = windows;
  return f;
}

bool seconds_longer(const window::Window& w, std::uint64_t minutes) {
  __int128 span = static_cast<__int128>(w.end.seconds - w.start.seconds) * 1'000'000'000 +
                  (static_cast<std::int64_t>(w.end.nanos) - static_cast<std::int64_t>(w.start.nanos));
  return span > static_cast<__int128>(minutes) * 60 * 1'000'000'000;
}

window::Window first_half(const window::Window& w, Instant* mid_out) {
  __int128 start = static_cast<__int128>(w.start.seconds) * 1'000'000'000 + w.start.nanos;
  __int128 end = static_cast<__int128>(w.end.seconds) * 1'000'000'000 + w.end.nanos;
  __int128 mid = start + (end - start) / 2;
  __int128 secs = mid / 1'000'000'000;
  __int128 ns = mid % 1'000'000'000;
  if (ns < 0) {
    ns += 1'000'000'000;
    secs -= 1;
  }
  Instant m{static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(ns)};
  *mid_out = m;
  return window::Window{w.start, m};
}

Step<void> failed(IngestError e) { return std::unexpected(Stop::from(std::move(e))); }

// What a stream run decides before its first window: its settings, its
// cursors, its context and the queue of windows to read.
struct StreamPlan {
  StreamRun settings;
  std::optional<std::string> stored;
  // None for a full refresh or an explicit range: the stored cursor is not
  // where such a read starts.
  std::optional<std::string> start_cursor;
  Json context;
  bool full = false;
  bool seed = false;
  // The stream has a seed this run may read again, when its cursor lies
  // before the days the source keeps.
  bool may_reseed = false;
  bool reseed = false;
  std::optional<std::string> cursor_field;
  std::deque<RunWindow> windows;
  const date::time_zone* zone = template_::utc_zone();
};

// Everything one stream run keeps between its windows.
struct StreamState {
  const RunShared& shared;
  std::string_view name;
  const manifest::StreamSpec& spec;
  StreamTask& task;
  SinkTarget& target;
  Fetch& fetch;
  StreamPlan& plan;
  // The highest cursor this run has committed, else the stored one (none
  // for one past now, see ahead_of_now): a window's cursor must pass it to
  // move.
  std::optional<std::string> highest;
  std::optional<Instant> watermark;
  CursorTracker* tracker = nullptr;
  // The next window's export may download beside the current window's read.
  bool prefetch = false;
  // A run that replaces the whole table commits each window as the table:
  // its window must never be read as two halves committed one by one.
  bool replaces_table = false;
  const manifest::sections::SplitSpec* split = nullptr;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// The window's rows written to the sink: from its download, else through the
// slice reads.
asio::awaitable<Step<SliceRead>> read_window(StreamState& s, const Json& context,
                                             std::optional<Step<Download>> download, WindowRules rules) {
  const auto& shared = s.shared;
  if (!download) co_return co_await shared.reads.read_slices(s.fetch, context, shared.sink, rules);
  if (!*download) co_return std::unexpected(std::move(download->error()));
  Download d = std::move(**download);
  auto sent = co_await s.fetch.send_rows(std::move(d.spool), d.fetched_at, shared.sink);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return SliceRead{.stopped = sent->stopped, .rows = sent->rows};
}

// The cursor a window that read through moves to: the greatest row cursor
// past the highest one, else for a bounded window its end (or its start when
// it reaches past now) past the watermark. None for a read cut short.
struct WindowCursor {
  std::optional<std::string> text;
  std::optional<Instant> time;
  // The last day read, in the window's zone: the window's end (or start) is
  // not in it, so a window ending at midnight was read through the day before.
  std::optional<std::string> through;
};

// Now as a Unix time in the unit of `text`: milliseconds when its whole part
// is 10^11 or more, as the cursor's reading takes them, else seconds.
std::string unix_now_like(std::string_view text, Instant now) {
  const std::string_view whole = text.substr(0, text.find('.'));
  std::uint64_t n = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), n);
  if (n >= 100'000'000'000) return fmt::format("{}", now.seconds * 1000 + now.nanos / 1'000'000);
  return fmt::format("{}", now.seconds);
}

WindowCursor decide_cursor(StreamState& s, const RunWindow& window, const SliceRead& read) {
  WindowCursor cursor;
  if (s.tracker) {
    auto greatest = s.tracker->take_max();
    // A row's time past now (a date a user typed, a provider's placeholder)
    // is read as now: kept as it stood, every later read asked only for rows
    // changed after it, and the stream read nothing new again. The rows
    // changed since now are read again next time, as the windows' reads do.
    if (greatest && template_::canonical_time(*greatest)) {
      if (auto at = template_::parse_rfc3339(*greatest); at && s.shared.now < *at) greatest = rfc3339(s.shared.now);
    } else if (auto day = greatest ? template_::parse_calendar_date(*greatest) : std::nullopt) {
      // A date past today is today, kept as a date as the rows wrote it.
      const std::int64_t secs = s.shared.now.seconds;
      const std::int64_t today = secs / 86'400 - (secs % 86'400 < 0 ? 1 : 0);
      if (*day > today) greatest = template_::format_date(today);
    } else if (auto at = greatest && window ? template_::read_time(*greatest) : std::nullopt;
               at && s.shared.now < *at) {
      // A Unix time past now, in a stream read in date windows (whose
      // cursor the windows read as a time), is now in the unit the rows
      // wrote: kept, the windows read only from each later sync's own day.
      greatest = unix_now_like(*greatest, s.shared.now);
    }
    if (greatest && !read.truncated && (!s.highest || cursor_greater(*greatest, *s.highest))) cursor.text = greatest;
    return cursor;
  }
  if (!window || read.truncated) return cursor;
  const Instant now = s.shared.now;
  std::optional<Instant> point;
  if (window->end <= now) {
    point = window->end;
  } else if (window->start <= now) {
    point = window->start;
  }
  if (point && (!s.watermark || *s.watermark < *point)) {
    cursor.time = point;
    cursor.text = rfc3339(*point);
    if (auto day = date_in(s.plan.zone, just_before(*point)); !day.empty()) cursor.through = std::move(day);
  }
  return cursor;
}

// Saves a committed window's cursor and announces the checkpoint.
asio::awaitable<Step<void>> save_cursor(StreamState& s, const WindowCursor& cursor, std::uint64_t rows) {
  const auto& shared = s.shared;
  auto& state = shared.state;
  std::string stream(s.name);
  std::string value = *cursor.text;
  auto save = [&state, stream, value] { return state.save(stream, value); };
  auto saved = co_await on_pool(shared.job, std::move(save));
  if (!saved) co_return std::unexpected(Stop::from(std::move(saved.error())));
  s.highest = cursor.text;
  s.target.saved_cursor = cursor.text;
  if (cursor.time) s.watermark = cursor.time;
  Json cp = Json::object();
  cp["stream"] = s.name;
  cp["cursor"] = *cursor.text;
  cp["rows"] = rows;
  shared.events.emit("checkpoint", cp);
  co_return Step<void>{};
}

// Reads one window, decides its cursor, lets the sink commit it and saves
// the cursor.
asio::awaitable<Step<void>> run_window(StreamState& s, const RunWindow& window, const Json& context,
                                       std::optional<Step<Download>> download, WindowRules rules) {
  const auto& shared = s.shared;
  const std::uint64_t rows_at_start = shared.rows.load(std::memory_order_relaxed);
  Step<SliceRead> read = co_await read_window(s, context, std::move(download), rules);
  // The rows a failed window wrote were counted by its slice writes; they
  // go with the window, so the run's count drops them too. Streams run one
  // after the other, so the growth since the window began is this window's.
  auto abandon = [&]() -> asio::awaitable<void> {
    if (s.tracker) s.tracker->take_max();
    co_await shared.sink.abandon_window(s.target);
    auto now = shared.rows.load(std::memory_order_relaxed);
    if (now > rows_at_start) shared.rows.fetch_sub(now - rows_at_start, std::memory_order_relaxed);
  };
  if (!read || read->stopped) {
    co_await abandon();
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return std::unexpected(Stop::canceled());
  }

  WindowCursor cursor = decide_cursor(s, window, *read);
  if (cursor.text) shared.sink.will_move_cursor(s.target, *cursor.text);
  auto committed = co_await shared.sink.commit_window(s.target);
  if (!committed) {
    co_await abandon();
    co_return std::unexpected(Stop::from(std::move(committed.error())));
  }
  if (cursor.text) {
    if (auto saved = co_await save_cursor(s, cursor, *committed); !saved) co_return saved;
  }
  Json done = window_fields(s.name, s.done + 1, s.total);
  done["rows"] = *committed;
  if (cursor.text) done["cursor"] = *cursor.text;
  if (cursor.through) done["through"] = *cursor.through;
  shared.events.emit("window.done", done);
  co_return Step<void>{};
}

}  // namespace

WindowReads WindowReads::standard() {
  WindowReads reads;
  reads.read_slices = [](const Fetch& fetch, const Json& context, Sink& sink, WindowRules rules) {
    return run::read_slices(fetch, rules.split, rules.shortest, context, sink);
  };
  reads.download = [](const Fetch& fetch, const Json& context) -> asio::awaitable<Step<Download>> {
    auto got = co_await run_page_request(fetch, context);
    if (!got) co_return std::unexpected(std::move(got.error()));
    // No download: the run was canceled before or during it.
    if (!*got) co_return std::unexpected(Stop::canceled());
    co_return std::move(**got);
  };
  return reads;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1'048'576) return fmt::format("{} KB", (bytes + 1023) / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1'048'576.0);
}

void files_kept_note(events::Events& events, std::string_view display_name, const files::FileCounts& counts) {
  if (counts.downloaded > 0) {
    events.log("info", fmt::format("{}: {} files downloaded ({}), {} already kept.", display_name, counts.downloaded,
                                   size_text(counts.bytes), counts.already_kept));
  } else if (counts.already_kept > 0) {
    events.log("info", fmt::format("{}: {} files already kept.", display_name, counts.already_kept));
  }
  if (counts.failed > 0) {
    events.log("warn", fmt::format("{}: {} files couldn't be kept. Their rows have no file; the next sync tries again.",
                                   display_name, counts.failed));
  }
}

namespace {

// The stream's cursor in the state store. A window whose commit wrote a
// cursor that the store never saved (the process died between the two, or
// the save failed) started from the stored cursor and moved the stream past
// it: that cursor is saved now, so the window is neither read nor appended
// again.
asio::awaitable<Step<std::optional<std::string>>> read_stored_cursor(const RunShared& shared, std::string_view name,
                                                                     const manifest::StreamSpec& spec,
                                                                     SinkTarget& target) {
  auto& state = shared.state;
  std::string stream_name(name);
  auto read_cursor = [&state, stream_name] { return state.cursor(stream_name); };
  auto stored = co_await on_pool(shared.job, std::move(read_cursor));
  if (!stored) co_return std::unexpected(Stop::from(std::move(stored.error())));
  // A cursor saved in an earlier form is read on in the one form kept now.
  if (*stored) *stored = canonical_cursor(std::move(**stored));
  std::optional<CommittedCursor> committed_before;
  if (!state.starts_over(stream_name)) {
    auto committed = co_await shared.sink.committed_cursor(target);
    if (!committed) co_return std::unexpected(Stop::from(std::move(committed.error())));
    committed_before = std::move(*committed);
  }
  if (committed_before && committed_before->from == *stored && committed_before->cursor != *stored) {
    std::string value = committed_before->cursor;
    auto save = [&state, stream_name, value] { return state.save(stream_name, value); };
    if (auto saved = co_await on_pool(shared.job, std::move(save)); !saved) {
      co_return std::unexpected(Stop::from(std::move(saved.error())));
    }
    shared.events.log("info", fmt::format("{}: the last sync wrote its rows up to {} but stopped before noting it; "
                                          "this sync goes on from there.",
                                          spec.display_name, value));
    *stored = std::move(value);
  }
  target.saved_cursor = *stored;
  co_return std::move(*stored);
}

// The stream's settings, where this read starts, the stream context, whether
// the seed is read and the cursor field.
StreamPlan plan_start(const RunShared& shared, std::string_view name, const manifest::StreamSpec& spec,
                      std::optional<std::string> stored) {
  StreamPlan plan;
  plan.settings = shared.job.run_for(name, spec);
  plan.stored = std::move(stored);

  const auto& settings = plan.settings;
  plan.full = settings.mode == manifest::SyncMode::FullRefresh;
  plan.start_cursor = (settings.from || plan.full) ? std::nullopt : plan.stored;
  plan.context = shared.base_context;
  plan.context["cursor"] = plan.start_cursor ? Json(*plan.start_cursor) : Json(nullptr);

  const auto& inc = spec.incremental;
  const bool seeded =
      inc && inc->seed && settings.mode == manifest::SyncMode::Incremental && !settings.from && !settings.until;
  plan.seed = seeded && !plan.stored;
  plan.may_reseed = seeded && plan.stored;
  if (inc && inc->cursor_field) {
    auto trimmed = ::text::trim_unicode(*inc->cursor_field);
    if (!trimmed.empty()) plan.cursor_field = std::string(trimmed);
  }
  return plan;
}

// The window queue: one unbounded window without date windows (its context
// starting at `from` or the stream's `start`), else the planned windows.
Step<void> plan_stream_windows(const RunShared& shared, const manifest::StreamSpec& spec, StreamPlan& plan) {
  const auto& inc = spec.incremental;
  const auto& settings = plan.settings;
  auto& context = plan.context;
  if (!inc) {
    plan.windows.emplace_back(std::nullopt);
    return {};
  }
  if (plan.cursor_field && !inc->window) {
    plan.windows.emplace_back(std::nullopt);
    if (settings.from) {
      context["cursor"] = template_::format_date(settings.from->time_since_epoch().count());
    } else if (!plan.start_cursor && !::text::trim_unicode(inc->start).empty()) {
      auto rendered = template_::render_text(shared.templates, inc->start, jinja::Value::from_json(context));
      if (!rendered) return failed(std::move(rendered.error()));
      if (!::text::trim_unicode(*rendered).empty()) context["cursor"] = *rendered;
    }
    return {};
  }
  auto planned = plan_windows({.spec = spec,
                               .run = settings,
                               .start_cursor = plan.start_cursor,
                               .context = context,
                               .now = shared.now,
                               .templates = shared.templates,
                               .seed = plan.seed,
                               .may_reseed = plan.may_reseed});
  if (!planned) return failed(std::move(planned.error()));
  plan.windows = std::move(planned->windows);
  plan.zone = planned->zone;
  if (planned->reseed) {
    // Read again as on a first sync: the old cursor says nothing of the copy.
    plan.seed = true;
    plan.reseed = true;
    plan.start_cursor.reset();
    context["cursor"] = nullptr;
  }
  if (!plan.windows.empty() && inc->max_lookback_days && planned->asked_start && plan.windows.front()) {
    retention_window_note(shared.events, spec.display_name, shared.job.manifest->display_name, *inc->max_lookback_days,
                          plan.start_cursor, plan.windows.front()->start, plan.zone);
  } else if (plan.windows.empty() && inc->max_lookback_days && planned->asked_start && settings.until) {
    // A range that ends before the days the source keeps reads nothing: say
    // so, rather than end as a sync that found no rows.
    shared.events.log("warn", fmt::format("{}: {} keeps the last {} days, so {} to {} can't be read.",
                                          spec.display_name, shared.job.manifest->display_name, *inc->max_lookback_days,
                                          date_in(plan.zone, *planned->asked_start),
                                          template_::format_date(settings.until->time_since_epoch().count())));
  }
  return {};
}

// A `when` that is false leaves nothing to read.
Step<void> apply_when(const RunShared& shared, const manifest::StreamSpec& spec, StreamPlan& plan) {
  if (!spec.when) return {};
  auto go = template_::evaluate_expression(shared.templates, *spec.when, jinja::Value::from_json(plan.context));
  if (!go) return failed(std::move(go.error()));
  if (!*go) plan.windows.clear();
  return {};
}

// A trial run reads only the latest window.
void keep_latest_window(StreamPlan& plan) {
  if (!plan.settings.max_pages || plan.windows.size() < 2) return;
  RunWindow last = plan.windows.back();
  plan.windows.clear();
  plan.windows.push_back(last);
}

void announce_stream(const RunShared& shared, std::string_view name, const StreamPlan& plan) {
  const auto& settings = plan.settings;
  Json started = Json::object();
  started["stream"] = name;
  started["windows"] = plan.windows.size();
  started["mode"] = manifest::sync_mode_text(settings.mode);
  if (settings.reconcile_days && settings.mode == manifest::SyncMode::Incremental && plan.stored) {
    started["reconcile_days"] = *settings.reconcile_days;
  }
  shared.events.emit("stream.started", started);
}

// The stream's column program, rendered against its context (which outlives
// the program); none without a `transform`.
Step<std::optional<columns::Program>> compile_program(const RunShared& shared, const manifest::StreamSpec& spec,
                                                      const Json& context) {
  if (!spec.transform) return std::optional<columns::Program>{};
  const auto& templates = shared.templates;
  const Json* ctx = &context;
  columns::Render render = [&templates, ctx](std::string_view text) {
    return template_::render_text(templates, text, jinja::Value::from_json(*ctx));
  };
  auto compiled = columns::Program::compile(spec.transform->columns, render);
  if (!compiled) return std::unexpected(Stop::from(std::move(compiled.error())));
  columns::Program p = std::move(*compiled);
  if (spec.transform->fields) p = columns::Program::with_fields(std::move(p), *spec.transform->fields);
  p = columns::Program::excluding(std::move(p), spec.transform->exclude).keeping_record(spec.transform->record);
  return std::optional<columns::Program>(std::move(p));
}

// The stream's request bound to its paginator: the seed's on a first
// incremental read that has one.
Step<Pages> bind_pages(const RunShared& shared, const manifest::StreamSpec& spec, const StreamPlan& plan) {
  const manifest::Manifest& m = *shared.job.manifest;
  std::expected<Pages, IngestError> pages = std::unexpected(IngestError{});
  if (plan.reseed) {
    shared.events.log("info", fmt::format("{}: {} keeps the last {} days, and this stream was last read before them, "
                                          "so this sync reads a full copy again.",
                                          spec.display_name, m.display_name, *spec.incremental->max_lookback_days));
  } else if (plan.seed) {
    shared.events.log("info", fmt::format("{}: no cursor yet, so this sync reads a full copy; later syncs read what "
                                          "changed.",
                                          spec.display_name));
  }
  if (plan.seed) {
    const auto& seed = *spec.incremental->seed;
    pages = Pages::new_(m, seed.request, seed.records, seed.paginator);
  } else {
    pages = Pages::of(m, spec);
  }
  if (!pages) return std::unexpected(Stop::from(std::move(pages.error())));
  return std::move(*pages);
}

// The parent's request bound to its paginator: the parent's own request, or
// the manifest stream it names.
Step<std::optional<Pages>> bind_parent_pages(const manifest::Manifest& m, const manifest::StreamSpec& spec) {
  if (!spec.parent) return std::optional<Pages>{};
  const auto& parent = *spec.parent;
  std::expected<Pages, IngestError> bound = std::unexpected(IngestError{});
  if (parent.request) {
    bound = Pages::new_(m, *parent.request, parent.records, parent.paginator);
  } else if (parent.stream) {
    const manifest::StreamSpec* other = nullptr;
    for (const auto& [n, s] : m.streams) {
      if (n == *parent.stream) other = &s;
    }
    if (other == nullptr) {
      return std::unexpected(
          Stop::from(IngestError{ErrorKind::Config, fmt::format("no stream named {}", *parent.stream)}));
    }
    bound = Pages::of(m, *other);
  } else {
    return std::unexpected(Stop::from(IngestError{ErrorKind::Config, "a parent needs a stream or a request"}));
  }
  if (!bound) return std::unexpected(Stop::from(std::move(bound.error())));
  return std::optional<Pages>(std::move(*bound));
}

// The keeper of a stream with a `files` section (none without a runtime).
Step<std::unique_ptr<files::Keeper>> make_keeper(const Job& job, const manifest::StreamSpec& spec,
                                                 std::string_view name, const http::Client& client) {
  if (!spec.files || !job.runtime) return std::unique_ptr<files::Keeper>{};
  // Without a files folder of the job's own, kept files go to a private
  // folder of this user, never to a shared name in the temporary folder.
  std::optional<std::filesystem::path> root = job.files;
  if (!root) {
    auto temp = files::private_temp_root();
    if (!temp) {
      return std::unexpected(
          Stop::from(IngestError{ErrorKind::Internal, fmt::format("keeping files: {}", temp.error())}));
    }
    root = *temp;
  }
  return std::make_unique<files::Keeper>(*job.runtime, files::rules_of(*spec.files), *root, job.source, name,
                                         client.override_base, client.limits.cancel);
}

void announce_window(const StreamState& s, const RunWindow& window) {
  Json started = window_fields(s.name, s.done + 1, s.total);
  if (window) {
    started["start"] = rfc3339(window->start);
    started["end"] = rfc3339(window->end);
  }
  s.shared.events.emit("window.started", started);
}

// The front window's download: the one fetched ahead, else, for a stream
// read from exports, one fetched now.
asio::awaitable<std::optional<Step<Download>>> take_download(StreamState& s, std::optional<Step<Download>>& slot,
                                                             const Json& wctx) {
  std::optional<Step<Download>> download = std::exchange(slot, std::nullopt);
  if (!download && s.prefetch) download = co_await s.shared.reads.download(s.fetch, wctx);
  co_return download;
}

// Starts the next window's export download when the front window has its own.
std::shared_ptr<Prefetched> start_prefetch(StreamState& s, const std::optional<Step<Download>>& download,
                                           const asio::any_io_executor& ex) {
  auto& windows = s.plan.windows;
  if (!download || !*download || windows.size() < 2) return nullptr;
  Json next_ctx = window_context(s.plan.context, s.plan.zone, windows[1]);
  s.shared.events.emit("window.downloading", window_fields(s.name, s.done + 2, s.total));
  auto next = std::make_shared<Prefetched>(ex);
  asio::co_spawn(ex, run_prefetch(next, &s.shared.reads, &s.fetch, std::move(next_ctx)), asio::detached);
  return next;
}

// A bounded window longer than the split rule's shortest may split; one at
// its shortest is read in the rule's slices.
WindowRules window_rules(const StreamState& s, const RunWindow& window, bool downloaded) {
  WindowRules rules;
  if (!window || !s.split || downloaded) return rules;
  if (!s.replaces_table && seconds_longer(*window, s.split->min_minutes)) {
    rules.split = s.split;
  } else if (s.split->slices) {
    rules.shortest = s.split;
  }
  return rules;
}

// Puts the front window's two halves back at the front of the queue.
Step<void> split_window(StreamState& s, const RunWindow& window, const std::string& reason) {
  if (!window) return failed(IngestError{ErrorKind::Internal, "only a window can split"});
  if (s.replaces_table) {
    return failed(IngestError{ErrorKind::Internal, "a window that replaces the whole table cannot split"});
  }
  Instant mid;
  window::Window first = first_half(*window, &mid);
  window::Window second{mid, window->end};
  auto& windows = s.plan.windows;
  windows.pop_front();
  windows.push_front(second);
  windows.push_front(first);
  ++s.total;
  Json split_event = window_fields(s.name, s.done + 1, s.total);
  split_event["reason"] = s.shared.redactor.text(reason);
  s.shared.events.emit("window.split", split_event);
  return {};
}

// The windows, front first; the next window's export downloads beside the
// current window's read.
asio::awaitable<Step<void>> read_windows(StreamState& s) {
  auto& windows = s.plan.windows;
  std::optional<Step<Download>> slot;
  auto ex = co_await asio::this_coro::executor;
  while (!windows.empty()) {
    RunWindow window = windows.front();
    Json wctx = window_context(s.plan.context, s.plan.zone, window);
    if (window) s.task.widen(window->start, window->end);
    announce_window(s, window);

    std::optional<Step<Download>> download = co_await take_download(s, slot, wctx);
    std::shared_ptr<Prefetched> next = start_prefetch(s, download, ex);
    WindowRules rules = window_rules(s, window, download.has_value());
    std::optional<Step<void>> ran;
    std::exception_ptr broke;
    try {
      ran = co_await run_window(s, window, wctx, std::move(download), rules);
    } catch (...) {
      broke = std::current_exception();
    }
    if (broke) {
      // The download fetched ahead ends before the stream's frames go.
      if (next) {
        next->abandon = true;
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await wait_for(*next);
      }
      std::rethrow_exception(broke);
    }
    Step<void>& outcome = *ran;
    if (outcome) {
      if (next) {
        co_await asio::this_coro::throw_if_cancelled(false);
        co_await wait_for(*next);
        slot = std::move(next->result);
      }
      windows.pop_front();
      ++s.done;
      continue;
    }
    if (next) {
      next->abandon = true;
      co_await asio::this_coro::throw_if_cancelled(false);
      co_await wait_for(*next);
    }
    const auto* reason = outcome.error().split_reason();
    if (!reason) co_return std::unexpected(std::move(outcome.error()));
    if (auto split = split_window(s, window, *reason); !split) co_return split;
  }
  co_return Step<void>{};
}

// A stored cursor past now, of a stream read in date windows: it was
// written while the clock ran ahead (or came from a row dated ahead). The
// windows are read from now's day all the same, and their cursors replace
// it; kept as the mark to pass, no window's cursor was saved until the clock
// reached it, and a sync after a pause longer than the days read again left
// the days of the pause unread. Only windows read on from it replace it: an
// explicit range or a full refresh reads days of its own choosing, and its
// cursors would move the stream back to them, so that the next sync read
// again every day since.
bool ahead_of_now(const RunShared& shared, const StreamPlan& plan) {
  if (!plan.stored || !plan.start_cursor) return false;
  const bool windowed =
      std::any_of(plan.windows.begin(), plan.windows.end(), [](const RunWindow& w) { return w.has_value(); });
  if (!windowed) return false;
  auto at = template_::read_time(*plan.stored);
  return at && shared.now < *at;
}

// Kept files: unused ones go only after a complete read of the whole table.
asio::awaitable<void> settle_kept_files(const RunShared& shared, const manifest::StreamSpec& spec,
                                        const StreamPlan& plan, const StreamTask& task, files::Keeper* keeper) {
  if (!keeper) co_return;
  if (task.load == manifest::Load::FullReplace && plan.full && !plan.settings.max_pages) {
    co_await files::remove_unused(*keeper);
  }
  files_kept_note(shared.events, spec.display_name, keeper->counts());
}

}  // namespace

asio::awaitable<Step<void>> run_stream(const RunShared& shared, std::string_view name, const manifest::StreamSpec& spec,
                                       StreamTask& task) {
  const Job& job = shared.job;
  SinkTarget target{.job = job, .task = task, .tracker = nullptr, .counters = shared.counters, .rows = shared.rows};
  if (auto ok = co_await shared.sink.prepare_table(target); !ok) co_return failed(std::move(ok.error()));

  auto stored = co_await read_stored_cursor(shared, name, spec, target);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  StreamPlan plan = plan_start(shared, name, spec, std::move(*stored));
  if (auto ok = plan_stream_windows(shared, spec, plan); !ok) co_return ok;
  if (auto ok = apply_when(shared, spec, plan); !ok) co_return ok;
  keep_latest_window(plan);
  announce_stream(shared, name, plan);

  auto program = compile_program(shared, spec, plan.context);
  if (!program) co_return std::unexpected(std::move(program.error()));
  auto pages = bind_pages(shared, spec, plan);
  if (!pages) co_return std::unexpected(std::move(pages.error()));
  auto parent_pages = bind_parent_pages(*job.manifest, spec);
  if (!parent_pages) co_return std::unexpected(std::move(parent_pages.error()));
  http::Client client = run::client(job, shared.templates, shared.counters, shared.limits, shared.credentials);
  auto keeper = make_keeper(job, spec, name, client);
  if (!keeper) co_return std::unexpected(std::move(keeper.error()));
  std::unique_ptr<CursorTracker> tracker;
  if (plan.cursor_field) tracker = std::make_unique<CursorTracker>(*plan.cursor_field);
  target.tracker = tracker.get();

  Fetch fetch{.job = job,
              .stream = std::string(name),
              .spec = spec,
              .settings = plan.settings,
              .client = client,
              .pages = *pages,
              .parent_pages = *parent_pages,
              .program = *program ? &**program : nullptr,
              .templates = shared.templates,
              .keeper = keeper->get(),
              .tracker = tracker.get(),
              .start_cursor = plan.start_cursor,
              .context = plan.context,
              .zone = plan.zone,
              .target = target,
              .events = shared.events,
              .redactor = shared.redactor,
              .parent_memo = shared.parent_memo};
  const auto& inc = spec.incremental;
  const bool ahead = ahead_of_now(shared, plan);
  StreamState s{.shared = shared,
                .name = name,
                .spec = spec,
                .task = task,
                .target = target,
                .fetch = fetch,
                .plan = plan,
                .highest = ahead ? std::nullopt : plan.stored,
                .watermark = plan.stored && !ahead ? template_::read_time(*plan.stored) : std::nullopt,
                .tracker = tracker.get(),
                .prefetch = download_branch(*job.manifest, spec) && plan.windows.size() >= 2 && shared.reads.download,
                .replaces_table = plan.full && task.load == manifest::Load::FullReplace,
                .split = (inc && inc->window && inc->window->split && !plan.seed) ? &*inc->window->split : nullptr,
                .done = 0,
                .total = plan.windows.size()};

  if (auto read = co_await read_windows(s); !read) co_return read;
  co_await settle_kept_files(shared, spec, plan, task, keeper->get());
  co_return Step<void>{};
}

}  // namespace tarvo_ingest::run
