// engine/disk/disk.hpp: free space on the workspace's volume.
//
//   if (auto line = disk::low_space_line(workspace_folder)) { /* warn the user */ }
//
// Keeps no state; each call asks the file system once.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarvo_engine::disk {

// The free space under which the volume is low: the user is told, and a
// sync's download stops rather than take the rest (a full disk leaves the
// warehouse and the control database unable to write).
inline constexpr std::uint64_t kLowSpace = std::uint64_t{1} << 31;

// Bytes available to unprivileged users on the volume that holds `path`;
// none when the path cannot be asked about (it holds a NUL byte, or the
// system call fails).
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

// The sentence for the user when the volume that holds `path` has less than
// kLowSpace bytes free; none when there is room or the volume cannot be asked.
std::optional<std::string> low_space_line(const std::filesystem::path& path);

// The same for a known free count.
std::optional<std::string> low_space_line_for(std::uint64_t free);

// A byte count for people: "999 bytes", "1.00 KB", "12.3 MB", "640 MB"
// (powers of 1000, up to TB).
std::string amount_text(std::uint64_t bytes);

}  // namespace tarvo_engine::disk
