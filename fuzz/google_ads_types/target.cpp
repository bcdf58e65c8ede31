// Fuzz target: a text as Google's discovery document, built into a type list
// for "v23" (a list that builds writes a text that reads back to the same
// list), and the same text as a stored type list (one that reads writes back
// to a text that reads to the same).
#include "fuzz/target.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "engine/google_ads_types/type_list.hpp"

namespace gt = tarvo_engine::google_ads_types;

namespace {

void written_reads_back(const gt::TypeList& list) {
  auto back = gt::read(gt::to_json(list));
  if (!back || *back != list) std::abort();
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  auto doc = nlohmann::ordered_json::parse(input, nullptr, false);
  if (!doc.is_discarded()) {
    auto list = gt::parse(doc, "v23");
    if (list) {
      if (list->format != gt::current_format || list->resources.empty()) std::abort();
      written_reads_back(*list);
    }
  }
  if (auto stored = gt::read(input)) written_reads_back(*stored);
}
