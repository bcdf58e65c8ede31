// Whole query runs as the query route makes them (snapshot, prepare,
// execute, JSON rows) over a seeded file-backed warehouse of a year of
// events, each beside hand-written DuckDB SQL of the same answer in the same
// run: a 90-day events segment (two measures by day, a JSON breakdown), a
// 4-step funnel with a 7-day window and a 12-week retention, in New York.
// Both sides run on one connection with four DuckDB threads; the references
// filter the stored instants as the engine does (see below). Each figure is
// the warm median of five runs; `rows_equal` is 1 when every answer's rows
// equal its reference's. The kernel figure is the funnel kernel alone, on
// the up to four threads it shares its work with, over the raw rows the
// funnel's run reads; peak_kernel_mib is what it counts against its budget.
// (The retention's raw rows are counted in DuckDB, as its reference counts
// them; its kernel only lays out the table of those few counts.)
//
//   bench_query_run [events]   (10,000,000 by default; 200000 for a quick try)
//
// The warehouse is built once per size, in the system's temporary folder,
// and reused by later runs (delete the folder to build it again).
//   seg_ms=… seg_sql_ms=… seg_ratio=… funnel_ms=… funnel_sql_ms=… funnel_ratio=… retention_ms=…
//   retention_sql_ms=… retention_ratio=… funnel_kernel_meps=… peak_kernel_mib=… budget_mib=… rows_equal=1
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "query/bridge/execute.hpp"
#include "query/bridge/prepare.hpp"
#include "query/catalog/catalog.hpp"
#include "query/execute/compiled.hpp"
#include "query/execute/options.hpp"
#include "query/kernels/funnel.hpp"
#include "query/planner/planner.hpp"
#include "query/render/stream.hpp"
#include "query/result/value.hpp"
#include "query/runtime/fetch.hpp"
#include "query/spec/query_spec.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarvo_query;

constexpr unsigned kThreads = 4;
constexpr const char* kZone = "America/New_York";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_query_run: %s\n", what.c_str());
  std::exit(1);
}

void run_sql(duck::Connection& conn, const std::string& sql) {
  if (auto done = conn.query(sql); !done) fail(done.error().message());
}

// A year of 2024 from range(): people drawn with a cubic skew, event names
// with a square one, sessions of about three events, five JSON properties
// with numbers as text, one event in a hundred deleted. hash() of the row
// number is the seed, so every build is the same warehouse.
void build_warehouse(duck::Connection& conn, std::size_t events) {
  std::string names;
  const char* kNames[] = {"page_view", "visit",  "signup",  "cart",     "checkout", "purchase", "search",  "click",
                          "scroll",    "share",  "like",    "comment",  "follow",   "invite",   "upgrade", "download",
                          "upload",    "login",  "logout",  "settings", "profile",  "message",  "notify",  "rate",
                          "review",    "refund", "support", "trial",    "cancel",   "renew"};
  for (const char* n : kNames) names += fmt::format("{}'{}'", names.empty() ? "" : ", ", n);
  run_sql(conn, "CREATE SCHEMA gold");
  run_sql(conn,
          fmt::format("CREATE TABLE gold.events AS "
                      "WITH r AS (SELECT range AS i, CAST(hash(range) >> 2 AS BIGINT) AS h1, "
                      "CAST(hash(range + {0}) >> 2 AS BIGINT) AS h2, CAST(hash(range + 2 * {0}) >> 2 AS BIGINT) AS h3 "
                      "FROM range({0})), "
                      "d AS (SELECT i, h3, CAST(floor(pow((h1 % 1000003) / 1000003.0, 3) * 500000) AS BIGINT) AS p, "
                      "CAST(floor(pow((h2 % 1000003) / 1000003.0, 2) * 30) AS INTEGER) AS e, "
                      "TIMESTAMP '2024-01-01' + to_microseconds(CAST((h3 >> 8) % 31536000000000 AS BIGINT)) AS t "
                      "FROM r) "
                      "SELECT 'u' || p AS vuid, p AS person_key, [{1}][e + 1] AS event_name, t AS event_time, "
                      "'{{\"plan\": \"' || ['free', 'pro', 'team'][h3 % 3 + 1] || '\", \"amount\": \"' || (h3 % 500) "
                      "|| '\", \"device\": \"' || ['ios', 'android', 'web', 'mac'][(h3 >> 4) % 4 + 1] || "
                      "'\", \"country\": \"' || ['US', 'DE', 'FR', 'JP', 'BR', 'IN'][(h3 >> 12) % 6 + 1] || "
                      "'\", \"page\": \"' || ((h3 >> 20) % 40) || '\"}}' AS properties, "
                      "i % 100 = 0 AS is_deleted, 's' || p || '-' || (epoch(t) // 14400) AS session_id "
                      "FROM d",
                      events, names));
  run_sql(conn,
          "CREATE TABLE gold.people AS SELECT person_key, min(event_time) AS first_seen_at "
          "FROM gold.events GROUP BY 1");
  run_sql(conn, "CHECKPOINT");
}

