#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "connector_fixture.hpp"
#include "ingest/http/answer.hpp"
#include "ingest/http/url.hpp"
#include "ingest/manifest/columns/row_batch.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/oauth/credentials.hpp"
#include "ingest/run/cursor.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/redact.hpp"
#include "ingest/run/slice.hpp"
#include "ingest/run/spool.hpp"
#include "ingest/run/stop.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;
using error::ErrorKind;
using error::IngestError;
using Json = nlohmann::ordered_json;

// Credentials whose held and exchanged tokens are known.
std::shared_ptr<oauth::Credentials> held_credentials() {
  return oauth::Credentials::client_credentials("Shop", oauth::ExchangeClient{},
                                                *http::parse_url("https://auth.example.test/token"), "client-id",
                                                "client-secret-5555");
}

TEST(RunStops, CanceledErrorsBecomeTheCanceledStop) {
  auto canceled = run::stopped(run::Stop::canceled());
  EXPECT_EQ(canceled.message, "Canceled.");
  EXPECT_EQ(canceled.kind, ErrorKind::Canceled);
  EXPECT_TRUE(run::Stop::from(canceled).is_canceled());

  auto split = run::stopped(run::Stop::split("Too many rows for one request."));
  EXPECT_EQ(split.message, "Too many rows for one request.");
  EXPECT_EQ(split.kind, ErrorKind::Internal);

  IngestError e{ErrorKind::Server, "Shop answered 500."};
  e.status = 500;
  auto stop = run::Stop::from(e);
  ASSERT_NE(stop.error(), nullptr);
  EXPECT_EQ(run::stopped(stop).status, 500);
  EXPECT_EQ(run::stopped(stop).message, "Shop answered 500.");
}

TEST(RunRedaction, HidesEverySecretInEachForm) {
  struct Case {
    const char* text;
    std::vector<std::string> secrets;
    const char* shown;
  } cases[] = {
      {"key abc in the text", {"abc"}, "key abc in the text"},  // three bytes stay visible
      {"key abcd in the text", {"abcd"}, "key [redacted] in the text"},
      {"tok=abcd1234 and abcd alone", {"abcd", "abcd1234"}, "tok=[redacted] and [redacted] alone"},
      {"nothing to hide", {}, "nothing to hide"},
      {"empty secret", {""}, "empty secret"},
      {"url ?k=p%40ss%20w%2Fd", {"p@ss w/d"}, "url ?k=[redacted]"},
      {"form k=p%40ss+w%2Fd", {"p@ss w/d"}, "form k=[redacted]"},
      {"lower ?k=p%40ss%2fd", {"p@ss/d"}, "lower ?k=[redacted]"},
      {R"(echo {"key":"a\"b\\c"})", {"a\"b\\c"}, R"(echo {"key":"[redacted]"})"},
      {R"(echo {"url":"x\/y\/zz"})", {"x/y/zz"}, R"(echo {"url":"[redacted]"})"},
      {"Basic c2VjcmV0LXRva2Vu", {"secret-token"}, "Basic [redacted]"},
      {"b64 c2VjcmV0IQ== and url c2VjcmV0IQ", {"secret!"}, "b64 [redacted]== and url [redacted]"},
      {"safe b64 Pz8_Pw", {"????"}, "safe b64 [redacted]"},
      {"case ABCD stays", {"abcd"}, "case ABCD stays"},
      // The secret inside a longer encoded text, at each of the three
      // byte alignments: the client id before it stays readable.
      {"Basic aWQ6c2VjcmV0LXRva2Vu", {"secret-token"}, "Basic aWQ6[redacted]"},
      {"Basic Y2xpZW50LWlkOnNlY3JldC10b2tlbg==", {"secret-token"}, "Basic Y2xpZW50LWlkOn[redacted]=="},
      {"Basic YzpzZWNyZXQtdG9rZW4=", {"secret-token"}, "Basic Yzp[redacted]="},
  };
  for (const auto& c : cases) EXPECT_EQ(run::redact(c.text, c.secrets), c.shown) << c.text;
}

