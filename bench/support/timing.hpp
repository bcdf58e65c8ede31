// support/timing.hpp: what the model benchmarks time and report.
//
//   double s = timing::seconds_of([&] { return work(); });  // -1 when the work said false
//   double mb = timing::peak_rss_mb();
//   double ms = timing::median(samples);   // of timing::ms_since(start) each
#pragma once
#include <algorithm>
#include <chrono>
#include <vector>

#include <sys/resource.h>

namespace timing {

// The seconds `work` took, or -1 when it answered false.
inline double seconds_of(const auto& work) {
  const auto start = std::chrono::steady_clock::now();
  if (!work()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The process's peak resident memory in MiB (getrusage gives kilobytes on Linux).
inline double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The milliseconds since `start`.
inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The middle sample (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace timing
