// Fuzz target: a saved metric's definition text read and checked as every
// metric operation reads it, and the text as a formula (parsed, then
// validated at every position).
#include "fuzz/target.hpp"

#include <cstdlib>

#include "decode/decoder.hpp"
#include "engine/control/metrics.hpp"
#include "engine/metrics/dates.hpp"
#include "engine/metrics/spec.hpp"

void fuzz::run_one(std::string_view input) {
  namespace spec = tarvo_engine::metrics::spec;
  namespace dates = tarvo_engine::metrics::dates;
  // The request's date, grain and comparison texts: a date that reads
  // writes back as a text that reads to the same day.
  if (auto d = dates::parse_date(input)) {
    auto again = dates::parse_date(dates::format_date(*d));
    if (!again || *again != *d) std::abort();
  }
  // The saved-metric and target request bodies.
  namespace cm = tarvo_engine::control::metrics;
  if (auto in = decode::from_json<cm::SavedMetricInput>(input); in && in->definition)
    (void)spec::parse_metric_spec(*in->definition);
  (void)decode::from_json<cm::SavedMetricPatch>(input);
  (void)decode::from_json<cm::MetricTargetInput>(input);
  (void)spec::parse_time_grain(input);
  (void)dates::parse_comparison_mode(input);
  if (auto d = spec::parse_metric_spec_text(input)) (void)spec::classify_series_kind(*d);
  auto tree = spec::parse_formula(input);
  if (tree) (void)spec::formula_has_ratio(*tree);
  for (std::size_t position : {0, 3, 12}) {
    auto v = spec::validate_metric_formula(input, position);
    // What validates at a position validates at every later one.
    if (v && !spec::validate_metric_formula(input, position + 1)) std::abort();
  }
}
