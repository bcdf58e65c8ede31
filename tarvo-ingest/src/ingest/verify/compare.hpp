// ingest/verify/compare.hpp: judging a connector's daily totals against the
// source's own reporting numbers.
//
//   std::vector<std::string> metrics = {"spend", "clicks"};
//   Totals source = {{"2024-05-01", {100.0, 40}}, {"2024-05-02", {80.0, 31}}};
//   Totals local = {{"2024-05-01", {98.5, 40}}};
//   auto c = compare(metrics, source, local, "2024-05-02", 0.02);
//   c.status;                   // Passed: only 2024-05-01 is settled
//   c.metrics[0].daily[1];      // 2024-05-02, Skipped: still settling
//
// The source's numbers are the reference. Days from the first settling day
// on may still be revised by the source: they are listed but not judged and
// not counted in the totals. A value a map does not hold counts as 0.
// Values are compared rounded to two decimals, within a relative tolerance.
#pragma once
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/verify/verification.hpp"

namespace tarvo_ingest::verify {

// Day ("%Y-%m-%d") to one value per metric, in the metrics' order.
using Totals = std::map<std::string, std::vector<double>, std::less<>>;

struct Comparison {
  CheckStatus status = CheckStatus::Skipped;
  std::vector<MetricCheck> metrics;  // in the metrics' order
};

// `tolerance` is a fraction: 0.02 lets the warehouse differ by two per cent.
// Only Passed, Failed and Skipped come out; it never fails.
Comparison compare(const std::vector<std::string>& metrics, const Totals& source, const Totals& local,
                   std::string_view first_settling_day, double tolerance);

// The earlier of `day` (the current day in the verification's zone) and the
// calendar date of `now` in UTC; the first settling day is counted back from
// it.
std::chrono::year_month_day settling_from(std::chrono::system_clock::time_point now, std::chrono::year_month_day day);

}  // namespace tarvo_ingest::verify
