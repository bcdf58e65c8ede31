// query/kernels/retention.hpp: a retention table, from its cohorts' counts or
// counted in memory from raw rows.
//
//   auto table = kernels::retention_table(cohorts, {"2025-01-06", "2025-01-13"}, 1);
//   auto counted = kernels::evaluate_retention(rows, {"2025-01-06", "2025-01-13"}, 4, /*on_or_after=*/false, 1);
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

// A cohort that someone entered: its bucket (0 … C−1), its size and the
// people retained in each period 0 … P (period 0 is the size).
struct RetentionCohort {
  std::int32_t bucket = 0;
  std::uint64_t size = 0;
  std::vector<std::uint64_t> retained;
};

// Columns cohort_date, period, cohort_size, retained_users, retention_pct;
// a row per period of each cohort, in the order given (bucket order). With
// `today_bucket`, a cohort's period k whose bucket (cohort + k) comes after
// it has null retained users and null retention.
Table retention_table(const std::vector<RetentionCohort>& cohorts, const std::vector<std::string>& cohort_labels,
                      std::optional<std::int32_t> today_bucket = {});

// The table of the raw rows: P + 1 rows per cohort that someone entered.
Table evaluate_retention(std::vector<RetentionEventRow>& rows, const std::vector<std::string>& cohort_labels,
                         std::uint32_t periods, bool on_or_after, std::optional<std::int32_t> today_bucket = {});

}  // namespace tarvo_query::kernels
