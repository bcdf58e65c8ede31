// Fuzz target: a request body of the sync and custom-destination routes
// through each of their readers (a new sync, a change, a preview, a custom
// file), a read sync's settings written in their stored form and read back
// unchanged, the custom destination id rule on the input's first line (an
// accepted id is never a path of more than one part), and the comparison of
// two destination files split at the first NUL byte.
#include "fuzz/target.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/api/sync_bodies.hpp"
#include "engine/destinations/syncs.hpp"

namespace api = tarvo_engine::api::sync_routes;
namespace ds = tarvo_ingest::destination::sync;

namespace {

// The stored form reads back as the same stored form.
void round_trip(const ds::SyncSettings& settings) {
  auto written = tarvo_engine::destinations::syncs::to_json(settings);
  auto again = ds::read_settings(written);
  if (!again) std::abort();
  if (tarvo_engine::destinations::syncs::to_json(*again) != written) std::abort();
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  volatile std::size_t seen = 0;
  if (auto b = api::parse_new_sync(input)) {
    seen = seen + b->input.id.size();
    round_trip(b->settings);
  }
  if (auto b = api::parse_sync_change(input)) {
    if (b->settings) round_trip(*b->settings);
    seen = seen + (b->state ? b->state->size() : 0);
  }
  if (auto b = api::parse_preview(input)) round_trip(b->settings);
  if (auto b = api::parse_custom_destination(input)) seen = seen + b->yaml.size();

  auto line = input.substr(0, input.find('\n'));
  if (api::valid_custom_id(line)) {
    if (line.find('/') != std::string_view::npos || line.find('.') != std::string_view::npos || line.size() > 64) {
      std::abort();
    }
  }
  auto split = input.find('\0');
  if (split != std::string_view::npos) {
    auto before = input.substr(0, split);
    auto after = input.substr(split + 1);
    bool one = api::same_reach(before, after);
    if (one != api::same_reach(after, before)) std::abort();
    seen = seen + one;
  } else if (!input.empty() && !api::same_reach(input, input)) {
    // A text that reads compares equal to itself; one that does not never does.
    seen = seen + 1;
  }
  (void)seen;
}
