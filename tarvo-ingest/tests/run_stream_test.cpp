#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "connector_fixture.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/driver.hpp"
#include "ingest/run/events.hpp"
#include "ingest/run/fetch.hpp"
#include "ingest/run/sink.hpp"
#include "ingest/run/slice.hpp"
#include "ingest/state/state_store.hpp"
#include "rt/task.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;
using error::ErrorKind;
using error::IngestError;
using Json = nlohmann::ordered_json;

// 2026-01-01T12:00:00Z, the test clock's start.
constexpr std::int64_t kNowMs = 1'767'268'800'000;

constexpr const char* kManifest = R"(connector: shop
version: 3
display_name: Shop
hosts: [api.example.test]
http: {base_url: 'https://api.example.test'}
setup: {sections: [], fields: []}
streams:
  orders:
    display_name: Orders
    fetch_method: cursor_rest
    request: {url: /orders}
    incremental: {start: '2025-12-30', cursor_field: updated_at, window: {step_days: 1, split: {min_minutes: 60}}}
    output: {schema: shop/orders, unique_keys: [id]}
  items:
    display_name: Items
    fetch_method: cursor_rest
    parent: {stream: orders}
    request: {url: '/orders/{{ parent.id }}/items'}
    output: {schema: shop/items}
  exports:
    display_name: Exports
    fetch_method: export_file
    decode: ndjson
    request: {url: /export}
    incremental: {start: '2025-12-30', window: {step_days: 1}}
    output: {schema: shop/exports}
  visits:
    display_name: Visits
    fetch_method: cursor_rest
    request: {url: /visits}
    incremental: {start: '2025-12-31'}
    output: {schema: shop/visits, load: full_replace}
)";

// What the fake slice read does for one call.
struct Scripted {
  std::vector<Json> rows;
  std::optional<run::Stop> stop{};
  bool truncated = false;
  bool stopped = false;
};

struct Call {
  std::string stream;
  Json window;  // the context's window, or null
  bool split = false;
  bool shortest = false;
};

struct Fixture {
  Fixture() : clock(std::make_shared<test_support::TestClock>(kNowMs)), state(state::FileState::in_memory()) {
    auto m = test_support::manifest(kManifest);
    job = std::make_shared<run::Job>();
    job->id = "job-1";
    job->source = "src-1";
    job->manifest = std::make_shared<const manifest::Manifest>(std::move(m));
    job->manifest_sha256 = "abc123";
    job->runtime = &rt;
    job->memory = memory::JobMemory::create(rt::executor(rt), 64 << 20);
    job->limiter = std::make_shared<limits::Limiter>(32, limits::Limiter::Blocking{}, clock);
    job->usage = std::make_shared<test_support::MemoryUsageStore>();
    job->secrets = run::json_object(R"({"api_key": "sk-live-7777"})");
    hooks.clock = clock;
    hooks.reads.read_slices = [this](const run::Fetch& fetch, const Json& context, run::Sink& sink,
                                     run::WindowRules rules) { return read(fetch, context, sink, rules); };
  }

  // The fake slice read: the script's rows written through the sink in
  // one slice, then its outcome.
  boost::asio::awaitable<run::Step<run::SliceRead>> read(const run::Fetch& fetch, const Json& context, run::Sink& sink,
                                                         run::WindowRules rules) {
    Scripted s;
    {
      std::lock_guard lock(mutex);
      calls.push_back({fetch.stream, context.contains("window") ? context["window"] : Json(nullptr),
                       rules.split != nullptr, rules.shortest != nullptr});
      if (script) s = script(fetch.stream, calls.size());
    }
    if (s.stop) co_return std::unexpected(std::move(*s.stop));
    run::SliceRows slice(job->memory, job->stop);
    for (auto& row : s.rows) {
      auto ok = co_await run::buffer_row(std::move(row), slice, 64);
      if (!ok) co_return std::unexpected(run::Stop::from(ok.error()));
    }
    auto written = co_await run::write_slice(sink, fetch.target, slice);
    if (!written) co_return std::unexpected(run::Stop::from(written.error()));
    co_return run::SliceRead{.stopped = s.stopped, .rows = *written, .truncated = s.truncated};
  }

  run::RunOutcome run() { return test_support::run(rt, run::run_connector_streams(*job, sink, state, events, hooks)); }

  std::vector<Call> calls_of(const std::string& stream) {
    std::lock_guard lock(mutex);
    std::vector<Call> out;
    for (const auto& c : calls) {
      if (c.stream == stream) out.push_back(c);
    }
    return out;
  }

  rt::Runtime& rt = test_support::runtime();
  std::shared_ptr<test_support::TestClock> clock;
  std::shared_ptr<run::Job> job;
  test::RecordingSink sink;
  state::FileState state;
  events::CollectingEvents events;
  run::RunHooks hooks;
  std::mutex mutex;
  std::vector<Call> calls;
  std::function<Scripted(const std::string& stream, std::size_t call)> script;
};