template <class F>
double median_ms(F&& run) {
  std::vector<double> times;
  run();  // warm
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[2];
}

// The rows of a run, each as compact JSON, sorted.
std::vector<std::string> json_rows(const result::QueryRunResult& run) {
  const auto* ok = std::get_if<result::QueryRunSuccess>(&run);
  if (!ok) fail(std::get<result::QueryRunFailure>(run).error);
  std::vector<std::string> rows;
  for (const auto& row : ok->rows) rows.push_back(result::compact_json(row));
  std::sort(rows.begin(), rows.end());
  return rows;
}

bridge::PreparedQuery prepared_of(duck::Connection& conn, const spec::QuerySpecV2& spec) {
  auto catalog = catalog::CatalogSnapshot::from_connection(conn);
  if (!catalog) fail(catalog.error().display());
  bridge::QueryContext context{
      std::nullopt, kZone, std::move(*catalog), {}, {}, std::chrono::sys_days(std::chrono::year(2025) / 1 / 15), false};
  auto prepared = bridge::prepare(spec, context);
  if (!prepared) fail(prepared.error().display());
  return std::move(*prepared);
}

std::vector<std::string> run_query(duck::Connection& conn, const spec::QuerySpecV2& spec) {
  auto run = bridge::execute(prepared_of(conn, spec), conn, std::nullopt);
  if (!run) fail(run.error().display());
  return json_rows(*run);
}

// A reference statement's rows, made into JSON rows as a native query's are.
std::vector<std::string> run_reference(duck::Connection& conn, const std::string& sql) {
  auto run = execute::execute_compiled(conn, {.sql = sql}, {});
  if (!run) fail(run.error().display());
  return json_rows(*run);
}

// The references are the SQL an analyst would write for the same answers on
// the same warehouse: the reporting days are New York's, so each bound is
// that midnight as the stored UTC instant, worked out once (EDT is UTC-4
// until 3 November 2024, EST UTC-5 after), and the rows are filtered on the
// stored column itself, as the engine's statements filter them. What buckets
// a row by its local day takes New York's offset from the two changes of 2024
// (10 March 07:00 UTC, 3 November 06:00 UTC), worked out once as well, rather
// than a zone lookup per row; every range read here lies within 2024.
constexpr const char* kLocal =
    "(event_time - CASE WHEN event_time >= TIMESTAMP '2024-03-10 07:00:00' AND event_time < TIMESTAMP "
    "'2024-11-03 06:00:00' THEN INTERVAL 4 HOUR ELSE INTERVAL 5 HOUR END)";

