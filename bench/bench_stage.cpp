// Staging speed: 1,000,000 generated records of about 15 fields staged slice
// by slice into a warehouse's staging table through the appender, rows
// already in memory. Prints one line: stage_rows_s=N for slices of 10,000
// rows, stage_rows_s_large=M for slices of 125,000. DuckDB copies the rows
// of a slice once more when it commits them into a staging table that holds
// rows already, unless the slice has at least 122,880 rows (a row group),
// so large slices stage faster.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "duck/duck.hpp"
#include "ingest/duckdb/stage.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "ingest/schema/table_schema.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Fifteen columns, among them a nested record and a repeated one, so staging has to handle more
// than flat values. record() fills all but extracted_at.
constexpr const char* kSchema = R"([
  {"name": "id", "type": "INTEGER"}, {"name": "account", "type": "INTEGER"}, {"name": "amount", "type": "NUMERIC"},
  {"name": "price", "type": "FLOAT"}, {"name": "currency", "type": "STRING"}, {"name": "status", "type": "STRING"},
  {"name": "created_at", "type": "TIMESTAMP"}, {"name": "updated_at", "type": "TIMESTAMP"},
  {"name": "paid", "type": "BOOLEAN"}, {"name": "day", "type": "DATE"}, {"name": "note", "type": "STRING"},
  {"name": "customer", "type": "RECORD", "fields": [{"name": "id", "type": "INTEGER"}, {"name": "email", "type": "STRING"},
                                                   {"name": "since", "type": "TIMESTAMP"}]},
  {"name": "tags", "type": "STRING", "mode": "REPEATED"}, {"name": "quantity", "type": "INTEGER"},
  {"name": "extracted_at", "type": "TIMESTAMP"}])";

// Builds record i from i alone, so every run, and both slice sizes, stage exactly the same rows.
Json record(std::int64_t i) {
  Json r = Json::object();
  r["id"] = i;
  r["account"] = i % 977;
  // Sent as text with two decimals for the NUMERIC column: i = 12345 gives "12345.45".
  r["amount"] = fmt::format("{}.{:02}", i % 100000, i % 100);
  r["price"] = (i % 1000) / 7.0;
  r["currency"] = i % 3 ? "EUR" : "USD";
  r["status"] = i % 5 ? "paid" : "open";
  // The month runs from 01 to 09 and the day from 10 to 19, so every date is valid. For i = 125
  // this gives 2024-09-15T10:05:02Z.
  r["created_at"] = fmt::format("2024-0{}-1{}T10:{:02}:{:02}Z", 1 + i % 9, i % 10, i % 60, (i / 60) % 60);
  // Whole epoch seconds, where created_at is text, so both forms of a timestamp are staged.
  r["updated_at"] = 1700000000 + i;
  r["paid"] = i % 2 == 0;
  r["day"] = "2024-05-01";
  r["note"] = fmt::format("order number {} of the generated set", i);
  r["customer"] = {{"id", i % 5000}, {"email", fmt::format("c{}@example.com", i % 5000)}, {"since", 1600000000 + i}};
  r["tags"] = Json::array({"a", "b", fmt::format("t{}", i % 10)});
  r["quantity"] = i % 12;
  // Every hundredth record, 10,000 of the million, has a field that the schema does not list.
  if (i % 100 == 0) r["promo"] = "spring";
  return r;
}

// Stages all records into one table, slice after slice, and returns rows per second. slice must be
// above 0, or the loop would not advance. A million rows take 100 calls with slices of 10,000 and
// 8 calls with 125,000. An error ends the program, as a rate over part of the rows would mean
// nothing.
double stage_all(duck::Connection& conn, const tarvo_ingest::schema::TableSchema& schema,
                 const std::vector<Json>& records, std::size_t slice, const char* table) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < records.size(); at += slice) {
    // A view of the records, not a copy, so no copying is timed here. The min shortens the last
    // slice when the count does not divide evenly.
    const std::span<const Json> rows(records.data() + at, std::min(slice, records.size() - at));
    auto n = tarvo_ingest::duckdb::stage_rows_by(conn, table, schema.columns, rows, "2025-01-31T09:15:02.123456Z",
                                                 "updated_at");
    if (!n) {
      std::fprintf(stderr, "%s\n", n.error().chain().c_str());
      std::exit(1);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(records.size()) / seconds;
}

}  // namespace

int main() {
  constexpr std::size_t kRows = 1'000'000;
  auto schema = tarvo_ingest::schema::read_table_schema(kSchema);
  if (!schema) {
    std::fprintf(stderr, "%s\n", schema.error().chain().c_str());
    return 1;
  }
  // The process id keeps two runs at the same time apart; anything left under the same name is
  // removed first, so the warehouse starts empty.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("bench_stage_{}", ::getpid());
  std::filesystem::remove_all(dir);
  double small = 0;
  double large = 0;
  {
    auto conn = tarvo_ingest::duckdb::open(dir / "warehouse.duckdb",
                                           tarvo_ingest::duckdb::Limits::for_this_machine(dir / "warehouse.tmp"));
    if (!conn) {
      std::fprintf(stderr, "%s\n", conn.error().chain().c_str());
      return 1;
    }
    // All records are built before the first measurement, so making the JSON is not part of either
    // rate.
    std::vector<Json> records;
    records.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) records.push_back(record(static_cast<std::int64_t>(i)));
    // Each slice size gets a table of its own, so the second run does not add to the rows of the
    // first.
    small = stage_all(*conn, *schema, records, 10'000, "bench_small");
    large = stage_all(*conn, *schema, records, 125'000, "bench_large");
  }
  std::printf("stage_rows_s=%.0f stage_rows_s_large=%.0f\n", small, large);
  // The connection was closed at the end of the block above, so the database file is no longer
  // open when its directory is removed.
  std::filesystem::remove_all(dir);
  return 0;
}