Json row(int id, std::string updated_at) { return Json::object({{"id", id}, {"updated_at", std::move(updated_at)}}); }

std::vector<std::string> kinds_without_progress(const events::CollectingEvents& events) {
  std::vector<std::string> out;
  for (const auto& k : events.kinds()) {
    if (k != "progress") out.push_back(k);
  }
  return out;
}

TEST(RunStreamRun, RunsWindowsIntoTheSinkAndMovesTheCursor) {
  Fixture f;
  f.job->streams = std::vector<std::string>{"items", "orders"};
  f.script = [](const std::string& stream, std::size_t call) -> Scripted {
    if (stream == "items") return {.rows = {Json::object({{"sku", "a"}})}};
    static const char* const kUpdated[] = {"2025-12-30T01:00:00Z", "2025-12-31T02:00:00Z", "2026-01-01T03:00:00Z"};
    return {.rows = {row(static_cast<int>(call), kUpdated[(call - 1) % 3]),
                     row(10 + static_cast<int>(call), "2025-12-29T00:00:00Z")}};
  };
  auto out = f.run();
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_FALSE(out.canceled);

  // Parents run before their children.
  EXPECT_EQ(f.sink.prepared(), (std::vector<std::string>{"orders", "items"}));
  auto orders = f.sink.stream("orders");
  EXPECT_EQ(orders.windows, (std::vector<std::uint64_t>{2, 2, 2}));
  EXPECT_EQ(orders.rows.size(), 6u);
  EXPECT_EQ(orders.cursors, (std::vector<std::string>{"2025-12-30T01:00:00+00:00", "2025-12-31T02:00:00+00:00",
                                                      "2026-01-01T03:00:00+00:00"}));
  EXPECT_EQ(f.state.cursor("orders").value(), "2026-01-01T03:00:00+00:00");
  EXPECT_EQ(f.state.cursor("items").value(), std::nullopt);
  EXPECT_EQ(f.sink.stream("items").windows, (std::vector<std::uint64_t>{1}));

  // The windows' contexts, day by day up to the one holding now.
  auto calls = f.calls_of("orders");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(
      calls[0].window.dump(),
      R"({"start":"2025-12-30T00:00:00+00:00","end":"2025-12-31T00:00:00+00:00","days":1.0,"first":"2025-12-30","last":"2025-12-30"})");
  EXPECT_EQ(calls[2].window["start"], "2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(calls[0].split);
  EXPECT_TRUE(f.calls_of("items")[0].window.is_null());

  EXPECT_EQ(kinds_without_progress(f.events),
            (std::vector<std::string>{"job.started", "stream.started", "window.started", "checkpoint", "window.done",
                                      "window.started", "checkpoint", "window.done", "window.started", "checkpoint",
                                      "window.done", "stream.done", "stream.started", "window.started", "window.done",
                                      "stream.done", "job.done"}));
  EXPECT_EQ(
      f.events.of("job.started")[0].dump(),
      R"({"job_id":"job-1","connector":"shop","version":3,"manifest_sha256":"abc123","streams":["orders","items"]})");
  EXPECT_EQ(f.events.of("stream.started")[0].dump(), R"({"stream":"orders","windows":3,"mode":"incremental"})");
  EXPECT_EQ(
      f.events.of("window.started")[1].dump(),
      R"({"stream":"orders","window":2,"windows":3,"start":"2025-12-31T00:00:00+00:00","end":"2026-01-01T00:00:00+00:00"})");
  EXPECT_EQ(f.events.of("checkpoint")[0].dump(),
            R"({"stream":"orders","cursor":"2025-12-30T01:00:00+00:00","rows":2})");
  EXPECT_EQ(f.events.of("window.done")[0].dump(),
            R"({"stream":"orders","window":1,"windows":3,"rows":2,"cursor":"2025-12-30T01:00:00+00:00"})");
  auto done = f.events.of("stream.done");
  EXPECT_EQ(done[0]["status"], "completed");
  EXPECT_EQ(done[0]["rows"], 6);
  auto job_done = f.events.of("job.done")[0];
  EXPECT_EQ(job_done["verdict"], "completed");
  EXPECT_EQ(job_done["rows"], 7);
  EXPECT_EQ(out.rows, 7u);
  EXPECT_EQ(out.streams[0].read_range->start.seconds, 1767052800);  // 2025-12-30
  EXPECT_EQ(out.job_budget_bytes, 64u << 20);
}

TEST(RunStreamRun, TheCursorNeverMovesBackwards) {
  Fixture f;
  f.job->streams = std::vector<std::string>{"orders"};
  ASSERT_TRUE(f.state.save("orders", "2025-12-29T12:00:00Z"));
  // The second window's greatest value lies between the stored cursor and
  // the first window's: it must not pull the cursor back.
  const char* greatest[] = {"2025-12-30T10:00:00Z", "2025-12-30T05:00:00Z", "2025-12-29T01:00:00Z",
                            "2025-12-31T09:00:00Z"};
  f.script = [&](const std::string&, std::size_t call) -> Scripted {
    return {.rows = {row(static_cast<int>(call), greatest[call - 1])}};
  };
  auto out = f.run();
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(f.calls.size(), 4u);  // from the cursor's day to today
  auto checkpoints = f.events.of("checkpoint");
  ASSERT_EQ(checkpoints.size(), 2u);
  EXPECT_EQ(checkpoints[0]["cursor"], "2025-12-30T10:00:00+00:00");
  EXPECT_EQ(checkpoints[1]["cursor"], "2025-12-31T09:00:00+00:00");
  EXPECT_EQ(f.state.cursor("orders").value(), "2025-12-31T09:00:00+00:00");
  // Every window's rows are still committed.
  EXPECT_EQ(f.sink.stream("orders").windows, (std::vector<std::uint64_t>{1, 1, 1, 1}));
}

// A row's time past now (a date typed by hand, a provider's placeholder)
// moves the cursor to now only: kept as it stood, every later sync asked for
// rows changed after the year 9999, read none and said "completed".
TEST(RunStreamRun, ARowPastNowMovesTheCursorToNowOnly) {
  struct Case {
    const char* future;
    const char* kept;
  } cases[] = {
      {"9999-12-31T00:00:00Z", "2026-01-01T12:00:00+00:00"},
      {"2099-01-01T00:00:00+02:00", "2026-01-01T12:00:00+00:00"},
      // A date is capped at today, and the later windows' rows move it on.
      {"9999-12-31", "2026-01-01T03:00:00+00:00"},
      // Unix seconds and milliseconds are now in their own unit.
      {"4102444800", "1767268800"},
      {"4102444800000", "1767268800000"},
      {"4102444800.25", "1767268800"},
  };
  for (const auto& [future, kept] : cases) {
    SCOPED_TRACE(future);
    Fixture f;
    f.job->streams = std::vector<std::string>{"orders"};
    ASSERT_TRUE(f.state.save("orders", "2025-12-31T06:00:00Z"));
    f.script = [&](const std::string&, std::size_t call) -> Scripted {
      return {.rows = {row(static_cast<int>(call), call == 1 ? future : "2026-01-01T03:00:00Z")}};
    };
    auto out = f.run();
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(f.state.cursor("orders").value(), kept);
    // The next sync reads from now's day, not from the row's.
    ASSERT_FALSE(f.run().error);
    auto calls = f.calls_of("orders");
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.back().window["start"], "2026-01-01T00:00:00+00:00");
  }
}

