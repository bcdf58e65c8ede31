#include "query/kernels/funnel.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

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

// One attempt of the unit from its entry row `entry` when steps must follow
// one another in time: each step is the first later row that has its bit.
void attempt_in_order(const FunnelSettings& s, const std::vector<FunnelEventRow>& ev, std::size_t entry,
                      std::size_t last, Attempt& out) {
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
      if (row.time_ms <= prev || (row.step_mask & bit) == 0) continue;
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

// The rows of one instant of a unit, shared out among steps that may all
// happen at that instant: each step takes a row of its own, whichever row of
// the instant it is. Rows of equal mask are alike and lie side by side once
// sorted, so each run of them is one candidate with room for as many steps
// as it has rows. A step is taken when some sharing gives it and every step
// taken before a row each (augmenting paths), so which steps an instant
// holds does not hang on the order of its rows nor on the bits of steps
// after them.
class Instant {
 public:
  // Rows [begin, end) all have the same time; `step` (0-based) is the first
  // step they may take.
  void reset(const std::vector<FunnelEventRow>& ev, std::size_t begin, std::size_t end, std::size_t step) {
    runs_.clear();
    for (std::size_t i = begin; i < end; ++i) {
      if (runs_.empty() || runs_.back().mask != ev[i].step_mask) runs_.push_back({ev[i].step_mask, 0, 0});
      ++runs_.back().rows;
    }
    first_step_ = taken_ = step;
  }
  // Step `step` (0-based), the one after the last taken.
  bool take(std::size_t step) {
    seen_.assign(runs_.size(), false);
    if (!augment(step)) return false;
    taken_ = step + 1;
    return true;
  }

 private:
  struct Run {
    std::uint32_t mask;
    std::size_t rows;
    std::size_t used;
  };
  bool augment(std::size_t step) {
    const std::uint32_t bit = std::uint32_t{1} << step;
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      if ((runs_[r].mask & bit) == 0 || seen_[r]) continue;
      seen_[r] = true;
      if (runs_[r].used < runs_[r].rows) {
        ++runs_[r].used;
        run_of_[step] = r;
        return true;
      }
      // The run is full: it makes room if one of its steps can move to another run.
      for (std::size_t t = first_step_; t < taken_; ++t) {
        if (run_of_[t] == r && augment(t)) {
          run_of_[step] = r;
          return true;
        }
      }
    }
    return false;
  }
  std::vector<Run> runs_;
  std::vector<bool> seen_;
  std::array<std::size_t, 32> run_of_{};  // the run of each step taken at this instant
  std::size_t first_step_ = 0, taken_ = 0;
};

// One attempt of the unit [first, last) from its entry row `entry` when
// steps may share their time: instant after instant from the entry's, each
// takes as many of the next steps as its rows can hold, one row a step. The
// rows of the entry's instant sorted before it count too.
void attempt_same_time(const FunnelSettings& s, const std::vector<FunnelEventRow>& ev, std::size_t first,
                       std::size_t entry, std::size_t last, Instant& instant, Attempt& out) {
  const std::size_t steps = s.step_labels.size();
  const std::int64_t deadline = saturating_add(ev[entry].time_ms, s.window);
  std::int64_t prev = ev[entry].time_ms;
  out.reached = 0;
  out.gaps.clear();
  std::size_t begin = entry;
  while (begin > first && ev[begin - 1].time_ms == ev[entry].time_ms) --begin;
  while (begin < last && out.reached < steps) {
    const std::int64_t at = ev[begin].time_ms;
    if (at > deadline) return;
    std::size_t end = begin + 1;
    while (end < last && ev[end].time_ms == at) ++end;
    instant.reset(ev, begin, end, out.reached);
    while (out.reached < steps && instant.take(out.reached)) {
      out.gaps.push_back(saturating_sub(at, prev));
      prev = at;
      ++out.reached;
    }
    begin = end;
  }
}

void attempt_from(const FunnelSettings& s, const std::vector<FunnelEventRow>& ev, std::size_t first, std::size_t entry,
                  std::size_t last, Instant& instant, Attempt& out) {
  if (s.allow_same_time) {
    attempt_same_time(s, ev, first, entry, last, instant, out);
  } else {
    attempt_in_order(s, ev, entry, last, out);
  }
}

