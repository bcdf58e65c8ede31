// query/runtime/fetch.hpp: reading a plan's statements into the compact rows
// the kernels count.
//
//   auto stream = statement.stream();                       // prepared and bound by the caller
//   execute::MemoryBudget budget(options.memory_budget_bytes);
//   auto funnel = runtime::fetch_funnel_events(*stream, has_constant, has_breakdown, budget);
//
// Rows are read chunk by chunk as DuckDB streams them. Text keys are interned
// to small integers in order of first appearance (one interner shared by the
// two cohort statements, so a person keeps one id). The rows, interned keys
// and labels count against the run's memory budget: past it reading stops,
// what was read is freed and the run fails as Unsupported. A statement the
// caller's watchdog interrupts fails as Timeout; any other DuckDB failure,
// and a cell of a type the reader does not take, as Execution. Runs on the
// caller's thread.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "duck/duck.hpp"
#include "errs/error.hpp"
#include "query/error/query_error.hpp"
#include "query/execute/options.hpp"
#include "query/kernels/attribution.hpp"
#include "query/kernels/cohort.hpp"
#include "query/kernels/funnel.hpp"
#include "query/kernels/retention.hpp"
#include "query/kernels/table.hpp"

namespace tarvo_query::runtime {

// Text keys to ids 0, 1, 2 … in order of first appearance.
class KeyInterner {
 public:
  explicit KeyInterner(execute::MemoryBudget& budget) : budget_(budget) {}
  std::expected<std::int64_t, error::QueryError> intern(std::string_view key);
  std::size_t size() const { return ids_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  execute::MemoryBudget& budget_;
  std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>> ids_;
};

// A DuckDB failure of a plan's statement: Timeout for an interrupt, else
// Execution with DuckDB's text.
error::QueryError plan_failure(const errs::Error& failure);

// An integer cell as itself (UBIGINT up to 2^63 − 1, else "Entity key {}
// overflows i64"), a text through the interner, anything else "Unsupported
// entity key type: {}" with the cell's diagnostic text.
std::expected<std::int64_t, error::QueryError> read_entity_key(const duck::Vector& column, std::size_t row,
                                                               KeyInterner& interner);
// An integer, a text or a DATE ("YYYY-MM-DD") bucket; anything else (NULL
// and UBIGINT too) "Unsupported cohort bucket type: {}".
std::expected<kernels::CohortBucket, error::QueryError> read_cohort_bucket(const duck::Vector& column, std::size_t row);

// Rows as ordered maps with columns typed from the data: string once a text
// was seen, else date once a date was seen, else number; all dimensions.
std::expected<kernels::Table, error::QueryError> fetch_row_maps(duck::Stream& stream);

struct FunnelEvents {
  std::vector<kernels::FunnelEventRow> events;
  std::vector<std::string> labels;  // "(none)" for NULL, in order of first appearance
};
// Columns: entity key, time, step mask, [constant key], [breakdown].
std::expected<FunnelEvents, error::QueryError> fetch_funnel_events(duck::Stream& stream, bool has_constant,
                                                                   bool has_breakdown, execute::MemoryBudget& budget);

using CohortPeople = std::unordered_map<std::int64_t, kernels::CohortBucket>;
// Columns: person key, cohort bucket. A person on several rows keeps the
// lowest bucket, whatever order DuckDB sends the rows in.
std::expected<CohortPeople, error::QueryError> fetch_cohort_people(duck::Stream& stream, KeyInterner& interner,
                                                                   execute::MemoryBudget& budget);
using CohortPairs = std::vector<std::pair<kernels::CohortBucket, std::int64_t>>;
// Columns: activity bucket, person key.
std::expected<CohortPairs, error::QueryError> fetch_cohort_activity(duck::Stream& stream, KeyInterner& interner,
                                                                    execute::MemoryBudget& budget);

// The raw rows of a retention statement: entity_key (text), bucket_index
// (integer), role_mask (integer 0 to 255).
std::expected<std::vector<kernels::RetentionEventRow>, error::QueryError> fetch_retention_rows(
    duck::Stream& stream, execute::MemoryBudget& budget);

struct AttributionRows {
  std::vector<kernels::AttributionEventRow> rows;
  std::vector<std::string> channels;  // channel 1 first, in order of first appearance
};
// The raw rows of an attribution statement: entity_key (text), time_us,
// is_conversion, conversion_value, channel_val. A NULL channel, or a text
// that is empty after trimming white space, is no channel; a value of
// another type is named by its JSON text.
std::expected<AttributionRows, error::QueryError> fetch_attribution_rows(duck::Stream& stream,
                                                                         execute::MemoryBudget& budget);

}  // namespace tarvo_query::runtime
