#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/control_db.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/sources_list.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/jobs/cursors.hpp"
#include "support/control_fixture.hpp"

namespace tarvo_engine::control::sources {
namespace {

using json = nlohmann::ordered_json;

class SourceRecords : public test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    freeze_clock(test::utc(2025, 3, 1, 12));
  }
  Source get(const char* id) {
    auto s = source(db(), id);
    EXPECT_TRUE(s) << s.error().chain();
    EXPECT_TRUE(s && s->has_value()) << id;
    return s && *s ? **s : Source{};
  }
  void job(const char* id, const char* source, const char* kind, const char* status, const char* created,
           const char* finished = nullptr, const char* error = nullptr) {
    exec(
        fmt::format("INSERT INTO jobs (id, source_id, kind, status, trigger, created_at, finished_at, error) VALUES "
                    "('{}', '{}', '{}', '{}', 'manual', '{}', {}, {})",
                    id, source, kind, status, created, finished ? fmt::format("'{}'", finished) : "NULL",
                    error ? fmt::format("'{}'", error) : "NULL"));
  }
};

TEST_F(SourceRecords, InsertReadsBackWithEveryFieldAndJson) {
  ASSERT_TRUE(insert_source(db(), "s1", "Shop", "shopify", json{{"b", 1}, {"a", "x"}}, std::nullopt));
  Source s = get("s1");
  EXPECT_EQ(s.state, "active");
  EXPECT_EQ(s.config, R"({"b":1,"a":"x"})");
  EXPECT_EQ(s.created_at, "2025-03-01T12:00:00Z");
  EXPECT_EQ(s.updated_at, "2025-03-01T12:00:00Z");
  EXPECT_EQ(s.schedule_minutes, std::nullopt);  // named in the insert, so no default 60
  EXPECT_TRUE(s.no_data_alerts_enabled);
  EXPECT_EQ(s.serialize(),
            R"({"id":"s1","name":"Shop","connector":"shopify","state":"active","config":{"b":1,"a":"x"},)"
            R"("createdAt":"2025-03-01T12:00:00Z","updatedAt":"2025-03-01T12:00:00Z","lastJobId":null,)"
            R"("lastJobStatus":null,"lastJobError":null,"lastSyncedAt":null,"scheduleMinutes":null,)"
            R"("authFailedAt":null,"lastJobCreatedAt":null,"nextSyncAt":null,"access":[],"modelProblem":null,)"
            R"("noDataAlertsEnabled":true})");
  EXPECT_EQ(s.to_json().size(), 18u);
  s.warnings.push_back({.kind = "no_new_data", .summary = "No new data in the last 3 days."});
  auto j = s.to_json();
  ASSERT_EQ(j.size(), 19u);
  EXPECT_EQ(j["warnings"].dump(), R"([{"kind":"no_new_data","summary":"No new data in the last 3 days."}])");
}

TEST_F(SourceRecords, InsertRefusesDuplicatesAndIntervalsOutOfRange) {
  ASSERT_TRUE(insert_source(db(), "s1", "Shop", "shopify", json::object(), 60));
  EXPECT_FALSE(insert_source(db(), "s1", "Again", "shopify", json::object(), 60));
  for (std::int64_t minutes : {14, 10081}) {
    EXPECT_FALSE(insert_source(db(), "s2", "Shop", "shopify", json::object(), minutes)) << minutes;
  }
  ASSERT_TRUE(insert_source(db(), "s3", "Shop", "shopify", json::object(), 15));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 2);
}

TEST_F(SourceRecords, LatestJobFactsLeaveDraftRunsOut) {
  ASSERT_TRUE(insert_source(db(), "s1", "Shop", "shopify", json::object(), 60));
  Source none = get("s1");
  EXPECT_EQ(none.last_job_id, std::nullopt);
  job("d1", "s1", "draft_run", "completed", "2025-03-02T00:00:00Z", "2025-03-02T00:01:00Z");
  EXPECT_EQ(get("s1").last_job_id, std::nullopt);

  job("j1", "s1", "source_sync", "completed", "2025-03-01T00:00:00Z", "2025-03-01T00:05:00Z");
  job("j2", "s1", "source_sync", "failed", "2025-03-01T01:00:00Z", "2025-03-01T01:05:00Z", "boom");
  job("j3", "s1", "source_sync", "queued", "2025-03-01T01:00:00Z");  // same time, inserted later
  Source s = get("s1");
  EXPECT_EQ(s.last_job_id, "j3");
  EXPECT_EQ(s.last_job_status, "queued");
  EXPECT_EQ(s.last_job_error, std::nullopt);
  EXPECT_EQ(s.last_synced_at, "2025-03-01T00:05:00Z");
  EXPECT_EQ(s.last_job_created_at, "2025-03-01T01:00:00Z");

  // Made after the clock was put back from days ahead: still the latest.
  job("j4", "s1", "source_sync", "failed", "2025-02-27T00:00:00Z", "2025-02-27T00:01:00Z", "refused");
  s = get("s1");
  EXPECT_EQ(s.last_job_id, "j4");
  EXPECT_EQ(s.last_job_status, "failed");
  EXPECT_EQ(s.last_job_error, "refused");
  EXPECT_EQ(s.last_job_created_at, "2025-02-27T00:00:00Z");
}

