// engine/state/engine_secrets.hpp: the engine's secret store for a workspace, and
// the start-up move of per-item secrets into its record.
//
//   auto store = engine_store(platform::system_keychain(), workspace.id(), draft_runs_allowed);
//   move_secrets_to_vault(store, workspace.control(), chat_key_item);   // returns at once
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/secrets/secret_store.hpp"

namespace tarvo_engine::platform {
class KeychainItems;
}
namespace tarvo_engine::control {
class ControlDb;
}

namespace tarvo_engine::secrets {

// The engine's per-call deadline for the Keychain.
inline constexpr std::chrono::seconds kKeychainDeadline{120};

// "vault:" + the workspace id, or "vault:test:" + the id when draft runs are
// allowed.
std::string record_name(std::string_view workspace_id, bool draft_runs_allowed);

// A Vault over BoundedSecrets (120-second deadline) over a Keychain of the
// given items. With draft runs allowed the Vault keeps a test record and
// never deletes old per-item items.
std::shared_ptr<SecretStore> engine_store(std::shared_ptr<platform::KeychainItems> items, std::string_view workspace_id,
                                          bool draft_runs_allowed);

// Loads every known item once, each on a thread of its own, so that the
// Vault moves old per-item items into the record early: the chat provider's
// key item (when given), "source:" + the id of every source and
// "destination:" + the id of every destination. The threads are not waited
// for; nothing reaches the caller, failures are logged.
void move_secrets_to_vault(std::shared_ptr<SecretStore> store, control::ControlDb& db,
                           std::optional<std::string> chat_key_item);

}  // namespace tarvo_engine::secrets
