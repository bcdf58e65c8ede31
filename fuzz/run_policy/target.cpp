// Fuzz target: a stored model's run policy as it arrives in a request body
// or is read back from its row: a document that reads must write back to a
// document that reads as the same policy, its check must give a sentence or
// nothing, and a time of day must be one of the day's minutes.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/model_tables/policy.hpp"

namespace mt = tarvo_engine::model_tables;

void fuzz::run_one(std::string_view input) {
  if (auto minutes = mt::time_of_day(input); minutes && (minutes->count() < 0 || minutes->count() >= 24 * 60)) {
    std::abort();
  }
  auto read = mt::read_policy_text(input);
  if (!read) {
    if (read.error().empty()) std::abort();
    return;
  }
  auto again = mt::read_policy(mt::to_json(*read));
  if (!again || !(*again == *read)) std::abort();
  if (auto problem = read->check(); problem && problem->empty()) std::abort();
}
