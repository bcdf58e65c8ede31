#include "query/kernels/retention.hpp"

#include <algorithm>
#include <map>

namespace tarvo_query::kernels {

Table retention_table(const std::vector<RetentionCohort>& cohorts, const std::vector<std::string>& labels,
                      std::optional<std::int32_t> today_bucket) {
  using result::ColumnDataType;
  Table t;
  t.columns.push_back(dimension_column("cohort_date", "Cohort Date", ColumnDataType::Date));
  t.columns.push_back(dimension_column("period", "Period", ColumnDataType::Number));
  t.columns.push_back(measure_column("cohort_size", "Cohort Size"));
  t.columns.push_back(measure_column("retained_users", "Retained Users"));
  t.columns.push_back(measure_column("retention_pct", "Retention %"));
  for (const auto& cohort : cohorts) {
    const std::int32_t c = cohort.bucket;
    const std::uint64_t n = cohort.size;
    for (std::size_t k = 0; k < cohort.retained.size(); ++k) {
      result::Row row;
      row.reserve(5);
      row.append("cohort_date", result::Value(labels[static_cast<std::size_t>(c)]));
      row.append("period", result::Value(static_cast<std::uint64_t>(k)));
      row.append("cohort_size", result::Value(n));
      const bool future = today_bucket && static_cast<std::int64_t>(c) + static_cast<std::int64_t>(k) > *today_bucket;
      if (future) {
        row.append("retained_users", result::Value());
        row.append("retention_pct", result::Value());
      } else {
        row.append("retained_users", result::Value(cohort.retained[k]));
        row.append("retention_pct", percent_of(static_cast<double>(cohort.retained[k]) / static_cast<double>(n)));
      }
      t.rows.push_back(std::move(row));
    }
  }
  return t;
}

Table evaluate_retention(std::vector<RetentionEventRow>& rows, const std::vector<std::string>& labels,
                         std::uint32_t periods, bool on_or_after, std::optional<std::int32_t> today_bucket) {
  if (labels.empty()) return retention_table({}, labels, today_bucket);

  std::sort(rows.begin(), rows.end(), [](const RetentionEventRow& a, const RetentionEventRow& b) {
    if (a.entity_key != b.entity_key) return a.entity_key < b.entity_key;
    return a.bucket_index < b.bucket_index;
  });

  const auto cohorts = static_cast<std::int64_t>(labels.size());
  const std::size_t width = static_cast<std::size_t>(periods) + 1;
  // Per cohort that someone entered: its size and the retained count of each period 0 … P.
  std::map<std::int32_t, RetentionCohort> entered;
  std::vector<bool> returned(width);

  for (std::size_t first = 0; first < rows.size();) {
    std::size_t last = first + 1;
    while (last < rows.size() && rows[last].entity_key == rows[first].entity_key) ++last;
    std::optional<std::int32_t> cohort;
    for (std::size_t i = first; i < last && !cohort; ++i) {
      const auto& r = rows[i];
      if ((r.role_mask & 1u) != 0 && r.bucket_index >= 0 && r.bucket_index < cohorts) cohort = r.bucket_index;
    }
    if (cohort) {
      const std::int32_t c = *cohort;
      auto& entry = entered[c];
      if (entry.retained.empty()) entry = {c, 0, std::vector<std::uint64_t>(width, 0)};
      auto& counts = entry.retained;
      entry.size += 1;
      counts[0] += 1;
      std::fill(returned.begin(), returned.end(), false);
      std::int64_t furthest = 0;
      for (std::size_t i = first; i < last; ++i) {
        const auto& r = rows[i];
        if ((r.role_mask & 2u) == 0) continue;
        const std::int64_t d = static_cast<std::int64_t>(r.bucket_index) - c;
        if (d < 1) continue;
        if (on_or_after) {
          furthest = std::max(furthest, std::min<std::int64_t>(d, periods));
        } else if (d <= periods && !returned[static_cast<std::size_t>(d)]) {
          returned[static_cast<std::size_t>(d)] = true;
          counts[static_cast<std::size_t>(d)] += 1;
        }
      }
      for (std::int64_t k = 1; k <= furthest; ++k) counts[static_cast<std::size_t>(k)] += 1;
    }
    first = last;
  }

  std::vector<RetentionCohort> table;
  table.reserve(entered.size());
  for (auto& [c, entry] : entered) table.push_back(std::move(entry));
  return retention_table(table, labels, today_bucket);
}

}  // namespace tarvo_query::kernels