TEST_F(SourceRecords, UnreadableStoredJsonNeverFailsARead) {
  struct Case {
    const char* config;
    const char* access;
    const char* problem;
    const char* want_config;
    std::vector<std::string> want_access;
    bool want_problem;
  } cases[] = {
      {"[]", "[1,2]", "{\"message\":\"m\"}", "{}", {}, false},
      {"not json", "[\"ads\",\"crm\"]", "{\"message\":\"m\",\"at\":\"t\",\"x\":1}", "{}", {"ads", "crm"}, true},
      {"{\"a\":1}", "{}", "{\"message\":\"m\",\"at\":\"t\",\"at\":\"u\"}", "{\"a\":1}", {}, false},
      {"{}", "nope", "{\"message\":\"m\",\"at\":\"t\"} x", "{}", {}, false},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM sources");
    exec(
        fmt::format("INSERT INTO sources (id, name, connector, created_at, updated_at, config, access, model_problem) "
                    "VALUES ('s', 'n', 'c', 't', 't', '{}', '{}', '{}')",
                    c.config, c.access, c.problem));
    Source s = get("s");
    EXPECT_EQ(s.config, c.want_config) << c.config;
    EXPECT_EQ(s.access, c.want_access) << c.access;
    EXPECT_EQ(s.model_problem.has_value(), c.want_problem) << c.problem;
  }
}

