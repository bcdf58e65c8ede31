// ingest/destination/file/reading.hpp: the few key readings of a destination file's
// records that a plain field table does not give. Meant for the .cpp files of
// this folder only: it pulls in the decoder's templates.
//
// Pure; the functions hold no state, so any thread may call them.
#pragma once
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "decode/decoder.hpp"

namespace tarvo_ingest::destination::reading {

using Json = std::shared_ptr<const nlohmann::ordered_json>;

// Any JSON value, null included, kept as written.
bool any_value(decode::Context& c, const decode::Node& n, Json& out);
// Any JSON value, where a null counts as left out (no pointer).
bool value_or_absent(decode::Context& c, const decode::Node& n, Json& out);
// A mapping of any values, order kept; a null is refused like any non-mapping.
bool mapping_value(decode::Context& c, const decode::Node& n, Json& out);

}  // namespace tarvo_ingest::destination::reading