// The middle value, or the mean of the two middle values; the gaps are
// reordered, only as far as finding them needs.
double median_of(std::vector<std::int64_t>& gaps) {
  const std::size_t n = gaps.size();
  const auto upper = gaps.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(gaps.begin(), upper, gaps.end());
  if (n % 2 == 1) return static_cast<double>(*upper);
  const std::int64_t lower = *std::max_element(gaps.begin(), upper);
  return (static_cast<double>(lower) + static_cast<double>(*upper)) * 0.5;
}

result::Value percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return {};
  return percent_of(static_cast<double>(part) / static_cast<double>(whole));
}

// Below this many rows one thread sorts and counts; above it the work is
// shared by up to kThreads threads (the warehouse's own thread count).
constexpr std::size_t kParallelRows = std::size_t{1} << 16;
constexpr unsigned kThreads = 4;

unsigned threads_for(std::size_t rows) {
  if (rows < kParallelRows) return 1;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min<unsigned>({kThreads, cores, static_cast<unsigned>(rows / (kParallelRows / 2))});
}

// Runs work(0) … work(n - 1), each on a thread of its own but the last on
// the caller's; a thread that cannot start runs its work on the caller's.
void run_each(unsigned n, const std::function<void(unsigned)>& work) {
  std::vector<std::jthread> started;
  started.reserve(n);
  for (unsigned i = 0; i + 1 < n; ++i) {
    try {
      started.emplace_back(work, i);
    } catch (const std::system_error&) {
      work(i);
    }
  }
  if (n > 0) work(n - 1);
}

// Rows in unit order, then time, step mask and breakdown index: rows equal
// in all of these are alike for the count, so the order is the same however
// the sort is shared out.
struct RowLess {
  bool operator()(const FunnelEventRow& a, const FunnelEventRow& b) const {
    if (a.entity_key != b.entity_key) return a.entity_key < b.entity_key;
    if (a.constant_key != b.constant_key) return a.constant_key < b.constant_key;
    if (a.time_ms != b.time_ms) return a.time_ms < b.time_ms;
    if (a.step_mask != b.step_mask) return a.step_mask < b.step_mask;
    return a.breakdown_index < b.breakdown_index;
  }
};

// Sorts [first, last) in place with `parts` threads: the range is split at
// its median (every row of the left part sorting before every row of the
// right), each part split the same way, and the parts sorted at once.
void sort_rows(std::vector<FunnelEventRow>::iterator first, std::vector<FunnelEventRow>::iterator last,
               unsigned parts) {
  if (parts <= 1) {
    std::sort(first, last, RowLess{});
    return;
  }
  auto middle = first + (last - first) / 2;
  std::nth_element(first, middle, last, RowLess{});
  const unsigned left = parts / 2;
  run_each(2, [&](unsigned i) {
    if (i == 0) {
      sort_rows(first, middle, left);
    } else {
      sort_rows(middle, last, parts - left);
    }
  });
}

// The rows in RowLess order when their entity keys are close together
// (interned texts and dense person ids are): one pass puts every row into
// one of a thousand or so buckets of neighbouring keys, swapping rows in
// place so that each bucket's next row is written where the last one was,
// and then the buckets, each small enough to stay in the processor's cache,
// are sorted at once by `parts` threads. False, with the rows untouched,
// when the keys are too far apart for the buckets to come out even.
bool sort_in_buckets(std::vector<FunnelEventRow>& ev, unsigned parts) {
  constexpr std::size_t kBuckets = 1024;
  if (ev.size() < kBuckets || ev.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
  const auto [low, high] = std::ranges::minmax_element(
      ev, [](const FunnelEventRow& a, const FunnelEventRow& b) { return a.entity_key < b.entity_key; });
  const std::int64_t min_key = low->entity_key;
  const std::uint64_t span = static_cast<std::uint64_t>(high->entity_key) - static_cast<std::uint64_t>(min_key);
  if (span / 4 >= ev.size()) return false;
  unsigned shift = 0;
  while ((span >> shift) >= kBuckets) ++shift;
  auto bucket_of = [min_key, shift](const FunnelEventRow& r) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(r.entity_key) - static_cast<std::uint64_t>(min_key)) >>
                                    shift);
  };
  // next[b]: where bucket b's next row goes; bound[b + 1]: where it ends.
  std::array<std::uint32_t, kBuckets + 1> bound{};
  for (const auto& r : ev) ++bound[bucket_of(r) + 1];
  for (std::size_t b = 1; b <= kBuckets; ++b) bound[b] += bound[b - 1];
  std::array<std::uint32_t, kBuckets> next{};
  std::copy(bound.begin(), bound.end() - 1, next.begin());
  for (std::size_t b = 0; b < kBuckets; ++b) {
    while (next[b] < bound[b + 1]) {
      FunnelEventRow& here = ev[next[b]];
      const std::size_t home = bucket_of(here);
      if (home == b) {
        ++next[b];
      } else {
        std::swap(here, ev[next[home]++]);
      }
    }
  }
  // Each thread takes the next bucket not yet taken.
  std::atomic<std::size_t> taken{0};
  run_each(parts, [&](unsigned) {
    for (std::size_t b = taken++; b < kBuckets; b = taken++)
      std::sort(ev.begin() + bound[b], ev.begin() + bound[b + 1], RowLess{});
  });
  return true;
}

