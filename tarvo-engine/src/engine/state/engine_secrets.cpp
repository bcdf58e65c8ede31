#include "engine/state/engine_secrets.hpp"

#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/control/neighbours.hpp"
#include "engine/secrets/bounded_secrets.hpp"
#include "engine/secrets/keychain.hpp"
#include "engine/secrets/vault.hpp"
#include "slog/slog.hpp"

namespace tarvo_engine::secrets {

namespace {
constexpr const char* kTarget = "tarvo_engine::secrets";

void move_one(const std::shared_ptr<SecretStore>& store, std::string item) {
  auto r = store->load(item);
  if (r || is_missing(r.error())) return;
  if (is_waiting(r.error())) {
    slog::info(kTarget, "the Keychain has not answered yet; moving it later", {slog::disp("item", item)});
    return;
  }
  slog::warn(kTarget, "not moved yet: " + r.error().chain(), {slog::disp("item", item)});
}
}  // namespace

std::string record_name(std::string_view workspace_id, bool draft_runs_allowed) {
  return fmt::format("{}{}", draft_runs_allowed ? "vault:test:" : "vault:", workspace_id);
}

std::shared_ptr<SecretStore> engine_store(std::shared_ptr<platform::KeychainItems> items, std::string_view workspace_id,
                                          bool draft_runs_allowed) {
  auto keychain = std::make_shared<Keychain>(std::move(items));
  auto bounded = std::make_shared<BoundedSecrets>(std::move(keychain), kKeychainDeadline);
  return std::make_shared<Vault>(std::move(bounded), record_name(workspace_id, draft_runs_allowed),
                                 !draft_runs_allowed);
}

void move_secrets_to_vault(std::shared_ptr<SecretStore> store, control::ControlDb& db,
                           std::optional<std::string> chat_key_item) {
  std::vector<std::string> items;
  if (chat_key_item) items.push_back(std::move(*chat_key_item));
  if (auto list = control::source_rows(db)) {
    for (const auto& s : *list) items.push_back("source:" + s.id);
  } else {
    slog::error(kTarget, "could not list sources to move their secrets: " + list.error().chain());
  }
  if (auto list = control::destination_rows(db)) {
    for (const auto& d : *list) items.push_back("destination:" + d.id);
  } else {
    slog::error(kTarget, "could not list destinations to move their secrets: " + list.error().chain());
  }
  for (auto& item : items) {
    try {
      std::thread([store, item]() mutable { move_one(store, std::move(item)); }).detach();
    } catch (const std::system_error& e) {
      slog::warn(kTarget, fmt::format("not moved yet: starting a thread: {}", e.what()), {slog::disp("item", item)});
    }
  }
}

}  // namespace tarvo_engine::secrets
