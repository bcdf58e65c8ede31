// ingest/destination/sync_names.hpp: the names by which JSON decoding errors refer
// to the records of a destination sync's settings, so that a message such as
// "invalid type: string \"x\", expected struct SyncSettings" reads the same
// wherever the records are decoded.
#pragma once
#include <cstdint>
#include <string_view>

namespace tarvo_ingest::destination::sync {

enum class SyncRecord : std::uint8_t {
  SyncSettings,
  SyncTarget,
  MappedValue,
  NullPolicy,
  // The user transforms that carry fields, in their order of declaration.
  Cast,
  DateFormat,
  Split,
  Join,
  DefaultIfNull,
  MapValues,
  // The run's drift record.
  Drift,
};

// "struct SyncSettings", "adjacently tagged enum NullPolicy",
// "struct variant UserTransform::Cast", "struct Drift", ...
std::string_view decoding_name(SyncRecord record);

}  // namespace tarvo_ingest::destination::sync