TEST(RunStreamRun, ACursorInEveryTimeFormIsKeptInOneFormAndReadBack) {
  // A provider's cursor values in each form it may write them: the stored
  // cursor (as an earlier sync saved it), a row at the same instant in the
  // canonical form, a later row, and the form that is kept.
  struct Case {
    const char* stored;
    const char* same;
    const char* later;
    const char* kept;
  } cases[] = {
      {"2025-12-31T06:46:49", "2025-12-31T06:46:49+00:00", "2026-01-01T08:00:00", "2026-01-01T08:00:00+00:00"},
      {"2025-12-31T06:46:49+0000", "2025-12-31T06:46:49+00:00", "2026-01-01T08:00:00+0000",
       "2026-01-01T08:00:00+00:00"},
      {"2025-12-31T07:46:49+01:00", "2025-12-31T06:46:49+00:00", "2026-01-01T09:00:00+01:00",
       "2026-01-01T08:00:00+00:00"},
      {"2025-12-31T06:46:49Z", "2025-12-31T06:46:49+00:00", "2026-01-01T08:00:00Z", "2026-01-01T08:00:00+00:00"},
      {"2025-12-31T06:46:49.250Z", "2025-12-31T06:46:49.250+00:00", "2026-01-01T08:00:00.250000Z",
       "2026-01-01T08:00:00.250+00:00"},
      {"1767163609", "2025-12-31T06:46:49Z", "1767254400", "1767254400"},
      {"1767163609000", "2025-12-31T06:46:49Z", "1767254400250", "1767254400250"},
      {"2025-12-31", "2025-12-31T00:00:00+00:00", "2026-01-01", "2026-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Fixture f;
    f.job->streams = std::vector<std::string>{"orders"};
    ASSERT_TRUE(f.state.save("orders", c.stored));
    f.script = [&](const std::string&, std::size_t call) -> Scripted {
      if (call == 1) return {.rows = {row(1, c.same)}};
      if (call == 2) return {.rows = {row(2, c.later)}};
      return {.rows = {row(3, c.kept)}};
    };
    auto first = f.run();
    ASSERT_FALSE(first.error) << first.error->message;
    // The windows start at the stored cursor's day; the row at the stored
    // instant does not move the cursor, the later one does.
    auto calls = f.calls_of("orders");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].window["start"], "2025-12-31T00:00:00+00:00");
    auto checkpoints = f.events.of("checkpoint");
    ASSERT_EQ(checkpoints.size(), 1u);
    EXPECT_EQ(checkpoints[0]["cursor"], c.kept);
    EXPECT_EQ(f.state.cursor("orders").value(), c.kept);

    // The next sync resumes from the kept cursor; the same instant again
    // saves nothing.
    auto second = f.run();
    ASSERT_FALSE(second.error) << second.error->message;
    calls = f.calls_of("orders");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].window["start"], "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(f.events.of("checkpoint").size(), 1u);
    EXPECT_EQ(f.state.cursor("orders").value(), c.kept);
  }
}

