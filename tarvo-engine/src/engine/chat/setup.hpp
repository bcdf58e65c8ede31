// engine/chat/setup.hpp: what the chat sets up outside a turn: the providers
// of own-key turns and the reading of their keys from the secret store, and
// the login shell's PATH that installed command-line agents are found on.
//
//   auto p = setup::parse_provider(" Claude ");                       // Anthropic
//   auto key = setup::provider_key(*state.secrets(), *p, workspace_id);  // key, none, or the Keychain prompt's error
//
// Each key is one item of the secret store, {"apiKey": text}, named by the
// provider and the workspace. Reading blocks: callers are on the blocking
// pool or a turn's own thread.
#pragma once
#include <expected>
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

// Asks the user's login shell for its PATH on a thread of its own, so that
// installed command-line agents are found without delay later; returns at
// once.
void warm_path();
// The PATH the login shell gave, once warm_path has finished; empty before.
std::string login_path();

}  // namespace tarvo_engine::chat::setup