TEST_F(SourceRecords, WrongColumnTypesFailTheRead) {
  exec(
      "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('b', X'6e', 'c', 't', 't');"
      "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('ok', 'n', 'c', 't', 't')");
  EXPECT_FALSE(sources(db()));
  auto bad = source(db(), "b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "column 1: expected text, found a blob");
  EXPECT_TRUE(source(db(), "ok"));
}

TEST_F(SourceRecords, UpdateChangesAllOrNothing) {
  ASSERT_TRUE(insert_source(db(), "s1", "Shop", "shopify", json::object(), 60));
  advance(std::chrono::minutes(1));
  ASSERT_TRUE(update_source(db(), "s1", {}));
  EXPECT_EQ(get("s1").updated_at, "2025-03-01T12:01:00Z");

  EXPECT_FALSE(update_source(db(), "s1", {.name = "New", .state = "stopped"}));
  EXPECT_EQ(get("s1").name, "Shop");

  ASSERT_TRUE(update_source(db(), "s1",
                            {.name = "New",
                             .state = "paused",
                             .schedule_minutes = std::optional<std::int64_t>(),
                             .no_data_alerts_enabled = false}));
  Source s = get("s1");
  EXPECT_EQ(s.name, "New");
  EXPECT_EQ(s.state, "paused");
  EXPECT_EQ(s.schedule_minutes, std::nullopt);
  EXPECT_FALSE(s.no_data_alerts_enabled);
}

TEST_F(SourceRecords, AccessConfigAuthMarksAndDelete) {
  ASSERT_TRUE(insert_source(db(), "s1", "Shop", "shopify", json::object(), 60));
  advance(std::chrono::minutes(1));
  ASSERT_TRUE(set_source_access(db(), "s1", {"ads", "crm"}));
  EXPECT_EQ(text("SELECT access FROM sources"), R"(["ads","crm"])");
  ASSERT_TRUE(set_source_config(db(), "s1", json{{"k", "v"}}));
  ASSERT_TRUE(set_source_auth_failed(db(), "s1", "2025-03-01T13:00:00Z"));
  advance(std::chrono::minutes(1));
  ASSERT_TRUE(set_source_auth_failed(db(), "s1", std::nullopt));
  Source s = get("s1");
  EXPECT_EQ(s.config, R"({"k":"v"})");
  EXPECT_EQ(s.auth_failed_at, std::nullopt);
  EXPECT_EQ(s.updated_at, "2025-03-01T12:01:00Z");  // auth marks leave it alone
  ASSERT_TRUE(set_stream_settings(db(), "s1", {.stream = "orders", .enabled = true}));
  ASSERT_TRUE(delete_source(db(), "s1"));
  ASSERT_TRUE(delete_source(db(), "s1"));  // an unknown id is no error
  EXPECT_EQ(count("SELECT COUNT(*) FROM stream_state"), 0);
}

TEST_F(SourceRecords, ModelProblemKeepsItsFirstTime) {
  ASSERT_TRUE(insert_source(db(), "s1", "Shop", "shopify", json::object(), 60));
  ASSERT_TRUE(set_source_model_problem(db(), "s1", "Model failed."));
  advance(std::chrono::hours(1));
  ASSERT_TRUE(set_source_model_problem(db(), "s1", "Model failed."));
  EXPECT_EQ(get("s1").model_problem, (ModelProblem{"Model failed.", "2025-03-01T12:00:00Z"}));
  ASSERT_TRUE(set_source_model_problem(db(), "s1", "Other."));
  EXPECT_EQ(get("s1").model_problem, (ModelProblem{"Other.", "2025-03-01T13:00:00Z"}));
  EXPECT_EQ(text("SELECT model_problem FROM sources"), R"({"message":"Other.","at":"2025-03-01T13:00:00Z"})");
  ASSERT_TRUE(set_source_model_problem(db(), "s1", std::nullopt));
  EXPECT_EQ(get("s1").model_problem, std::nullopt);
}

TEST_F(SourceRecords, WarningWritesOnlyPresentFields) {
  SourceWarning w{.kind = "stream_failing",
                  .summary = "Orders has failed 3 syncs in a row.",
                  .stream = "orders",
                  .stream_display_name = "Orders",
                  .consecutive_failures = 3,
                  .last_error = "boom",
                  .last_sync_at = "t",
                  .schedule_minutes = 60};
  EXPECT_EQ(warning_json(w).dump(),
            R"({"kind":"stream_failing","summary":"Orders has failed 3 syncs in a row.","stream":"orders",)"
            R"("streamDisplayName":"Orders","consecutiveFailures":3,"lastError":"boom","lastSyncAt":"t",)"
            R"("scheduleMinutes":60})");
}

// The list's text is the compact text of each source's value, whatever its
// strings hold: escapes, text beyond ASCII, bytes that are not UTF-8.
TEST(SourceListText, IsTheCompactTextOfEachSourceValue) {
  const std::vector<std::string> texts = {"plain",
                                          "say \"hi\" \\ back/slash",
                                          "tab\tline\nfeed\rbell\x01\x1f\x7f",
                                          "caf\xC3\xA9 \xF0\x9F\x93\x88",
                                          "lone \xFF end",
                                          "cut \xE2\x82",
                                          "surrogate \xED\xA0\x80",
                                          "overlong \xC0\xAF",
                                          ""};
  std::vector<Source> list;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    Source s{.id = fmt::format("s{}", i), .name = t, .connector = "shop", .state = i % 2 ? "paused" : "active"};
    // The config as a read keeps it: the compact text of the stored object.
    s.config =
        json_object_or_empty(i % 3 == 0 ? "{}" : R"( {"b": 1.5, "a": [true, null, -3], "c": {"d": "\u00e9"}} )").dump();
    s.created_at = "2025-01-01T00:00:00Z";
    s.updated_at = t;
    if (i % 2) {
      s.last_job_id = "j" + t;
      s.last_job_status = "failed";
      s.last_job_error = t;
      s.last_synced_at = "2025-01-02T00:00:00Z";
      s.schedule_minutes = i == 1 ? std::int64_t{-1} : std::int64_t{10080};
      s.auth_failed_at = t;
      s.last_job_created_at = "2025-01-03T00:00:00Z";
      s.next_sync_at = "2025-01-04T00:00:00Z";
      s.access = {"read", t};
      s.model_problem = ModelProblem{.message = t, .at = "2025-01-05T00:00:00Z"};
      s.no_data_alerts_enabled = false;
    }
    if (i % 3 == 1) {
      s.warnings.push_back({.kind = "syncs_overdue", .summary = t, .last_sync_at = t, .schedule_minutes = 60});
      s.warnings.push_back({.kind = "stream_failing",
                            .summary = "Orders has failed 5 syncs in a row.",
                            .stream = t,
                            .stream_display_name = t,
                            .consecutive_failures = 4294967295u,
                            .last_error = t});
      s.warnings.push_back({.kind = "no_new_data", .summary = t});
    }
    list.push_back(std::move(s));
  }
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, list.size()}) {
    std::vector<Source> some(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
    json values = json::array();
    for (const auto& s : some) values.push_back(s.to_json());
    EXPECT_EQ(list_json(some), values.dump(-1, ' ', false, json::error_handler_t::replace)) << n;
  }
}