TEST(RunStreamRun, ASplitWindowIsReadAgainInHalves) {
  Fixture f;
  f.job->streams = std::vector<std::string>{"orders"};
  f.job->runs["orders"] = run::StreamRun{.from = std::chrono::sys_days(std::chrono::year(2025) / 12 / 31)};
  f.script = [](const std::string&, std::size_t call) -> Scripted {
    if (call == 1) return {.stop = run::Stop::split("Shop: too many rows for one request (sk-live-7777).")};
    return {.rows = {row(static_cast<int>(call), "2025-12-31T01:00:00Z")}};
  };
  auto out = f.run();
  ASSERT_FALSE(out.error) << out.error->message;
  auto calls = f.calls_of("orders");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].window["start"], "2025-12-31T00:00:00+00:00");
  EXPECT_EQ(calls[1].window["end"], "2025-12-31T12:00:00+00:00");
  EXPECT_EQ(calls[1].window["days"], 0.5);
  EXPECT_EQ(calls[2].window["start"], "2025-12-31T12:00:00+00:00");
  EXPECT_EQ(calls[3].window["start"], "2026-01-01T00:00:00+00:00");
  auto split = f.events.of("window.split");
  ASSERT_EQ(split.size(), 1u);
  EXPECT_EQ(
      split[0].dump(),
      R"({"stream":"orders","window":1,"windows":3,"reason":"Shop: too many rows for one request ([redacted])."})");
  auto orders = f.sink.stream("orders");
  EXPECT_EQ(orders.abandons, 1u);
  EXPECT_EQ(orders.windows.size(), 3u);
  EXPECT_EQ(f.events.of("window.done").back()["windows"], 3);
}

TEST(RunStreamRun, WindowsAtTheirShortestGetOnlyTheSliceRule) {
  Fixture f;
  auto text = std::string(kManifest);
  text.replace(text.find("split: {min_minutes: 60}"), 24, "split: {min_minutes: 1440, slices: {key: k, rows: 5}}");
  f.job->manifest = std::make_shared<const manifest::Manifest>(test_support::manifest(text));
  f.job->streams = std::vector<std::string>{"orders"};
  auto out = f.run();
  ASSERT_FALSE(out.error) << out.error->message;
  for (const auto& c : f.calls_of("orders")) {
    EXPECT_FALSE(c.split);
    EXPECT_TRUE(c.shortest);
  }
}

TEST(RunStreamRun, AFullReplaceOfTheWholeTableNeverCommitsHalves) {
  Fixture f;
  f.job->streams = std::vector<std::string>{"orders"};
  f.job->runs["orders"] = run::StreamRun{.mode = manifest::SyncMode::FullRefresh};
  f.script = [](const std::string&, std::size_t) -> Scripted { return {.stop = run::Stop::split("too large")}; };
  auto out = f.run();
  auto calls = f.calls_of("orders");
  // One window from the start to now, read without a split rule.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].window["start"], "2025-12-30T00:00:00+00:00");
  EXPECT_EQ(calls[0].window["end"], "2026-01-01T12:00:00+00:00");
  EXPECT_FALSE(calls[0].split);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "orders: a window that replaces the whole table cannot split");
  EXPECT_TRUE(f.sink.stream("orders").windows.empty());
  EXPECT_EQ(f.sink.stream("orders").abandons, 1u);
}

