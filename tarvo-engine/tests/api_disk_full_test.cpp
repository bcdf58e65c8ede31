// Writes that find the disk full, and a warehouse that a failed write has
// stopped: every route answers 503 with one sentence, also the routes that
// answer their other failures as refusals.
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "api_fixture.hpp"
#include "duck/duck.hpp"
#include "engine/api/api_error.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/model_tables.hpp"
#include "engine/disk/full.hpp"
#include "engine/state/job_endings.hpp"
#include "engine/studio/error.hpp"
#include "sqlite/sqlite.hpp"
#include "support/full_control_db.hpp"
#include "support/stopped_warehouse.hpp"

namespace {

using namespace tarvo_engine;

constexpr const char* kFullBody =
    R"({"code":"disk_full","error":"The disk is full. Free up space on this computer and try again."})";
constexpr const char* kStoppedBody =
    R"({"code":"warehouse_stopped","error":"The warehouse stopped after a write to the disk failed. Restart qel to use it again."})";

using test::full_disk::full;
using test::full_disk::install_shim;

class DiskFull : public test::ApiFixture {
 protected:
  void SetUp() override {
    install_shim();
    ApiFixture::SetUp();
    start();
  }
  void TearDown() override {
    full = false;
    ApiFixture::TearDown();
  }
  rt::http::Response send(const char* method, const char* path, const char* body) {
    return ask(method, path, body, {{"Content-Type", "application/json"}});
  }
};

TEST_F(DiskFull, ControlWritesAnswer503WithOneSentenceEvenWhereOtherFailuresAreRefusals) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"PATCH", "/v1/settings", R"({"timeZone":"Asia/Tokyo"})"},
      {"POST", "/v1/tasks", R"({"title":"Call Ana"})"},
      {"POST", "/v1/decisions", R"({"tool":"sync_source","arguments":{"source":"s1"},"title":"Sync"})"},
      {"POST", "/v1/metrics",
       R"({"id":"rev","name":"Rev","status":"active","definition":{"version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"m1","entityId":"e","eventName":"purchase","aggregation":"sum"}],"metricOutput":{"kind":"measure","measureId":"m1"}}})"},
      {"POST", "/v1/models", R"({"name":"M","sql":"SELECT 1 AS x"})"},
      // These answer their other failures as the request's fault.
      {"PATCH", "/v1/catalog/definitions", R"({"subjectId":"event:purchase","displayName":"Bought"})"},
      {"POST", "/v1/workspace-connectors/shop_api/publish", ""},
      {"PATCH", "/v1/apps/app-src-s7", R"({"name":"Shop app"})"},
  };
  // The app renamed is the one of a source, made when the apps are first read.
  auto added = state_->control().with([](sqlite::Connection& c) {
    return c.exec(
        "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('s7', 'Shop', 'shopify', "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  });
  ASSERT_TRUE(added) << added.error().chain();
  ASSERT_EQ(send("GET", "/v1/apps", "").status, 200);
  // The draft the publication takes, saved while there is room.
  const nlohmann::ordered_json draft{
      {"yaml",
       "connector: shop_api\nversion: 1\ndisplay_name: Shop Api\ncategory: payment\nhosts: [api.example.test]\n"
       "setup:\n  sections: [{key: main, title: Main}]\n"
       "  fields: [{key: api_key, label: Key, kind: secret, sensitive: true, section: main, required: true}]\n"
       "auth: {type: bearer, token: '{{ secrets.api_key }}'}\nhttp: {base_url: 'https://api.example.test'}\n"
       "check: {request: {url: /me}}\nstreams:\n"
       "  orders: {display_name: Orders, fetch_method: cursor_rest, request: {url: /v1/orders}, records: {path: data}, "
       "output: {schema: shop_api/orders, unique_keys: [id]}}\n"},
      {"schemas", {{"shop_api/orders", R"([{"name": "id", "type": "INT64"}])"}}}};
  auto saved = send("PUT", "/v1/workspace-connectors/shop_api/draft", draft.dump().c_str());
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(nlohmann::ordered_json::parse(saved.body)["valid"], true) << saved.body;
  full = true;
  for (const auto& c : cases) {
    auto r = send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 503) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.body, kFullBody) << c.method << " " << c.path;
  }
  // Room again, and the same writes go through.
  full = false;
  for (const auto& c : cases) {
    auto r = send(c.method, c.path, c.body);
    EXPECT_LT(r.status, 300) << c.method << " " << c.path << ": " << r.body;
  }
}

