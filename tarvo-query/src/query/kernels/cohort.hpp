// query/kernels/cohort.hpp: a cohort table joined in memory.
//
//   auto table = kernels::evaluate_cohort_hybrid({{"active_people", true}}, people, pairs);
//
// The database returns two flat lists, each person's cohort bucket and the
// distinct (activity bucket, person) pairs; the kernel counts the people of
// each (activity, cohort) pair through a hash map instead of making the
// database join them. Buckets order integers before texts, integers by value
// and texts bytewise. Pure; no state between calls.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "query/kernels/table.hpp"

namespace tarvo_query::kernels {

using CohortBucket = std::variant<std::int64_t, std::string>;
// Integers first, by value; then texts bytewise.
bool bucket_less(const CohortBucket& a, const CohortBucket& b);

struct CohortSort {
  std::string key;  // activity_bucket, cohort_bucket or active_people; others decide nothing
  bool descending = false;
};

// Columns activity_bucket, cohort_bucket, active_people; sorted stably by
// the sort list, then by activity and cohort bucket.
Table evaluate_cohort_hybrid(const std::vector<CohortSort>& sort,
                             const std::unordered_map<std::int64_t, CohortBucket>& people,
                             const std::vector<std::pair<CohortBucket, std::int64_t>>& pairs);

}  // namespace tarvo_query::kernels
