// identity/publish.hpp: the work database of an identity run, the moves of
// tables between it and the warehouse, the resolution step with the Customer
// List, and the three ways the warehouse's `identity` schema changes.
//
//   auto work = publish::WorkDb::open(workspace_dir, 512 << 20);
//   auto previous = publish::load_inputs(reader, records_sql, work->conn());
//   auto summary = publish::resolve(work->conn(), config, *previous, now_ms);
//   publish::publish(writer, work->conn(), *summary, started);  // one swap
//
// A WorkDb belongs to one run on one thread and removes its files when it
// goes. Publishing stages every table under a `next_` (or `inc_`) name first
// and changes the published tables in one transaction, so readers see one
// run's outputs or the next run's, never a mixture; the caller holds the
// warehouse writer's lock for the whole of `publish`, `publish_incremental`
// and `clear`.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "duck/duck.hpp"
#include "errs/error.hpp"
#include "identity/config.hpp"
#include "identity/incremental.hpp"
#include "identity/store.hpp"

namespace tarvo_identity::publish {

class WorkDb {
 public:
  // Removes what a killed run left at the three paths, then opens the work
  // database with the budget (whole MiB), two threads and 4 GB of spill.
  static std::expected<WorkDb, errs::Error> open(const std::filesystem::path& folder, std::uint64_t budget_bytes);
  WorkDb(WorkDb&&) noexcept = default;
  WorkDb& operator=(WorkDb&&) = delete;
  ~WorkDb();

  duck::Connection& conn() { return *conn_; }
  const std::filesystem::path& database() const { return database_; }

 private:
  WorkDb(std::filesystem::path database, std::filesystem::path wal, std::filesystem::path temp)
      : database_(std::move(database)), wal_(std::move(wal)), temp_(std::move(temp)) {}
  std::filesystem::path database_;
  std::filesystem::path wal_;
  std::filesystem::path temp_;
  std::optional<duck::Connection> conn_;
};

struct RunSummary {
  std::string run_at;
  std::int64_t records = 0;
  std::int64_t identifiers = 0;
  std::int64_t profiles = 0;
  std::int64_t changes = 0;
};

// Copies the rows of `query` on `source` into `schema`.`table` of
// `destination`, created with the query's exact column types; the rows move
// chunk by chunk, never through SQL text. The number of rows copied.
std::expected<std::uint64_t, errs::Error> copy_table(duck::Connection& source, std::string_view query,
                                                     duck::Connection& destination, std::string_view schema,
                                                     std::string_view table);

// The same for an answer a few thousand rows long, such as an incremental
// run's records: the query runs to its end on all of the source's threads
// before its rows move, where a streamed answer is read on one thread.
std::expected<std::uint64_t, errs::Error> copy_small_table(duck::Connection& source, std::string_view query,
                                                           duck::Connection& destination, std::string_view schema,
                                                           std::string_view table);

// The same into a temporary table of `destination`: its rows stay in memory
// and, beyond the budget, in the temporary files, rather than being
// compressed into the database file when the copy commits.
std::expected<std::uint64_t, errs::Error> copy_temp_table(duck::Connection& source, std::string_view query,
                                                          duck::Connection& destination, std::string_view table);

// `records` (a temporary table: a run reads it and drops it with the work
// database) and, when identifiers were published before, `previous` in the
// work database; whether they were.
std::expected<bool, errs::Error> load_inputs(duck::Connection& warehouse, std::string_view records_query,
                                             duck::Connection& work);

// "{configuration text}|{records digest}|{previous flag}".
std::expected<std::string, errs::Error> fingerprint(duck::Connection& work, const config::IdentityConfig& config,
                                                    bool previous);

// Resolves `records` (with `previous` when the flag says so), builds the
// index tables and the Customer List, and counts the outputs; the
// resolution's own report goes to `report` when one is given. Outputs that
// gather lists are built in slices of about `rows_per_slice` rows (the
// Customer List's core values in slices of half as many records, and its
// rows of half as many persons).
std::expected<RunSummary, errs::Error> resolve(duck::Connection& work, const config::IdentityConfig& config,
                                               bool previous, std::int64_t run_at_ms,
                                               store::RunReport* report = nullptr,
                                               std::uint64_t rows_per_slice = store::RunInputs{}.rows_per_slice);

// Replaces the published outputs with the work database's and records the run.
// The outputs are staged three at a time, on connections of its own to both
// databases besides the two given, and the work database's cache is let go
// while they are: its memory is held to `lane_bytes` for each copy running.
std::expected<void, errs::Error> publish(duck::Connection& warehouse, duck::Connection& work, const RunSummary& summary,
                                         std::chrono::steady_clock::time_point started,
                                         std::uint64_t lane_bytes = 64ull << 20);

// Replaces the patch's persons and records with the work database's rows.
std::expected<void, errs::Error> publish_incremental(duck::Connection& warehouse, duck::Connection& work,
                                                     const RunSummary& summary,
                                                     std::chrono::steady_clock::time_point started,
                                                     const incremental::Patch& patch);

// Empties `customer_identifiers` and drops the evidence, profiles and list.
std::expected<void, errs::Error> clear(duck::Connection& warehouse);

}  // namespace tarvo_identity::publish
