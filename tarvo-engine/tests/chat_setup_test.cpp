// The chat's set-up outside a turn: the providers' model lists, the keys in
// the secret store and the Anthropic key's state.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/chat/models.hpp"
#include "engine/chat/refusal.hpp"
#include "engine/chat/setup.hpp"
#include "secrets_fakes.hpp"

namespace tarvo_engine::chat {
namespace {

using Json = nlohmann::ordered_json;
using models::ChatModel;
using setup::ByokProvider;
using namespace std::chrono_literals;

std::vector<std::string> ids(const std::vector<ChatModel>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id + (m.is_default ? "*" : ""));
  return out;
}

Json answer(std::vector<Json> data) { return Json{{"data", data}}; }

TEST(ChatModels, FamiliesDropDigitPartsAndEmptyParts) {
  struct Case {
    const char* id;
    const char* family;
  } cases[] = {{"claude-3-5-sonnet-20241022", "claude-sonnet"},
               {"claude-sonnet-4-20250514", "claude-sonnet"},
               {"claude-sonnet-4-5", "claude-sonnet"},
               {"claude-opus-4-1-20250805", "claude-opus"},
               {"claude--haiku-", "claude-haiku"},
               {"2024", ""}};
  for (const auto& c : cases) EXPECT_EQ(models::model_family(c.id), c.family) << c.id;
}

TEST(ChatModels, ClaudeKeepsEachFamilysNewestWithSonnetAsDefault) {
  struct Case {
    const char* name;
    Json answer;
    std::vector<std::string> want;
  } cases[] = {
      {"families",
       answer({{{"id", "claude-3-5-sonnet-20241022"}, {"created_at", "2024-10-22T00:00:00Z"}},
               {{"id", "claude-opus-4-1-20250805"}, {"created_at", "2025-08-05T00:00:00Z"}},
               {{"id", "claude-sonnet-4-5"}, {"created_at", "2025-09-29T00:00:00Z"}},
               {{"id", "claude-sonnet-4-20250514"}, {"created_at", "2025-05-14T00:00:00Z"}},
               {{"id", 7}, {"created_at", "2026-01-01T00:00:00Z"}}}),
       {"claude-sonnet-4-5*", "claude-opus-4-1-20250805"}},
      {"no sonnet: the newest",
       answer({{{"id", "claude-haiku-3"}},
               {{"id", "claude-opus-4"}, {"created_at", "2025-01-01"}},
               {{"id", "claude-haiku-4"}, {"created_at", "2025-02-01"}}}),
       {"claude-haiku-4*", "claude-opus-4"}},
      {"empty", answer({}), {}},
      {"no data", Json::object(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(models::claude_models(c.answer)), c.want) << c.name;
  auto named = models::claude_models(
      answer({{{"id", "claude-sonnet-4-5"}, {"display_name", "Claude Sonnet 4.5"}}, {{"id", "claude-opus-4"}}}));
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].name, "Claude Sonnet 4.5");
  EXPECT_EQ(named[1].name, "claude-opus-4");
}

TEST(ChatModels, OpenAIKeepsChatModelsOrderedByIdAndCutTo25) {
  std::vector<Json> mixed;
  for (const char* id : {"gpt-4o-audio-preview", "gpt-4o-realtime", "whisper-1", "dall-e-3", "o1",
                         "text-embedding-3-small", "gpt-4o", "o3-mini", "gpt-5", "gpt-4o-mini-transcribe", "gpt-3.5"}) {
    mixed.push_back({{"id", id}});
  }
  EXPECT_EQ(ids(models::openai_models(answer(mixed))), (std::vector<std::string>{"o3-mini", "gpt-5", "gpt-4o"}));
  EXPECT_EQ(ids(models::openai_models(answer({{{"id", "gpt-4.1"}}, {{"id", "o4-mini"}}}))),
            (std::vector<std::string>{"o4-mini", "gpt-4.1*"}));
  std::vector<Json> many{{{"id", "gpt-4.1"}}};
  for (int i = 10; i < 40; ++i) many.push_back({{"id", "gpt-5." + std::to_string(i)}});
  auto cut = models::openai_models(answer(many));
  ASSERT_EQ(cut.size(), 25u);
  EXPECT_EQ(cut.front().id, "gpt-5.39");
  // The default sorts after every gpt-5 and so falls off the cut.
  for (const auto& m : cut) EXPECT_FALSE(m.is_default) << m.id;
}

TEST(ChatModels, OpenRouterKeepsPreferredAndFamiliesInTheAnswersOrder) {
  auto list = models::openrouter_models(answer({{{"id", "deepseek/deepseek-chat"}},
                                                {{"id", "openai/gpt-3.5-turbo"}},
                                                {{"id", "deepseek/deepseek-r1"}, {"name", "DeepSeek R1"}},
                                                {{"id", "openai/o1"}},
                                                {{"id", "anthropic/claude-sonnet-4.5"}},
                                                {{"id", "openai/gpt-4o"}},
                                                {{"id", "google/gemini-2.5-flash"}},
                                                {{"id", "google/gemini-2.0-flash"}}}));
  EXPECT_EQ(ids(list), (std::vector<std::string>{"deepseek/deepseek-r1", "anthropic/claude-sonnet-4.5*",
                                                 "openai/gpt-4o", "google/gemini-2.5-flash"}));
  EXPECT_EQ(list[0].name, "DeepSeek R1");
  std::vector<Json> many;
  for (int i = 0; i < 40; ++i) many.push_back({{"id", "anthropic/claude-x-" + std::to_string(i)}});
  auto cut = models::openrouter_models(answer(many));
  ASSERT_EQ(cut.size(), 30u);
  EXPECT_EQ(cut.back().id, "anthropic/claude-x-29");
}

// A store whose Anthropic item may wait on the macOS prompt.
class PromptStore final : public secrets::SecretStore {
 public:
  std::map<std::string, secrets::CredentialSet> sets;
  bool prompt_open = false;
  std::expected<void, errs::Error> save(std::string_view name, const secrets::CredentialSet& set) override {
    sets[std::string(name)] = set;
    return {};
  }
  std::expected<secrets::CredentialSet, errs::Error> load(std::string_view name) override {
    if (prompt_open) return std::unexpected(secrets::keychain_waiting());
    auto it = sets.find(std::string(name));
    if (it == sets.end()) return std::unexpected(secrets::not_stored());
    return it->second;
  }
  std::expected<void, errs::Error> remove(std::string_view name) override {
    sets.erase(std::string(name));
    return {};
  }
  bool waiting(std::string_view) override { return prompt_open; }
};

TEST(ChatKeys, ReadsTrimOwnKeysButKeepTheAnthropicKeyAsStored) {
  PromptStore store;
  struct Case {
    ByokProvider provider;
    Json stored;  // null: nothing stored
    std::optional<std::string> want;
  } cases[] = {
      {ByokProvider::OpenAI, Json{{"apiKey", "  sk-o \n"}}, "sk-o"},
      {ByokProvider::OpenRouter, Json{{"apiKey", "   "}}, std::nullopt},
      {ByokProvider::OpenRouter, Json{{"apiKey", 5}}, std::nullopt},
      {ByokProvider::OpenAI, Json{{"other", "x"}}, std::nullopt},
      {ByokProvider::OpenAI, nullptr, std::nullopt},
      {ByokProvider::Anthropic, Json{{"apiKey", " sk-ant "}}, " sk-ant "},
  };
  for (const auto& c : cases) {
    store.sets.clear();
    if (!c.stored.is_null()) store.sets[setup::key_item(c.provider, "w1")] = c.stored;
    auto key = setup::provider_key(store, c.provider, "w1");
    ASSERT_TRUE(key) << c.stored.dump();
    EXPECT_EQ(*key, c.want) << c.stored.dump();
  }
  store.prompt_open = true;
  auto waiting = setup::provider_key(store, ByokProvider::OpenAI, "w1");
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(secrets::is_waiting(waiting.error()));
}

TEST(ChatKeys, SavesTrimmedAndRefusesABlankKey) {
  PromptStore store;
  ASSERT_TRUE(setup::save_provider_key(store, ByokProvider::OpenAI, "w1", " sk-t "));
  EXPECT_EQ(store.sets.at("chat:openai-key:w1"), (Json{{"apiKey", "sk-t"}}));
  auto blank = setup::save_provider_key(store, ByokProvider::OpenRouter, "w1", "  ");
  ASSERT_FALSE(blank);
  ASSERT_NE(as_refusal(blank.error()), nullptr);
  EXPECT_EQ(as_refusal(blank.error())->message, "API key cannot be empty.");
  EXPECT_EQ(as_refusal(blank.error())->status, 400);
  EXPECT_FALSE(store.sets.contains("chat:openrouter-key:w1"));
  // The Anthropic key route and the "anthropic" provider share one item.
  ASSERT_TRUE(setup::save_anthropic_key(store, "w1", "sk-a"));
  EXPECT_EQ(*setup::provider_key(store, ByokProvider::Anthropic, "w1").value(), "sk-a");
  ASSERT_TRUE(setup::delete_provider_key(store, ByokProvider::Anthropic, "w1"));
  EXPECT_FALSE(setup::anthropic_key(store, "w1").value().has_value());
}

TEST(ChatKeys, TheKeyStateWaitsOnAnOpenPromptOrASlowRead) {
  auto prompt = std::make_shared<PromptStore>();
  EXPECT_EQ(setup::key_state(prompt, "w1", 2s), setup::KeyState::Missing);
  prompt->sets["chat:anthropic-key:w1"] = Json{{"apiKey", "sk-a"}};
  EXPECT_EQ(setup::key_state(prompt, "w1", 2s), setup::KeyState::Saved);
  prompt->prompt_open = true;
  EXPECT_EQ(setup::key_state(prompt, "w1", 2s), setup::KeyState::Waiting);
  auto refused = setup::refuse_while_waiting(*prompt, "w1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(as_refusal(refused.error())->status, 409);
  EXPECT_TRUE(as_refusal(refused.error())->message.starts_with("macOS is asking whether qel may read your Anthropic"));

  // A read held past the limit counts as waiting, also with a key stored.
  auto slow = std::make_shared<secrets::test::ControlledStore>();
  slow->put("chat:anthropic-key:w1", Json{{"apiKey", "sk-a"}});
  slow->hold();
  EXPECT_EQ(setup::key_state(slow, "w1", 20ms), setup::KeyState::Waiting);
  slow->release();
  ASSERT_TRUE(slow->wait_finished(1));
}

}  // namespace
}  // namespace tarvo_engine::chat
