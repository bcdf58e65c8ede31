// engine/control/time_zone.hpp: the workspace's reporting zone, the one zone
// in which every answer counts its days and which every answer names.
//
//   auto zone = reporting_time_zone(db, state.machine_zone());   // "Europe/Paris"
//
// The setting `time_zone` when it is set and not blank, else the machine's
// zone, else "UTC". The machine's zone comes from a `MachineZone` so that
// tests can say which zone the machine runs in; an empty one reads the
// platform's (`platform::machine_time_zone`).
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "errs/error.hpp"

namespace tarvo_engine::control {

class ControlDb;

using MachineZone = std::function<std::optional<std::string>()>;

// The setting's value as read (none when unset) and the machine's zone.
std::string reporting_time_zone(const std::optional<std::string>& setting, const std::optional<std::string>& machine);
std::optional<std::string> machine_zone(const MachineZone& machine);
std::expected<std::string, errs::Error> reporting_time_zone(ControlDb& db, const MachineZone& machine);

}  // namespace tarvo_engine::control