class StreamStates : public test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    freeze_clock(test::utc(2025, 3, 1, 12));
    ASSERT_TRUE(insert_source(db(), "s1", "Shop", "shopify", json::object(), 60));
  }
};

TEST_F(StreamStates, WatermarkReadsNoneWithoutRowOrValue) {
  auto w = watermark(db(), "s1", "orders");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, std::nullopt);
  ASSERT_TRUE(set_stream_settings(db(), "s1", {.stream = "orders", .enabled = true}));
  EXPECT_EQ(*watermark(db(), "s1", "orders"), std::nullopt);
  ASSERT_TRUE(set_watermark(db(), "s1", "items", "2025-01-01"));
  EXPECT_EQ(*watermark(db(), "s1", "items"), "2025-01-01");
  auto rows = stream_states(db(), "s1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (StreamState{.stream = "items", .watermark = "2025-01-01"}));
  EXPECT_FALSE(set_watermark(db(), "missing", "items", "x"));  // the foreign key
}

// A sync keeps a cursor taken from the field its stream keeps its place by.
// One taken from another field is left out, and the stream starts over, until
// it saves its own; one whose field is not known (a re-sync's date) is kept.
TEST_F(StreamStates, ACursorTakenFromAnotherFieldIsLeftOutUntilTheStreamSavesItsOwn) {
  ASSERT_TRUE(set_watermark(db(), "s1", "orders", "2025-01-02T00:00:00+00:00", "updated_at"));
  ASSERT_TRUE(set_watermark(db(), "s1", "days", "2025-01-03T00:00:00+00:00", ""));
  ASSERT_TRUE(set_watermark(db(), "s1", "items", "2025-01-01T00:00:00+00:00"));
  ASSERT_TRUE(set_watermark(db(), "s1", "refunds", "7", "id"));
  auto rows = stream_states(db(), "s1");
  ASSERT_TRUE(rows);
  tarvo_engine::jobs::WatermarkState cursors(
      db(), "s1", *rows, {{"orders", "id"}, {"days", "created_at"}, {"items", "id"}, {"refunds", "id"}});
  struct Case {
    const char* stream;
    std::optional<std::string> cursor;
    bool starts_over;
  } cases[] = {{"orders", std::nullopt, true},
               {"days", std::nullopt, true},
               {"items", "2025-01-01T00:00:00+00:00", false},
               {"refunds", "7", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(cursors.cursor(c.stream).value(), c.cursor) << c.stream;
    EXPECT_EQ(cursors.starts_over(c.stream), c.starts_over) << c.stream;
  }
  ASSERT_EQ(cursors.moved_at_start().size(), 2u);
  EXPECT_EQ(cursors.moved_at_start()[0].stream, "days");
  EXPECT_EQ(cursors.moved_at_start()[0].was, "");
  EXPECT_EQ(cursors.moved_at_start()[1].was, "updated_at");
  EXPECT_EQ(cursors.moved_at_start()[1].now, "id");

  ASSERT_TRUE(cursors.save("orders", "5"));
  EXPECT_FALSE(cursors.starts_over("orders"));
  EXPECT_EQ(cursors.cursor("orders").value(), "5");
  auto saved = stream_states(db(), "s1");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)[2], (StreamState{.stream = "orders", .watermark = "5", .watermark_field = "id"}));
  EXPECT_EQ(tarvo_engine::jobs::WatermarkState(db(), "s1", *saved, {{"orders", "id"}}).cursor("orders").value(), "5");
}

