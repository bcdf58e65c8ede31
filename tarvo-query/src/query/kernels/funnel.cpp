#include "query/kernels/funnel.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace tarvo_query::kernels {

namespace {

struct Accumulator {
  std::vector<std::uint64_t> counts;            // per step, from step 1 at [0]
  std::vector<std::vector<std::int64_t>> gaps;  // likewise
  explicit Accumulator(std::size_t steps) : counts(steps, 0), gaps(steps) {}
};

struct Attempt {
  std::size_t reached = 0;
  std::vector<std::int64_t> gaps;
};

// One attempt of the unit [first, last) from its entry row `entry`.
void attempt_from(const FunnelSettings& s, const std::vector<FunnelEventRow>& ev, std::size_t entry, std::size_t last,
                  Attempt& out) {
  const std::size_t steps = s.step_labels.size();
  const std::int64_t deadline = saturating_add(ev[entry].time_ms, s.window);
  std::int64_t prev = ev[entry].time_ms;
  out.reached = 1;
  out.gaps.assign(1, 0);
  std::size_t pos = entry;
  for (std::size_t k = 2; k <= steps; ++k) {
    const std::uint32_t bit = std::uint32_t{1} << (k - 1);
    bool matched = false;
    for (std::size_t j = pos + 1; j < last; ++j) {
      const auto& row = ev[j];
      if (row.time_ms > deadline) return;
      const bool in_order = s.allow_same_time ? row.time_ms >= prev : row.time_ms > prev;
      if (!in_order || (row.step_mask & bit) == 0) continue;
      out.gaps.push_back(saturating_sub(row.time_ms, prev));
      prev = row.time_ms;
      out.reached = k;
      pos = j;
      matched = true;
      break;
    }
    if (!matched) return;
  }
}

double median_of(std::vector<std::int64_t>& gaps) {
  std::sort(gaps.begin(), gaps.end());
  const std::size_t n = gaps.size();
  if (n % 2 == 1) return static_cast<double>(gaps[n / 2]);
  return (static_cast<double>(gaps[n / 2 - 1]) + static_cast<double>(gaps[n / 2])) * 0.5;
}

result::Value percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return {};
  return rounded(static_cast<double>(part) / static_cast<double>(whole) * 100.0, 2);
}

}  // namespace

std::expected<Table, error::QueryError> evaluate_funnel_with_breakdowns(const FunnelSettings& s,
                                                                        std::vector<FunnelEventRow>& ev,
                                                                        const std::vector<std::string>& labels) {
  const std::size_t steps = s.step_labels.size();
  if (steps < 2 || steps > 32)
    return std::unexpected(error::QueryError::invalid_query("Funnel requires between 2 and 32 steps."));

  if (!s.time_field_known) {
    return std::unexpected(
        error::QueryError::missing_field(fmt::format("Dataset \"{}\" has no field \"{}\".", s.dataset, s.time_field)));
  }

  std::sort(ev.begin(), ev.end(), [](const FunnelEventRow& a, const FunnelEventRow& b) {
    if (a.entity_key != b.entity_key) return a.entity_key < b.entity_key;
    if (a.constant_key != b.constant_key) return a.constant_key < b.constant_key;
    if (a.time_ms != b.time_ms) return a.time_ms < b.time_ms;
    return a.step_mask < b.step_mask;
  });

  const bool by_label = !labels.empty();
  Accumulator single(steps);
  std::map<std::string, Accumulator, std::less<>> per_label;
  Attempt kept, trial;

  for (std::size_t first = 0; first < ev.size();) {
    std::size_t last = first + 1;
    while (last < ev.size() && ev[last].entity_key == ev[first].entity_key &&
           ev[last].constant_key == ev[first].constant_key)
      ++last;
    std::size_t entry = first;
    while (entry < last && (ev[entry].step_mask & 1u) == 0) ++entry;
    if (entry < last) {
      attempt_from(s, ev, entry, last, kept);
      if (s.total_entries) {
        for (std::size_t e = entry + 1; e < last && kept.reached < steps; ++e) {
          if ((ev[e].step_mask & 1u) == 0) continue;
          attempt_from(s, ev, e, last, trial);
          if (trial.reached > kept.reached) std::swap(kept, trial);
        }
      }
      Accumulator* acc = &single;
      if (by_label) {
        const std::int32_t index = ev[entry].breakdown_index;
        const std::string_view label = index >= 1 && static_cast<std::size_t>(index) <= labels.size()
                                           ? std::string_view(labels[static_cast<std::size_t>(index) - 1])
                                           : std::string_view("(none)");
        auto it = per_label.find(label);
        if (it == per_label.end()) it = per_label.emplace(std::string(label), Accumulator(steps)).first;
        acc = &it->second;
      }
      for (std::size_t i = 0; i < kept.reached; ++i) {
        acc->counts[i] += 1;
        acc->gaps[i].push_back(kept.gaps[i]);
      }
    }
    first = last;
  }

  const double divisor = s.time_is_timestamp ? 1'000'000.0 : 1'000.0;

  Table t;
  using result::ColumnDataType;
  if (by_label) t.columns.push_back(dimension_column("breakdown", s.breakdown_field, ColumnDataType::String));
  t.columns.push_back(dimension_column("step", "Step", ColumnDataType::Number));
  t.columns.push_back(dimension_column("event", "Event", ColumnDataType::String));
  t.columns.push_back(measure_column("users", "Users"));
  t.columns.push_back(measure_column("conversion_overall", "Overall Conversion %"));
  t.columns.push_back(measure_column("conversion_from_previous", "Step Conversion %"));
  t.columns.push_back(measure_column("median_seconds_from_previous", "Median Step Seconds"));

  auto emit = [&](const std::string* label, Accumulator& acc) {
    for (std::size_t j = 0; j < steps; ++j) {
      result::Row row;
      row.reserve(by_label ? 7 : 6);
      if (label) row.append("breakdown", result::Value(*label));
      row.append("step", result::Value(static_cast<std::uint64_t>(j + 1)));
      row.append("event", result::Value(s.step_labels[j]));
      row.append("users", result::Value(acc.counts[j]));
      row.append("conversion_overall", percent(acc.counts[j], acc.counts[0]));
      row.append("conversion_from_previous", percent(acc.counts[j], acc.counts[j == 0 ? 0 : j - 1]));
      row.append("median_seconds_from_previous",
                 acc.gaps[j].empty() ? result::Value() : rounded(median_of(acc.gaps[j]) / divisor, 2));
      t.rows.push_back(std::move(row));
    }
  };
  if (by_label) {
    for (auto& [label, acc] : per_label) emit(&label, acc);
  } else {
    emit(nullptr, single);
  }
  return t;
}

}  // namespace tarvo_query::kernels
