// ingest/verify/verification.hpp: the outcome of comparing a source's own totals
// with the warehouse's, day by day, as the job runner hands it on to be
// stored.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo_ingest::verify {

enum class VerificationStatus { Passed, Failed, Error, Skipped };
// The outcome of one check: a metric on a day, a metric, a whole comparison.
using CheckStatus = VerificationStatus;

// "passed", "failed", "error" or "skipped".
std::string_view status_word(VerificationStatus status);

struct DayCheck {
  std::string day;
  double source = 0;  // the source's own total
  double local = 0;   // the warehouse's total
  std::optional<double> match_pct;
  VerificationStatus status = VerificationStatus::Skipped;
};

struct MetricCheck {
  std::string name;
  VerificationStatus status = VerificationStatus::Skipped;
  double source = 0;
  double local = 0;
  std::optional<double> match_pct;
  std::vector<DayCheck> daily;
};

struct Verification {
  std::string name;
  std::string label;
  std::string first_day;
  std::string last_day;
  double tolerance = 0;
  std::string settling_from;
  VerificationStatus status = VerificationStatus::Skipped;
  std::vector<MetricCheck> metrics;
  std::optional<std::string> message;
  std::vector<std::string> left_out;
};

}  // namespace tarvo_ingest::verify