TEST(RunStreamRun, ATruncatedTrialReadSavesNoCursor) {
  Fixture f;
  f.job->streams = std::vector<std::string>{"orders"};
  f.job->runs["orders"] = run::StreamRun{.max_pages = 1};
  f.script = [](const std::string&, std::size_t) -> Scripted {
    return {.rows = {row(1, "2026-01-01T01:00:00Z")}, .truncated = true};
  };
  auto out = f.run();
  ASSERT_FALSE(out.error);
  EXPECT_EQ(f.events.of("stream.started")[0]["windows"], 1);
  auto calls = f.calls_of("orders");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].window["start"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(f.sink.stream("orders").windows, (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(f.events.of("checkpoint").empty());
  EXPECT_EQ(f.state.cursor("orders").value(), std::nullopt);
  EXPECT_FALSE(f.events.of("window.done")[0].contains("cursor"));
}

TEST(RunStreamRun, StreamsWithoutACursorFieldSaveTheWindowsEnd) {
  Fixture f;
  f.job->streams = std::vector<std::string>{"exports"};
  f.hooks.reads.download = nullptr;  // read like any other stream
  auto out = f.run();
  ASSERT_FALSE(out.error) << out.error->message;
  // Two whole days save their ends; today's window, whose end lies after
  // now, would save its start, which the second window already saved.
  auto checkpoints = f.events.of("checkpoint");
  ASSERT_EQ(checkpoints.size(), 2u);
  EXPECT_EQ(checkpoints[0]["cursor"], "2025-12-31T00:00:00+00:00");
  EXPECT_EQ(checkpoints[1]["cursor"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(f.state.cursor("exports").value(), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(f.sink.stream("exports").cursors.size(), 2u);
}

// A window's end is the next day's midnight in its zone, which west of UTC
// falls on that next day in UTC too: the day each window read through is its
// own last day there.
TEST(RunStreamRun, AWindowSaysTheLastDayItReadInItsZone) {
  Fixture f;
  auto text = std::string(kManifest);
  text.replace(text.find("window: {step_days: 1}"), 22, "window: {step_days: 1, zone: America/Los_Angeles}");
  f.job->manifest = std::make_shared<const manifest::Manifest>(test_support::manifest(text));
  f.job->streams = std::vector<std::string>{"exports"};
  f.hooks.reads.download = nullptr;
  auto out = f.run();
  ASSERT_FALSE(out.error) << out.error->message;
  auto done = f.events.of("window.done");
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0]["cursor"], "2025-12-31T08:00:00+00:00");
  EXPECT_EQ(done[0]["through"], "2025-12-30");
  EXPECT_EQ(done[1]["through"], "2025-12-31");
  // Today's window moves no cursor, so it names no day.
  EXPECT_FALSE(done[2].contains("through"));
}

// A range of days is held to the days the source keeps, counted back from
// today: a range before them reads nothing and says so.
TEST(RunStreamRun, ARangeOfDaysReadsOnlyTheDaysTheSourceKeeps) {
  using std::chrono::year;
  struct Case {
    std::chrono::sys_days from, until;
    std::vector<std::string> starts;
    const char* level;
    const char* note;
  } cases[] = {
      {year(2025) / 12 / 28,
       year(2025) / 12 / 30,
       {},
       "warn",
       "Exports: Shop keeps the last 2 days, so 2025-12-28 to 2025-12-30 can't be read."},
      {year(2025) / 12 / 29,
       year(2025) / 12 / 31,
       {"2025-12-31T00:00:00+00:00"},
       "info",
       "Exports: Shop keeps the last 2 days, so this sync reads from 2025-12-31."},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto text = std::string(kManifest);
    text.replace(text.find("window: {step_days: 1}"), 22, "max_lookback_days: 2, window: {step_days: 1}");
    f.job->manifest = std::make_shared<const manifest::Manifest>(test_support::manifest(text));
    f.job->streams = std::vector<std::string>{"exports"};
    f.job->runs["exports"] = run::StreamRun{.from = c.from, .until = c.until};
    f.hooks.reads.download = nullptr;
    auto out = f.run();
    ASSERT_FALSE(out.error) << out.error->message;
    std::vector<std::string> starts;
    for (const auto& call : f.calls_of("exports")) starts.push_back(call.window["start"]);
    EXPECT_EQ(starts, c.starts) << c.note;
    std::vector<std::pair<std::string, std::string>> notes;
    for (const auto& log : f.events.of("log")) {
      if (std::string(log["message"]).find("keeps the last") != std::string::npos)
        notes.emplace_back(log["level"], log["message"]);
    }
    EXPECT_EQ(notes, (std::vector<std::pair<std::string, std::string>>{{c.level, c.note}}));
  }
}

TEST(RunStreamRun, AFailedCommitKeepsTheWindowsBeforeIt) {
  Fixture f;
  f.job->streams = std::vector<std::string>{"orders", "visits"};
  f.sink.fail_commit_of = std::pair{std::string("orders"), 2};
  f.script = [](const std::string&, std::size_t call) -> Scripted {
    return {.rows = {row(static_cast<int>(call), fmt::format("2025-12-3{}T00:00:00Z", call - 1))}};
  };
  auto out = f.run();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "orders: The commit failed.");
  EXPECT_EQ(f.state.cursor("orders").value(), "2025-12-30T00:00:00+00:00");
  EXPECT_EQ(f.sink.stream("orders").abandons, 1u);
  // The next stream still runs.
  EXPECT_EQ(f.sink.stream("visits").windows.size(), 1u);
  auto done = f.events.of("stream.done");
  EXPECT_EQ(done[0]["status"], "failed");
  EXPECT_EQ(done[0]["error"].dump(), R"({"category":"internal","retryable":false,"message":"The commit failed."})");
  EXPECT_EQ(done[1]["status"], "completed");
  EXPECT_EQ(f.events.of("job.done")[0]["verdict"], "failed");
  // The abandoned window's rows left the run's count.
  EXPECT_EQ(out.rows, 1u + f.sink.stream("visits").rows.size());

  // The next sync tries again from the saved cursor: the failed window is
  // read again.
  f.sink.fail_commit_of.reset();
  f.calls.clear();
  auto again = f.run();
  ASSERT_FALSE(again.error) << again.error->message;
  auto calls = f.calls_of("orders");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].window["start"], "2025-12-30T00:00:00+00:00");
  EXPECT_EQ(calls[1].window["start"], "2025-12-31T00:00:00+00:00");
}

