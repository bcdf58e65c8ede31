// Cost of compiling a saved metric against the cost of DuckDB preparing what
// the compiler wrote. The metric has three event measures (property filters,
// a customer property), two formulas and a reference chain two deep, over a
// range with a daylight-saving change in New York. Prints
//   compile_us=N prepare_us=M ratio=R
// with the median of 10,000 compiles and of 500 prepares of the series SQL
// over the same tables in the same run. Goal: compile under 100 µs and a
// ratio of at most 0.1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "duck/duck.hpp"
#include "engine/control/metrics.hpp"
#include "engine/metrics/compiler.hpp"

namespace {

namespace metrics = tarvo_engine::metrics;

// The tables stay empty, since the statement is only prepared. Their columns must match the
// catalog filled in main: the compiler checks names against the catalog, DuckDB binds them against
// these tables.
constexpr const char* kTables = R"sql(
CREATE SCHEMA models;
CREATE TABLE models.events (event_name VARCHAR, user_id VARCHAR, vuid VARCHAR, event_time TIMESTAMPTZ,
                            source_id VARCHAR, utm_source VARCHAR, properties VARCHAR);
CREATE TABLE models.customers (vuid VARCHAR, created_at TIMESTAMP, properties VARCHAR);
)sql";

// The formulas name measures by position: A is rev, B buyers, C signups, D ref and E arpu. So arpu
// is rev / buyers, and mix is (arpu + signups) / ref. As mix is the output, it needs all five
// measures before it.
constexpr const char* kMetric = R"({"version":2,"reportType":"segmentation","measures":[
 {"kind":"event","id":"rev","entityId":"e","eventName":"purchase","aggregation":"sum","property":"value",
  "filters":[{"id":"f1","field":{"kind":"property","property":"country"},"operator":"in","value":["US","CA"]}]},
 {"kind":"event","id":"buyers","entityId":"e","eventName":"purchase","aggregation":"users",
  "filters":[{"id":"f2","field":{"kind":"property","entityId":"users","property":"plan"},"operator":"eq","value":"pro"}]},
 {"kind":"event","id":"signups","entityId":"e","eventName":"signup","aggregation":"count",
  "filters":[{"id":"f3","field":{"kind":"property","property":"utm_source"},"operator":"contains","value":"news"}]},
 {"kind":"metric","id":"ref","metricId":"y"},
 {"kind":"formula","id":"arpu","expression":"A / B"},
 {"kind":"formula","id":"mix","expression":"(E + C) / D"}],
 "metricOutput":{"kind":"measure","measureId":"mix"}})";

// Sorts its own copy. With an even count it takes the upper of the two middle values, so 10,000
// samples give index 5,000. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  using Clock = std::chrono::steady_clock;
  metrics::MetricCatalog catalog;
  catalog.tables["models.events"] = {"event_name", "user_id",    "vuid",      "event_time",
                                     "source_id",  "utm_source", "properties"};
  catalog.tables["models.customers"] = {"vuid", "created_at", "properties"};
  metrics::SavedMetricsById saved;
  // Stores the definition as text under its id, which serves as the name too. Nothing is resolved
  // here, so y may be added before the z it refers to.
  auto add = [&](const char* id, std::string definition) {
    tarvo_engine::control::metrics::SavedMetric m;
    m.id = id;
    m.name = id;
    m.definition = std::move(definition);
    saved[id] = std::move(m);
  };
  add("y", R"({"version":2,"reportType":"segmentation","measures":[{"kind":"metric","id":"z","metricId":"z"}],)"
           R"("metricOutput":{"kind":"measure","measureId":"z"}})");
  add("z", R"({"version":2,"reportType":"segmentation","measures":[{"kind":"event","id":"v","entityId":"e",)"
           R"("eventName":"visit","aggregation":"count"}],"metricOutput":{"kind":"measure","measureId":"v"}})");
  // Parsed once, outside the timed loop, so the compile figure leaves out reading the JSON of the
  // main metric.
  auto definition = metrics::spec::parse_metric_spec_text(kMetric);
  if (!definition) {
    std::fprintf(stderr, "definition: %s\n", definition.error().c_str());
    return 1;
  }
  // The context points at catalog and saved, which must live as long as it is used. No saved
  // metric is called x, so the chain from ref to y to z never meets that id. New York moves from
  // UTC-5 to UTC-4 on 2025-03-09, inside the range.
  metrics::MetricCompileContext ctx{.visiting = {"x"},
                                    .catalog = &catalog,
                                    .saved_metrics = &saved,
                                    .range = {"2025-01-01", "2025-03-31"},
                                    .time_zone = "America/New_York",
                                    .grain = metrics::spec::MetricTimeGrain::Week};

  std::vector<double> compile_us;
  compile_us.reserve(10'000);
  std::string series;
  for (int i = 0; i < 10'000; ++i) {
    auto t0 = Clock::now();
    auto compiled = metrics::compile_metric_spec(*definition, ctx);
    auto t1 = Clock::now();
    if (!compiled) {
      std::fprintf(stderr, "compile: %s\n", compiled.error().message.c_str());
      return 1;
    }
    // The SQL is copied after t1, so the copy is not timed. The first result is enough, because
    // every round compiles the same definition in the same context.
    if (i == 0) series = compiled->series_sql;
    compile_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }

  auto db = duck::Database::open(":memory:");
  if (!db) return 1;
  auto conn = duck::Connection::connect(*db);
  // The tables must exist before the first prepare, which binds the names in the series SQL.
  if (!conn || !conn->query(kTables)) return 1;
  std::vector<double> prepare_us;
  for (int i = 0; i < 500; ++i) {
    auto t0 = Clock::now();
    // The statement is prepared and dropped without being run, so the figure is DuckDB's parsing,
    // binding and planning, with no rows read.
    auto prepared = conn->prepare(series);
    auto t1 = Clock::now();
    if (!prepared) {
      std::fprintf(stderr, "prepare: %s\n", prepared.error().chain().c_str());
      return 1;
    }
    prepare_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  double c = median(compile_us);
  double p = median(prepare_us);
  // The ratio is compile over prepare: 50 µs against 1,000 µs prints 0.050. The goal is not tested
  // here, and the exit code depends only on errors.
  std::printf("compile_us=%.1f prepare_us=%.1f ratio=%.3f\n", c, p, c / p);
  return 0;
}