// A sync whose job cannot be written is refused as every other write, and so
// is the cancel of a job no task runs whose end cannot be written: both
// answered 500 with SQLite's own words.
TEST_F(DiskFull, ASyncOrCancelWhoseJobCannotBeWrittenAnswers503) {
  auto added = state_->control().with([](sqlite::Connection& c) {
    return c.exec(
        "INSERT INTO sources (id, name, connector, created_at, updated_at) VALUES ('s9', 'Shop', 'shopify', "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'); "
        "INSERT INTO jobs (id, source_id, kind, status, trigger, created_at) VALUES ('j9', 's9', 'source_sync', "
        "'queued', 'manual', '2026-01-01T00:00:00Z')");
  });
  ASSERT_TRUE(added) << added.error().chain();
  full = true;
  for (const char* path : {"/v1/sources/s9/sync", "/v1/jobs/j9/cancel"}) {
    auto r = send("POST", path, "{}");
    EXPECT_EQ(r.status, 503) << path << ": " << r.body;
    EXPECT_EQ(r.body, kFullBody) << path;
  }
  full = false;
  EXPECT_FALSE(state_->running().is_running("s9")) << "the refused start leaves the source free";
}

// Jobs an earlier process left active, found on a start whose disk is full:
// marking them failed is refused then, and they are failed once the disk
// takes the write again, where they read as running until the next start
// and held an app update back as work under way. A job this process starts
// meanwhile is left alone.
TEST_F(DiskFull, JobsLeftActiveFailOnceTheDiskTakesTheWriteAfterAStartOnAFullDisk) {
  auto left = state_->control().with([](sqlite::Connection& c) {
    return c.exec(
        "INSERT INTO jobs (id, kind, status, trigger, created_at, stats) VALUES ('j1', 'source_sync', 'running', "
        "'manual', '2026-01-01T00:00:00Z', '{\"records\":7}'); "
        "INSERT INTO jobs (id, kind, status, trigger, created_at) VALUES ('j2', 'source_sync', 'queued', "
        "'schedule', '2026-01-01T00:00:01Z')");
  });
  ASSERT_TRUE(left) << left.error().chain();
  full = true;
  start();
  auto status = [&](const char* id) { return control::job(state_->control(), id).value().value().status; };
  EXPECT_EQ(status("j1"), "running") << "the full disk refused the write";
  full = false;
  auto mine = state_->control().with([](sqlite::Connection& c) {
    return c.exec(
        "INSERT INTO jobs (id, kind, status, trigger, created_at) VALUES ('j3', 'source_sync', 'running', "
        "'manual', '2026-01-01T00:00:02Z')");
  });
  ASSERT_TRUE(mine) << mine.error().chain();

  EXPECT_EQ(api::record_kept_job_endings(*state_), 2u);
  struct Case {
    const char* id;
    const char* status;
    std::optional<std::string> error;
    std::optional<std::int64_t> rows;
  };
  for (const Case& c :
       {Case{"j1", "failed", control::kInterruptedJob, 7}, Case{"j2", "failed", control::kInterruptedJob, 0},
        Case{"j3", "running", std::nullopt, std::nullopt}}) {
    auto job = control::job(state_->control(), c.id).value().value();
    EXPECT_EQ(job.status, c.status) << c.id;
    EXPECT_EQ(job.error, c.error) << c.id;
    EXPECT_EQ(job.rows_written, c.rows) << c.id;
  }
  auto update = nlohmann::json::parse(send("GET", "/v1/update/prepare", "").body);
  ASSERT_EQ(update["running"].size(), 1u) << update.dump();
  EXPECT_EQ(update["running"][0]["id"], "j3");
  EXPECT_EQ(api::record_kept_job_endings(*state_), 0u) << "each ending is written once";
}

// A model's run left active, found on a start whose disk is full, is the
// model's last run, failed as the engine stopped, once the disk takes the
// write again, as it is when the start marks it.
TEST_F(DiskFull, AModelsRunLeftActiveIsItsLastRunOnceTheDiskTakesTheWrite) {
  auto left = state_->control().with([](sqlite::Connection& c) {
    return c.exec(
        "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES ('m1', 'Model m1', 'm1', "
        "'SELECT 1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'); "
        "INSERT INTO model_tables (model_id, output_config, trigger, created_at, updated_at) VALUES ('m1', '{}', "
        "'{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'); "
        "INSERT INTO jobs (id, kind, status, trigger, created_at, model_id) VALUES ('j1', 'sql_model', 'running', "
        "'manual', '2026-01-01T00:00:00Z', 'm1')");
  });
  ASSERT_TRUE(left) << left.error().chain();
  full = true;
  start();
  full = false;
  ASSERT_EQ(api::record_kept_job_endings(*state_), 1u);
  EXPECT_EQ(control::job(state_->control(), "j1").value().value().status, "failed");
  auto table = control::model_table(state_->control(), "m1").value().value();
  EXPECT_EQ(table.last_run_status, "failed");
  EXPECT_EQ(table.last_run_job_id, "j1");
  EXPECT_EQ(table.last_error, control::kInterruptedJob);
}

