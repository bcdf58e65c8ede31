#include "engine/api/time_zones.hpp"

#include <array>
#include <fstream>
#include <system_error>

namespace tarvo_engine::api {

namespace {

bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '+';
}

// An entry of the folder with exactly this name.
bool has_entry(const std::filesystem::path& folder, std::string_view name) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().native() == name) return true;
  }
  return false;
}

}  // namespace

bool is_time_zone_name(std::string_view name, const std::filesystem::path& zoneinfo) {
  if (name.empty() || name.size() > 64) return false;
  // The zoneinfo folder also holds copies of the database in other forms and
  // the local time of this machine; none of them is a zone's name.
  for (std::string_view other : {"posix/", "right/"}) {
    if (name.starts_with(other)) return false;
  }
  if (name == "localtime" || name == "posixrules") return false;
  std::filesystem::path at = zoneinfo;
  std::size_t start = 0;
  for (;;) {
    auto slash = name.find('/', start);
    auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Only the characters of zone names: no dots, so no way out of the folder.
    if (part.empty()) return false;
    for (char c : part) {
      if (!name_char(c)) return false;
    }
    if (!has_entry(at, part)) return false;
    at /= std::string(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(at, ec)) return false;
  // A zone file begins with the magic "TZif"; the folder's tables do not.
  std::ifstream in(at, std::ios::binary);
  std::array<char, 4> magic{};
  in.read(magic.data(), magic.size());
  return in && std::string_view(magic.data(), magic.size()) == "TZif";
}

}  // namespace tarvo_engine::api
