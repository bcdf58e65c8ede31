#include "engine/platform/private_folder.hpp"

#include <cerrno>
#include <vector>

#include <sys/stat.h>

namespace tarvo_engine::platform {

std::expected<void, std::error_code> make_private_folder(const std::filesystem::path& folder, bool tighten_existing) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (ec) return std::unexpected(ec);
  // The missing folders, from the innermost outwards.
  std::vector<std::filesystem::path> missing;
  for (auto p = absolute; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    if (ec) return std::unexpected(ec);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // mkdir's mode is only ever narrowed by the umask; the chmod makes it
    // exact under a umask that clears the owner's bits too.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(std::error_code(errno, std::generic_category()));
    if (::chmod(it->c_str(), 0700) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  if (!std::filesystem::is_directory(absolute, ec)) {
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  if (missing.empty() && tighten_existing && ::chmod(absolute.c_str(), 0700) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

}  // namespace tarvo_engine::platform
