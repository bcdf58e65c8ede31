// engine/google_ads_views/source.hpp: one source entry of a Google Ads view: the
// mirrored resource type that fills the view and the conditions its objects
// must meet.
//
//   auto s = google_ads_views::Source::deserialize(R"({"resource": "ad_group_criterion",
//                                                     "where": {"type": ["KEYWORD"]}})");
//   if (!s) log(s.error().detail());   // the JSON reader's text, with line and column
//
// Read from an object ("resource" required, "where" optional, no other key,
// none twice) or from an array of one or two elements by position.
#pragma once
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "decode/decoder.hpp"

namespace tarvo_engine::google_ads_views {

struct Source {
  std::string resource;  // snake case, as the mirror names it
  // Field path (dots between nested fields) -> the values it may have;
  // ordered by the bytes of the keys, the values as listed.
  std::map<std::string, std::vector<nlohmann::ordered_json>> where;

  static std::expected<Source, decode::Error> deserialize(std::string_view json);
};

const decode::Struct<Source>& decode_shape(decode::Tag<Source>);

}  // namespace tarvo_engine::google_ads_views
