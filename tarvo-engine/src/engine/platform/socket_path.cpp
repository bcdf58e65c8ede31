#include "engine/platform/socket_path.hpp"

#include <fmt/format.h>
#include <sys/un.h>

namespace tarvo_engine::platform {

std::size_t socket_path_limit() { return sizeof(sockaddr_un::sun_path) - 1; }

std::optional<std::string> socket_path_too_long(const std::filesystem::path& socket) {
  const std::size_t bytes = socket.native().size();
  const std::size_t limit = socket_path_limit();
  if (bytes <= limit) return std::nullopt;
  return fmt::format(
      "The workspace folder's path is too long for the engine's socket: {} is {} bytes, {} more than the {} a "
      "socket's path may have. Choose a workspace folder with a shorter path.",
      socket.string(), bytes, bytes - limit, limit);
}

}  // namespace tarvo_engine::platform
