// engine/identity_status/status.hpp: what the engine tells of identity
// resolution without running it: whether it is on, whether there is
// anything to resolve, the ID systems the User mappings bring and the
// status the identity screen shows (counts of the published tables).
//
//   auto s = identity::status(state);       // counts, the switch, running
//   auto on = identity::enabled(state);     // off only when identity_enabled is "false"
//
// Blocking: run it on the blocking pool. The runs themselves are
// engine/identity_run's.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "errs/error.hpp"

namespace tarvo_engine::api {
class EngineState;
}

namespace tarvo_engine::identity {

inline constexpr const char* kEnabledSetting = "identity_enabled";

struct IdentityLastRun {
  std::string run_at;  // UTC with milliseconds and "Z"
  std::int64_t records = 0;
  std::int64_t identifiers = 0;
  std::int64_t profiles = 0;
  std::int64_t changes = 0;
  double seconds = 0;
};

struct IdentityStats {
  std::int64_t total_profiles = 0;
  std::int64_t total_identifiers = 0;
  std::int64_t total_records = 0;
  double avg_identifiers_per_profile = 0;
  std::int64_t cross_source_profiles = 0;
  double cross_source_match_rate = 0;
  std::int64_t identified = 0;
  std::int64_t anonymous = 0;
};

// An ID system a User mapping brings: key, then (kind, normalisation).
using Registry = std::map<std::string, std::pair<std::string, std::string>>;

struct IdentityStatus {
  bool enabled = true;
  bool has_sources = false;
  bool running = false;
  std::optional<IdentityLastRun> last_run;
  std::optional<IdentityStats> stats;
  Registry id_systems;
};

// The built-in Email and Phone, then each User mapping's key system and
// identity columns' systems (by model id); a later entry replaces an
// earlier one of the same key.
std::expected<Registry, errs::Error> registry(api::EngineState& state);
std::expected<bool, errs::Error> enabled(api::EngineState& state);
// Whether there is anything to resolve: the Customer source records model,
// or at least one identity column mapping.
std::expected<bool, errs::Error> has_identity_inputs(api::EngineState& state);
std::expected<IdentityStatus, errs::Error> status(api::EngineState& state);

// round(part / whole × 1000) / 10; 0 when whole is 0.
double match_rate(std::int64_t part, std::int64_t whole);

}  // namespace tarvo_engine::identity