std::string segment_sql() {
  return fmt::format(
      "SELECT CAST({0} AS DATE) AS day, json_extract_string(properties, '$.device') AS device, "
      "count(*) FILTER (WHERE event_name = 'signup') AS signups, "
      "count(DISTINCT person_key) FILTER (WHERE event_name = 'purchase') AS buyers "
      "FROM gold.events WHERE event_time >= TIMESTAMP '2024-09-01 04:00:00' "
      "AND event_time < TIMESTAMP '2024-11-30 05:00:00' "
      "AND NOT coalesce(is_deleted, false) GROUP BY 1, 2",
      kLocal);
}

// Each person's first visit in the range, then the first of each later step
// after the one before it, within seven days of the visit (which may end
// after the range).
std::string funnel_sql() {
  return "WITH ev AS (SELECT person_key AS p, event_name AS n, epoch_us(event_time) AS t FROM gold.events "
         "WHERE person_key IS NOT NULL AND event_time >= TIMESTAMP '2024-09-01 04:00:00' "
         "AND event_time < TIMESTAMP '2024-12-07 05:00:00' "
         "AND NOT coalesce(is_deleted, false) AND event_name IN ('visit', 'signup', 'cart', 'purchase')), "
         "s1 AS (SELECT p, min(t) AS t1 FROM ev WHERE n = 'visit' AND t < epoch_us(TIMESTAMP '2024-11-30 05:00:00') "
         "GROUP BY p), "
         "s2 AS (SELECT p, t1, min(t) AS t2 FROM s1 JOIN ev USING (p) WHERE n = 'signup' AND t > t1 "
         "AND t <= t1 + 604800000000 GROUP BY p, t1), "
         "s3 AS (SELECT p, t1, t2, min(t) AS t3 FROM s2 JOIN ev USING (p) WHERE n = 'cart' AND t > t2 "
         "AND t <= t1 + 604800000000 GROUP BY p, t1, t2), "
         "s4 AS (SELECT p, t3, min(t) AS t4 FROM s3 JOIN ev USING (p) WHERE n = 'purchase' AND t > t3 "
         "AND t <= t1 + 604800000000 GROUP BY p, t3), "
         "steps AS (SELECT 1 AS step, 'visit' AS event, count(*) AS users, 0.0 AS gap FROM s1 "
         "UNION ALL SELECT 2, 'signup', count(*), coalesce(median((t2 - t1) / 1e6), 0) FROM s2 "
         "UNION ALL SELECT 3, 'cart', count(*), coalesce(median((t3 - t2) / 1e6), 0) FROM s3 "
         "UNION ALL SELECT 4, 'purchase', count(*), coalesce(median((t4 - t3) / 1e6), 0) FROM s4) "
         "SELECT step, event, users, round(100.0 * users / max(users) OVER (), 2) AS conversion_overall, "
         "round(100.0 * users / coalesce(lag(users) OVER (ORDER BY step), users), 2) AS conversion_from_previous, "
         "round(gap, 2) AS median_seconds_from_previous FROM steps";
}

