// Fuzz target: a stream's stored schema text merged with an inferred
// proposal (infer::Proposal::merge_into_existing), the proposal learnt from
// the same input read as a row. The merged text must read back as a JSON
// array, and merging it again must add nothing and change nothing.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ingest/infer/proposal.hpp"

using Json = nlohmann::ordered_json;

void fuzz::run_one(std::string_view input) {
  namespace inf = tarvo_ingest::infer;
  inf::Proposal proposal;
  proposal.observe(Json{{"id", 1}, {"name", "a"}, {"at", "2026-01-31T10:00:00Z"}});
  const Json row = Json::parse(input.begin(), input.end(), nullptr, false);
  if (!row.is_discarded()) {
    proposal.observe(row);
    if (row.is_array()) {
      for (const auto& element : row) proposal.observe(element);
    }
  }
  auto [merged, added] = proposal.merge_into_existing(input);
  const Json back = Json::parse(merged, nullptr, false);
  if (back.is_discarded() || !back.is_array()) std::abort();
  auto [again, none] = proposal.merge_into_existing(merged);
  if (!none.empty() || again != merged) std::abort();
  volatile auto suggested = proposal.suggest_quality({}).freshness_column.size();
  (void)suggested;
}
