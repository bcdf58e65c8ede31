#include "query/execute/options.hpp"

#include <fmt/format.h>

namespace tarvo_query::execute {

std::expected<void, error::QueryError> MemoryBudget::take(std::uint64_t bytes) {
  if (bytes > limit_ || used_ > limit_ - bytes) return std::unexpected(exceeded());
  used_ += bytes;
  if (used_ > peak_) peak_ = used_;
  return {};
}

error::QueryError MemoryBudget::exceeded() const {
  // Rounded up, so that a budget of a few bytes still names a whole number.
  const std::uint64_t mib = (limit_ + (1u << 20) - 1) >> 20;
  return error::QueryError::unsupported(fmt::format(
      "This report needs more than {} MiB to count its events; shorten the date range or add filters.", mib));
}

}  // namespace tarvo_query::execute