// Cohorts by the week of each person's first signup in the range; period k
// counts the cohort's people with a purchase k weeks later, watched to the
// end of the last cohort's twelfth week (period 0 is the cohort). A week is
// a whole seven days of New York time from Monday 1 January 2024 (the range's
// first week): the stored instant less New York's offset (the year's two,
// worked out once), in microseconds since that midnight, divided by a week;
// a date_trunc('week', …) of each row's local date gives the same weeks and
// costs more.
std::string retention_sql() {
  return "WITH ev AS (SELECT person_key AS p, event_name AS n, (epoch_us(event_time) - CASE WHEN event_time >= "
         "TIMESTAMP '2024-03-10 07:00:00' AND event_time < TIMESTAMP '2024-11-03 06:00:00' THEN 14400000000 ELSE "
         "18000000000 END - epoch_us(TIMESTAMP '2024-01-01')) // 604800000000 AS w "
         "FROM gold.events WHERE person_key IS NOT NULL AND event_time >= TIMESTAMP '2024-01-01 05:00:00' "
         "AND event_time < TIMESTAMP '2024-12-23 05:00:00' AND NOT coalesce(is_deleted, false) "
         "AND event_name IN ('signup', 'purchase')), "
         "cohort AS (SELECT p, min(w) AS c FROM ev WHERE n = 'signup' GROUP BY p HAVING c < 39), "
         "sizes AS (SELECT c, count(*) AS size FROM cohort GROUP BY c), "
         "back AS (SELECT c, w - c AS period, count(DISTINCT p) AS users FROM cohort JOIN ev USING (p) "
         "WHERE n = 'purchase' AND w > c AND w - c <= 12 GROUP BY 1, 2), "
         "grid AS (SELECT c, size, CAST(range AS BIGINT) AS period FROM sizes, range(13)) "
         "SELECT strftime(DATE '2024-01-01' + CAST(7 * c AS INTEGER), '%Y-%m-%d') AS cohort_date, "
         "CAST(period AS INTEGER) AS period, size AS cohort_size, "
         "CASE WHEN period = 0 THEN size ELSE coalesce(users, 0) END AS retained_users, "
         "round(100.0 * (CASE WHEN period = 0 THEN size ELSE coalesce(users, 0) END) / size, 2) AS retention_pct "
         "FROM grid LEFT JOIN back USING (c, period)";
}

duck::Stream stream_of(duck::Connection& conn, const std::string& sql, const std::vector<ir::SqlParam>& params) {
  auto statement = conn.prepare(sql);
  if (!statement) fail(statement.error().message());
  if (auto bound = bridge::bind_parameters(*statement, params); !bound) fail(bound.error().message());
  auto stream = statement->stream();
  if (!stream) fail(stream.error().message());
  return std::move(*stream);
}

template <class F>
double median_seconds(F&& run) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) times.push_back(run());
  std::sort(times.begin(), times.end());
  return times[2];
}

struct Kernels {
  double funnel_meps = 0;
  std::uint64_t peak_bytes = 0;  // the run's raw rows, labels and keys, as its budget counts them
};

// The funnel kernel alone, over the raw rows the funnel reads; the rows are copied before each run (the kernel sorts
// in place) and the copy is not timed.
Kernels time_kernels(duck::Connection& conn, const spec::QuerySpecV2& funnel) {
  Kernels k;
  const auto fp = prepared_of(conn, funnel);
  const auto& plan_form = std::get<bridge::PreparedQuery::Plan>(fp.form);
  auto plan = planner::plan_query(*plan_form.query, plan_form.registry);
  if (!plan) fail(plan.error().display());
  const auto& funnel_plan = std::get<ir::FunnelPlan>(plan->plan);
  auto rendered = render::render_funnel_stream(funnel_plan);
  if (!rendered) fail(rendered.error().display());
  execute::MemoryBudget funnel_budget(execute::kDefaultMemoryBudgetBytes);
  auto fs = stream_of(conn, rendered->sql, rendered->params);
  auto fe = runtime::fetch_funnel_events(fs, false, false, funnel_budget);
  if (!fe) fail(fe.error().display());
  kernels::FunnelSettings settings{
      .dataset = "events", .time_field = "event_time", .time_is_timestamp = true, .window = 7LL * 86'400'000'000LL};
  for (const auto& step : funnel_plan.query.steps) settings.step_labels.push_back(step.label);
  const double fs_s = median_seconds([&] {
    auto events = fe->events;
    const auto start = Clock::now();
    auto t = kernels::evaluate_funnel_with_breakdowns(settings, events, fe->labels);
    if (!t) fail(t.error().display());
    return std::chrono::duration<double>(Clock::now() - start).count();
  });
  k.funnel_meps = static_cast<double>(fe->events.size()) / fs_s / 1e6;
  k.peak_bytes = funnel_budget.peak();
  return k;
}

const char* kSegment = R"({"version": 2, "id": "seg", "timeRange": {"start": "2024-09-01", "end": "2024-11-29"},
  "reportType": "segmentation", "config": {}, "entities": [{"id": "e", "kind": "events", "label": "Events"}],
  "dimensions": [{"id": "day", "field": {"kind": "time", "grain": "day"}},
                 {"id": "device", "field": {"kind": "property", "entityId": "e", "property": "device"}}],
  "measures": [{"kind": "event", "id": "signups", "entityId": "e", "eventName": "signup", "aggregation": "count"},
               {"kind": "event", "id": "buyers", "entityId": "e", "eventName": "purchase", "aggregation": "unique"}]})";

