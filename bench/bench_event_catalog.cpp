// The event catalog over 10 million canonical events: the first listing of
// an engine (cold: the events and the properties read from the warehouse)
// and every later one while no producer was rebuilt (warm: the cached lists),
// beside a hand-written read of the same lists (BM_ReferenceSql).
#include <cstdio>
#include <memory>
#include <optional>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "duck/duck.hpp"
#include "engine/catalog/catalog.hpp"
#include "ingest/duckdb/warehouse_open.hpp"

namespace {

namespace catalog = tarvo_engine::catalog;

constexpr std::int64_t kEvents = 10'000'000;

// 10 million events of 40 sources and 12 names over 60 days, with a few
// properties each; built once for the whole run.
duck::Connection& warehouse() {
  static std::optional<duck::Connection> conn = [] {
    auto opened = tarvo_ingest::duckdb::open_in_memory();
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().chain().c_str());
      std::abort();
    }
    auto made = opened->query(fmt::format(
        "CREATE SCHEMA tarvo;"
        "CREATE TABLE tarvo.canonical_event_producers (model_id VARCHAR, source_id VARCHAR, recipe VARCHAR, "
        "built_at TIMESTAMP);"
        "INSERT INTO tarvo.canonical_event_producers VALUES ('m1', 's1', 'r', TIMESTAMP '2026-01-01 00:00:00');"
        "CREATE TABLE tarvo.canonical_events AS SELECT "
        "'event_' || (i % 12) AS event_name, 'source_' || (i % 40) AS source_id, "
        "TIMESTAMP '2026-01-01 00:00:00' + INTERVAL (i % 5184000) SECOND AS event_time, "
        "json_object('amount', i % 1000, 'plan', 'p' || (i % 5), 'paid', i % 2 = 0) AS properties "
        "FROM range({}) AS t(i)",
        kEvents));
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().chain().c_str());
      std::abort();
    }
    return std::move(*opened);
  }();
  return *conn;
}

void BM_CatalogCold(benchmark::State& state) {
  auto& conn = warehouse();
  for (auto _ : state) {
    catalog::Cache cache;
    auto events = cache.events(conn);
    auto props = cache.properties(conn, std::nullopt);
    if (!events || !props) state.SkipWithError("the catalog read failed");
    benchmark::DoNotOptimize(props);
  }
}
BENCHMARK(BM_CatalogCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CatalogWarm(benchmark::State& state) {
  auto& conn = warehouse();
  catalog::Cache cache;
  cache.warm(conn);
  for (auto _ : state) {
    auto events = cache.events(conn);
    auto props = cache.properties(conn, "event_3");
    if (!events || !props) state.SkipWithError("the catalog read failed");
    benchmark::DoNotOptimize(props);
  }
}
BENCHMARK(BM_CatalogWarm)->Unit(benchmark::kMillisecond);

// The reference, in the same run: one hand-written read of what the cold
// listing needs, the events by source with their counts and last times, and
// the property keys seen per event.
void BM_ReferenceSql(benchmark::State& state) {
  auto& conn = warehouse();
  for (auto _ : state) {
    auto events =
        conn.query("SELECT source_id, event_name, count(*), max(event_time) FROM tarvo.canonical_events GROUP BY ALL");
    auto keys = conn.query(
        "SELECT event_name, k, count(*) FROM (SELECT event_name, unnest(json_keys(properties)) AS k "
        "FROM tarvo.canonical_events) GROUP BY ALL");
    if (!events || !keys) state.SkipWithError("the reference read failed");
    benchmark::DoNotOptimize(keys);
  }
}
BENCHMARK(BM_ReferenceSql)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