TEST(RunRedaction, TheRedactorHidesSourceSecretsAndLiveTokens) {
  Json secrets = Json::parse(R"({"api_key": "key-9999", "pin": 123456, "none": null, "short": "abc"})");
  auto creds = held_credentials();
  creds->set_exchanged("tok-1111");
  run::Redactor redactor(secrets, creds);

  IngestError e{ErrorKind::Auth, "Shop refused key-9999 with tok-1111."};
  e.status = 401;
  e.later = true;
  e.body = R"({"pin": 123456})";
  e.detail = "sent key-9999";
  auto shown = redactor.error(e);
  EXPECT_EQ(shown.message, "Shop refused [redacted] with [redacted].");
  EXPECT_EQ(shown.body, R"({"pin": [redacted]})");
  EXPECT_EQ(shown.detail, "sent [redacted]");
  EXPECT_EQ(shown.status, 401);
  EXPECT_TRUE(shown.later);
  EXPECT_EQ(shown.kind, ErrorKind::Auth);

  // A token renewed during the run is hidden in errors made afterwards.
  creds->set_exchanged("exch-4444");
  EXPECT_EQ(redactor.text("exch-4444 tok-1111"), "[redacted] tok-1111");
}

run::StreamResult failed(std::string stream, ErrorKind kind, std::string message, bool later = false,
                         std::optional<std::string> detail = std::nullopt) {
  run::StreamResult r;
  r.stream = std::move(stream);
  IngestError e{kind, std::move(message)};
  e.later = later;
  e.detail = std::move(detail);
  r.error = std::move(e);
  return r;
}

TEST(RunCombinedErrors, OneErrorWithTheStrongestKind) {
  run::StreamResult ok;
  ok.stream = "fine";
  std::vector<run::StreamResult> none{ok};
  EXPECT_FALSE(run::combined(none));

  std::vector<run::StreamResult> three{failed("orders", ErrorKind::Data, "A", false, "d1"), ok,
                                       failed("refunds", ErrorKind::Data, "A", false, "d1"),
                                       failed("customers", ErrorKind::Data, "B", false, "d2")};
  auto all = run::combined(three);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->message, "orders, refunds: A customers: B");
  EXPECT_EQ(all->detail, "orders, refunds: d1\ncustomers: d2");
  EXPECT_FALSE(all->body);
  EXPECT_FALSE(all->status);

  struct Case {
    std::vector<run::StreamResult> results;
    ErrorKind kind;
    bool later;
  } cases[] = {
      {{failed("a", ErrorKind::Server, "x")}, ErrorKind::Server, false},
      {{failed("a", ErrorKind::Server, "x"), failed("b", ErrorKind::Auth, "y")}, ErrorKind::Auth, false},
      {{failed("a", ErrorKind::Data, "x"), failed("b", ErrorKind::Timeout, "y")}, ErrorKind::Timeout, false},
      {{failed("a", ErrorKind::Data, "x"), failed("b", ErrorKind::Schema, "y")}, ErrorKind::Data, false},
      {{failed("a", ErrorKind::RateLimit, "x", true), failed("b", ErrorKind::RateLimit, "y")},
       ErrorKind::RateLimit,
       false},
      {{failed("a", ErrorKind::RateLimit, "x", true), failed("b", ErrorKind::Data, "y")}, ErrorKind::RateLimit, true},
  };
  for (const auto& c : cases) {
    auto e = run::combined(c.results);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, c.kind) << e->message;
    EXPECT_EQ(e->later, c.later) << e->message;
  }
  auto one = run::combined(std::vector{failed("orders", ErrorKind::Permission, "No access.")});
  EXPECT_EQ(one->message, "orders: No access.");
  EXPECT_FALSE(one->detail);
}

TEST(RunBodyError, NamesTheProviderThatStoppedSending) {
  http::TransportFailure connect{http::TransportFailure::Kind::Connect, "connect failed", {"refused"}};
  http::TransportFailure other{http::TransportFailure::Kind::Other, "reset", {"peer reset"}};
  EXPECT_EQ(run::body_error("Shop", connect).message,
            "Shop stopped sending data. Check this Mac's internet connection.");
  auto e = run::body_error("Shop", other);
  EXPECT_EQ(e.message, "Shop stopped sending data.");
  EXPECT_EQ(e.kind, ErrorKind::Transient);
  EXPECT_TRUE(e.detail);
}

