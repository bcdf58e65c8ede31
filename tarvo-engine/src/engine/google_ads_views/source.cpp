/*
 * Reads a source entry from JSON by a declared shape: the resource goes straight into its field,
 * while the conditions pass through read_where, which decodes them key by key.
 */
#include "engine/google_ads_views/source.hpp"

#include <nlohmann/json.hpp>

namespace tarvo_engine::google_ads_views {
namespace {

// The conditions object: every value a list. A condition named twice keeps
// its later list, as the catalogue's reader always has.
bool read_where(decode::Context& c, const decode::Node& n, Source& out) {
  if (n.kind != decode::Kind::Mapping) return c.invalid_type(n, "a map");
  std::map<std::string, std::vector<nlohmann::ordered_json>> where;
  for (const auto& entry : n.entries()) {
    std::string key(entry.key.view());
    // Pushed before the value is decoded and popped only on success, so a failure returns with the
    // key still on the context.
    c.push_key(key);
    std::vector<nlohmann::ordered_json> values;
    if (!decode::Codec<std::vector<nlohmann::ordered_json>>::decode(c, entry.value, values)) return false;
    c.pop();
    where[std::move(key)] = std::move(values);
  }
  // Stored only once each value has been read, so a failure on the way leaves out.where as it was.
  out.where = std::move(where);
  return true;
}

}  // namespace

const decode::Struct<Source>& decode_shape(decode::Tag<Source>) {
  static const auto shape = decode::Struct<Source>("Source", decode::Unknown::Refuse)
                                .required("resource", &Source::resource)
                                .custom("where", decode::Presence::Defaulted, read_where);
  return shape;
}

std::expected<Source, decode::Error> Source::deserialize(std::string_view json) {
  return decode::from_json<Source>(json);
}

}  // namespace tarvo_engine::google_ads_views
