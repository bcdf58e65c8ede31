// ingest/duckdb/warehouse_open.hpp: opening the warehouse file and naming its tables.
//
//   auto limits = tarvo_ingest::duckdb::Limits::for_this_machine(root / "warehouse.tmp");
//   auto conn = tarvo_ingest::duckdb::open(root / "warehouse.duckdb", limits);
//   auto scratch = tarvo_ingest::duckdb::open_in_memory();   // a private, empty warehouse
//
// The warehouse runs sealed: no extension is installed or loaded on demand
// and SQL cannot read or write files outside the database file and its
// temporary folder. Every connection to it, clones included, reads and
// writes times in UTC, so a time with an offset loads as the same instant
// whatever the machine's zone.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errs/error.hpp"

namespace duck {
class Connection;
}

namespace tarvo_ingest::duckdb {

struct Limits {
  std::optional<std::filesystem::path> temp_dir;  // DuckDB's spill folder; none keeps DuckDB's default
  std::uint64_t memory_bytes = 0;
  unsigned threads = 1;

  // A quarter of the machine's memory but at least 512 MiB (2 GiB when the
  // size cannot be read); the available parallelism but at most 4 threads
  // (4 when it cannot be known).
  static Limits for_this_machine(std::filesystem::path temp_dir);
  // The same rule over given machine facts; nothing stands for "unknown".
  static Limits for_machine(std::filesystem::path temp_dir, std::optional<std::uint64_t> memory_bytes,
                            std::optional<unsigned> parallelism);
};

// Creates the temporary folder ("creating {}" on failure), then opens the
// database file, creating it when missing ("opening {}" on failure), and
// gives its first connection.
std::expected<duck::Connection, errs::Error> open(const std::filesystem::path& path, const Limits& limits);

// A new, empty in-memory database of its own (256 MiB, 2 threads, a spill
// folder of its own in the system's temporary folder, made when first
// needed and removed with the database) that goes with its last
// connection; DuckDB's error alone on failure.
std::expected<duck::Connection, errs::Error> open_in_memory();

// "schema"."name", each part quoted with inner double quotes doubled.
std::string qualified(std::string_view schema, std::string_view name);

// connector_sourceid12_stream: the middle part is the first 12 characters of
// the source id once its hyphens are removed. An empty stream gives the
// prefix shared by all raw tables of the source.
std::string raw_table_name(std::string_view connector, std::string_view source_id, std::string_view stream);

}  // namespace tarvo_ingest::duckdb
