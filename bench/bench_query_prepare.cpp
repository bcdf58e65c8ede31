// Preparing queries as the query route does: a 30-day events segment (two
// measures, day and JSON breakdowns, a filter) and a 5-step funnel in New
// York, each prepared (planned and rendered once) and planned and rendered
// again as execution does, over a catalog of 200 tables read once.
//
//   bench_query_prepare seg_p50_us=… seg_p99_us=… funnel5_p50_us=… funnel5_p99_us=… duck_prepare_p50_us=… ratio=…
//   catalog_ms=… sql_identical=1
//
// `duck_prepare_p50_us` is DuckDB preparing the segment's SQL on the same
// warehouse, the reference; `ratio` is the segment's p50 over it. The goal
// is a p50 under 1 ms for both queries, with every iteration's SQL the same
// bytes (`sql_identical`).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "duck/duck.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "query/bridge/prepare.hpp"
#include "query/catalog/catalog.hpp"
#include "query/planner/planner.hpp"
#include "query/render/aggregate.hpp"
#include "query/spec/query_spec.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarvo_query;

// With this many samples the 99th percentile rests on the 20 slowest runs, so one stray run does
// not set it. A much smaller count would bring that figure close to the plain maximum.
constexpr int kIterations = 2000;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts its own copy and picks one real sample, without interpolating: 2000 values at p 0.99 give
// index 1980, and 200 values at 0.5 give index 100, the upper of the two middle ones. The min
// keeps p = 1 on the last element. The vector must not be empty, as size() - 1 would wrap.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Both ends count, so the range is 30 days. In New York it spans the clock change of 10 March
// 2024, so its days are not all 24 hours long.
const char* kSegment = R"({"version": 2, "id": "seg", "timeRange": {"start": "2024-03-01", "end": "2024-03-30"},
  "reportType": "segmentation", "config": {}, "entities": [{"id": "e", "kind": "events", "label": "Events"}],
  "dimensions": [{"id": "day", "field": {"kind": "time", "grain": "day"}},
                 {"id": "plan", "field": {"kind": "property", "entityId": "e", "property": "plan"}}],
  "measures": [{"kind": "event", "id": "signups", "entityId": "e", "eventName": "signup", "aggregation": "count"},
               {"kind": "event", "id": "buyers", "entityId": "e", "eventName": "purchase", "aggregation": "unique"}],
  "filters": [{"id": "f", "field": {"kind": "property", "entityId": "e", "property": "utm_source"},
               "operator": "eq", "value": "ads"}]})";

const char* kFunnel = R"({"version": 2, "id": "fun", "timeRange": {"start": "2024-03-01", "end": "2024-03-30"},
  "reportType": "funnel", "config": {"steps": [{"id": "a", "eventName": "visit"}, {"id": "b", "eventName": "signup"},
    {"id": "c", "eventName": "cart"}, {"id": "d", "eventName": "checkout"}, {"id": "e", "eventName": "purchase"}],
    "conversionWindow": {"value": 7, "unit": "day"}, "counting": "unique_users"}})";

// One time per iteration, the first included, as no warm-up is dropped. The flag can only go from
// true to false.
struct Timing {
  std::vector<double> us;
  bool identical = true;
};

// Prepare, then plan and render the kept query again, as a run does.
Timing measure(const spec::QuerySpecV2& spec, const bridge::QueryContext& context) {
  Timing t;
  std::string first;
  for (int i = 0; i < kIterations; ++i) {
    const auto start = Clock::now();
    auto prepared = bridge::prepare(spec, context);
    if (!prepared) {
      std::fprintf(stderr, "prepare failed: %s\n", prepared.error().display().c_str());
      std::exit(1);
    }
    // std::get throws when the prepared form holds another alternative, so a spec passed here must
    // prepare to a Plan.
    const auto& plan_form = std::get<bridge::PreparedQuery::Plan>(prepared->form);
    auto plan = planner::plan_query(*plan_form.query, plan_form.registry);
    // A planning error is carried into rendered, so the single check after the clock stops covers
    // both steps.
    auto rendered = plan ? render::render_plan(*plan) : std::unexpected(plan.error());
    // The time is taken before the error check and the string comparisons, which keeps their cost
    // out of the figure.
    t.us.push_back(micros(Clock::now() - start));
    if (!rendered) {
      std::fprintf(stderr, "render failed: %s\n", rendered.error().display().c_str());
      std::exit(1);
    }
    if (i == 0) first = rendered->sql;
    // Two texts are held against the first rendering: this iteration's and the one prepare
    // compiled. Even iteration 0 therefore tests something, namely that preparing and rendering
    // again agree.
    t.identical = t.identical && rendered->sql == first && plan_form.compiled.sql == first;
  }
  return t;
}

}  // namespace

