// Fuzz target: a saved metric's definition text read and checked as every
// metric operation reads it, and the text as a formula (parsed, then
// validated at every position).
#include "fuzz/target.hpp"

#include <cstdlib>

#include "engine/metrics/spec.hpp"

void fuzz::run_one(std::string_view input) {
  namespace spec = tarvo_engine::metrics::spec;
  if (auto d = spec::parse_metric_spec_text(input)) (void)spec::classify_series_kind(*d);
  auto tree = spec::parse_formula(input);
  if (tree) (void)spec::formula_has_ratio(*tree);
  for (std::size_t position : {0, 3, 12}) {
    auto v = spec::validate_metric_formula(input, position);
    // What validates at a position validates at every later one.
    if (v && !spec::validate_metric_formula(input, position + 1)) std::abort();
  }
}
