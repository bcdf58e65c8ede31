#include "engine/chat/setup.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/secrets/secret_store.hpp"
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

namespace {
std::mutex path_mutex;
std::string shell_path;
}  // namespace

void warm_path() {
  std::thread([] {
    const char* shell = std::getenv("SHELL");
    std::string sh = shell && *shell ? shell : "/bin/sh";
    // The shell's name comes from the user's own environment; it is quoted so
    // that its text is never read as a command.
    std::string quoted = "'";
    for (char c : sh) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    std::string cmd = quoted + " -l -c 'printf %s \"$PATH\"' </dev/null 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    std::lock_guard lock(path_mutex);
    shell_path = out;
  }).detach();
}

std::string login_path() {
  std::lock_guard lock(path_mutex);
  return shell_path;
}

}  // namespace tarvo_engine::chat::setup