TEST_F(StreamStates, SettingsOverwriteEveryChoiceAndKeepProgress) {
  ASSERT_TRUE(set_watermark(db(), "s1", "orders", "w"));
  ASSERT_TRUE(set_reconciled(db(), "s1", "orders", "2025-02-01T00:00:00Z"));
  ASSERT_TRUE(set_streams_run(db(), "s1", {"orders", "items"}, "2025-02-02T00:00:00Z"));
  exec("UPDATE stream_state SET last_succeeded_at = 'x'");
  ASSERT_TRUE(set_stream_settings(db(), "s1",
                                  {.stream = "orders",
                                   .mode = "incremental",
                                   .reconcile_every = "daily",
                                   .reread_days = 3,
                                   .reconcile_days = 7,
                                   .every_hours = 6,
                                   .import_window_days = 30,
                                   .enabled = false}));
  ASSERT_TRUE(set_stream_settings(db(), "s1", {.stream = "orders"}));
  auto rows = stream_states(db(), "s1");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1], (StreamState{.stream = "orders",
                                     .watermark = "w",
                                     .last_reconciled_at = "2025-02-01T00:00:00Z",
                                     .last_run_at = "2025-02-02T00:00:00Z"}));
  EXPECT_EQ(text("SELECT last_succeeded_at FROM stream_state WHERE stream = 'orders'"), "x");
}

// A change of a source's streams, checked while the source was there, is
// written after a removal of the source took its rows: it brings none back
// and does not fail on the source's key, so the change's answer is what the
// source then has, where it was a 500 with SQLite's sentence.
TEST_F(StreamStates, SettingsOfASourceRemovedMeanwhileAreNotWritten) {
  ASSERT_TRUE(set_stream_settings(db(), "s1", {.stream = "orders", .every_hours = 6}));
  ASSERT_TRUE(delete_source(db(), "s1"));
  auto written = set_stream_settings(db(), "s1", {.stream = "orders", .every_hours = 12});
  EXPECT_TRUE(written) << (written ? "" : written.error().chain());
  EXPECT_EQ(count("SELECT COUNT(*) FROM stream_state"), 0);
  // Another source's settings are written as before.
  ASSERT_TRUE(insert_source(db(), "s2", "Shop", "shopify", json::object(), 60));
  ASSERT_TRUE(set_stream_settings(db(), "s2", {.stream = "orders", .every_hours = 12}));
  auto rows = stream_states(db(), "s2");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<StreamState>{{.stream = "orders", .every_hours = 12}}));
}

TEST_F(StreamStates, StoredNumbersAreChecked) {
  exec("INSERT INTO stream_state (source_id, stream, updated_at, enabled) VALUES ('s1', 'a', 't', 2)");
  auto rows = stream_states(db(), "s1");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].enabled, true);
  exec("UPDATE stream_state SET reread_days = -1");
  EXPECT_FALSE(stream_states(db(), "s1"));
  exec("UPDATE stream_state SET reread_days = 4294967296");
  EXPECT_FALSE(stream_states(db(), "s1"));
}

TEST_F(StreamStates, SyncHistoryReads) {
  auto add = [&](const char* id, const char* kind, const char* status, const char* created, const char* finished,
                 const char* rows, const char* stats, const char* metrics) {
    exec(fmt::format(
        "INSERT INTO jobs (id, source_id, kind, status, trigger, created_at, finished_at, rows_written, stats, "
        "metrics) VALUES ('{}', 's1', '{}', '{}', 'manual', '{}', {}, {}, {}, {})",
        id, kind, status, created, finished, rows, stats, metrics));
  };
  add("a", "source_sync", "completed", "2025-03-01T00:00:00Z", "'2025-03-01T00:10:00Z'", "0", "'[1]'",
      "'{\"memory\":{}}'");
  add("b", "source_sync", "failed", "2025-03-01T01:00:00Z", "'2025-03-01T01:10:00Z'", "NULL", "NULL", "'bad'");
  add("c", "source_sync", "canceled", "2025-03-01T02:00:00Z", "NULL", "NULL", "NULL", "NULL");
  add("d", "draft_run", "completed", "2025-03-01T03:00:00Z", "'2025-03-01T03:10:00Z'", "5", "NULL", "NULL");
  add("e", "source_sync", "warning", "2025-03-01T01:00:00Z", "'2025-03-01T01:20:00Z'", "NULL", "'{\"r\":1}'", "NULL");
  auto recent = recent_source_sync_jobs(db(), "s1", 2);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0], (SourceSyncJob{.status = "warning", .stats = R"({"r":1})"}));
  EXPECT_EQ((*recent)[1], (SourceSyncJob{.status = "failed", .stats = "{}"}));
  auto all = recent_source_sync_jobs(db(), "s1", 50);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].stats, "{}");
  EXPECT_EQ((*all)[2].metrics, R"({"memory":{}})");

  auto snap = source_no_data_snapshot(db(), "s1", "2025-03-01T00:10:00Z");
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, (NoDataSnapshot{.synced_jobs = 2, .wrote_rows = false}));
  auto later = source_no_data_snapshot(db(), "s1", "2025-04-01T00:00:00Z");
  EXPECT_EQ(*later, (NoDataSnapshot{}));
}

