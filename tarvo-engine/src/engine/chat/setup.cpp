#include "engine/chat/setup.hpp"

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/chat/refusal.hpp"
#include "engine/secrets/secret_store.hpp"
#include "slog/slog.hpp"
#include "text/case.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::chat::setup {

namespace {

constexpr std::array<ProviderInfo, 3> kProviders{{
    {"anthropic", "Claude (Anthropic)", "claude-sonnet-4-5", "chat_byok_model_anthropic"},
    {"openai", "OpenAI", "gpt-4.1", "chat_byok_model_openai"},
    {"openrouter", "OpenRouter", "anthropic/claude-sonnet-4.5", "chat_byok_model_openrouter"},
}};

}  // namespace

const ProviderInfo& info(ByokProvider provider) { return kProviders[static_cast<std::size_t>(provider)]; }

std::optional<ByokProvider> parse_provider(std::string_view text) {
  std::string name = text::ascii_lower(text::trim_unicode(text));
  if (name == "anthropic" || name == "claude") return ByokProvider::Anthropic;
  if (name == "openai") return ByokProvider::OpenAI;
  if (name == "openrouter") return ByokProvider::OpenRouter;
  return std::nullopt;
}

std::string key_item(ByokProvider provider, std::string_view workspace_id) {
  if (provider == ByokProvider::Anthropic) return fmt::format("chat:anthropic-key:{}", workspace_id);
  return fmt::format("chat:{}-key:{}", info(provider).id, workspace_id);
}

std::expected<std::optional<std::string>, errs::Error> provider_key(secrets::SecretStore& store, ByokProvider provider,
                                                                    std::string_view workspace_id) {
  auto set = store.load(key_item(provider, workspace_id));
  if (!set) {
    // Only the open Keychain prompt is the user's to answer; any other
    // failure reads as no key.
    if (secrets::is_waiting(set.error())) return std::unexpected(std::move(set.error()));
    return std::optional<std::string>();
  }
  auto it = set->find("apiKey");
  if (it == set->end() || !it->is_string()) return std::optional<std::string>();
  std::string key = it->get<std::string>();
  if (provider != ByokProvider::Anthropic) key = std::string(text::trim_unicode(key));
  if (key.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(key));
}

std::expected<std::optional<std::string>, errs::Error> anthropic_key(secrets::SecretStore& store,
                                                                     std::string_view workspace_id) {
  return provider_key(store, ByokProvider::Anthropic, workspace_id);
}

std::expected<void, errs::Error> save_provider_key(secrets::SecretStore& store, ByokProvider provider,
                                                   std::string_view workspace_id, std::string_view key) {
  const auto trimmed = text::trim_unicode(key);
  if (trimmed.empty()) return std::unexpected(refusal(400, "API key cannot be empty."));
  return store.save(key_item(provider, workspace_id), secrets::CredentialSet{{"apiKey", std::string(trimmed)}});
}

std::expected<void, errs::Error> save_anthropic_key(secrets::SecretStore& store, std::string_view workspace_id,
                                                    std::string_view key) {
  return store.save(key_item(ByokProvider::Anthropic, workspace_id), secrets::CredentialSet{{"apiKey", key}});
}

std::expected<void, errs::Error> delete_provider_key(secrets::SecretStore& store, ByokProvider provider,
                                                     std::string_view workspace_id) {
  return store.remove(key_item(provider, workspace_id));
}

std::expected<void, errs::Error> refuse_while_waiting(secrets::SecretStore& store, std::string_view workspace_id) {
  if (!store.waiting(key_item(ByokProvider::Anthropic, workspace_id))) return {};
  return std::unexpected(refusal(
      409,
      "macOS is asking whether qel may read your Anthropic API key from the Keychain. The prompt says “tarvo-engine "
      "wants to use your confidential information stored in so.qel.mac.engine”. Click Always Allow in that prompt, "
      "then try again."));
}

std::string_view key_state_name(KeyState state) {
  switch (state) {
    case KeyState::Saved:
      return "Saved";
    case KeyState::Missing:
      return "Missing";
    case KeyState::Waiting:
      break;
  }
  return "Waiting";
}

KeyState key_state(std::shared_ptr<secrets::SecretStore> store, std::string workspace_id,
                   std::chrono::milliseconds limit) {
  if (store->waiting(key_item(ByokProvider::Anthropic, workspace_id))) return KeyState::Waiting;
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<KeyState> state;
  };
  auto slot = std::make_shared<Slot>();
  // The read may outlast the limit; the thread keeps what it needs alive and
  // its late result is dropped.
  std::thread([slot, store = std::move(store), id = std::move(workspace_id)] {
    KeyState state = KeyState::Missing;
    try {
      auto key = anthropic_key(*store, id);
      state = !key ? KeyState::Waiting : *key ? KeyState::Saved : KeyState::Missing;
    } catch (const std::exception& e) {
      slog::error("tarvo_engine::chat::setup", fmt::format("chat: the key's Keychain read stopped: {}", e.what()));
    }
    std::lock_guard lock(slot->mutex);
    slot->state = state;
    slot->done.notify_all();
  }).detach();
  std::unique_lock lock(slot->mutex);
  if (!slot->done.wait_for(lock, limit, [&] { return slot->state.has_value(); })) return KeyState::Waiting;
  return *slot->state;
}

}  // namespace tarvo_engine::chat::setup
