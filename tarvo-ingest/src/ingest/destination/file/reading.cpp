#include "ingest/destination/file/reading.hpp"

#include <nlohmann/json.hpp>

namespace tarvo_ingest::destination::reading {

bool any_value(decode::Context& c, const decode::Node& n, Json& out) {
  nlohmann::ordered_json j;
  if (!decode::decode_json(c, n, j)) return false;
  out = std::make_shared<const nlohmann::ordered_json>(std::move(j));
  return true;
}

bool value_or_absent(decode::Context& c, const decode::Node& n, Json& out) {
  if (decode::is_null(c, n)) {
    out.reset();
    return true;
  }
  return any_value(c, n, out);
}

bool mapping_value(decode::Context& c, const decode::Node& n, Json& out) {
  if (!decode::expect_mapping(c, n)) return false;
  // Every repeated key is refused, so no written value is silently dropped.
  if (std::size_t repeat = decode::first_repeated_key(n); repeat < n.entries().size())
    return decode::duplicate_key(c, n.entries()[repeat]);
  return any_value(c, n, out);
}

}  // namespace tarvo_ingest::destination::reading