// A workspace of several sources, each with its own history of jobs of every
// kind and status, times shared between jobs, unreadable figures and several
// streams; one source's stream row does not read.
class SourceLists : public test::ControlFixture {
 protected:
  void SetUp() override {
    ControlFixture::SetUp();
    freeze_clock(test::utc(2025, 3, 10, 12));
    const char* kinds[] = {"source_sync", "source_sync", "draft_run", "source_sync", "backfill"};
    const char* statuses[] = {"completed", "failed", "warning", "queued", "completed", "canceled", "running"};
    const char* stats[] = {"NULL", R"('{"orders":{"rows":1}}')", "'[1]'", "'bad'", R"('{"orders":{"error":"x"}}')"};
    const char* metrics[] = {"NULL", R"('{"streams":{"orders":{}}}')", "'bad'"};
    const char* rows[] = {"NULL", "0", "4", "0"};
    const int jobs[] = {0, 1, 7, 60, 3, 12, 9};
    for (int i = 0; i < 7; ++i) {
      auto id = fmt::format("s{}", i);
      advance(std::chrono::minutes(i % 3 == 0 ? 1 : 0));  // some created at the same time
      ASSERT_TRUE(insert_source(db(), id, id, "shop", json{{"shop", i}}, 60));
      for (int j = 0; j < jobs[i]; ++j) {
        int k = i * 31 + j * 7;
        // Hours repeat, so jobs share created_at and finished_at times.
        auto created = fmt::format("'2025-03-0{}T{:02}:00:00Z'", 5 + j % 4, (j * 5) % 7);
        auto finished = k % 6 == 0 ? std::string("NULL") : fmt::format("'2025-03-0{}T{:02}:30:00Z'", 5 + j % 4, j % 5);
        exec(fmt::format(
            "INSERT INTO jobs (id, source_id, kind, status, trigger, created_at, finished_at, rows_written, stats, "
            "metrics, error) VALUES ('{}-{}', '{}', '{}', '{}', 'manual', {}, {}, {}, {}, {}, {})",
            id, j, id, kinds[k % 5], statuses[k % 7], created, finished, rows[k % 4], stats[k % 5], metrics[k % 3],
            k % 4 == 1 ? "'boom'" : "NULL"));
      }
      for (const char* stream : {"orders", "refunds", "customers"}) {
        if ((i + stream[0]) % 3 == 0) continue;
        ASSERT_TRUE(set_stream_settings(db(), id, {.stream = stream, .every_hours = 2, .enabled = i % 2 == 0}));
      }
    }
    ASSERT_TRUE(update_source(db(), "s4", {.state = "paused"}));
    ASSERT_TRUE(set_source_auth_failed(db(), "s5", "2025-03-09T00:00:00Z"));
    exec("INSERT INTO stream_state (source_id, stream, updated_at, reread_days) VALUES ('s6', 'bad', 't', -1)");
  }
};

