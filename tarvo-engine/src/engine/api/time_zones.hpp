// engine/api/time_zones.hpp: whether a text names a zone of the IANA time-zone
// database, spelled exactly as the database spells it.
//
// The names are those of the system's zoneinfo folder. Letter case matters
// even on a file system that ignores it: each part of the name must be an
// entry of its folder with the same bytes.
#pragma once
#include <filesystem>
#include <string_view>

namespace tarvo_engine::api {

bool is_time_zone_name(std::string_view name, const std::filesystem::path& zoneinfo = "/usr/share/zoneinfo");

}  // namespace tarvo_engine::api