// The counts of the units of one stretch of the sorted rows.
struct Counted {
  explicit Counted(std::size_t steps) : single(steps) {}
  Accumulator single;
  std::map<std::string, Accumulator, std::less<>> per_label;
};

void count_units(const FunnelSettings& s, const std::vector<FunnelEventRow>& ev, std::size_t begin, std::size_t end,
                 const std::vector<std::string>& labels, Counted& out) {
  const std::size_t steps = s.step_labels.size();
  const bool by_label = !labels.empty();
  Attempt kept, trial;
  Instant instant;
  for (std::size_t first = begin; first < end;) {
    std::size_t last = first + 1;
    while (last < end && ev[last].entity_key == ev[first].entity_key && ev[last].constant_key == ev[first].constant_key)
      ++last;
    std::size_t entry = first;
    while (entry < last && (ev[entry].step_mask & 1u) == 0) ++entry;
    if (entry < last) {
      attempt_from(s, ev, first, entry, last, instant, kept);
      if (s.total_entries) {
        for (std::size_t e = entry + 1; e < last && kept.reached < steps; ++e) {
          if ((ev[e].step_mask & 1u) == 0) continue;
          attempt_from(s, ev, first, e, last, instant, trial);
          if (trial.reached > kept.reached) std::swap(kept, trial);
        }
      }
      Accumulator* acc = &out.single;
      if (by_label) {
        const std::int32_t index = ev[entry].breakdown_index;
        const std::string_view label = index >= 1 && static_cast<std::size_t>(index) <= labels.size()
                                           ? std::string_view(labels[static_cast<std::size_t>(index) - 1])
                                           : std::string_view("(none)");
        auto it = out.per_label.find(label);
        if (it == out.per_label.end()) it = out.per_label.emplace(std::string(label), Accumulator(steps)).first;
        acc = &it->second;
      }
      for (std::size_t i = 0; i < kept.reached; ++i) {
        acc->counts[i] += 1;
        acc->gaps[i].push_back(kept.gaps[i]);
      }
    }
    first = last;
  }
}

// The start of the unit that holds row `at`, or of the next one.
std::size_t unit_start(const std::vector<FunnelEventRow>& ev, std::size_t at) {
  while (at > 0 && at < ev.size() && ev[at].entity_key == ev[at - 1].entity_key &&
         ev[at].constant_key == ev[at - 1].constant_key)
    ++at;
  return std::min(at, ev.size());
}

void add_into(Accumulator& into, Accumulator& from) {
  for (std::size_t i = 0; i < into.counts.size(); ++i) {
    into.counts[i] += from.counts[i];
    into.gaps[i].insert(into.gaps[i].end(), from.gaps[i].begin(), from.gaps[i].end());
    from.gaps[i] = {};
  }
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

  const unsigned threads = threads_for(ev.size());
  if (ev.size() < kParallelRows || !sort_in_buckets(ev, threads)) sort_rows(ev.begin(), ev.end(), threads);

  // The sorted rows in stretches of whole units, each counted on its own.
  std::vector<std::size_t> bounds = {0};
  for (unsigned i = 1; i < threads; ++i) {
    bounds.push_back(std::max(bounds.back(), unit_start(ev, ev.size() * i / threads)));
  }
  bounds.push_back(ev.size());
  std::vector<Counted> counted(threads, Counted(steps));
  run_each(threads, [&](unsigned i) { count_units(s, ev, bounds[i], bounds[i + 1], labels, counted[i]); });
  const bool by_label = !labels.empty();
  Accumulator& single = counted[0].single;
  auto& per_label = counted[0].per_label;
  for (unsigned i = 1; i < threads; ++i) {
    add_into(single, counted[i].single);
    for (auto& [label, acc] : counted[i].per_label) {
      auto it = per_label.find(label);
      if (it == per_label.end()) {
        per_label.emplace(label, std::move(acc));
      } else {
        add_into(it->second, acc);
      }
    }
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
