// A stored model's run over 10 million generated events whose users follow
// a Zipf-like skew (user k about 1/k as often as user 1), joined to 100,000
// users and filtered: `run_s` is the run through model_tables::run_job (claim,
// checks, the write in one transaction, the job's end and health), `ctas_s`
// DuckDB's own CREATE TABLE AS of the same SELECT on the same warehouse,
// measured in turn with the run, best of three each. The run aims at no more
// than 1.2 times the CTAS. `staged_s` is the same write made through a
// temporary table, the copy the run does not make. Then the warehouse's memory is held to 1 GB and the
// run is made once more (`limited_run_s`): it spills and completes. `rss_mb`
// is the process's peak resident memory.
//
//   bench_model_tables                   events=10000000 users=100000 rows=R run_s=… ctas_s=… ratio=… …
//   bench_model_tables --events 1000000  with that many events
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/jobs.hpp"
#include "engine/control/model_tables.hpp"
#include "engine/model_tables/model_tables.hpp"
#include "engine/models/store.hpp"
#include "engine/state/engine_state.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "sqlite/sqlite.hpp"
#include "sqltext/quote.hpp"
#include "support/model_workspace.hpp"
#include "support/timing.hpp"

namespace {

using namespace tarvo_engine;
using Json = nlohmann::ordered_json;

constexpr const char* kSource = "c4d5e6f7-0000-4000-8000-000000000001";

const bench_support::Fail fail{"bench_model_tables"};

using timing::peak_rss_mb;
using timing::seconds_of;

}  // namespace

int main(int argc, char** argv) {
  const long events = bench_support::count_argument(argc, argv, "--events", 10'000'000, 1);
  constexpr long kUsers = 100'000;
  const auto events_table = tarvo_ingest::duckdb::raw_table_name("shop", kSource, "events");
  const auto users_table = tarvo_ingest::duckdb::raw_table_name("shop", kSource, "customers");
  const auto events_q = sqltext::qualified("raw", events_table);
  const auto users_q = sqltext::qualified("raw", users_table);
  // hash(i) gives each row its own fixed draw in [0, 1); 100000^u - 1 for
  // a uniform u is log-uniform over the users: a Zipf skew with s = 1.
  auto ws = bench_support::ModelWorkspace::make(
      kSource, "shop",
      fmt::format(
          "CREATE TABLE {0} AS SELECT i AS id, "
          "least(CAST(floor(pow({2}, (hash(i) % 1000000) / 1000000.0)) AS BIGINT) - 1, {2} - 1) AS user_id, "
          "['page_view', 'add_to_cart', 'purchase', 'sign_up', 'page_view'][1 + CAST(hash(i * 7) % 5 AS INTEGER)] "
          "AS event, TIMESTAMP '2026-01-01' + INTERVAL (i % 31536000) SECOND AS occurred_at, "
          "CAST(hash(i * 13) % 10000 AS DOUBLE) / 100 AS revenue FROM range({1}) t(i); "
          "CREATE TABLE {3} AS SELECT u AS user_id, ['DE', 'FR', 'US', 'GB', 'NL'][1 + u % 5] AS country, "
          "CASE WHEN u % 7 = 0 THEN 'pro' ELSE 'free' END AS plan FROM range({2}) t(u)",
          events_q, events, kUsers, users_q));
  if (!ws) return fail(ws.error()), 1;
  {
    auto& db = (*ws)->control();
    const std::string select = fmt::format(
        "SELECT e.id, e.user_id, e.event, e.occurred_at, e.revenue, u.country, u.plan FROM {} e JOIN {} u "
        "ON u.user_id = e.user_id WHERE e.event <> 'page_view' AND e.revenue > 1",
        events_q, users_q);
    auto model_made = db.with([&](sqlite::Connection& c) {
      return c.exec(fmt::format(
          "INSERT INTO models (id, name, slug, sql, created_at, updated_at) VALUES ('bench', 'Bench', 'bench', {0}, "
          "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'); "
          "INSERT INTO model_inputs (model_id, input_schema, input_table) VALUES ('bench', 'raw', {1}), "
          "('bench', 'raw', {2})",
          sqltext::literal(select), sqltext::literal(events_table), sqltext::literal(users_table)));
    });
    if (!model_made) return fail(model_made.error().chain()), 1;
    if (!control::set_model_table(db, "bench", Json{{"materialization", "table"}, {"write_mode", "replace"}},
                                  std::nullopt, Json{{"kind", "manual"}})) {
      return fail("could not store the model's table"), 1;
    }

    auto* state = &(*ws)->start();

    auto run_once = [&] {
      auto job = models::queue_stored_run(*state, "bench", "manual");
      if (!job || !*job) return fail("could not queue the run");
      auto ran = model_tables::run_job(*state, "bench", **job);
      if (!ran) return fail(ran.error().chain());
      if (!*ran) {
        auto row = control::job(state->control(), **job);
        return fail("the run did not complete: " + (row && *row ? (*row)->error.value_or("") : std::string()));
      }
      return true;
    };
    auto reader = state->workspace().reader();
    if (!reader) return fail(reader.error().chain()), 1;
    auto ctas_once = [&] {
      auto r = reader->query("CREATE OR REPLACE TABLE main.bench_ctas AS " + select);
      if (!r) return fail(r.error().chain());
      return true;
    };
    // The write the run does not do: the result kept in a temporary table
    // first and copied from there, inside one transaction.
    auto staged_once = [&] {
      auto r = reader->query(
          "BEGIN TRANSACTION; CREATE OR REPLACE TEMP TABLE staged AS " + select +
          "; CREATE OR REPLACE TABLE main.bench_staged AS SELECT * FROM staged; DROP TABLE staged; COMMIT");
      if (!r) return fail(r.error().chain());
      return true;
    };
    double run_s = 1e300, ctas_s = 1e300, staged_s = 1e300;
    for (int round = 0; round < 3; ++round) {
      double r = seconds_of(run_once);
      double c = seconds_of(ctas_once);
      double t = seconds_of(staged_once);
      if (r < 0 || c < 0 || t < 0) return 1;
      run_s = std::min(run_s, r);
      ctas_s = std::min(ctas_s, c);
      staged_s = std::min(staged_s, t);
    }
    auto counted = reader->query("SELECT count(*) FROM models.bench");
    auto rows = counted ? counted->int64(0, 0) : std::unexpected(counted.error());
    if (!rows) return fail(rows.error().chain()), 1;

    // The same run with the warehouse held to 1 GB: it spills and completes.
    if (auto limited = reader->query("SET GLOBAL memory_limit = '1GB'"); !limited) {
      return fail(limited.error().chain()), 1;
    }
    double limited_s = seconds_of(run_once);
    if (limited_s < 0) return 1;
    std::printf(
        "events=%ld users=%ld rows=%lld run_s=%.2f ctas_s=%.2f ratio=%.2f staged_s=%.2f limited_run_s=%.2f "
        "rss_mb=%.0f\n",
        events, kUsers, static_cast<long long>(rows->value_or(0)), run_s, ctas_s, run_s / ctas_s, staged_s, limited_s,
        peak_rss_mb());
  }
  return 0;
}