TEST(RunCursorOrder, ComparesAsIntegersNumbersOrText) {
  struct Case {
    const char* a;
    const char* b;
    bool greater;
  } cases[] = {
      {"10", "9", true},
      {"10", "9.5", true},
      {"1e3", "999", true},
      {"2024-01-10", "2024-01-09", true},
      {"b", "a10", true},
      {" 5", "4", false},
      {"NaN", "1", true},
      {"5", "5", false},
      {"+7", "-8", true},
      {"170141183460469231731687303715884105727", "170141183460469231731687303715884105726", true},
      {"-170141183460469231731687303715884105728", "-170141183460469231731687303715884105727", false},
      {"abc", "ab", true},
      {"ab", "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(run::cursor_greater(c.a, c.b), c.greater) << c.a << " > " << c.b;
}

TEST(RunCursorOrder, TimesInDifferentFormsCompareAsInstants) {
  struct Case {
    const char* a;
    const char* b;
    bool greater;
  } cases[] = {
      // The same instant in a stored earlier form and the canonical one.
      {"2026-10-11T21:33:19+00:00", "2026-10-11T21:33:19+0000", false},
      {"2026-10-11T21:33:19+0000", "2026-10-11T21:33:19+00:00", false},
      {"2026-12-15T06:46:49+00:00", "2026-12-15T06:46:49", false},
      {"2026-12-15T06:46:49", "2026-12-15T06:46:49+00:00", false},
      // Text order would say otherwise for these.
      {"2026-12-15T06:46:50", "2026-12-15T06:46:49+00:00", true},
      {"2026-12-15T08:00:00+01:00", "2026-12-15T06:30:00Z", true},
      {"2026-12-15T06:30:00Z", "2026-12-15T08:00:00+01:00", false},
      {"2026-12-15T06:46:49.5Z", "2026-12-15T06:46:49.25+00:00", true},
      {"2024-01-10T00:00:00+00:00", "2024-01-10", false},
      // A text that reads as no time never passes one that does, which text
      // order would let it do; stored, it stopped every later sync.
      {"not a date", "2027-01-01T10:00:00Z", false},
      {"2027-01-01T10:00:00Z", "not a date", true},
      {"Invalid Date", "2024-01-10", false},
      {"", "2024-01-10", false},
      {"NaN", "2027-01-01T10:00:00Z", false},
      {"Infinity", "2027-01-01T10:00:00Z", false},
      {"99999999999999999", "2027-01-01T10:00:00Z", false},
      {"2027-01-01T10:00:00Z", "NaN", true},
  };
  for (const auto& c : cases) EXPECT_EQ(run::cursor_greater(c.a, c.b), c.greater) << c.a << " > " << c.b;

  // In a page of records, one whose time does not read leaves the greatest
  // time the cursor.
  run::CursorTracker tracker("updatedAt");
  std::vector<Json> rows{Json::parse(R"({"updatedAt": "2027-01-01T10:00:00Z"})"),
                         Json::parse(R"({"updatedAt": "not a date"})"), Json::parse(R"({"id": 3})")};
  tracker.observe_rows(rows);
  EXPECT_EQ(tracker.take_max(), "2027-01-01T10:00:00+00:00");
}

TEST(RunCursorTracker, KeepsDateTimesInOneForm) {
  struct Case {
    const char* value;
    const char* kept;
  } cases[] = {
      {R"("2017-03-22T16:28:08")", "2017-03-22T16:28:08+00:00"},
      {R"("2014-07-11T04:03:52+0000")", "2014-07-11T04:03:52+00:00"},
      {R"("2014-07-11T06:03:52+02")", "2014-07-11T04:03:52+00:00"},
      {R"("2014-07-11T04:03:52Z")", "2014-07-11T04:03:52+00:00"},
      {R"("2014-07-10T23:03:52.120-05:00")", "2014-07-11T04:03:52.120+00:00"},
      {R"("2014-07-11 04:03:52,5")", "2014-07-11T04:03:52.500+00:00"},
      // Numbers and days stay: manifests may send them as they stand.
      {R"(1405051432)", "1405051432"},
      {R"("1405051432000")", "1405051432000"},
      {R"("2014-07-11")", "2014-07-11"},
      {R"("not a time")", "not a time"},
  };
  for (const auto& c : cases) {
    run::CursorTracker tracker("at");
    std::vector<Json> rows{Json::object({{"at", Json::parse(c.value)}})};
    tracker.observe_rows(rows);
    EXPECT_EQ(tracker.take_max(), c.kept) << c.value;
  }
  // Within a batch and across batches the greatest instant wins, whatever
  // its form.
  run::CursorTracker tracker("at");
  std::vector<Json> first{Json::parse(R"({"at": "2026-12-15T08:00:00+01:00"})"),
                          Json::parse(R"({"at": "2026-12-15T06:59:59"})")};
  std::vector<Json> second{Json::parse(R"({"at": "2026-12-15T06:00:00+0000"})")};
  tracker.observe_rows(first);
  tracker.observe_rows(second);
  EXPECT_EQ(tracker.take_max(), "2026-12-15T07:00:00+00:00");
}

TEST(RunCursorTracker, FindsTheFieldAndKeepsTheGreatest) {
  struct Case {
    const char* field;
    const char* row;
    std::optional<std::string> cursor;
  } cases[] = {
      {"properties.updated", R"({"properties": {"updated": "2024-02-01"}})", "2024-02-01"},
      {"items.0.at", R"({"items": [{"at": "x"}]})", "x"},
      {"items.+0.at", R"({"items": [{"at": "x"}]})", "x"},
      {"items.-0.at", R"({"items": [{"at": "x"}]})", std::nullopt},
      {"items.1.at", R"({"items": [{"at": "x"}]})", std::nullopt},
      {"n", R"({"n": 1234})", "1234"},
      {"n", R"({"n": null})", std::nullopt},
      {"n", R"({"n": ""})", std::nullopt},
      {"n.x", R"({"n": "text"})", std::nullopt},
      {"m", R"({"n": 1})", std::nullopt},
      {"n.1", R"({"n": [true, 2.5]})", "2.5"},
  };
  // The same rows kept in a batch, its names those of the first row.
  const auto batch_of = [](const std::vector<Json>& rows) {
    std::vector<std::string> names;
    for (const auto& [k, v] : rows.front().items()) names.push_back(k);
    columns::RowBatch batch;
    for (const auto& row : rows) {
      batch.start_row(names);
      for (const auto& name : names) batch.put(Json(row.at(name)));
      batch.end_row();
    }
    return batch;
  };
  for (const auto& c : cases) {
    run::CursorTracker tracker(c.field);
    std::vector<Json> rows{Json::parse(c.row)};
    tracker.observe_rows(rows);
    EXPECT_EQ(tracker.take_max(), c.cursor) << c.field << " " << c.row;
    run::CursorTracker in_batch(c.field);
    in_batch.observe_batch(batch_of(rows));
    EXPECT_EQ(in_batch.take_max(), c.cursor) << c.field << " " << c.row;
  }
  std::vector<Json> first{Json::parse(R"({"at": "9"})"), Json::parse(R"({"at": "10"})")};
  std::vector<Json> second{Json::parse(R"({"at": "2"})")};
  run::CursorTracker tracker("at");
  tracker.observe_rows(first);
  tracker.observe_rows(second);
  EXPECT_EQ(tracker.take_max(), "10");
  EXPECT_EQ(tracker.take_max(), std::nullopt);
  run::CursorTracker in_batches("at");
  in_batches.observe_batch(batch_of(first));
  in_batches.observe_batch(batch_of(second));
  in_batches.observe_batch(columns::RowBatch());
  EXPECT_EQ(in_batches.take_max(), "10");
}

TEST(RunRowSlices, ReserveEightBytesPerHintByteAndHandOverToTheSink) {
  auto& rt = test_support::runtime();
  auto memory = memory::JobMemory::create(rt::executor(rt), 4 << 20);
  EXPECT_EQ(run::slice_budget(1 << 20), 262'144u);
  EXPECT_EQ(run::slice_budget(1ull << 30), run::kSliceBudgetCap);

  run::SliceRows slice(memory);
  EXPECT_EQ(slice.budget, 1u << 20);
  ASSERT_TRUE(test_support::run(rt, run::buffer_row(Json::object({{"a", 1}}), slice, 0)));
  EXPECT_EQ(slice.reservation.bytes(), 8u);
  ASSERT_TRUE(test_support::run(rt, run::buffer_row(Json::object({{"a", 2}}), slice, 100)));
  EXPECT_EQ(slice.reservation.bytes(), 808u);
  EXPECT_FALSE(slice.full());

  // A row bigger than the whole job is refused at once, and dropped.
  auto refused = test_support::run(rt, run::buffer_row(Json::object({{"a", 3}}), slice, 1 << 20));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Capacity);
  EXPECT_EQ(slice.rows.size(), 2u);

  run::Job job;
  run::StreamTask task;
  task.stream = "orders";
  http::Counters counters;
  std::atomic<std::uint64_t> rows{0};
  run::CursorTracker tracker("a");
  run::SinkTarget target{.job = job, .task = task, .tracker = &tracker, .counters = counters, .rows = rows};
  test::RecordingSink sink;
  auto written = test_support::run(rt, run::write_slice(sink, target, slice));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 2u);
  EXPECT_EQ(slice.written, 2u);
  EXPECT_TRUE(slice.rows.empty());
  EXPECT_EQ(slice.reservation.bytes(), 0u);
  EXPECT_EQ(memory->used(), 0u);
  EXPECT_EQ(rows.load(), 2u);
  EXPECT_EQ(tracker.take_max(), "2");
  EXPECT_EQ(sink.stream("orders").pending.size(), 2u);
}

// A slice's batch rows come before a row put in its list after them, and a
// sink that takes no batches sees them all, in order, as JSON objects.
TEST(RunRowSlices, BatchRowsGoFirstAndReachASinkWithoutBatchesAsObjects) {
  auto& rt = test_support::runtime();
  auto memory = memory::JobMemory::create(rt::executor(rt), 4 << 20);
  run::SliceRows slice(memory);
  const std::vector<std::string> names{"a"};
  for (std::int64_t a : {1, 2}) {
    slice.batch.start_row(names);
    slice.batch.put_int(a);
    slice.batch.end_row();
  }
  EXPECT_EQ(slice.size(), 2u);
  slice.push_row(Json::object({{"a", 3}}));
  EXPECT_TRUE(slice.batch.empty());
  EXPECT_EQ(slice.size(), 3u);
  for (std::size_t i = slice.size(); i < run::kSliceRows; ++i) {
    EXPECT_FALSE(slice.full());
    slice.push_row(Json::object({{"a", 4}}));
  }
  EXPECT_TRUE(slice.full());
  slice.clear();
  slice.batch.start_row(names);
  slice.batch.put_int(5);
  slice.batch.end_row();
  EXPECT_EQ(slice.size(), 1u);

  run::Job job;
  run::StreamTask task;
  task.stream = "orders";
  http::Counters counters;
  std::atomic<std::uint64_t> rows{0};
  run::SinkTarget target{.job = job, .task = task, .tracker = nullptr, .counters = counters, .rows = rows};
  test::RecordingSink sink;
  EXPECT_FALSE(sink.takes_batches());
  auto written = test_support::run(rt, run::write_slice(sink, target, slice));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 1u);
  EXPECT_EQ(slice.size(), 0u);
  ASSERT_EQ(sink.stream("orders").pending.size(), 1u);
  EXPECT_EQ(sink.stream("orders").pending[0].dump(), R"({"a":5})");
}

