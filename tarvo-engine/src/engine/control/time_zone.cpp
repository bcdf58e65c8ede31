#include "engine/control/time_zone.hpp"

#include "engine/control/settings.hpp"
#include "engine/platform/time_zone.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::control {

std::string reporting_time_zone(const std::optional<std::string>& setting, const std::optional<std::string>& machine) {
  if (setting && !text::trim_unicode(*setting).empty()) return std::string(text::trim_unicode(*setting));
  if (machine && !text::trim_unicode(*machine).empty()) return std::string(text::trim_unicode(*machine));
  return "UTC";
}

std::optional<std::string> machine_zone(const MachineZone& machine) {
  return machine ? machine() : platform::machine_time_zone();
}

std::expected<std::string, errs::Error> reporting_time_zone(ControlDb& db, const MachineZone& machine) {
  auto stored = setting(db, "time_zone");
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored && !text::trim_unicode(**stored).empty()) return reporting_time_zone(*stored, std::nullopt);
  return reporting_time_zone(std::nullopt, machine_zone(machine));
}

}  // namespace tarvo_engine::control
