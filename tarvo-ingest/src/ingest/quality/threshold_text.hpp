// ingest/quality/threshold_text.hpp: how one comparison term of a data-quality
// threshold is shown to the user ("min >= 100", "max < 0.5").
#pragma once
#include <optional>
#include <string>

namespace tarvo_ingest::quality::threshold {

struct Term {
  std::string op;               // a comparison operator such as ">="
  std::optional<double> bound;  // none: the term has nothing to show
};

// "{op} {bound}", or none when the term has no bound. Whole bounds below
// 10^15 print without a decimal point (-0 as 0); others print in the
// shortest plain decimal that reads back the same, never with an exponent;
// NaN, inf and -inf print as such.
std::optional<std::string> describe_term(const Term& term);

}  // namespace tarvo_ingest::quality::threshold
