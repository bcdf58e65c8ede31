// contracts/resource.hpp: what a producing run changed in its data.
#pragma once
#include <cstdint>
#include <expected>

#include <nlohmann/json_fwd.hpp>

namespace decode {
template <class T>
class Struct;
template <class T>
struct Tag;
}  // namespace decode

namespace tarvo_contracts::resource {

struct ChangeSummary {
  std::uint64_t rows_inserted = 0;
  std::uint64_t rows_updated = 0;
  std::uint64_t rows_deleted = 0;
  bool schema_changed = false;

  bool operator==(const ChangeSummary&) const = default;

  // No rows touched and the same shape: a run that changed nothing.
  bool is_empty() const;
};

// {"rows_inserted":…,"rows_updated":…,"rows_deleted":…,"schema_changed":…},
// always all four keys in this order.
nlohmann::ordered_json to_json_value(const ChangeSummary& changes);

// How a summary is read (decode/decoder.hpp): an object (every key optional,
// counts default to 0 and schema_changed to false) or an array of the four
// values.
const decode::Struct<ChangeSummary>& decode_shape(decode::Tag<ChangeSummary>);

}  // namespace tarvo_contracts::resource