TEST(RunSpoolFiles, NamedSafelyAndCreatedOnlyOnce) {
  test::TempDir dir;
  run::Job job;
  job.id = "job/1";
  job.spool_dir = dir / "spool";
  auto a = run::Spool::make(job, "../orders");
  auto b = run::Spool::make(job, "../orders");
  EXPECT_EQ(a.path().parent_path(), dir / "spool");
  auto name = a.path().filename().string();
  auto prefix = fmt::format("job_1-.._orders-{}-", ::getpid());
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  ASSERT_TRUE(name.ends_with(".ndjson"));
  auto number = [&](const run::Spool& s) {
    auto n = s.path().filename().string();
    return std::stoull(n.substr(prefix.size(), n.size() - prefix.size() - 7));
  };
  EXPECT_EQ(number(b), number(a) + 1);
  EXPECT_EQ(run::spool_name_part(".."), "_");

  {
    auto file = a.create();
    ASSERT_TRUE(file) << file.error().message;
    ASSERT_EQ(::write(file->get(), "x\n", 2), 2);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "spool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second creation of the same path is refused, never truncating.
    auto again = a.create();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message.starts_with("writing the spool: ")) << again.error().message;
  }
  // A link planted at the path is not followed.
  std::filesystem::path target = dir / "target";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, b.path());
  EXPECT_FALSE(b.create());
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");

  auto path = a.path();
  { auto gone = std::move(a); }
  EXPECT_FALSE(std::filesystem::exists(path));
  // Dropping a spool whose file was never made reports nothing.
  { auto never = run::Spool::make(job, "x"); }

  run::Job no_folder;
  no_folder.id = "j";
  EXPECT_EQ(run::Spool::make(no_folder, "s").path().parent_path().parent_path(),
            std::filesystem::temp_directory_path());
}

