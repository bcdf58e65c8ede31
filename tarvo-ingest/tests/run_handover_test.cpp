#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "connector_fixture.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/file_keeper.hpp"
#include "ingest/http/job_limits.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/manifest/columns/program.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/context.hpp"
#include "ingest/run/events.hpp"
#include "ingest/run/fetch.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/page_document.hpp"
#include "ingest/run/pages.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/run/sink.hpp"
#include "ingest/run/spool.hpp"
#include "ingest/run/stream.hpp"
#include "ingest/run/windows.hpp"
#include "ingest/template/templates.hpp"
#include "ingest/template/time.hpp"
#include "recording_sink.hpp"
#include "temp_dir.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;
using Json = nlohmann::ordered_json;

// A stream's fetch over a small manifest, for the hand-over of spooled
// lines into the recording sink.
struct Handover {
  explicit Handover(std::string_view stream_yaml =
                        "{display_name: S, fetch_method: export_file, decode: ndjson, "
                        "output: {schema: shop/s}}")
      : store(std::make_shared<test_support::MemoryUsageStore>()),
        limiter(std::make_shared<limits::Limiter>(4, limits::Limiter::Blocking{},
                                                  std::make_shared<test_support::TestClock>())) {
    job.id = "job-1";
    job.source = "src-1";
    job.runtime = &test_support::runtime();
    job.spool_dir = dir / "spool";
    job.memory = memory::JobMemory::create(rt::executor(test_support::runtime()), 64 << 20);
    job.manifest = std::make_shared<const manifest::Manifest>(
        test_support::manifest(fmt::format("display_name: Shop\nstreams:\n  s: {}\n", stream_yaml)));
    limits = std::make_unique<limits::JobLimits>(limiter, store, job.stop, job.source);
    client = std::make_unique<http::Client>(run::client(job, templates, counters, *limits, nullptr));
    const auto& spec = job.manifest->streams.at(0).second;
    task = run::StreamTask::of("s", spec, counters);
    target = std::make_unique<run::SinkTarget>(run::SinkTarget{job, task, nullptr, counters, rows});
    auto pages = run::Pages::of(*job.manifest, spec);
    fetch = std::unique_ptr<run::Fetch>(new run::Fetch{.job = job,
                                                       .stream = "s",
                                                       .spec = spec,
                                                       .settings = job.run_for("s", spec),
                                                       .client = *client,
                                                       .pages = *pages,
                                                       .templates = templates,
                                                       .context = context,
                                                       .target = *target,
                                                       .events = events,
                                                       .redactor = redactor});
  }

