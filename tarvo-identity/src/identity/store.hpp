// identity/store.hpp: the full identity run inside the work database.
//
//   store::RunInputs in{.records_table = "records", .previous_table = "previous"};
//   auto report = store::run(work, config, in, run_at_ms);  // counts and timings
//   auto counts = store::output_counts(work);              // rows of the four outputs
//
// Everything per record stays in SQL: the run numbers the records and their
// identifiers in work tables, reads only the graph into memory, resolves it,
// writes the decision back through appenders and builds the outputs
// (`out_identifiers`, `out_evidence`, `out_profiles`, `out_changes`) in SQL.
// The connection is the run's alone for the whole call; the work tables stay
// after it, whatever its outcome.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/error.hpp"
#include "identity/config.hpp"
#include "identity/resolve.hpp"

namespace duck {
class Connection;
}

namespace tarvo_identity::store {

// Table names written into the SQL as they are: the caller's own constants.
struct RunInputs {
  std::string records_table;
  std::optional<std::string> previous_table;
  // The outputs that gather lists are built in slices of about this many
  // (record, identifier) rows, so that DuckDB's list states, which do not
  // spill, stay within the work database's memory.
  std::uint64_t rows_per_slice = 500'000;
};

// The resolution's counts, with the run instant and the timings.
struct RunReport : resolve::Counts {
  std::string run_at;  // the run instant as DuckDB writes a TIMESTAMP
  double load_seconds = 0;
  double resolve_seconds = 0;
  double write_seconds = 0;
  // Bytes of the graph held in memory: the input lists and the decision.
  std::uint64_t graph_bytes = 0;
};

std::expected<RunReport, errs::Error> run(duck::Connection& work, const config::IdentityConfig& config,
                                          const RunInputs& inputs, std::int64_t run_at_ms);

// Lowers the work database's memory limit to `limit` (DuckDB's text, such as
// "32MiB") while it lives and gives the budget back when it goes. Either
// step failing only costs memory, never the run.
class CacheReleased {
 public:
  CacheReleased(duck::Connection& work, std::string_view limit);
  // The same, giving back `budget` (DuckDB's text) when it goes rather than
  // the limit it reads: DuckDB shows a limit of gigabytes to a tenth, and
  // that text set again would lower the limit a little at every use.
  CacheReleased(duck::Connection& work, std::string_view limit, std::string budget);
  CacheReleased(const CacheReleased&) = delete;
  CacheReleased& operator=(const CacheReleased&) = delete;
  ~CacheReleased();

 private:
  duck::Connection& work_;
  std::string budget_;
};

// Bounds of slices of [0, upper) of the numbers in the column `key` of the
// table `rows` that hold about `per` rows each: the first is 0 and the last
// at least `upper`.
std::expected<std::vector<std::uint64_t>, errs::Error> slice_bounds(duck::Connection& work, std::string_view rows,
                                                                    std::string_view key, std::uint64_t upper,
                                                                    std::uint64_t per);

// Rows of "out_identifiers", "out_evidence", "out_profiles" and "out_changes".
std::expected<std::map<std::string, std::int64_t>, errs::Error> output_counts(duck::Connection& work);

}  // namespace tarvo_identity::store
