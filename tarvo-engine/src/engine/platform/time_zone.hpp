// engine/platform/time_zone.hpp: the time zone the machine runs in.
//
//   auto zone = platform::machine_time_zone();   // "Europe/Paris", or none
//
// TZ decides when it names a zone (a leading ':' dropped, a path read from
// its "zoneinfo/" part on), as it does for the C library and DuckDB; else the
// zone /etc/localtime links to, else the line of /etc/timezone. A name the
// time-zone database does not know counts as none, so whoever counts days in
// the zone counts them in the zone it names. Reads the environment and two
// files on every call; safe from any thread that does not change TZ.
#pragma once
#include <optional>
#include <string>

namespace tarvo_engine::platform {

std::optional<std::string> machine_time_zone();

}  // namespace tarvo_engine::platform
