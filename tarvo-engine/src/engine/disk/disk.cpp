#include "engine/disk/disk.hpp"

#include <array>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <sys/statvfs.h>

namespace tarvo_engine::disk {

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  const auto& native = path.native();
  if (native.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs info {};
  if (::statvfs(native.c_str(), &info) != 0) return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(info.f_bavail), static_cast<std::uint64_t>(info.f_frsize),
                             &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

std::string amount_text(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  constexpr std::array<std::string_view, 4> units = {"KB", "MB", "GB", "TB"};
  double x = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  while (x >= 1000.0 && unit + 1 < units.size()) {
    x /= 1000.0;
    ++unit;
  }
  if (x < 10.0) return fmt::format("{:.2f} {}", x, units[unit]);
  if (x < 100.0) return fmt::format("{:.1f} {}", x, units[unit]);
  return fmt::format("{:.0f} {}", x, units[unit]);
}

std::optional<std::string> low_space_line_for(std::uint64_t free) {
  if (free >= kLowSpace) return std::nullopt;
  return fmt::format(
      "This Mac has {} of disk space free. qel needs room to import and build its tables; when the disk is full, "
      "syncs fail. Free up space on this Mac.",
      amount_text(free));
}

std::optional<std::string> low_space_line(const std::filesystem::path& path) {
  auto free = free_bytes(path);
  if (!free) return std::nullopt;
  return low_space_line_for(*free);
}

}  // namespace tarvo_engine::disk
