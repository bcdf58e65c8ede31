#include "query/kernels/cohort.hpp"

#include <algorithm>
#include <functional>

namespace tarvo_query::kernels {

namespace {

struct PairKey {
  CohortBucket activity;
  CohortBucket cohort;
  friend bool operator==(const PairKey&, const PairKey&) = default;
};

struct PairHash {
  std::size_t operator()(const PairKey& k) const {
    const std::size_t a = std::hash<CohortBucket>{}(k.activity);
    const std::size_t b = std::hash<CohortBucket>{}(k.cohort);
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};

int bucket_compare(const CohortBucket& a, const CohortBucket& b) {
  if (a.index() != b.index()) return a.index() < b.index() ? -1 : 1;
  if (const auto* x = std::get_if<std::int64_t>(&a)) {
    const auto y = std::get<std::int64_t>(b);
    return *x < y ? -1 : *x > y ? 1 : 0;
  }
  const int c = std::get<std::string>(a).compare(std::get<std::string>(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

result::Value bucket_value(const CohortBucket& b) {
  if (const auto* i = std::get_if<std::int64_t>(&b)) return result::Value(*i);
  return result::Value(std::get<std::string>(b));
}

}  // namespace

bool bucket_less(const CohortBucket& a, const CohortBucket& b) { return bucket_compare(a, b) < 0; }

Table evaluate_cohort_hybrid(const std::vector<CohortSort>& sort,
                             const std::unordered_map<std::int64_t, CohortBucket>& people,
                             const std::vector<std::pair<CohortBucket, std::int64_t>>& pairs) {
  std::unordered_map<PairKey, std::uint64_t, PairHash> counts;
  if (!people.empty()) {
    for (const auto& [activity, person] : pairs) {
      auto it = people.find(person);
      if (it == people.end()) continue;
      counts[PairKey{activity, it->second}] += 1;
    }
  }
  std::vector<std::pair<PairKey, std::uint64_t>> entries(counts.begin(), counts.end());
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    for (const auto& s : sort) {
      int c = 0;
      if (s.key == "activity_bucket")
        c = bucket_compare(a.first.activity, b.first.activity);
      else if (s.key == "cohort_bucket")
        c = bucket_compare(a.first.cohort, b.first.cohort);
      else if (s.key == "active_people")
        c = a.second < b.second ? -1 : a.second > b.second ? 1 : 0;
      if (c != 0) return s.descending ? c > 0 : c < 0;
    }
    if (int c = bucket_compare(a.first.activity, b.first.activity); c != 0) return c < 0;
    return bucket_compare(a.first.cohort, b.first.cohort) < 0;
  });

  using result::ColumnDataType;
  const ColumnDataType bucket_type = entries.empty() || std::holds_alternative<std::int64_t>(entries[0].first.activity)
                                         ? ColumnDataType::Number
                                         : ColumnDataType::Date;
  Table t;
  t.columns.push_back(dimension_column("activity_bucket", "Activity Bucket", bucket_type));
  t.columns.push_back(dimension_column("cohort_bucket", "Cohort Bucket", bucket_type));
  t.columns.push_back(measure_column("active_people", "Active People"));
  t.rows.reserve(entries.size());
  for (const auto& [key, n] : entries) {
    result::Row row;
    row.reserve(3);
    row.append("activity_bucket", bucket_value(key.activity));
    row.append("cohort_bucket", bucket_value(key.cohort));
    row.append("active_people", result::Value(n));
    t.rows.push_back(std::move(row));
  }
  return t;
}

}  // namespace tarvo_query::kernels