// The list's sources are each source's own read, in the list's order, with
// the latest job and the last sync of its own history.
TEST_F(SourceLists, ListedSourcesAreTheirOwnReads) {
  auto all = sources(db());
  ASSERT_TRUE(all) << all.error().chain();
  ASSERT_EQ(all->size(), 7u);
  for (const auto& s : *all) {
    auto own = source(db(), s.id);
    ASSERT_TRUE(own && *own) << s.id;
    EXPECT_EQ(s, **own) << s.id;
  }
  std::vector<std::string> order;
  for (const auto& s : *all) order.push_back(s.id);
  EXPECT_EQ(order, (std::vector<std::string>{"s6", "s3", "s4", "s5", "s0", "s1", "s2"}));
  auto by_id = [&](std::string_view id) -> const Source& {
    return *std::find_if(all->begin(), all->end(), [&](const Source& s) { return s.id == id; });
  };
  // The latest job is the one inserted last, whatever its time says (s2's
  // and s3's last ones are stamped before others, as after the clock was
  // put back).
  struct Case {
    const char* id;
    const char* job;
    const char* status;
    const char* created;
    std::optional<std::string> synced;
  } cases[] = {
      {"s1", "s1-0", "queued", "2025-03-05T00:00:00Z", std::nullopt},
      {"s2", "s2-6", "running", "2025-03-07T02:00:00Z", std::nullopt},
      {"s3", "s3-59", "warning", "2025-03-08T01:00:00Z", "2025-03-08T04:30:00Z"},
      {"s6", "s6-7", "completed", "2025-03-08T00:00:00Z", "2025-03-08T02:30:00Z"},
  };
  for (const auto& c : cases) {
    const Source& s = by_id(c.id);
    EXPECT_EQ(s.last_job_id, c.job);
    EXPECT_EQ(s.last_job_status, c.status) << c.id;
    EXPECT_EQ(s.last_job_created_at, c.created) << c.id;
    EXPECT_EQ(s.last_synced_at, c.synced) << c.id;
  }
  EXPECT_EQ(by_id("s0").last_job_id, std::nullopt);
}

// The facts a list reads for its sources are each source's own reads: its
// streams, its newest finished syncs and its no-data figures; paused and
// signed-out sources read none, and a stream row that does not read fails
// only its own source's streams.
TEST_F(SourceLists, ListFactsAreEachSourcesOwnReads) {
  auto all = sources(db());
  ASSERT_TRUE(all);
  const std::string since = "2025-03-06T02:30:00Z";
  for (std::int64_t limit : {3, 50}) {
    auto facts = list_facts(
        db(), *all, db().now(), since, [](const Source& s) { return s.id != "s2"; }, limit);
    ASSERT_TRUE(facts) << facts.error().chain();
    ASSERT_EQ(facts->size(), all->size());
    for (std::size_t i = 0; i < all->size(); ++i) {
      const Source& s = (*all)[i];
      const SourceListFacts& f = (*facts)[i];
      EXPECT_EQ(f.now, db().now());
      if (s.id == "s4" || s.id == "s5") {
        EXPECT_FALSE(f.states || f.recent_jobs || f.no_data) << s.id;
        continue;
      }
      auto states = stream_states(db(), s.id);
      ASSERT_TRUE(f.states) << s.id;
      ASSERT_EQ(f.states->has_value(), states.has_value()) << s.id;
      if (states) {
        EXPECT_EQ(**f.states, *states) << s.id;
      } else {
        EXPECT_EQ(f.states->error().chain(), states.error().chain()) << s.id;
      }
      auto recent = recent_source_sync_jobs(db(), s.id, limit);
      ASSERT_TRUE(recent && f.recent_jobs && *f.recent_jobs) << s.id;
      EXPECT_EQ(**f.recent_jobs, *recent) << s.id << " limit " << limit;
      if (s.id == "s2") {
        EXPECT_FALSE(f.no_data);
        continue;
      }
      auto snap = source_no_data_snapshot(db(), s.id, since);
      ASSERT_TRUE(snap && f.no_data && *f.no_data) << s.id;
      EXPECT_EQ(**f.no_data, *snap) << s.id;
      EXPECT_EQ(f.no_data_since, since);
    }
  }
  // Some of today's figures, as read.
  auto facts = list_facts(
      db(), *all, db().now(), since, [](const Source&) { return true; }, 50);
  ASSERT_TRUE(facts);
  EXPECT_FALSE(*(*facts)[0].states) << "s6 has a row that does not read";
  EXPECT_EQ((*(*facts)[0].recent_jobs)->size(), 6u);
  EXPECT_EQ(**(*facts)[0].no_data, (NoDataSnapshot{.synced_jobs = 2, .wrote_rows = false}));
  EXPECT_EQ((*(*facts)[1].states)->size(), 0u);
  EXPECT_EQ((*(*facts)[1].recent_jobs)->size(), 36u);
  EXPECT_EQ(**(*facts)[1].no_data, (NoDataSnapshot{.synced_jobs = 17, .wrote_rows = true}));
  EXPECT_EQ((*(*facts)[5].states)->size(), 3u);
}

}  // namespace
}  // namespace tarvo_engine::control::sources
