// engine/platform/socket_path.hpp: whether the engine's socket fits the
// address of a Unix socket.
//
//   if (auto refused = platform::socket_path_too_long(paths.socket())) return fail(*refused);
//
// A Unix socket's address holds its path in a fixed field (108 bytes with the
// final NUL on Linux); a longer path cannot be bound or connected to, so the
// engine and its clients check it before they try.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tarvo_engine::platform {

// The most bytes a Unix socket's path may have, the final NUL left out.
std::size_t socket_path_limit();

// "The workspace folder's path is too long for the engine's socket: ..." with
// the path's bytes and the limit when `socket` does not fit; nothing when it
// does.
std::optional<std::string> socket_path_too_long(const std::filesystem::path& socket);

}  // namespace tarvo_engine::platform
