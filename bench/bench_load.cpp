// Loading 1,000,000 connector records into a file warehouse that already holds
// 1,000,000 rows, half of whose keys the records share: column programs,
// staging in slices and one merge-mode window, end to end; beside it DuckDB's
// own read_json of the same records into a fresh typed table, the reference.
// The rows are made as the engine makes those of a downloaded file (a batch
// of lines at a time, `run::LineRows`), under the engine's own allocator.
//
//   bench_load [--records N] [--chunk ROWS] [--lazy]
//
// --chunk sets the range size of the large merge (default: the engine's);
// --lazy leaves the records out of the rows, so the column programs read
// only their columns (unknown fields then never reach the load).
//
// Prints one line: engine_rows_s=N duckdb_read_json_rows_s=M stage_rows_s=S merge_rows_s=G
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "duck/duck.hpp"
#include "ingest/duckdb/merge.hpp"
#include "ingest/duckdb/stage.hpp"
#include "ingest/duckdb/table_growth.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/manifest/columns/program.hpp"
#include "ingest/memory/heap_policy.hpp"
#include "ingest/run/line_rows.hpp"
#include "ingest/run/slice.hpp"
#include "ingest/schema/table_schema.hpp"
#include "rt/runtime.hpp"

namespace fs = std::filesystem;
namespace tid = tarvo_ingest::duckdb;
namespace col = tarvo_ingest::columns;
namespace run = tarvo_ingest::run;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSlice = 10000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_load: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Processor seconds of every thread of the process so far: on a busy machine
// they change far less from run to run than the wall clock does.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

const char* kSchema = R"([
  {"name": "id", "type": "INTEGER"}, {"name": "account_id", "type": "INTEGER"},
  {"name": "name", "type": "STRING"}, {"name": "status", "type": "STRING"},
  {"name": "currency", "type": "STRING"}, {"name": "spend", "type": "NUMERIC"},
  {"name": "ratio", "type": "NUMERIC"}, {"name": "clicks", "type": "INTEGER"},
  {"name": "impressions", "type": "INTEGER"}, {"name": "ctr", "type": "FLOAT"},
  {"name": "created_at", "type": "TIMESTAMP"}, {"name": "updated_at", "type": "TIMESTAMP"},
  {"name": "day", "type": "DATE"},
  {"name": "meta", "type": "RECORD", "fields": [{"name": "source", "type": "STRING"}, {"name": "rank", "type": "INTEGER"}]},
  {"name": "tags", "type": "STRING", "mode": "REPEATED"},
  {"name": "extracted_at", "type": "TIMESTAMP"}])";

// The read_json columns of the same table.
const char* kReadJsonColumns =
    "{id: 'BIGINT', account_id: 'BIGINT', name: 'VARCHAR', status: 'VARCHAR', currency: 'VARCHAR', spend: "
    "'DECIMAL(38, 9)', ratio: 'DECIMAL(38, 9)', clicks: 'BIGINT', impressions: 'BIGINT', ctr: 'DOUBLE', created_at: "
    "'TIMESTAMP', updated_at: 'DOUBLE', day: 'DATE', meta: 'STRUCT(source VARCHAR, rank BIGINT)', tags: 'VARCHAR[]'}";

// Record i: 15 fields; 1 % carry an unknown field, 0.1 % a count that is no
// number.
std::string record(std::size_t i) {
  const std::string clicks = i % 1000 == 7 ? "\"n/a\"" : std::to_string(i % 977);
  std::string line = fmt::format(
      R"({{"id":{},"account_id":{},"name":"Campaign {}","status":"{}","currency":"EUR","spend":"{}.{:02}","ratio":"0.{}",)"
      R"("clicks":{},"impressions":{},"ctr":{},"created_at":"2025-{:02}-{:02}T{:02}:{:02}:{:02}Z","updated_at":{},)"
      R"("day":"2025-{:02}-{:02}","meta":{{"source":"web","rank":{}}},"tags":["a{}","b"])",
      i, i % 50, i, i % 3 == 0 ? "ACTIVE" : "PAUSED", i % 5000, i % 100, i % 9973, clicks, i * 7 % 100003,
      static_cast<double>(i % 1000) / 997.0, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60, 1735689600 + i, 1 + i % 12,
      1 + i % 28, i % 10, i % 7);
  if (i % 100 == 3) line += R"(,"promo":{"code":"X1","until":null})";
  line += "}";
  return line;
}

