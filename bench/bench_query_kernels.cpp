// Throughput of the funnel and retention kernels alone, in million events per
// second on one core, over seeded events shaped like a year of product data:
// 10 million events of 500,000 people of skewed activity. The events are
// copied before each run (the kernels sort them in place) and the copy is not
// timed; the figure is the median of five runs. peak_kernel_mib is what the
// event rows of the largest run hold, against the default budget of a run.
//
//   bench_query_kernels [events]
//   funnel_kernel_meps=… retention_kernel_meps=… peak_kernel_mib=… budget_mib=1024
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "query/execute/options.hpp"
#include "query/kernels/funnel.hpp"
#include "query/kernels/retention.hpp"

namespace {

using namespace tarvo_query;

constexpr std::int64_t kYearUs = 365LL * 86'400'000'000LL;
constexpr std::int64_t kWeekUs = 7LL * 86'400'000'000LL;

// A person drawn with a skew: a few people make most of the events.
std::int64_t skewed_person(std::mt19937_64& rng, std::int64_t people) {
  const double u = std::uniform_real_distribution<double>(0, 1)(rng);
  return static_cast<std::int64_t>(std::pow(u, 3.0) * static_cast<double>(people));
}

template <class F>
double median_seconds(F&& run) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) times.push_back(run());
  std::sort(times.begin(), times.end());
  return times[2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  constexpr std::int64_t kPeople = 500'000;
  std::mt19937_64 rng(20261228);

  // Four steps of falling frequency; most events are of none of them.
  std::vector<kernels::FunnelEventRow> funnel(n);
  std::vector<kernels::RetentionEventRow> retention(n);
  std::discrete_distribution<int> step({40, 20, 10, 5, 25});
  std::uniform_int_distribution<std::int64_t> when(0, kYearUs - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t person = skewed_person(rng, kPeople);
    const std::int64_t t = when(rng);
    const int s = step(rng);
    funnel[i] = {person, 0, t, s < 4 ? (1u << s) : 0u, 0};
    const auto week = static_cast<std::int32_t>(t / kWeekUs) % 12;
    retention[i] = {person, week, static_cast<std::uint8_t>(s == 0 ? 1 : 2)};
  }

  kernels::FunnelSettings settings{.dataset = "events",
                                   .time_field = "event_time",
                                   .time_is_timestamp = true,
                                   .step_labels = {"Visit", "Signup", "Trial", "Purchase"},
                                   .window = kWeekUs};
  const std::vector<std::string> none;
  std::size_t sink = 0;
  const double funnel_s = median_seconds([&] {
    auto events = funnel;
    const auto start = std::chrono::steady_clock::now();
    auto t = kernels::evaluate_funnel_with_breakdowns(settings, events, none);
    const auto end = std::chrono::steady_clock::now();
    sink += t ? t->rows.size() : 0;
    return std::chrono::duration<double>(end - start).count();
  });
  std::vector<std::string> labels;
  for (int w = 0; w < 12; ++w) labels.push_back(fmt::format("week {}", w));
  const double retention_s = median_seconds([&] {
    auto rows = retention;
    const auto start = std::chrono::steady_clock::now();
    auto t = kernels::evaluate_retention(rows, labels, 11, false);
    const auto end = std::chrono::steady_clock::now();
    sink += t.rows.size();
    return std::chrono::duration<double>(end - start).count();
  });

  const double peak_mib = static_cast<double>(std::max(funnel.capacity() * sizeof(kernels::FunnelEventRow),
                                                       retention.capacity() * sizeof(kernels::RetentionEventRow))) /
                          (1 << 20);
  fmt::print("funnel_kernel_meps={:.2f} retention_kernel_meps={:.2f} peak_kernel_mib={:.0f} budget_mib={} rows={}\n",
             static_cast<double>(n) / funnel_s / 1e6, static_cast<double>(n) / retention_s / 1e6, peak_mib,
             execute::kDefaultMemoryBudgetBytes >> 20, sink);
  return 0;
}
