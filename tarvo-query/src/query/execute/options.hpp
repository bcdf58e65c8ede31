// query/execute/options.hpp: what the caller of a query run decides, and the
// memory a run may hold.
//
//   execute::ExecuteOptions options{.row_limit = 500};
//   execute::MemoryBudget budget(options.memory_budget_bytes);
//   if (auto r = budget.take(rows.capacity() * sizeof(Event)); !r) return std::unexpected(r.error());
//
// A budget counts the bytes a run keeps while it reads: raw rows, interned
// keys and labels. Reading stops at the budget and the run fails as
// `Unsupported` (not `OutOfMemory`, which the caller's read retry would
// repeat) with a sentence that tells the user how to make the report
// smaller. One budget belongs to one run on one thread.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>

#include "query/error/query_error.hpp"

namespace tarvo_query::execute {

inline constexpr std::uint64_t kDefaultMemoryBudgetBytes = std::uint64_t{1} << 30;  // 1 GiB

struct ExecuteOptions {
  // Replaces the compiled query's own limit when given.
  std::optional<std::uint64_t> row_limit;
  std::uint64_t memory_budget_bytes = kDefaultMemoryBudgetBytes;
};

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t limit_bytes) : limit_(limit_bytes) {}

  // Counts `bytes` more; past the limit nothing is counted and the run's
  // error is returned: "This report needs more than {} MiB to count its
  // events; shorten the date range or add filters."
  std::expected<void, error::QueryError> take(std::uint64_t bytes);
  // Gives back bytes counted before (a buffer freed or shrunk).
  void give_back(std::uint64_t bytes) { used_ = bytes > used_ ? 0 : used_ - bytes; }

  std::uint64_t used() const { return used_; }
  std::uint64_t peak() const { return peak_; }
  std::uint64_t limit() const { return limit_; }
  error::QueryError exceeded() const;

 private:
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
  std::uint64_t peak_ = 0;
};

}  // namespace tarvo_query::execute