col::ColumnSet program_columns() {
  col::ColumnSet set;
  for (const char* name : {"id", "account_id", "name", "status", "currency", "spend", "ratio", "clicks", "impressions",
                           "ctr", "created_at", "day", "meta", "tags"}) {
    col::ColumnSpec spec;
    spec.from = col::Paths{std::string(name)};
    set.emplace_back(name, std::move(spec));
  }
  col::ColumnSpec updated;
  updated.from = col::Paths{std::string("updated_at")};
  updated.as = col::ReadAs::UnixTime;
  set.emplace_back("updated_at", std::move(updated));
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  // The C allocator set up as the engine's process sets it up.
  tarvo_ingest::memory::set_heap_policy();
  std::size_t records = 1'000'000;
  std::size_t chunk = tid::kMergeChunkRows;
  bool lazy = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--records" && i + 1 < argc) {
      records = std::stoul(argv[++i]);
    } else if (a == "--chunk" && i + 1 < argc) {
      chunk = std::stoul(argv[++i]);
    } else if (a == "--lazy") {
      lazy = true;
    } else {
      fail("usage: bench_load [--records N] [--chunk ROWS] [--lazy]");
    }
  }
  char pattern[] = "/tmp/bench_load.XXXXXX";
  if (!mkdtemp(pattern)) fail("cannot make a temporary folder");
  const fs::path root = pattern;
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(root, ignored);
    }
  } cleanup{root};

  const fs::path ndjson = root / "records.ndjson";
  {
    std::ofstream out(ndjson);
    for (std::size_t i = 0; i < records; ++i) out << record(i) << '\n';
  }
  auto schema = tarvo_ingest::schema::read_table_schema(kSchema);
  if (!schema) fail(schema.error().chain());
  const auto limits = tid::Limits::for_this_machine(root / "warehouse.tmp");

  // The reference: DuckDB reading the file itself, on a database of its own
  // with the same limits (the warehouse may not read files).
  double reference_s = 0;
  {
    duck::Config config;
    config.set("threads", std::to_string(limits.threads))
        .set("max_memory", fmt::format("{}MiB", limits.memory_bytes >> 20));
    auto db = duck::Database::open(root / "reference.duckdb", config);
    if (!db) fail(db.error().chain());
    auto conn = duck::Connection::connect(*db);
    if (!conn) fail(conn.error().chain());
    auto sql = fmt::format(
        "CREATE TABLE t (id BIGINT, account_id BIGINT, name VARCHAR, status VARCHAR, currency VARCHAR, spend "
        "DECIMAL(38, 9), ratio DECIMAL(38, 9), clicks BIGINT, impressions BIGINT, ctr DOUBLE, created_at TIMESTAMP, "
        "updated_at DOUBLE, day DATE, meta STRUCT(source VARCHAR, rank BIGINT), tags VARCHAR[]); INSERT INTO t SELECT "
        "* FROM read_json('{}', format = 'newline_delimited', columns = {}, ignore_errors = true);",
        ndjson.string(), kReadJsonColumns);
    const auto start = Clock::now();
    if (auto r = conn->query(sql); !r) fail(r.error().chain());
    reference_s = seconds_since(start);
  }

  auto conn = tid::open(root / "warehouse.duckdb", limits);
  if (!conn) fail(conn.error().chain());
  const std::string table = "bench_0123456789ab_campaigns";
  if (auto r = tid::ensure_table(*conn, table, *schema); !r) fail(r.error().chain());
  {
    // The stored rows: keys from half the records' range on, so that half the
    // records replace a stored row.
    auto sql = fmt::format(
        "INSERT INTO raw.\"{0}\" (id, account_id, name, status, spend, clicks, created_at, day) SELECT i, i % 50, "
        "'Stored ' || i, 'ACTIVE', 1.5, 3, TIMESTAMP '2024-01-01', DATE '2024-01-01' FROM range({1}, {2}) AS r(i)",
        table, records / 2, records / 2 + records);
    if (auto r = conn->query(sql); !r) fail(r.error().chain());
  }

  auto program = col::Program::compile(program_columns(), [](std::string_view text) {
    return std::expected<std::string, tarvo_ingest::error::IngestError>(std::string(text));
  });
  if (!program) fail(program.error().message);
  const auto rows_program = program->keeping_record(!lazy);
  col::RowContext context{.source_id = "0123456789ab", .job_id = "bench"};
  const std::string load_time = "2025-06-01T00:00:00.000000Z";

  // The calling thread makes its share of each batch, the runtime's blocking
  // pool the rest.
  auto runtime = rt::Runtime::create({});
  if (!runtime) fail(runtime.error().chain());
  const run::LineRows maker{.program = &rows_program, .context = context};

  double stage_s = 0;
  double rows_s = 0;
  // Freeing the rows once staged: part of the end to end time, in neither figure.
  double free_s = 0;
  const auto start = Clock::now();
  {
    int fd = ::open(ndjson.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("cannot open the records");
    run::LineReader reader(fd);
    run::LineBatch batch;
    std::vector<col::Row> slice;
    slice.reserve(kSlice);
    // The window's slices go through one stager, as the warehouse sink's do.
    std::optional<tid::Stager> stager;
    auto flush = [&] {
      const auto t = Clock::now();
      if (!stager) {
        auto opened = tid::Stager::open(*conn, table, schema->columns, load_time, "updated_at");
        if (!opened) fail(opened.error().chain());
        stager.emplace(std::move(*opened));
      }
      auto n = stager->stage(slice);
      if (!n) fail(n.error().chain());
      stage_s += seconds_since(t);
      const auto f = Clock::now();
      col::release_rows(slice);
      free_s += seconds_since(f);
    };
    for (;;) {
      auto read = batch.fill(reader, run::batch_bytes(run::kSliceBudgetCap));
      if (!read) fail("cannot read the records");
      if (*read == 0) break;
      const auto t = Clock::now();
      maker.make(batch, runtime->get());
      rows_s += seconds_since(t);
      for (auto& row : batch.rows) {
        if (!row) continue;
        slice.push_back(std::move(*row));
        if (slice.size() == kSlice) flush();
      }
    }
    if (!slice.empty()) flush();
    if (stager) {
      const auto t = Clock::now();
      if (auto f = stager->flush(); !f) fail(f.error().chain());
      stage_s += seconds_since(t);
    }
  }
  const std::vector<std::string> keys{"id"};
  const auto merge_start = Clock::now();
  const double merge_cpu_start = cpu_seconds();
  auto outcome = tid::write_stage_chunked(*conn, tid::Place{}, table, *schema,
                                          {.mode = tarvo_ingest::manifest::Load::Merge, .unique_keys = keys}, chunk);
  if (!outcome) fail(outcome.error().chain());
  const double merge_s = seconds_since(merge_start);
  const double merge_cpu_s = cpu_seconds() - merge_cpu_start;
  const double engine_s = seconds_since(start);

  auto total = conn->query(fmt::format("SELECT count(*) FROM raw.\"{}\"", table));
  if (!total) fail(total.error().chain());
  const auto stored = total->int64(0, 0).value().value_or(0);
  const auto expect = static_cast<std::int64_t>(records / 2 + records);
  if (stored != expect) fail(fmt::format("the table holds {} rows, not {}", stored, expect));
  std::fprintf(stderr,
               "bench_load: %zu records, chunk %zu, %s rows, %llu written, %zu misfit columns; seconds: rows %.2f, "
               "freeing %.2f, staging %.2f, merge %.2f (processor %.2f), all %.2f\n",
               records, chunk, lazy ? "lazy" : "record-keeping", static_cast<unsigned long long>(outcome->rows_written),
               outcome->drift.values.size(), rows_s, free_s, stage_s, merge_s, merge_cpu_s, engine_s);
  const auto n = static_cast<double>(records);
  std::printf("engine_rows_s=%.0f duckdb_read_json_rows_s=%.0f stage_rows_s=%.0f merge_rows_s=%.0f\n", n / engine_s,
              n / reference_s, n / stage_s, n / merge_s);
  return 0;
}
