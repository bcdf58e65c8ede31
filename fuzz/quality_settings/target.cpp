// Fuzz target: what a user types into a data-quality check: the text as a
// threshold (its canonical text must read back to the same), as a time and a
// type name, and as a check's settings through every kind's validation and
// the SQL pieces built from them.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ingest/quality/kinds.hpp"
#include "ingest/quality/quality.hpp"
#include "ingest/quality/threshold.hpp"

namespace quality = tarvo_ingest::quality;

void fuzz::run_one(std::string_view input) {
  if (auto t = quality::threshold::parse(input)) {
    auto again = quality::threshold::parse(t->describe());
    if (!again || again->describe() != t->describe()) std::abort();
  } else if (t.error().empty()) {
    std::abort();
  }
  (void)quality::parse_time(input);
  volatile std::size_t n = quality::bigquery_type(input).size() + quality::kinds::lower(input).size();
  (void)n;
  const auto settings = nlohmann::ordered_json::parse(input, nullptr, false);
  if (settings.is_discarded()) return;
  for (int k = 0; k <= static_cast<int>(quality::Kind::DeltaRowCount); ++k) {
    auto problem = quality::validate(static_cast<quality::Kind>(k), settings);
    if (problem && problem->empty()) std::abort();
  }
  (void)quality::kinds::missing_predicate(settings, "\"c\"");
  (void)quality::kinds::column_rule_sql(settings, quality::Target{"raw", "t"});
  (void)quality::threshold::at_most_or_threshold(settings, "null_rate");
}
