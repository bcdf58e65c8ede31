// Cost of keeping canonical events: one `keep` of scope All over 10 million
// mapped-source events in a warehouse file (bench/support/canonical_events.hpp),
// against the plainest statement that gives the same table: one INSERT … SELECT
// of the same select list over the same projection, keeping one row per key
// by the same order. Both run in one process under the same DuckDB limits.
//
//   canonical_build_s=… reference_s=… ratio=… rows=… equal=1 peak_rss_mib=…
//
// Goals: ratio at most 1.5; peak RSS within DuckDB's memory limit plus 256 MiB. That peak is
// the keep's own, taken after the generator has run; the second line gives the whole run's
// (the reference and the comparison too, where DuckDB's own statement fills its limit).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include "duck/duck.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "model/events/keep.hpp"
#include "sqltext/quote.hpp"
#include "support/canonical_events.hpp"
#include "support/digest.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace events = tarvo_model::events;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_canonical_events: %s\n", what.c_str());
  std::exit(1);
}

// The process's peak resident size in MiB since the last reset (VmHWM), else
// since it started.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Starts the peak over, so that it measures the work after the generator.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string text(duck::Connection& conn, const std::string& sql) {
  auto r = conn.query(sql);
  if (!r) fail(r.error().chain() + "\n" + sql);
  auto v = r->text(0, 0);
  if (!v) fail(v.error().chain());
  return v->value_or("");
}

void run(duck::Connection& conn, const std::string& sql) {
  if (auto r = conn.query(sql); !r) fail(r.error().chain() + "\n" + sql);
}

std::string digest(duck::Connection& conn, const std::string& table) {
  auto d = support::row_digest(conn, table);
  if (!d) fail("could not read the rows of " + table);
  return *d;
}

}  // namespace

int main(int argc, char** argv) {
  // A divisor of the month sizes as the only argument, for a quick look; the figures are of 1.
  std::uint64_t divisor = argc > 1 ? std::stoull(argv[1]) : 1;
  auto folder = std::filesystem::temp_directory_path() / fmt::format("bench_canonical_events_{}", ::getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto limits = tarvo_ingest::duckdb::Limits::for_this_machine(folder / "tmp");
  auto opened = tarvo_ingest::duckdb::open(folder / "warehouse.duckdb", limits);
  if (!opened) fail(opened.error().chain());
  duck::Connection conn = std::move(*opened);

  auto rows = support::write_mapped_events(conn, "main.bench_events", divisor);
  if (!rows) fail(rows.error().chain());
  run(conn, "CHECKPOINT");
  reset_peak_rss();

  events::EventSource source;
  source.kind = "source";
  source.source_id = "bench";
  source.source_name = "Bench";
  source.model_id = "bench_events_model";
  source.label = "bench_events";
  source.view = "main.bench_events";
  source.fields = {
      {"event_name", "event_name"}, {"timestamp", "timestamp"}, {"user_id", "user_id"}, {"properties", "properties"}};
  source.part = "SELECT * FROM main.bench_events";
  support::BenchProjection services;
  std::mutex mutex;
  events::WithWarehouse with = [&](const std::function<void(duck::Connection&)>& body) {
    std::lock_guard lock(mutex);
    body(conn);
  };

  auto start = Clock::now();
  auto report = events::keep(with, {source}, events::KeepScope::all(), services);
  double build_s = seconds_since(start);
  if (!report) fail(report.error().chain());
  if (!report->failed.empty()) fail(report->failed[0].message);
  double keep_peak_mib = peak_rss_mib();

  // The reference: the same select list over the same projection, in one statement.
  run(conn, "CREATE TABLE tarvo.reference AS SELECT * FROM tarvo.canonical_events WHERE false");
  auto projection = source.rows_sql(services, source.input().relation, std::nullopt);
  if (!projection) fail(projection.error().chain());
  auto yielded = conn.query(fmt::format("DESCRIBE SELECT * FROM (\n{}\n) AS events", *projection));
  if (!yielded) fail(yielded.error().chain());
  std::set<std::string> names;
  for (std::size_t i = 0; i < yielded->row_count(); ++i) names.insert(yielded->text(i, 0)->value_or(""));
  auto columns = conn.query(
      "SELECT column_name, data_type FROM duckdb_columns() WHERE schema_name = 'tarvo' AND table_name = "
      "'canonical_events' ORDER BY column_index");
  if (!columns) fail(columns.error().chain());
  std::string list;
  for (std::size_t i = 0; i < columns->row_count(); ++i) {
    auto name = columns->text(i, 0)->value_or("");
    auto type = columns->text(i, 1)->value_or("");
    bool kept = names.contains(name) && name != "source_metadata";
    list += fmt::format("{}CAST({} AS {}) AS {}", list.empty() ? "" : ", ", kept ? sqltext::identifier(name) : "NULL",
                        type, sqltext::identifier(name));
  }
  start = Clock::now();
  run(conn, fmt::format("INSERT INTO tarvo.reference SELECT {} FROM (\n{}\n) AS events\n"
                        "QUALIFY row_number() OVER (PARTITION BY event_key ORDER BY ingested_at DESC, "
                        "CAST(properties AS VARCHAR)) = 1",
                        list, *projection));
  double reference_s = seconds_since(start);

  auto kept_digest = digest(conn, "tarvo.canonical_events");
  auto reference_digest = digest(conn, "tarvo.reference");
  bool equal = kept_digest == reference_digest;
  if (!equal)
    std::fprintf(stderr, "kept %s, reference %s; %s rows differ\n", kept_digest.c_str(), reference_digest.c_str(),
                 text(conn,
                      "SELECT CAST(count(*) AS VARCHAR) FROM (SELECT * FROM tarvo.canonical_events EXCEPT ALL "
                      "SELECT * FROM tarvo.reference)")
                     .c_str());
  auto kept_rows = text(conn, "SELECT CAST(count(*) AS VARCHAR) FROM tarvo.canonical_events");
  double run_peak_mib = peak_rss_mib();
  std::printf("canonical_build_s=%.2f reference_s=%.2f ratio=%.2f rows=%s equal=%d peak_rss_mib=%.0f\n", build_s,
              reference_s, build_s / reference_s, kept_rows.c_str(), equal ? 1 : 0, keep_peak_mib);
  std::printf("input_rows=%llu memory_limit_mib=%llu threads=%u run_peak_rss_mib=%.0f\n",
              static_cast<unsigned long long>(*rows), static_cast<unsigned long long>(limits.memory_bytes >> 20),
              limits.threads, run_peak_mib);
  conn = std::move(*tarvo_ingest::duckdb::open_in_memory());
  std::filesystem::remove_all(folder);
  return equal ? 0 : 1;
}
