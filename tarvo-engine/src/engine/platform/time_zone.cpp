#include "engine/platform/time_zone.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <date/tz.h>

namespace tarvo_engine::platform {
namespace {

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// "Europe/Paris" of ".../zoneinfo/Europe/Paris"; none without that folder.
std::optional<std::string> zone_of_path(std::string_view path) {
  constexpr std::string_view kFolder = "zoneinfo/";
  auto at = path.rfind(kFolder);
  if (at == std::string_view::npos || at + kFolder.size() >= path.size()) return std::nullopt;
  return std::string(path.substr(at + kFolder.size()));
}

std::optional<std::string> known(std::optional<std::string> name) {
  if (!name || name->empty()) return std::nullopt;
  try {
    date::locate_zone(*name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

std::optional<std::string> machine_time_zone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view zone = trimmed(tz);
    if (zone.starts_with(':')) zone.remove_prefix(1);
    if (auto named = known(zone.starts_with('/') ? zone_of_path(zone) : std::optional<std::string>(zone))) return named;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    if (auto named = known(zone_of_path(target.string()))) return named;
  }
  std::ifstream file("/etc/timezone");
  std::string line;
  if (file && std::getline(file, line)) return known(std::string(trimmed(line)));
  return std::nullopt;
}

}  // namespace tarvo_engine::platform
