// model_tables_support.hpp: an engine state whose control database runs on a
// clock the test moves, with models, sources and warehouse tables made for
// the stored-model tests.
#pragma once
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "contracts/timestamp.hpp"
#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/model_tables.hpp"
#include "engine/control/models.hpp"
#include "engine/control/sources.hpp"
#include "engine/model_tables/model_tables.hpp"
#include "engine/workspace/workspace.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "sqlite/sqlite.hpp"
#include "sqltext/quote.hpp"

namespace test {

template <class Base>
class StoredModels : public Base {
 protected:
  using Json = nlohmann::ordered_json;
  using Clock = std::chrono::system_clock;

  void start_engine() {
    this->start();
    set_now("2026-12-28T10:00:00Z");
    this->state_->control().set_clock([this] { return Clock::time_point(std::chrono::seconds(now_seconds_.load())); });
  }

  static Clock::time_point time(const std::string& rfc3339) {
    auto parsed = tarvo_contracts::timestamp::parse_rfc3339(rfc3339);
    EXPECT_TRUE(parsed) << rfc3339;
    return Clock::time_point(std::chrono::floor<std::chrono::seconds>(parsed->utc).time_since_epoch());
  }
  void set_now(const std::string& rfc3339) { set_now(time(rfc3339)); }
  void set_now(Clock::time_point t) {
    now_seconds_ = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  Clock::time_point now() const { return Clock::time_point(std::chrono::seconds(now_seconds_.load())); }

  void exec(const std::string& sql) {
    auto done = this->state_->control().with([&](sqlite::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done) << done.error().chain() << "\n" << sql;
  }

  void warehouse(const std::string& sql) {
    auto conn = this->state_->workspace().warehouse();
    auto done = conn->query(sql);
    ASSERT_TRUE(done) << done.error().chain() << "\n" << sql;
  }

  // The rows of a query as text, one line per row, cells joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    auto reader = this->state_->workspace().reader();
    EXPECT_TRUE(reader);
    if (!reader) return out;
    // Every cell read as text, whatever its type.
    auto r = reader->query(fmt::format("SELECT COLUMNS(*)::VARCHAR FROM ({})", sql));
    EXPECT_TRUE(r) << r.error().chain() << "\n" << sql;
    if (!r) return out;
    for (std::size_t row = 0; row < r->row_count(); ++row) {
      std::string line;
      for (std::size_t col = 0; col < r->column_count(); ++col) {
        if (col > 0) line += "|";
        auto cell = r->text(row, col);
        line += cell && *cell ? **cell : "-";
      }
      out.push_back(line);
    }
    return out;
  }

  std::string kind_of(const std::string& slug) {
    auto found = rows(fmt::format(
        "SELECT table_type FROM information_schema.tables WHERE table_schema = 'models' AND table_name = {}",
        sqltext::literal(slug)));
    return found.empty() ? "none" : found.front();
  }

  void add_source(const std::string& id, const std::string& connector = "shop") {
    ASSERT_TRUE(tarvo_engine::control::sources::insert_source(this->state_->control(), id, "Shop " + id, connector,
                                                              Json::object(), std::nullopt));
  }
  static std::string raw_table(const std::string& source, const std::string& stream,
                               const std::string& connector = "shop") {
    return tarvo_ingest::duckdb::raw_table_name(connector, source, stream);
  }

  // A model row with its inputs, and its view in the warehouse.
  void add_model(const std::string& id, const std::string& sql,
                 const std::vector<tarvo_engine::models::TableRef>& inputs, bool enabled = true,
                 std::optional<std::string> tarvo_model = std::nullopt) {
    exec(
        fmt::format("INSERT INTO models (id, name, slug, sql, tarvo_model, enabled, created_at, updated_at) VALUES "
                    "({0}, {1}, {0}, {2}, {3}, {4}, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                    sqltext::literal(id), sqltext::literal("Model " + id), sqltext::literal(sql),
                    tarvo_model ? sqltext::literal(*tarvo_model) : "NULL", enabled ? 1 : 0));
    for (const auto& t : inputs) {
      exec(fmt::format("INSERT INTO model_inputs (model_id, input_schema, input_table) VALUES ({}, {}, {})",
                       sqltext::literal(id), sqltext::literal(t.schema), sqltext::literal(t.table)));
    }
    if (sql.find(tarvo_engine::model_tables::kIncrementalSince) == std::string::npos) {
      warehouse(fmt::format("CREATE OR REPLACE VIEW {} AS {}", sqltext::qualified("models", id), sql));
    }
  }

  // Stores the model as a table with the settings and waits for its first run.
  std::string make_table(const std::string& id, tarvo_engine::model_tables::TableSettings settings = {}) {
    auto stored = tarvo_engine::model_tables::set_table(*this->state_, id, settings);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().text());
    // The run starts at once on the blocking pool and may have ended by now:
    // the model's latest job, whatever its status.
    auto job_id = latest_model_job(id);
    EXPECT_TRUE(job_id) << id;
    if (!job_id) return {};
    ended(*job_id);
    return *job_id;
  }

  std::optional<std::string> latest_model_job(const std::string& model_id) {
    std::optional<std::string> found;
    auto read = this->state_->control().with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
      auto st = c.cached("SELECT id FROM jobs WHERE model_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1");
      if (!st) return std::unexpected(std::move(st.error()));
      if (auto b = (*st)->bind(1, model_id); !b) return b;
      auto row = (*st)->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (*row) found = (*st)->column_text(0);
      (*st)->reset();
      return {};
    });
    EXPECT_TRUE(read) << (read ? "" : read.error().chain());
    return found;
  }

  std::optional<tarvo_engine::control::JobRow> job(const std::string& id) {
    auto row = tarvo_engine::control::job(this->state_->control(), id);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }

  // Waits until the job has left queued and running and nothing of it is
  // under way any more (a started job's reader runs and pushes included);
  // its status.
  std::string ended(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < until) {
      auto row = job(id);
      if (row && row->status != "queued" && row->status != "running" && !tarvo_engine::model_tables::under_way(id)) {
        return row->status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "still running";
  }

  // Waits until the job's statement is running in the warehouse.
  bool running(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < until) {
      if (tarvo_engine::model_tables::writing(id)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  std::optional<tarvo_engine::control::ModelTable> table_row(const std::string& id) {
    auto row = tarvo_engine::control::model_table(this->state_->control(), id);
    EXPECT_TRUE(row);
    return row ? *row : std::nullopt;
  }

  // The model's jobs, oldest first: "trigger status error".
  std::vector<std::string> jobs_of(const std::string& model_id) {
    std::vector<std::string> out;
    auto read = this->state_->control().with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
      auto st = c.prepare(
          "SELECT trigger, status, coalesce(error, '') FROM jobs WHERE model_id = ?1 ORDER BY created_at, rowid");
      if (!st) return std::unexpected(st.error());
      if (auto bound = st->bind(1, model_id); !bound) return std::unexpected(bound.error());
      for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto line = st->column_text(0).value_or("") + " " + st->column_text(1).value_or("");
        auto error = st->column_text(2).value_or("");
        if (!error.empty()) line += " " + error;
        out.push_back(line);
      }
      return {};
    });
    EXPECT_TRUE(read) << (read ? "" : read.error().chain());
    return out;
  }

  // The value of an operation the test expects to succeed; a failure is
  // reported and gives the type's empty value.
  template <class T, class E>
  static T ok(std::expected<T, E> result) {
    if (result) return std::move(*result);
    ADD_FAILURE() << "the operation failed";
    return T{};
  }

  std::atomic<std::int64_t> now_seconds_{0};
};

}  // namespace test
