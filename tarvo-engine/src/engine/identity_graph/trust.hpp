// engine/identity_graph/trust.hpp: the two settings that steer resolution
// besides the ID systems and mappings: the trust order of sources (a weight
// per source) and the cap on the records that may share one identifier value.
//
//   auto weights = trust(db);             // {source id → 100, 90, ...}
//   save_trust(db, {"b-id", "a-id"});     // most trusted first
//   auto most = cap(db);                  // 2 to 1000, 100 when unset
//
// Synchronous; each call reads or writes the control database once. A stored
// value that cannot be read is taken as unset, without complaint.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "errs/error.hpp"

namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::identity_graph {

inline constexpr std::uint32_t kMinCap = 2;
inline constexpr std::uint32_t kMaxCap = 1000;
inline constexpr std::uint32_t kDefaultCap = 100;

// The stored trust order (setting "identity_trust"), most trusted first;
// empty when unset or not a JSON array of strings.
std::expected<std::vector<std::string>, errs::Error> trust_order(control::ControlDb& db);

// Each listed source's weight: 100 − 10 × its place, never below 0; a source
// listed twice keeps the weight of its later place.
std::expected<std::map<std::string, std::int64_t>, errs::Error> trust(control::ControlDb& db);

// Stores the order as given (repeats kept) when every id is a source that
// takes part in identity; else "Source ID {} is not connected." and nothing
// is stored.
std::expected<void, errs::Error> save_trust(control::ControlDb& db, const std::vector<std::string>& source_ids);

// The stored cap (setting "identity_max_records_per_value"), 100 when unset,
// unreadable or out of range.
std::expected<std::uint32_t, errs::Error> cap(control::ControlDb& db);

// Stores a cap of 2 to 1000; any other refuses with the range sentence.
std::expected<void, errs::Error> save_cap(control::ControlDb& db, std::uint64_t value);

}  // namespace tarvo_engine::identity_graph
