// query/kernels/retention.hpp: a retention table counted in memory.
//
//   auto table = kernels::evaluate_retention(rows, {"2025-01-06", "2025-01-13"}, 4, /*on_or_after=*/false, 1);
//
// Each person's cohort is the lowest bucket in 0 … C−1 (C cohort labels)
// holding a cohort event (bit 0); a return (bit 1) d periods after it, with
// 1 ≤ d, retains the person in period d (`on`) or in every period up to d
// (`on_or_after`), P at most. Periods whose bucket lies after today's read
// null rather than 0 %: nobody could have come back yet. The rows are
// sorted in place. Pure; no state between calls.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/kernels/table.hpp"

namespace tarvo_query::kernels {

struct RetentionEventRow {
  std::int64_t entity_key = 0;
  std::int32_t bucket_index = 0;  // 0 is the bucket of the range start
  std::uint8_t role_mask = 0;     // bit 0 cohort event, bit 1 returning event
};

// Columns cohort_date, period, cohort_size, retained_users, retention_pct;
// P + 1 rows per cohort that someone entered, in bucket order. With
// `today_bucket`, a cohort's period k whose bucket (cohort + k) comes after
// it has null retained users and null retention.
Table evaluate_retention(std::vector<RetentionEventRow>& rows, const std::vector<std::string>& cohort_labels,
                         std::uint32_t periods, bool on_or_after, std::optional<std::int32_t> today_bucket = {});

}  // namespace tarvo_query::kernels