TEST_F(DiskFull, AStoppedWarehouseAnswers503WithTheRestartSentence) {
  {
    auto main = state_->workspace().warehouse();
    ASSERT_TRUE(main->query("CREATE TABLE raw.t AS SELECT i, repeat('x', 100) AS s FROM range(100000) t(i)"));
    ASSERT_TRUE(test::stop_by_failed_checkpoint(*main));
  }
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"POST", "/v1/query", R"({"sql":"SELECT count(*) FROM raw.t"})"},
      {"GET", "/v1/tables", ""},
      {"GET", "/v1/tables/raw/t/preview", ""},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 503) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.body, kStoppedBody) << c.method << " " << c.path;
  }
}

TEST(DiskFullAnswers, StoppedWarehouseAndFullDiskAnswer503WhereverTheyComeFrom) {
  const auto stopped = errs::Error::with(duck::DuckFault{duck::ErrorKind::Invalidated},
                                         "FATAL Error: Failed: database has been invalidated because of a previous "
                                         "fatal error. Original error: \"Could not write file \"w.duckdb\": No space "
                                         "left on device\"");
  const auto duck_full =
      errs::Error::with(duck::DuckFault{duck::ErrorKind::DiskFull},
                        "TransactionContext Error: Failed to commit: Could not write file \"w.duckdb.wal\": No space "
                        "left on device");
  const auto sqlite_full =
      errs::Error::with(sqlite::SqliteCode{SQLITE_FULL, sqlite::ErrorKind::Full}, "database or disk is full");
  const auto file_full = disk::os_error(ENOSPC, "writing /ws/files/s/csv/data.csv.1.0.tmp");
  struct Case {
    const char* name;
    api::ApiError answer;
    const char* body;
  } cases[] = {
      {"stopped, internal", api::ApiError::internal(errs::Error(stopped).context("reading the catalog")), kStoppedBody},
      {"stopped, studio", api::ApiError::from_studio(studio::StudioError::from_duck(stopped)), kStoppedBody},
      {"duck full, studio", api::ApiError::from_studio(studio::StudioError::from_duck(duck_full)), kFullBody},
      {"duck full, internal", api::ApiError::internal(duck_full), kFullBody},
      {"sqlite full, internal", api::ApiError::internal(errs::Error(sqlite_full).context("saving the task")),
       kFullBody},
      {"sqlite full, studio engine", api::ApiError::from_studio(studio::StudioError::engine(sqlite_full)), kFullBody},
      {"file full, internal", api::ApiError::internal(file_full), kFullBody},
      // Other failures keep their answers.
      {"other", api::ApiError::internal(errs::Error("disk I/O error")), R"({"error":"disk I/O error"})"},
      {"other file error", api::ApiError::internal(disk::os_error(EACCES, "writing /x")),
       R"({"error":"writing /x: Permission denied"})"},
      // A file past the largest the system lets it grow to: room would not help.
      {"file too large", api::ApiError::internal(disk::os_error(EFBIG, "writing /x")),
       R"({"error":"writing /x: File too large"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.body(), c.body) << c.name;
    EXPECT_EQ(c.answer.status(),
              std::string_view(c.body) == kStoppedBody || std::string_view(c.body) == kFullBody ? 503 : 500)
        << c.name;
  }
  // A start that failed for want of room leads with the sentence, also where
  // SQLite says only "disk I/O error" (its shared memory file cannot grow).
  const auto io = errs::Error("opening /ws/control.sqlite").caused_by(errs::Error("disk I/O error"));
  struct Start {
    const char* name;
    errs::Error error;
    std::optional<std::uint64_t> free;
    bool full;
  } starts[] = {
      {"sqlite full, room unknown", errs::Error("opening /ws/control.sqlite").caused_by(sqlite_full), std::nullopt,
       true},
      {"i/o error, no room", io, 0, true},
      {"i/o error, a few pages", io, 40'960, true},
      {"i/o error, room", io, std::uint64_t{20} << 30, false},
      {"i/o error, room unknown", io, std::nullopt, false},
  };
  for (const auto& c : starts) {
    auto told = disk::start_failure(c.error, c.free);
    EXPECT_EQ(told.chain(), c.full ? fmt::format("{}: {}", disk::kFullSentence, c.error.chain()) : c.error.chain())
        << c.name;
  }

  // A stored model's run keeps the sentence as its failure.
  EXPECT_EQ(studio::StudioError::from_duck(stopped).text(), disk::kWarehouseStoppedSentence);
  EXPECT_EQ(studio::StudioError::from_duck(duck_full).text(), disk::kFullSentence);
}

}  // namespace