TEST(RunStreamRun, ErrorsLeaveTheRunRedacted) {
  Fixture f;
  f.job->streams = std::vector<std::string>{"orders", "visits"};
  f.script = [](const std::string&, std::size_t) -> Scripted {
    IngestError e{ErrorKind::Auth, "Shop refused the key sk-live-7777."};
    e.detail = "Authorization: Bearer sk-live-7777";
    return {.stop = run::Stop::from(e)};
  };
  auto out = f.run();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "orders, visits: Shop refused the key [redacted].");
  EXPECT_EQ(out.error->kind, ErrorKind::Auth);
  EXPECT_EQ(out.error->detail, "orders, visits: Authorization: Bearer [redacted]");
  auto job_done = f.events.of("job.done")[0].dump();
  EXPECT_EQ(job_done.find("sk-live"), std::string::npos) << job_done;
}

TEST(RunStreamRun, ACancelEndsTheRunAtTheStreamItHits) {
  Fixture f;
  f.job->streams = std::vector<std::string>{"orders", "visits", "items"};
  f.script = [&](const std::string&, std::size_t call) -> Scripted {
    if (call == 2) {
      f.job->stop->store(true);
      return {.rows = {row(9, "2025-12-31T09:00:00Z")}, .stopped = true};
    }
    return {.rows = {row(1, "2025-12-30T01:00:00Z")}};
  };
  auto out = f.run();
  EXPECT_TRUE(out.canceled);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(f.state.cursor("orders").value(), "2025-12-30T01:00:00+00:00");
  EXPECT_TRUE(f.sink.stream("visits").windows.empty());
  auto done = f.events.of("stream.done");
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0]["status"], "canceled");
  EXPECT_EQ(done[1]["status"], "canceled");
  EXPECT_EQ(done[2]["status"], "canceled");
  auto kinds = f.events.kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[kinds.size() - 2], "job.done");
  EXPECT_EQ(f.events.of("job.done")[0]["verdict"], "canceled");
  EXPECT_EQ(f.events.of("log").back()["message"], "Canceled; windows already written keep their cursors.");
}

TEST(RunStreamRun, UnknownStreamsFailBeforeAnyRuns) {
  Fixture f;
  f.job->streams = std::vector<std::string>{"orders", "nope"};
  auto out = f.run();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "nope is not a stream of Shop.");
  EXPECT_EQ(out.error->kind, ErrorKind::Config);
  EXPECT_TRUE(out.streams.empty());
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(kinds_without_progress(f.events), (std::vector<std::string>{"job.started", "job.done"}));
  EXPECT_EQ(f.events.of("job.done")[0]["verdict"], "failed");
}

TEST(RunStreamRun, ChildrenRunAfterTheirParents) {
  Fixture f;
  struct Case {
    std::optional<std::vector<std::string>> streams;
    std::vector<std::string> order;
  } cases[] = {
      {std::nullopt, {"orders", "exports", "visits", "items"}},
      {std::vector<std::string>{"items", "visits", "orders"}, {"visits", "orders", "items"}},
      {std::vector<std::string>{"items"}, {"items"}},
  };
  for (const auto& c : cases) {
    f.job->streams = c.streams;
    EXPECT_EQ(run::run_list(*f.job), c.order);
  }
}

