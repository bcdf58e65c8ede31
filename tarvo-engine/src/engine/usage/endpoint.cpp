#include "engine/usage/endpoint.hpp"

#include <system_error>

#include "engine/usage/queue.hpp"
#include "engine/usage/sender.hpp"
#include "rt/runtime.hpp"

namespace tarvo_engine::usage {

std::string default_endpoint() { return TARVO_USAGE_DEFAULT_BASE; }

std::optional<std::string> endpoint(BuildKind kind, const std::filesystem::path& folder,
                                    const std::optional<std::filesystem::path>& user_root,
                                    const std::optional<std::string>& override_base) {
  if (kind == BuildKind::Debug) {
    if (override_base && !override_base->empty()) return override_base;
    return std::nullopt;
  }
  if (!user_root) return std::nullopt;
  // Compared as written, component by component, then resolved.
  if (std::equal(folder.begin(), folder.end(), user_root->begin(), user_root->end())) {
    return default_endpoint();
  }
  std::error_code e1, e2;
  auto a = std::filesystem::canonical(folder, e1);
  auto b = std::filesystem::canonical(*user_root, e2);
  if (e1 || e2) return std::nullopt;
  if (a == b) return default_endpoint();
  return std::nullopt;
}

void run(rt::Runtime& runtime, std::shared_ptr<void> owner, Usage& usage, control::ControlDb& db,
         std::shared_ptr<const http_client::Client> client) {
  if (!usage.endpoint()) return;
  start_sender(runtime, std::move(owner), usage, db,
               client_post(std::move(client), [&runtime] { return runtime.stopping(); }));
}

}  // namespace tarvo_engine::usage
