// Fuzz target: what the Ads Manager's edit routes and Google's place
// answers hand the engine. The first byte picks the reader: an edit body,
// a revert body, a stored state value, a suggestion answer or a typed
// place. A state value that reads is written and read back the same; the
// places suggested are well formed and each comes once; a typed place that
// passes passes again unchanged.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "decode/decoder.hpp"
#include "engine/google_ads_edits/actions.hpp"
#include "engine/google_ads_pull/locations.hpp"

namespace ge = tarvo_engine::google_ads_edits;
namespace gp = tarvo_engine::google_ads_pull;

void fuzz::run_one(std::string_view input) {
  if (input.empty()) return;
  const char pick = input.front();
  input.remove_prefix(1);
  switch (pick % 5) {
    case 0:
      (void)decode::from_json<ge::EditRequest>(input);
      break;
    case 1:
      (void)decode::from_json<ge::RevertRequest>(input);
      break;
    case 2: {
      auto value = nlohmann::ordered_json::parse(input, nullptr, false);
      if (value.is_discarded()) return;
      auto state = ge::read_state_value(value);
      if (!state) return;
      auto again = ge::read_state_value(ge::state_json(*state));
      if (!again || *again != *state) std::abort();
      break;
    }
    case 3: {
      auto found = gp::suggestions(input);
      if (!found) return;
      std::set<std::string> keys;
      for (const auto& place : *found) {
        const auto& key = place.at("key").get_ref<const std::string&>();
        if (!key.ends_with("~0") || !keys.insert(key).second) std::abort();
      }
      break;
    }
    default: {
      auto query = gp::place_query(input);
      if (query && gp::place_query(*query) != query) std::abort();
      break;
    }
  }
}