  run::Spool spool_of(const std::string& text) {
    auto spool = run::Spool::make(job, "s");
    auto file = spool.create();
    EXPECT_TRUE(file);
    EXPECT_EQ(::write(file->get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return spool;
  }

  run::Step<run::Fetch::Sent> send(const std::string& text) {
    auto spool = spool_of(text);
    last_path = spool.path();
    return test_support::run(test_support::runtime(),
                             fetch->send_rows(std::move(spool), std::chrono::system_clock::now(), sink));
  }

  test::TempDir dir;
  std::shared_ptr<test_support::MemoryUsageStore> store;
  std::shared_ptr<limits::Limiter> limiter;
  run::Job job;
  template_::Templates templates;
  http::Counters counters;
  std::unique_ptr<limits::JobLimits> limits;
  std::unique_ptr<http::Client> client;
  run::StreamTask task;
  std::atomic<std::uint64_t> rows{0};
  std::unique_ptr<run::SinkTarget> target;
  Json context = Json::object();
  events::CollectingEvents events;
  run::Redactor redactor;
  test::RecordingSink sink;
  std::unique_ptr<run::Fetch> fetch;
  std::filesystem::path last_path;
};

TEST(RunHandover, SpooledLinesReachTheSinkInSlices) {
  Handover h;
  std::string text;
  for (int i = 0; i < 25'000; ++i) text += fmt::format("{{\"n\": {}}}\n", i);
  auto sent = h.send(text);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->stopped);
  EXPECT_EQ(sent->rows, 25'000u);
  EXPECT_EQ(h.sink.stream("s").slices, (std::vector<std::uint64_t>{10'000, 10'000, 5'000}));
  EXPECT_FALSE(std::filesystem::exists(h.last_path));
  EXPECT_EQ(h.job.memory->used(), 0u);

  Handover empty;
  auto none = empty.send("");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rows, 0u);
  EXPECT_EQ(empty.sink.stream("s").slices, (std::vector<std::uint64_t>{0}));
  EXPECT_FALSE(std::filesystem::exists(empty.last_path));
}

TEST(RunHandover, ABigRowNeverWaitsForTheSlicesOwnMemory) {
  Handover h;
  h.job.memory = memory::JobMemory::create(rt::executor(test_support::runtime()), 1 << 20);
  // 160 KB and then 920 KB of reservation: together more than the job's
  // 1 MiB, each alone less.
  std::string text =
      fmt::format("{{\"a\": \"{}\"}}\n{{\"b\": \"{}\"}}\n", std::string(20'000, 'x'), std::string(115'000, 'y'));
  auto sent = h.send(text);
  ASSERT_TRUE(sent) << run::stopped(sent.error()).message;
  EXPECT_EQ(sent->rows, 2u);
  EXPECT_EQ(h.sink.stream("s").slices, (std::vector<std::uint64_t>{1, 1, 0}));
}

// A grouped export's last record is handed over like every other: when it
// cannot fit beside the slice the read holds, the slice is written first.
TEST(RunHandover, TheLastGroupedRecordNeverWaitsForTheSlicesOwnMemory) {
  Handover h(
      "{display_name: S, fetch_method: snapshot, request: {url: /x}, async_job: {when: 'true', start: {url: /r}, "
      "url: u, group: {parent: p, kind: k, children: {C: cs}}}, output: {schema: shop/s}}");
  h.job.memory = memory::JobMemory::create(rt::executor(test_support::runtime()), 1 << 20);
  // 160 KB and then 920 KB of reservation: together more than the job's
  // 1 MiB, each alone less.
  std::string text =
      fmt::format("{{\"id\": \"{}\"}}\n{{\"id\": \"{}\"}}\n", std::string(20'000, 'x'), std::string(115'000, 'y'));
  auto sent = h.send(text);
  ASSERT_TRUE(sent) << run::stopped(sent.error()).message;
  EXPECT_EQ(sent->rows, 2u);
  EXPECT_EQ(h.sink.stream("s").slices, (std::vector<std::uint64_t>{1, 1, 0}));
  EXPECT_EQ(h.job.memory->used(), 0u);
}

TEST(RunHandover, ALineTooLongForTheBudgetIsRefusedAsItIsRead) {
  // A 1 MiB job holds the row of a line of at most 128 KiB. A longer line
  // is refused with the budget's sentence naming what its row would need,
  // whether or not it would have parsed: a record it might be is never
  // dropped unseen.
  const std::string object = fmt::format("{{\"a\": \"{}\"}}", std::string((2 << 20) - 10, 'x'));
  const std::string blob(3 << 20, 'z');
  struct Case {
    const char* name;
    std::string line;
    const char* message;
  } cases[] = {
      {"an object", object, "The data needs 16 MB, more than this job's memory budget of 1 MB."},
      {"not JSON", blob, "The data needs 24 MB, more than this job's memory budget of 1 MB."},
  };
  for (const auto& c : cases) {
    Handover h;
    h.job.memory = memory::JobMemory::create(rt::executor(test_support::runtime()), 1 << 20);
    auto sent = h.send("{\"n\": 1}\n" + c.line + "\n{\"n\": 2}\n");
    ASSERT_FALSE(sent) << c.name;
    const auto refused = run::stopped(sent.error());
    EXPECT_EQ(refused.kind, error::ErrorKind::Capacity) << c.name;
    EXPECT_EQ(refused.message, c.message) << c.name;
    EXPECT_EQ(h.job.memory->used(), 0u) << c.name;
    EXPECT_EQ(h.job.memory->needed(), 8 * c.line.size()) << c.name << ": what the line's row needed";
    EXPECT_FALSE(std::filesystem::exists(h.last_path)) << c.name;
  }
}

TEST(RunHandover, WhichLinesBecomeRows) {
  Handover h;
  auto sent = h.send("{\"a\": 1}\n[1, 2]\n7\n\"x\"\n  \n{\"b\": 2}\r\nnot json\n{\"c\": 3}");
  ASSERT_TRUE(sent);
  auto rows = h.sink.stream("s").pending;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].dump(), R"({"a":1})");
  EXPECT_EQ(rows[1].dump(), R"({"b":2})");
  EXPECT_EQ(rows[2].dump(), R"({"c":3})");

  Handover programmed(
      "{display_name: S, fetch_method: export_file, decode: ndjson, transform: {columns: {a: {from: a}}}, "
      "output: {schema: shop/s}}");
  ASSERT_TRUE(programmed.job.manifest->streams[0].second.transform);
  auto program = columns::Program::compile(
      programmed.job.manifest->streams[0].second.transform->columns,
      [](std::string_view t) { return std::expected<std::string, error::IngestError>(std::string(t)); });
  ASSERT_TRUE(program);
  programmed.fetch->program = &*program;
  auto with = programmed.send("{\"a\": \"\xff\"}\n{\"a\": 5, \"z\": 1}\n");
  ASSERT_TRUE(with);
  auto made = programmed.sink.stream("s").pending;
  ASSERT_EQ(made.size(), 1u);  // the line that is not UTF-8 gives none
  EXPECT_EQ(made[0].dump(), R"({"a":5})");
}

// A line nested past any record's depth holds no record, in a grouped
// export as in lines read alone: its row would be copied and written out
// once a level.
TEST(RunHandover, ALineNestedPastAnyRecordsDepthIsLeftOut) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string text = "{\"id\": \"a\"}\n{\"id\": \"b\", \"x\": " + deep + "}\n{\"id\": \"c\"}\n";
  const char* const streams[] = {
      nullptr,
      "{display_name: S, fetch_method: snapshot, request: {url: /x}, async_job: {when: 'true', start: {url: /r}, "
      "url: u, group: {parent: p, kind: k, children: {C: cs}}}, output: {schema: shop/s}}",
  };
  for (const char* stream : streams) {
    auto h = stream == nullptr ? std::make_unique<Handover>() : std::make_unique<Handover>(stream);
    auto sent = h->send(text);
    ASSERT_TRUE(sent) << (stream != nullptr) << ": " << run::stopped(sent.error()).message;
    EXPECT_EQ(sent->rows, 2u) << (stream != nullptr);
    const auto rows = h->sink.stream("s").pending;
    ASSERT_EQ(rows.size(), 2u) << (stream != nullptr);
    EXPECT_EQ(rows[0]["id"], "a") << (stream != nullptr);
    EXPECT_EQ(rows[1]["id"], "c") << (stream != nullptr);
  }
}

TEST(RunHandover, AStopEndsTheReadAfterTheNextFullSlice) {
  Handover h;
  std::string text;
  for (int i = 0; i < 25'000; ++i) text += "{\"n\": 1}\n";
  h.job.stop->store(true);
  auto sent = h.send(text);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->stopped);
  EXPECT_EQ(sent->rows, 10'000u);
  EXPECT_EQ(h.sink.stream("s").slices, (std::vector<std::uint64_t>{10'000}));
  EXPECT_FALSE(std::filesystem::exists(h.last_path));

  // A failed write ends the read with its error; the spool still goes.
  Handover failing;
  failing.sink.fail_write = error::IngestError{error::ErrorKind::Internal, "disk full"};
  auto failed = failing.send("{\"n\": 1}\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(run::stopped(failed.error()).message, "disk full");
  EXPECT_FALSE(std::filesystem::exists(failing.last_path));
}

// The rows of a transformed stream, as one thread makes them line by line.
std::vector<std::string> rows_one_by_one(const run::Fetch& fetch, const std::vector<std::string>& lines) {
  std::vector<std::string> rows;
  for (const auto& line : lines) {
    if (auto row = fetch.line_row(line, std::chrono::system_clock::now())) rows.push_back(row->dump());
  }
  return rows;
}

// A stream whose lines go through a column program.
struct ProgrammedHandover : Handover {
  ProgrammedHandover()
      : Handover(
            "{display_name: S, fetch_method: export_file, decode: ndjson, transform: {columns: {n: {from: n, to: "
            "integer}, t: {from: t, lower: true}}}, output: {schema: shop/s}}"),
        program(*columns::Program::compile(job.manifest->streams[0].second.transform->columns, [](std::string_view t) {
          return std::expected<std::string, error::IngestError>(std::string(t));
        })) {
    fetch->program = &program;
  }
  columns::Program program;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(RunHandover, BatchedLinesReachTheSinkInLineOrderAcrossSlices) {
  // Every seventh line gives no row, so the slices' edges fall inside
  // batches, at places that move from slice to slice.
  std::vector<std::string> lines;
  for (int i = 0; i < 23'456; ++i) {
    switch (i % 7) {
      case 3:
        lines.push_back(i % 2 == 0 ? "{\"n\": \"\xff\"}" : "");
        break;
      case 5:
        lines.push_back(fmt::format(R"({{"n": "{}", "t": "ÉTÉ {}", "extra": [1, {{"x": null}}]}})", i, i));
        break;
      default:
        lines.push_back(fmt::format(R"({{"n": {}, "t": "Row {}"}})", i, i));
    }
  }
  ProgrammedHandover h;
  const auto expected = rows_one_by_one(*h.fetch, lines);
  ASSERT_EQ(expected.size(), 23'456u - 3'351u);
  auto sent = h.send(joined(lines));
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->stopped);
  EXPECT_EQ(sent->rows, expected.size());
  EXPECT_EQ(h.sink.stream("s").slices, (std::vector<std::uint64_t>{10'000, 10'000, expected.size() - 20'000}));
  std::vector<std::string> got;
  for (const auto& row : h.sink.stream("s").pending) got.push_back(row.dump());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(h.job.memory->used(), 0u);
}

// A sink that cancels the job while it writes its first slice.
class CancellingSink : public test::RecordingSink {
 public:
  explicit CancellingSink(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  boost::asio::awaitable<std::expected<std::uint64_t, IngestError>> write_slice(run::SinkTarget& target,
                                                                                run::SliceRows& slice) override {
    stop_->store(true);
    co_return co_await RecordingSink::write_slice(target, slice);
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
};

TEST(RunHandover, ACancelInTheMiddleOfABatchEndsTheReadAtThatSlice) {
  // The first slice fills at line 10,000, inside a batch: the batch's other
  // rows are made but never written, and the rest of the file is not read.
  ProgrammedHandover h;
  std::vector<std::string> lines;
  for (int i = 0; i < 60'000; ++i) lines.push_back(fmt::format(R"({{"n": {}, "t": "x"}})", i));
  CancellingSink sink(h.job.stop);
  auto spool = h.spool_of(joined(lines));
  const auto path = spool.path();
  auto sent = test_support::run(test_support::runtime(),
                                h.fetch->send_rows(std::move(spool), std::chrono::system_clock::now(), sink));
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->stopped);
  EXPECT_EQ(sent->rows, 10'000u);
  EXPECT_EQ(sink.stream("s").slices, (std::vector<std::uint64_t>{10'000}));
  EXPECT_EQ(sink.stream("s").pending.back().dump(), R"({"n":9999,"t":"x"})");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(h.job.memory->used(), 0u);
}

TEST(RunHandover, AJobLimitBelowOneBatchStillWritesEveryRowInOrder) {
  // The least a job gets, 1 MiB: a full batch of lines would need eight
  // times that. A slice's budget is 256 KiB, a batch holds 32 KiB of lines,
  // and each 20,000-byte line reserves 160,000 bytes, so every second row
  // fills the slice.
  ProgrammedHandover h;
  h.job.memory = memory::JobMemory::create(rt::executor(test_support::runtime()), 1 << 20);
  std::vector<std::string> lines;
  for (int i = 0; i < 9; ++i) {
    std::string line = fmt::format(R"({{"n": {}, "t": ")", i);
    line += std::string(20'000 - line.size() - 2, 'a') + "\"}";
    lines.push_back(std::move(line));
  }
  const auto expected = rows_one_by_one(*h.fetch, lines);
  auto sent = h.send(joined(lines));
  ASSERT_TRUE(sent) << run::stopped(sent.error()).message;
  EXPECT_EQ(sent->rows, 9u);
  EXPECT_EQ(h.sink.stream("s").slices, (std::vector<std::uint64_t>{2, 2, 2, 2, 1}));
  std::vector<std::string> got;
  for (const auto& row : h.sink.stream("s").pending) got.push_back(row.dump());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(h.job.memory->used(), 0u);
}

TEST(RunPages, RecordsTakenOutOfAnswers) {
  struct Case {
    const char* answer;
    const char* path;
    const char* records;
    const char* left;
  } cases[] = {
      {R"({"data": {"id": 1}})", "data", R"([{"id":1}])", R"({"data":null})"},
      {R"([{"id": 1}, {"id": 2}])", "", R"([{"id":1},{"id":2}])", "null"},
      {R"({"items": [{"id": 1}, {"id": 2}]})", "items.+1.id", "[2]", R"({"items":[{"id":1},{"id":null}]})"},
      {R"({"items": [1]})", "items.-1", "[]", R"({"items":[1]})"},
      {R"({"items": [1]})", "items.x", "[]", R"({"items":[1]})"},
      {R"({"items": {"1": 5}})", "items.1", "[5]", R"({"items":{"1":null}})"},
      {R"({"data": null})", "data", "[]", R"({"data":null})"},
  };
  // Where a key repeats, the built answer keeps its first place and last value.
  const Case repeated[] = {
      {R"({"data": [{"id": 1}], "data": [{"id": 2}, {"id": 3}], "next": "b"})", "data", R"([{"id":2},{"id":3}])",
       R"({"data":null,"next":"b"})"},
      {R"({"d": {"items": [1]}, "d": {"items": [2], "n": 1}})", "d.items", "[2]", R"({"d":{"items":null,"n":1}})"},
      {R"({"d": {"items": [1]}, "d": 5})", "d.items", "[]", R"({"d":5})"},
      {R"({"d": [[1, 2], [3]]})", "d.1", "[3]", R"({"d":[[1,2],null]})"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(repeated), std::end(repeated));
  for (const auto& c : all) {
    Json answer = Json::parse(c.answer);
    EXPECT_EQ(Json(run::take_records(answer, c.path)).dump(), c.records) << c.answer << " " << c.path;
    EXPECT_EQ(answer.dump(), c.left) << c.answer << " " << c.path;
    // The same split of the answer left in its parsed document.
    auto doc = run::JsonDocument::parse(c.answer);
    ASSERT_TRUE(doc) << c.answer;
    auto split = run::split_records(doc->root(), c.path);
    Json records = Json::array();
    for (auto record : split.records) run::build_json(record, records.emplace_back());
    EXPECT_EQ(records.dump(), c.records) << c.answer << " " << c.path;
    EXPECT_EQ(split.response.dump(), c.left) << c.answer << " " << c.path;
  }
  std::vector<Json> records{Json::parse(R"({"id": 1, "children": [{"id": 2}]})"), Json::parse(R"({"id": 3})")};
  EXPECT_EQ(Json(run::with_nested(std::move(records), "children")).dump(),
            R"([{"id":1,"children":null},{"id":2},{"id":3}])");

  // A day series: one record a day, each list's value of that day, null past
  // a list's end; a null list stays null, and a record without the lists
  // still makes a record a day.
  {
    manifest::ByDaySpec spec{.lists = "id_data.0.metrics", .day = "date"};
    std::vector<Json> series{
        Json::parse(R"({"id": "p1", "id_data": [{"metrics": {"clicks": [3, 4, 5], "likes": [1], "follows": null}}]})"),
        Json::parse(R"({"id": "p2", "id_data": [{"metrics": null}]})")};
    EXPECT_EQ(Json(run::by_day(std::move(series), spec, "2024-02-28", 3)).dump(),
              R"([{"id":"p1","id_data":[{"metrics":{"clicks":3,"likes":1,"follows":null}}],"date":"2024-02-28"},)"
              R"({"id":"p1","id_data":[{"metrics":{"clicks":4,"likes":null,"follows":null}}],"date":"2024-02-29"},)"
              R"({"id":"p1","id_data":[{"metrics":{"clicks":5,"likes":null,"follows":null}}],"date":"2024-03-01"},)"
              R"({"id":"p2","id_data":[{"metrics":null}],"date":"2024-02-28"},)"
              R"({"id":"p2","id_data":[{"metrics":null}],"date":"2024-02-29"},)"
              R"({"id":"p2","id_data":[{"metrics":null}],"date":"2024-03-01"}])");
    std::vector<Json> one{Json::parse(R"({"id": "p1"})")};
    EXPECT_EQ(Json(run::by_day(one, spec, "not a day", 3)).dump(), R"([{"id":"p1"}])");
    EXPECT_EQ(Json(run::by_day(one, spec, "2024-02-28", 0)).dump(), R"([{"id":"p1"}])");
  }

  auto reader = run::Reader::new_(run::Pages{}, Json::object());
  EXPECT_EQ(run::page_json(*reader.page).dump(), R"({"number":0,"token":null,"fetched":0,"records":0})");

  auto m = test_support::manifest(
      "display_name: Shop\nstreams:\n  s: {display_name: S, fetch_method: cursor_rest, paginator: missing, output: "
      "{schema: shop/s}}\n");
  auto pages = run::Pages::of(m, m.streams[0].second);
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().message, "no paginator named missing");
  EXPECT_EQ(pages.error().kind, error::ErrorKind::Config);
}

std::string stream_with(std::string_view incremental) {
  return fmt::format(
      "display_name: Shop\nstreams:\n  s: {{display_name: Sales, fetch_method: cursor_rest, incremental: {}, output: "
      "{{schema: shop/s}}}}\n",
      incremental);
}

template_::Instant at(std::string_view text) { return *template_::parse_rfc3339(text); }

TEST(RunWindows, PlanningFromTheStreamsSettings) {
  template_::Templates t;
  Json context = Json::parse(R"({"config": {}, "cursor": null})");
  struct Case {
    std::string incremental;
    run::StreamRun run;
    std::optional<std::string> cursor;
    const char* now;
    const char* first_start;
    const char* last_end;
    std::size_t windows;
  } cases[] = {
      // Reconcile days replace the re-read days only when they are more.
      {"{start: '2024-01-01', window: {step_days: 1}}",
       {.reconcile_days = 7, .reread_days = 3},
       "2024-03-10T00:00:00Z",
       "2024-03-12T06:00:00Z",
       "2024-03-03T00:00:00+00:00",
       "2024-03-13T00:00:00+00:00",
       10},
      {"{start: '2024-01-01', window: {step_days: 1}}",
       {.reconcile_days = 2, .reread_days = 3},
       "2024-03-10T00:00:00Z",
       "2024-03-12T06:00:00Z",
       "2024-03-07T00:00:00+00:00",
       "2024-03-13T00:00:00+00:00",
       6},
      // `from` reads no days again.
      {"{start: '2024-01-01', window: {step_days: 1}}",
       {.reconcile_days = 7, .reread_days = 3, .from = std::chrono::sys_days(std::chrono::year(2024) / 3 / 11)},
       std::nullopt,
       "2024-03-12T06:00:00Z",
       "2024-03-11T00:00:00+00:00",
       "2024-03-13T00:00:00+00:00",
       2},
      // `until` ends at the day's last instant in the zone.
      {"{start: '2024-03-30', window: {step_days: 1, zone: Europe/Berlin}}",
       {.until = std::chrono::sys_days(std::chrono::year(2024) / 3 / 31)},
       std::nullopt,
       "2024-05-01T00:00:00Z",
       "2024-03-29T23:00:00+00:00",
       "2024-03-31T22:00:00+00:00",
       2},
      // A full refresh reads one window from the start, whatever the steps.
      {"{start: '2024-03-01', window: {step_days: 1}}",
       {.mode = manifest::SyncMode::FullRefresh},
       std::nullopt,
       "2024-03-12T06:00:00Z",
       "2024-03-01T00:00:00+00:00",
       "2024-03-12T06:00:00+00:00",
       1},
  };
  for (const auto& c : cases) {
    auto m = test_support::manifest(stream_with(c.incremental));
    const auto& spec = m.streams[0].second;
    auto plan = run::plan_windows(
        {.spec = spec, .run = c.run, .start_cursor = c.cursor, .context = context, .now = at(c.now), .templates = t});
    ASSERT_TRUE(plan) << plan.error().message;
    ASSERT_EQ(plan->windows.size(), c.windows) << c.incremental;
    EXPECT_EQ(run::rfc3339(plan->windows.front()->start), c.first_start) << c.incremental;
    if (c.run.until) {
      EXPECT_EQ(run::rfc3339(plan->windows.back()->end), "2024-03-31T22:00:00+00:00");
    } else {
      EXPECT_EQ(run::rfc3339(plan->windows.back()->end), c.last_end) << c.incremental;
    }
  }

  auto bad = test_support::manifest(stream_with("{start: '2024-01-01', window: {step_days: 1, zone: Mars/Base}}"));
  run::StreamRun defaults;
  auto failed = run::plan_windows({.spec = bad.streams[0].second,
                                   .run = defaults,
                                   .start_cursor = std::nullopt,
                                   .context = context,
                                   .now = at("2024-03-12T06:00:00Z"),
                                   .templates = t});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "\"Mars/Base\" is not a time zone name.");
}

TEST(RunWindows, TheWindowsContextAndTheRetentionNotes) {
  const auto* ny = template_::find_zone("America/New_York");
  ASSERT_NE(ny, nullptr);
  Json ctx = run::window_context(Json::object({{"cursor", nullptr}}), ny,
                                 window::Window{at("2024-03-09T05:00:00Z"), at("2024-03-10T05:00:00Z")});
  EXPECT_EQ(ctx.dump(),
            R"({"cursor":null,"window":{"start":"2024-03-09T05:00:00+00:00","end":"2024-03-10T05:00:00+00:00",)"
            R"("days":1.0,"first":"2024-03-09","last":"2024-03-09"}})");
  EXPECT_EQ(run::window_context(Json::object(), ny, std::nullopt).dump(), "{}");
  EXPECT_EQ(run::rfc3339(run::just_before(at("2024-04-01T00:00:00Z"))), "2024-03-31T23:59:59.999999999+00:00");

  template_::Templates t;
  auto m = test_support::manifest(stream_with("{start: '2023-11-13', max_lookback_days: 59, window: {step_days: 1}}"));
  Json context = Json::parse(R"({"config": {}, "cursor": null})");
  run::StreamRun settings;
  auto plan = run::plan_windows({.spec = m.streams[0].second,
                                 .run = settings,
                                 .start_cursor = std::nullopt,
                                 .context = context,
                                 .now = at("2024-05-31T12:00:00Z"),
                                 .templates = t});
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->asked_start);
  EXPECT_EQ(run::rfc3339(plan->windows.front()->start), "2024-04-03T00:00:00+00:00");
  struct Case {
    std::optional<std::string> cursor;
    const char* level;
    const char* message;
  } cases[] = {
      {std::nullopt, "info", "Sales: Shop keeps the last 59 days, so this sync reads from 2024-04-03."},
      {"2024-01-10T00:00:00Z", "warn",
       "Sales: Shop keeps the last 59 days, so 2024-01-10 to 2024-04-02 can't be read."},
  };
  for (const auto& c : cases) {
    events::CollectingEvents events;
    run::retention_window_note(events, "Sales", "Shop", 59, c.cursor, plan->windows.front()->start, nullptr);
    auto logs = events.of("log");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["level"], c.level);
    EXPECT_EQ(logs[0]["message"], c.message);
  }
  events::CollectingEvents none;
  run::retention_window_note(none, "Sales", "Shop", 59, std::string("2024-04-05T00:00:00Z"),
                             plan->windows.front()->start, nullptr);
  EXPECT_TRUE(none.events().empty());
}

// The days a source keeps are counted back from today, also for a range of
// days that ends earlier: a range's days before them are not asked for.
TEST(RunWindows, ARangeOfDaysIsHeldToTheDaysKeptUntilToday) {
  template_::Templates t;
  Json context = Json::parse(R"({"config": {}, "cursor": null})");
  using std::chrono::year;
  // Run on 2024-05-31: the 30 days kept start at midnight of 2024-05-02.
  struct Case {
    const char* incremental;
    run::StreamRun run;
    std::vector<std::pair<const char*, const char*>> windows;
    std::optional<const char*> asked_start;
  } cases[] = {
      // A range across the first day kept starts there.
      {"{start: '2024-01-01', max_lookback_days: 30, window: {step_days: 1, backfill_step_days: 30}}",
       {.from = std::chrono::sys_days(year(2024) / 4 / 20), .until = std::chrono::sys_days(year(2024) / 5 / 10)},
       {{"2024-05-02T00:00:00+00:00", "2024-05-10T00:00:00+00:00"},
        {"2024-05-10T00:00:00+00:00", "2024-05-11T00:00:00+00:00"}},
       "2024-04-20T00:00:00+00:00"},
      // A range wholly before it reads nothing.
      {"{start: '2024-01-01', max_lookback_days: 30, window: {step_days: 1}}",
       {.from = std::chrono::sys_days(year(2024) / 3 / 1), .until = std::chrono::sys_days(year(2024) / 3 / 31)},
       {},
       "2024-03-01T00:00:00+00:00"},
      // So does a full refresh that ends before it.
      {"{start: '2024-03-01', max_lookback_days: 30}",
       {.until = std::chrono::sys_days(year(2024) / 3 / 31), .mode = manifest::SyncMode::FullRefresh},
       {},
       "2024-03-01T00:00:00+00:00"},
      // A range inside the days kept is read as asked.
      {"{start: '2024-01-01', max_lookback_days: 30, window: {step_days: 1, backfill_step_days: 30}}",
       {.from = std::chrono::sys_days(year(2024) / 5 / 20), .until = std::chrono::sys_days(year(2024) / 5 / 21)},
       {{"2024-05-20T00:00:00+00:00", "2024-05-21T00:00:00+00:00"},
        {"2024-05-21T00:00:00+00:00", "2024-05-22T00:00:00+00:00"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = test_support::manifest(stream_with(c.incremental));
    auto plan = run::plan_windows({.spec = m.streams[0].second,
                                   .run = c.run,
                                   .start_cursor = std::nullopt,
                                   .context = context,
                                   .now = at("2024-05-31T12:00:00Z"),
                                   .templates = t});
    ASSERT_TRUE(plan) << plan.error().message;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& w : plan->windows) got.emplace_back(run::rfc3339(w->start), run::rfc3339(w->end));
    std::vector<std::pair<std::string, std::string>> want(c.windows.begin(), c.windows.end());
    EXPECT_EQ(got, want) << c.incremental;
    ASSERT_EQ(plan->asked_start.has_value(), c.asked_start.has_value()) << c.incremental;
    if (c.asked_start) {
      EXPECT_EQ(run::rfc3339(*plan->asked_start), *c.asked_start) << c.incremental;
    }
  }
}

// A stream read through changes the source keeps 30 days, with a full copy
// (its seed) to start from: a cursor inside those days reads the changes
// since, one before them reads the copy again, whose days the source keeps
// whole; without a seed the windows start where the days kept do.
TEST(RunWindows, ACursorBeforeTheDaysKeptReadsTheSeedAgain) {
  template_::Templates t;
  Json context = Json::parse(R"({"config": {}, "cursor": null})");
  const std::string kept =
      "{start: '2024-01-01', lookback_days: 1, max_lookback_days: 30, window: {step_days: 1, backfill_step_days: 30}";
  const std::string with_seed = kept + ", seed: {request: {url: /v1/customers}}}";
  // Run on 2024-05-31: the 30 days kept start at midnight of 2024-05-02.
  struct Case {
    std::string incremental;
    std::optional<std::string> cursor;
    bool seed;
    bool may_reseed;
    bool reseed;
    const char* first_start;
    std::size_t windows;
  } cases[] = {
      // 29 days back: the changes since the cursor (a history window and
      // today's), the day read again cut at the first day kept.
      {with_seed, "2024-05-02T12:00:00Z", false, true, false, "2024-05-02T00:00:00+00:00", 2},
      {with_seed, "2024-05-02T00:00:00Z", false, true, false, "2024-05-02T00:00:00+00:00", 2},
      // 31 days back, or just before the first day kept: the seed, from the start.
      {with_seed, "2024-04-30T12:00:00Z", false, true, true, "2024-01-01T00:00:00+00:00", 1},
      {with_seed, "2024-05-01T23:59:59Z", false, true, true, "2024-01-01T00:00:00+00:00", 1},
      // A run that may not read the seed (a range, a full refresh) keeps to the days kept.
      {with_seed, "2024-04-30T12:00:00Z", false, false, false, "2024-05-02T00:00:00+00:00", 2},
      // The first sync's seed is not cut to the days kept either.
      {with_seed, std::nullopt, true, false, false, "2024-01-01T00:00:00+00:00", 1},
      // Without a seed nothing changes: the windows start at the first day kept.
      {kept + "}", "2024-04-30T12:00:00Z", false, true, false, "2024-05-02T00:00:00+00:00", 2},
  };
  for (const auto& c : cases) {
    auto m = test_support::manifest(stream_with(c.incremental));
    // Its lookback_days: the day before the cursor is read again.
    const auto settings = run::StreamRun::defaults(m.streams[0].second);
    auto plan = run::plan_windows({.spec = m.streams[0].second,
                                   .run = settings,
                                   .start_cursor = c.cursor,
                                   .context = context,
                                   .now = at("2024-05-31T12:00:00Z"),
                                   .templates = t,
                                   .seed = c.seed,
                                   .may_reseed = c.may_reseed});
    const std::string what = c.incremental + " " + c.cursor.value_or("none");
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->reseed, c.reseed) << what;
    ASSERT_EQ(plan->windows.size(), c.windows) << what;
    EXPECT_EQ(run::rfc3339(plan->windows.front()->start), c.first_start) << what;
    EXPECT_EQ(run::rfc3339(plan->windows.back()->end),
              c.windows == 1 ? "2024-05-31T12:00:00+00:00" : "2024-06-01T00:00:00+00:00")
        << what;
    // Only windows cut to the days kept are announced; the seed's never are.
    EXPECT_EQ(plan->asked_start.has_value(), c.windows > 1) << what;
  }
}

TEST(RunFileNotes, SizesAndWording) {
  struct Case {
    files::FileCounts counts;
    std::vector<std::string> messages;
  } cases[] = {
      {{.downloaded = 3, .already_kept = 2, .bytes = 1'048'575}, {"S: 3 files downloaded (1024 KB), 2 already kept."}},
      {{.downloaded = 1, .bytes = 1'048'576}, {"S: 1 files downloaded (1.0 MB), 0 already kept."}},
      {{.downloaded = 1, .bytes = 1}, {"S: 1 files downloaded (1 KB), 0 already kept."}},
      {{.downloaded = 1, .bytes = 0}, {"S: 1 files downloaded (0 KB), 0 already kept."}},
      {{.already_kept = 4}, {"S: 4 files already kept."}},
      {{.failed = 2}, {"S: 2 files couldn't be kept. Their rows have no file; the next sync tries again."}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    events::CollectingEvents events;
    run::files_kept_note(events, "S", c.counts);
    std::vector<std::string> got;
    for (const auto& l : events.of("log")) got.push_back(l["message"]);
    EXPECT_EQ(got, c.messages);
  }
  EXPECT_EQ(run::size_text(1'572'864), "1.5 MB");
}

}  // namespace