const char* kFunnel = R"({"version": 2, "id": "fun", "timeRange": {"start": "2024-09-01", "end": "2024-11-29"},
  "reportType": "funnel", "config": {"steps": [{"id": "a", "eventName": "visit"}, {"id": "b", "eventName": "signup"},
    {"id": "c", "eventName": "cart"}, {"id": "d", "eventName": "purchase"}],
    "conversionWindow": {"value": 7, "unit": "day"}, "counting": "unique_users"}})";

const char* kRetention = R"({"version": 2, "id": "ret", "timeRange": {"start": "2024-01-01", "end": "2024-09-29"},
  "reportType": "retention", "config": {"cohortEvent": "signup", "returningEvent": "purchase",
  "granularity": "week", "periods": 12, "retentionType": "on"}})";

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  const auto folder = std::filesystem::temp_directory_path() / fmt::format("tarvo_bench_query_run_{}", events);
  const auto file = folder / "warehouse.duckdb";
  const bool fresh = !std::filesystem::exists(file);
  tarvo_ingest::duckdb::Limits limits{folder / "tmp", std::uint64_t{4} << 30, kThreads};
  auto conn = tarvo_ingest::duckdb::open(file, limits);
  if (!conn) fail(conn.error().message());
  if (fresh) {
    const auto start = Clock::now();
    build_warehouse(*conn, events);
    std::fprintf(stderr, "built %zu events in %.1f s\n", events,
                 std::chrono::duration<double>(Clock::now() - start).count());
  }

  auto segment = spec::read_query_spec(kSegment);
  auto funnel = spec::read_query_spec(kFunnel);
  auto retention = spec::read_query_spec(kRetention);
  if (!segment || !funnel || !retention) fail("the bench documents do not read");
  struct Case {
    const char* name;
    const spec::QuerySpecV2* spec;
    std::string sql;
  };
  const Case cases[] = {{"seg", &*segment, segment_sql()},
                        {"funnel", &*funnel, funnel_sql()},
                        {"retention", &*retention, retention_sql()}};
  bool equal = true;
  std::string line;
  for (const auto& c : cases) {
    const auto ours = run_query(*conn, *c.spec);
    const auto theirs = run_reference(*conn, c.sql);
    if (ours != theirs) {
      equal = false;
      std::fprintf(stderr, "%s: %zu rows against %zu of the reference\n", c.name, ours.size(), theirs.size());
      for (std::size_t i = 0; i < std::min<std::size_t>({ours.size(), theirs.size(), 400}); ++i)
        if (ours[i] != theirs[i]) {
          std::fprintf(stderr, "  %s\n  %s\n", ours[i].c_str(), theirs[i].c_str());
          break;
        }
    }
    const double ms = median_ms([&] { run_query(*conn, *c.spec); });
    const double sql_ms = median_ms([&] { run_reference(*conn, c.sql); });
    line += fmt::format("{0}_ms={1:.1f} {0}_sql_ms={2:.1f} {0}_ratio={3:.2f} ", c.name, ms, sql_ms, ms / sql_ms);
  }
  const auto k = time_kernels(*conn, *funnel);
  fmt::print("{}funnel_kernel_meps={:.2f} peak_kernel_mib={:.1f} budget_mib={} rows_equal={}\n", line, k.funnel_meps,
             static_cast<double>(k.peak_bytes) / (1 << 20), execute::kDefaultMemoryBudgetBytes >> 20, equal ? 1 : 0);
  return equal ? 0 : 1;
}