int main() {
  auto conn = tarvo_ingest::duckdb::open_in_memory();
  if (!conn) return std::fprintf(stderr, "%s\n", conn.error().message().c_str()), 1;
  // The schemas come first because the statements run in order. gold.events has a utm_source
  // column but none called plan, which the segment breaks down by.
  std::vector<std::string> setup{
      "CREATE SCHEMA gold", "CREATE SCHEMA raw",
      "CREATE TABLE gold.events(vuid VARCHAR, person_key BIGINT, event_name VARCHAR, event_time TIMESTAMP, "
      "properties VARCHAR, is_deleted BOOLEAN, utm_source VARCHAR, session_id VARCHAR)",
      "CREATE TABLE gold.people(person_key BIGINT, plan VARCHAR, first_seen_at TIMESTAMP)"};
  // 198 here and the two gold tables make the catalog's 200.
  for (int i = 0; i < 198; ++i)
    setup.push_back(
        fmt::format("CREATE TABLE raw.source_{}(id VARCHAR, created_at TIMESTAMP, updated_at TIMESTAMP, name VARCHAR, "
                    "amount DOUBLE, "
                    "status VARCHAR, account_id VARCHAR, payload VARCHAR, n BIGINT, flag BOOLEAN)",
                    i));
  for (const auto& sql : setup)
    if (auto done = conn->query(sql); !done) return std::fprintf(stderr, "%s\n", done.error().message().c_str()), 1;

  // The clock starts once the tables exist, so it covers reading the catalog and not creating
  // them.
  const auto catalog_start = Clock::now();
  auto catalog = catalog::CatalogSnapshot::from_connection(*conn);
  const double catalog_ms = micros(Clock::now() - catalog_start) / 1000.0;
  if (!catalog) return std::fprintf(stderr, "%s\n", catalog.error().display().c_str()), 1;

  // The catalog is moved in only after its error check, and both measurements share this one
  // context. The date is fixed rather than taken from the clock, so the input is the same on any
  // day.
  bridge::QueryContext context{
      1000, "America/New_York", std::move(*catalog), {}, {}, std::chrono::sys_days(std::chrono::year(2024) / 4 / 2),
      false};
  auto segment = spec::read_query_spec(kSegment);
  auto funnel = spec::read_query_spec(kFunnel);
  if (!segment || !funnel) return std::fprintf(stderr, "the bench documents do not read\n"), 1;

  auto seg = measure(*segment, context);
  auto fun = measure(*funnel, context);

  // measure returns only timings, so the segment is prepared once more, untimed, to get the SQL
  // for DuckDB.
  auto reference = bridge::prepare(*segment, context);
  std::vector<double> duck;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    auto statement = conn->prepare(reference->compiled().sql);
    // Only the prepare call is timed: the statement is never executed, and it is destroyed after
    // the clock has stopped.
    duck.push_back(micros(Clock::now() - start));
    if (!statement) return std::fprintf(stderr, "%s\n", statement.error().message().c_str()), 1;
  }
  const double seg_p50 = percentile(seg.us, 0.5), duck_p50 = percentile(duck, 0.5);
  std::printf(
      "bench_query_prepare seg_p50_us=%.1f seg_p99_us=%.1f funnel5_p50_us=%.1f funnel5_p99_us=%.1f "
      "duck_prepare_p50_us=%.1f ratio=%.2f catalog_ms=%.2f sql_identical=%d\n",
      seg_p50, percentile(seg.us, 0.99), percentile(fun.us, 0.5), percentile(fun.us, 0.99), duck_p50,
      seg_p50 / duck_p50, catalog_ms, seg.identical && fun.identical ? 1 : 0);
  return 0;
}
