// Fuzz target: a custom destination file loaded as the engine loads one a
// user saves (DestinationFile::load_custom: the connector part and every
// rule of the objects and actions), then what the engine builds from a
// loaded one: its description and each object's effective parts for every
// choice.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "ingest/destination/destination_file.hpp"

void fuzz::run_one(std::string_view input) {
  auto file = tarvo_ingest::destination::DestinationFile::load_custom(input);
  if (!file) {
    // A refused file always says why.
    if (file.error().problems.empty()) std::abort();
    return;
  }
  auto info = file->info();
  if (info.objects.size() != file->objects.size() || info.actions.size() != file->actions.size()) std::abort();
  for (const auto& [name, object] : file->objects) {
    // A file that loads has a shape for each choice, or one without a choice.
    if (!object.operation) {
      if (!object.shape(std::nullopt)) std::abort();
      continue;
    }
    for (const auto& [choice, spec] : object.operation->choices)
      if (!object.shape(choice)) std::abort();
  }
}