// A stream (or job) whose name is longer than a file name may be still
// downloads: the spool's name was refused by the disk ("File name too
// long") and the stream failed with an internal error.
TEST(RunSpoolFiles, ALongNameStillMakesAFile) {
  test::TempDir dir;
  run::Job job;
  job.spool_dir = dir / "spool";
  struct Case {
    std::string job_id;
    std::string stream;
  } cases[] = {
      {"job-1", std::string(300, 's')},
      {std::string(300, 'j'), "orders"},
      {std::string(255, 'j'), std::string(120, '.') + std::string(200, 'x')},
      {"job-1", std::string(200, '\xe6')},
  };
  for (const auto& c : cases) {
    job.id = c.job_id;
    auto a = run::Spool::make(job, c.stream);
    auto b = run::Spool::make(job, c.stream);
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), dir / "spool");
    EXPECT_LE(a.path().filename().string().size(), 255u);
    for (const auto* s : {&a, &b}) {
      auto file = s->create();
      EXPECT_TRUE(file) << c.stream.size() << ": " << (file ? "" : file.error().message);
    }
    auto path = a.path();
    { auto gone = std::move(a); }
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST(RunJobRecords, RunForUsesTheCallersEntryElseTheDefaults) {
  auto m = test_support::manifest(
      "display_name: Shop\nstreams:\n"
      "  plain: {display_name: Plain, fetch_method: snapshot, output: {schema: s}}\n"
      "  inc: {display_name: Inc, fetch_method: cursor_rest, incremental: {cursor_field: at, lookback_days: 3}, "
      "output: {schema: s, table_suffix: incs, unique_keys: [id], load: append}}\n"
      "  full: {display_name: Full, fetch_method: snapshot, sync: {modes: [full_refresh, incremental]}, output: "
      "{schema: s}}\n");
  run::Job job;
  auto spec = [&](std::string_view name) -> const manifest::StreamSpec& {
    for (const auto& [n, s] : m.streams) {
      if (n == name) return s;
    }
    throw std::out_of_range("no stream");
  };
  EXPECT_EQ(job.run_for("plain", spec("plain")),
            (run::StreamRun{.reread_days = 0, .mode = manifest::SyncMode::FullRefresh}));
  EXPECT_EQ(job.run_for("inc", spec("inc")), (run::StreamRun{.reread_days = 3}));
  EXPECT_EQ(job.run_for("full", spec("full")).mode, manifest::SyncMode::FullRefresh);

  auto from = std::chrono::sys_days(std::chrono::year(2024) / 1 / 1);
  job.runs["inc"] = run::StreamRun{.from = from, .until = from};
  EXPECT_EQ(job.run_for("inc", spec("inc")), (run::StreamRun{.from = from, .until = from}));

  http::Counters counters;
  counters.requests = 5;
  auto task = run::StreamTask::of("inc", spec("inc"), counters);
  EXPECT_EQ(task.table, "incs");
  EXPECT_EQ(task.load, manifest::Load::Append);
  EXPECT_EQ(task.unique_keys, std::vector<std::string>{"id"});
  EXPECT_EQ(task.marks.requests, 5u);
  counters.requests = 8;
  task.rows = 4;
  auto result = run::StreamResult::of(task, "Inc", counters, std::nullopt);
  EXPECT_EQ(result.requests, 3u);
  EXPECT_EQ(result.rows, 4u);
}

}  // namespace
