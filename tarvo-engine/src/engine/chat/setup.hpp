// engine/chat/setup.hpp: the providers of own-key turns and their keys in
// the secret store: reading, saving and deleting them, and the Anthropic
// key's state while macOS may be asking for Keychain access.
//
//   auto p = setup::parse_provider(" Claude ");                       // Anthropic
//   auto key = setup::provider_key(*state.secrets(), *p, workspace_id);  // key, none, or the Keychain prompt's error
//
// Each key is one item of the secret store, {"apiKey": text}, named by the
// provider and the workspace. Reading blocks: callers are on the blocking
// pool or a turn's own thread.
#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "errs/error.hpp"

namespace tarvo_engine::secrets {
class SecretStore;
}

namespace tarvo_engine::chat::setup {

enum class ByokProvider { Anthropic, OpenAI, OpenRouter };

struct ProviderInfo {
  std::string_view id;             // "anthropic"
  std::string_view display_name;   // "Claude (Anthropic)"
  std::string_view default_model;  // "claude-sonnet-4-5"
  std::string_view model_setting;  // "chat_byok_model_anthropic"
};

const ProviderInfo& info(ByokProvider provider);
// Trimmed, ASCII case ignored: "anthropic" or "claude", "openai", "openrouter".
std::optional<ByokProvider> parse_provider(std::string_view text);

// The secret store's item of the provider's key in the workspace.
std::string key_item(ByokProvider provider, std::string_view workspace_id);
// The saved key (trimmed for OpenAI and OpenRouter); none when nothing
// usable is stored or the read fails; the store's error while macOS asks
// for Keychain access.
std::expected<std::optional<std::string>, errs::Error> provider_key(secrets::SecretStore& store, ByokProvider provider,
                                                                    std::string_view workspace_id);

// The Anthropic key as stored, untrimmed; none or the waiting error as above.
std::expected<std::optional<std::string>, errs::Error> anthropic_key(secrets::SecretStore& store,
                                                                     std::string_view workspace_id);
// Saves the trimmed key; a refusal (400) "API key cannot be empty." for a
// blank one, which stores nothing.
std::expected<void, errs::Error> save_provider_key(secrets::SecretStore& store, ByokProvider provider,
                                                   std::string_view workspace_id, std::string_view key);
// Saves the Anthropic key unchanged: the caller has trimmed and checked it.
std::expected<void, errs::Error> save_anthropic_key(secrets::SecretStore& store, std::string_view workspace_id,
                                                    std::string_view key);
std::expected<void, errs::Error> delete_provider_key(secrets::SecretStore& store, ByokProvider provider,
                                                     std::string_view workspace_id);

// A refusal (409) while a read of the Anthropic key waits on the macOS
// Keychain prompt, so that a request answers at once instead of blocking.
std::expected<void, errs::Error> refuse_while_waiting(secrets::SecretStore& store, std::string_view workspace_id);

enum class KeyState { Saved, Missing, Waiting };
std::string_view key_state_name(KeyState state);
// The Anthropic key's state, read on a thread of its own for at most
// `limit`: a read that takes longer counts as waiting and its result is
// dropped when it comes.
KeyState key_state(std::shared_ptr<secrets::SecretStore> store, std::string workspace_id,
                   std::chrono::milliseconds limit);

}  // namespace tarvo_engine::chat::setup