TEST(RunStreamRun, ProgressIsReportedEveryTwoSeconds) {
  Fixture f;
  f.clock->freeze(true);
  f.job->streams = std::vector<std::string>{"visits"};
  f.script = [&](const std::string&, std::size_t) -> Scripted { return {.rows = {row(1, "x")}}; };
  // The read moves the clock past two periods and waits for the reports.
  f.hooks.reads.read_slices = [&](const run::Fetch& fetch, const Json& ctx, run::Sink& sink,
                                  run::WindowRules rules) -> boost::asio::awaitable<run::Step<run::SliceRead>> {
    f.clock->advance(std::chrono::milliseconds(4'100));
    for (int i = 0; i < 5'000 && f.events.of("progress").empty(); ++i) {
      co_await rt::sleep_for(std::chrono::milliseconds(1));
    }
    co_return co_await f.read(fetch, ctx, sink, rules);
  };
  auto out = f.run();
  ASSERT_FALSE(out.error);
  auto progress = f.events.of("progress");
  ASSERT_EQ(progress.size(), 1u);  // the 2 s and 4 s ticks fall together: one report
  EXPECT_EQ(progress[0]["throttles"], 0);
  EXPECT_TRUE(progress[0]["memory"].contains("job_budget_bytes"));
  EXPECT_EQ(f.events.of("job.done")[0]["wall_ms"], 4'100);

  Fixture quick;
  quick.clock->freeze(true);
  quick.job->streams = std::vector<std::string>{"visits"};
  quick.run();
  EXPECT_TRUE(quick.events.of("progress").empty());
}

// A report made while a request waits for a budget window says until when,
// which the job's progress and its "Waiting for … until …" line show.
TEST(RunStreamRun, ProgressWhileWaitingSaysUntilWhen) {
  Fixture f;
  f.clock->freeze(true);
  f.job->streams = std::vector<std::string>{"visits"};
  f.script = [&](const std::string&, std::size_t) -> Scripted { return {.rows = {row(1, "x")}}; };
  const auto until = std::chrono::sys_seconds(std::chrono::seconds(1767268830));
  f.hooks.reads.read_slices = [&](const run::Fetch& fetch, const Json& ctx, run::Sink& sink,
                                  run::WindowRules rules) -> boost::asio::awaitable<run::Step<run::SliceRead>> {
    fetch.client.limits.note_wait("Shop's request limit", limits::Wait::until_time(until));
    f.clock->advance(std::chrono::milliseconds(2'100));
    for (int i = 0; i < 5'000 && f.events.of("progress").empty(); ++i) {
      co_await rt::sleep_for(std::chrono::milliseconds(1));
    }
    fetch.client.limits.note_wait("Shop's request limit", std::nullopt);
    co_return co_await f.read(fetch, ctx, sink, rules);
  };
  auto out = f.run();
  ASSERT_FALSE(out.error);
  auto progress = f.events.of("progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0]["waiting"], "Shop's request limit");
  EXPECT_EQ(progress[0]["until"], "2026-01-01T12:00:30+00:00");
}

TEST(RunStreamRun, ExportsOfTheNextWindowDownloadAhead) {
  Fixture f;
  test::TempDir dir;
  f.job->spool_dir = dir / "spool";
  f.job->streams = std::vector<std::string>{"exports"};
  std::atomic<int> downloads{0};
  f.hooks.reads.download = [&](const run::Fetch& fetch,
                               const Json& ctx) -> boost::asio::awaitable<run::Step<run::Download>> {
    int n = ++downloads;
    auto spool = run::Spool::make(fetch.job, fetch.stream);
    auto file = spool.create();
    if (!file) co_return std::unexpected(run::Stop::from(file.error()));
    auto text =
        fmt::format("{{\"n\": {}, \"day\": \"{}\"}}\n{{\"n\": {}}}\n", n, ctx["window"]["first"].get<std::string>(), n);
    if (::write(file->get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      co_return std::unexpected(run::Stop::canceled());
    }
    co_return run::Download{std::move(spool), std::chrono::system_clock::now()};
  };
  auto out = f.run();
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(downloads.load(), 3);
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(f.events.of("window.downloading").size(), 2u);
  EXPECT_EQ(f.events.of("window.downloading")[0].dump(), R"({"stream":"exports","window":2,"windows":3})");
  auto rows = f.sink.stream("exports").rows;
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0]["day"], "2025-12-30");
  EXPECT_EQ(rows[2]["day"], "2025-12-31");
  // The spool files went with their windows.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "spool"));
}

TEST(RunStreamRun, ACancelDuringTheNextWindowsDownloadEndsTheStream) {
  Fixture f;
  f.job->streams = std::vector<std::string>{"exports"};
  std::atomic<int> downloads{0};
  f.hooks.reads.download = [&](const run::Fetch& fetch,
                               const Json&) -> boost::asio::awaitable<run::Step<run::Download>> {
    if (++downloads == 1) {
      auto spool = run::Spool::make(fetch.job, fetch.stream);
      auto file = spool.create();
      co_return run::Download{std::move(spool), std::chrono::system_clock::now()};
    }
    // The next window's download waits for the provider until the job is
    // canceled.
    f.job->stop->store(true);
    for (;;) {
      if (fetch.job.stopped()) co_return std::unexpected(run::Stop::canceled());
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
  };
  auto out = f.run();
  EXPECT_TRUE(out.canceled);
  EXPECT_EQ(f.events.of("stream.done")[0]["status"], "canceled");
}

// The export downloads of a run aborted while the next window's export
// downloads ahead.
struct Ahead {
  std::atomic<int> downloads{0};
  std::atomic<bool> started{false};  // the second window's download began
  std::atomic<bool> ended{false};    // and has ended
};

// The first window's export at once; the next one's never comes, so its
// download ends only when it is given up.
boost::asio::awaitable<run::Step<run::Download>> first_export_only(std::shared_ptr<Ahead> ahead,
                                                                   const run::Fetch& fetch) {
  const int n = ++ahead->downloads;
  if (n == 1) {
    auto spool = run::Spool::make(fetch.job, fetch.stream);
    auto file = spool.create();
    co_return run::Download{std::move(spool), std::chrono::system_clock::now()};
  }
  struct Ended {
    Ahead* ahead;
    bool second;
    ~Ended() {
      if (second) ahead->ended = true;
    }
  } ended{ahead.get(), n == 2};
  if (n == 2) ahead->started = true;
  co_await rt::sleep_for(std::chrono::seconds(30));
  co_return std::unexpected(run::Stop::canceled());
}

// Runs the fixture's streams, aborts the run's task once the next window's
// download has started, and checks that the task ended aborted only after
// that download had ended.
void abort_once_ahead_started(Fixture& f, const std::shared_ptr<Ahead>& ahead) {
  auto task = rt::spawn_abortable(f.rt, run::run_connector_streams(*f.job, f.sink, f.state, f.events, f.hooks));
  for (int i = 0; i < 2000 && !ahead->started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(ahead->started);
  task.abort_handle().abort();
  std::promise<std::pair<rt::TaskEnd, bool>> ended;
  auto watcher = [](rt::JoinHandle<run::RunOutcome> task, std::shared_ptr<Ahead> ahead,
                    std::promise<std::pair<rt::TaskEnd, bool>>* out) -> boost::asio::awaitable<void> {
    auto end = co_await task.join();
    out->set_value({end.end, ahead->ended.load()});
  };
  auto result = ended.get_future();
  rt::co_spawn_detached(f.rt, watcher(std::move(task), ahead, &ended));
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [end, download_ended] = result.get();
  EXPECT_EQ(end, rt::TaskEnd::Aborted);
  EXPECT_TRUE(download_ended) << "the download fetched ahead went on after its run ended";
}

// A run whose task is aborted (a job past its grace after a cancel) while
// the next window's export downloads ahead gives that download up and ends
// only once it has ended: the download uses the stream's fetch, which the
// run lets go as it unwinds.
TEST(RunStreamRun, AnAbortedRunEndsAfterTheDownloadFetchedAhead) {
  Fixture f;
  test::TempDir dir;
  f.job->spool_dir = dir / "spool";
  f.job->streams = std::vector<std::string>{"exports"};
  auto ahead = std::make_shared<Ahead>();
  f.hooks.reads.download = [ahead](const run::Fetch& fetch, const Json&) { return first_export_only(ahead, fetch); };
  abort_once_ahead_started(f, ahead);
}

// The first window's export holds one row, which waits for memory that
// another part of the job holds; the next one's never comes.
boost::asio::awaitable<run::Step<run::Download>> a_row_then_silence(std::shared_ptr<Ahead> ahead,
                                                                    memory::Reservation* held,
                                                                    const run::Fetch& fetch) {
  if (ahead->downloads == 0) {
    ++ahead->downloads;
    if (!held->try_grow(fetch.job.memory->limit() - fetch.job.memory->used())) {
      co_return std::unexpected(run::Stop::canceled());
    }
    auto spool = run::Spool::make(fetch.job, fetch.stream);
    auto file = spool.create();
    if (!file) co_return std::unexpected(run::Stop::from(file.error()));
    const std::string text = "{\"n\": 1}\n";
    if (::write(file->get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      co_return std::unexpected(run::Stop::canceled());
    }
    co_return run::Download{std::move(spool), std::chrono::system_clock::now()};
  }
  co_return co_await first_export_only(ahead, fetch);
}

// Aborted while the current window's own read still waits (here for
// memory), the run gives up the download fetched ahead as well and ends only
// once it has ended.
TEST(RunStreamRun, AnAbortDuringAWindowsReadEndsAfterTheDownloadFetchedAhead) {
  Fixture f;
  test::TempDir dir;
  f.job->spool_dir = dir / "spool";
  f.job->streams = std::vector<std::string>{"exports"};
  memory::Reservation held(f.job->memory);
  auto ahead = std::make_shared<Ahead>();
  f.hooks.reads.download = [ahead, &held](const run::Fetch& fetch, const Json&) {
    return a_row_then_silence(ahead, &held, fetch);
  };
  abort_once_ahead_started(f, ahead);
  EXPECT_TRUE(f.sink.stream("exports").rows.empty());
}

TEST(RunStreamRun, ACancelEndsAWaitForMemory) {
  Fixture f;
  // Another part of the job holds all its memory.
  memory::Reservation held(f.job->memory);
  ASSERT_TRUE(held.try_grow(f.job->memory->limit()));
  run::SliceRows slice(f.job->memory, f.job->stop);
  auto wait = [&]() -> boost::asio::awaitable<std::expected<void, IngestError>> {
    f.job->stop->store(true);
    Json one = Json::object();
    one["a"] = 1;
    co_return co_await run::buffer_row(std::move(one), slice, 10);
  };
  auto r = test_support::run(f.rt, wait());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Canceled.");
  EXPECT_EQ(r.error().kind, ErrorKind::Canceled);
  EXPECT_TRUE(slice.rows.empty());
}

}  // namespace
