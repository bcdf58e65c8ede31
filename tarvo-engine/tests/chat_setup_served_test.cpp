// The chat's set-up routes on a served engine, with the providers' models
// endpoints answered by a local fake: key saves and tests, the model lists
// and picks, the provider list, the engines list and the refusals of bad
// input. Keys never show in answers or in the log.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat_fakes.hpp"
#include "engine/control/settings.hpp"
#include "secrets_fakes.hpp"
#include "slog/slog.hpp"

namespace test::chat_fakes {
namespace {

using tarvo_engine::chat::setup::ByokProvider;

Json list_of(std::vector<std::string> ids) {
  Json data = Json::array();
  for (const auto& id : ids) data.push_back(Json{{"id", id}, {"object", "model"}, {"owned_by", "system"}});
  return Json{{"object", "list"}, {"data", data}};
}

class ChatSetup : public ChatServed {
 protected:
  void SetUp() override {
    ChatServed::SetUp();
    start_served();
    for (auto p : {ByokProvider::Anthropic, ByokProvider::OpenAI, ByokProvider::OpenRouter}) {
      (void)state_->secrets()->remove(key_item(p));
    }
  }
  std::string key_item(ByokProvider p) { return tarvo_engine::chat::setup::key_item(p, state_->workspace_info().id); }
  std::optional<std::string> stored(ByokProvider p) {
    auto set = state_->secrets()->load(key_item(p));
    if (!set) return std::nullopt;
    return set->value("apiKey", "");
  }
  void answer(int status, Json body = Json::object()) {
    fake.script([status, body](const test_support::Call&) { return test_support::Reply::json(status, body.dump()); });
  }
  std::string error_of(const rt::http::Response& r) { return body(r).value("error", r.body); }
};

TEST_F(ChatSetup, AnOpenAIKeyIsSavedOnlyOnceTheProviderListedModelsForIt) {
  slog::Capture cap;
  answer(401, Json{{"error", {{"message", "Incorrect API key provided: sk-t"}}}});
  auto refused = call("PUT", "/v1/chat/providers/openai/key", R"({"apiKey":" sk-t "})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(error_of(refused), "OpenAI refused this API key.");
  EXPECT_EQ(stored(ByokProvider::OpenAI), std::nullopt);

  answer(200, list_of({"gpt-4o", "gpt-4.1", "whisper-1"}));
  auto saved = call("PUT", "/v1/chat/providers/OpenAI/key", R"({"apiKey":" sk-t "})");
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(body(saved), (Json{{"ok", true},
                               {"provider", "openai"},
                               {"models",
                                {{{"id", "gpt-4o"}, {"name", "gpt-4o"}, {"isDefault", false}},
                                 {{"id", "gpt-4.1"}, {"name", "gpt-4.1"}, {"isDefault", true}}}}}));
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method, "GET");
  EXPECT_EQ(calls[1].target, "/v1/models");
  EXPECT_EQ(calls[1].header("Authorization"), "Bearer sk-t");
  EXPECT_EQ(stored(ByokProvider::OpenAI), "sk-t");
  EXPECT_EQ(cap.count("chat: BYOK API key saved"), 1u);
  for (const auto& r : cap.records()) EXPECT_EQ(r.line.find("sk-t"), std::string::npos) << r.line;

  // The saved key serves the model list and the key test.
  auto models = call("GET", "/v1/chat/models?engine=openai");
  ASSERT_EQ(models.status, 200u) << models.body;
  EXPECT_EQ(body(models)["data"].size(), 2u);
  EXPECT_TRUE(body(models)["picked"].is_null());
  auto tested = call("POST", "/v1/chat/providers/openai/test", "{}");
  ASSERT_EQ(tested.status, 200u) << tested.body;
  EXPECT_EQ(body(tested)["modelCount"], 2);
  EXPECT_EQ(fake.calls().back().header("Authorization"), "Bearer sk-t");
}

// A provider key given as null is no key: the test uses the saved one and a
// save asks for a key, as when the key is left out.
TEST_F(ChatSetup, AProviderKeyGivenAsNullIsNoKey) {
  answer(200, list_of({"gpt-4o"}));
  ASSERT_EQ(call("PUT", "/v1/chat/providers/openai/key", R"({"apiKey":"sk-t"})").status, 200u);
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    unsigned status;
    const char* error;  // empty: answered
  } cases[] = {
      {"POST", "/v1/chat/providers/openai/test", R"({"apiKey":null})", 200, ""},
      {"POST", "/v1/chat/providers/openai/test", "{}", 200, ""},
      {"POST", "/v1/chat/providers/openai/test", "[null]", 200, ""},
      {"PUT", "/v1/chat/providers/openai/key", R"({"apiKey":null})", 400, "Paste an API key for OpenAI."},
      {"PUT", "/v1/chat/providers/openai/key", "{}", 400, "Paste an API key for OpenAI."},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body << ": " << r.body;
    if (*c.error) {
      EXPECT_EQ(error_of(r), c.error) << c.method << " " << c.body;
    } else {
      EXPECT_EQ(fake.calls().back().header("Authorization"), "Bearer sk-t") << c.body;
    }
  }
  EXPECT_EQ(stored(ByokProvider::OpenAI), "sk-t");
  auto wrong = call("POST", "/v1/chat/providers/openai/test", R"({"apiKey":5})");
  EXPECT_EQ(wrong.status, 422u);
  EXPECT_NE(wrong.body.find("apiKey: invalid type: integer `5`, expected a string"), std::string::npos) << wrong.body;
}

// Each set-up body that is not a record is refused with its own type's name.
TEST_F(ChatSetup, EachSetupBodyIsRefusedUnderItsOwnName) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* detail;
  } cases[] = {
      {"PUT", "/v1/chat/models/claude", "null", "invalid type: null, expected struct PickedModel at line 1 column 4"},
      {"PUT", "/v1/chat/providers/openai/model", "null",
       "invalid type: null, expected struct ProviderModelBody at line 1 column 4"},
      {"PUT", "/v1/chat/providers/openai/model", "[]",
       "invalid length 0, expected struct ProviderModelBody with 1 element at line 1 column 2"},
      {"PUT", "/v1/chat/providers/openai/key", "5",
       "invalid type: integer `5`, expected struct ProviderKeyBody at line 1 column 1"},
      // The key may be null in a list of the values, never left out of it.
      {"POST", "/v1/chat/providers/openai/test", "[]",
       "invalid length 0, expected struct ProviderKeyBody with 1 element at line 1 column 2"},
      {"PUT", "/v1/chat/providers/openai/key", "[]",
       "invalid length 0, expected struct ProviderKeyBody with 1 element at line 1 column 2"},
      {"PUT", "/v1/chat/anthropic-key", "null", "invalid type: null, expected struct AnthropicKey at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 422u) << c.target << " " << c.body;
    EXPECT_EQ(r.body, std::string("Failed to deserialize the JSON body into the target type: ") + c.detail)
        << c.target << " " << c.body;
  }
  EXPECT_FALSE(tarvo_engine::control::setting(state_->control(), "chat_byok_model_openai").value().has_value());
}

TEST_F(ChatSetup, ProviderRefusalsAndListsPerProvider) {
  struct Case {
    const char* name;
    const char* provider;
    int status;
    Json answer;
    unsigned want_status;
    std::string want;  // the error, or the first model's id
    const char* path;
  } cases[] = {
      {"openrouter refuses", "openrouter", 401, Json::object(), 400, "OpenRouter refused this API key.", "/api/v1/key"},
      {"anthropic fails", "anthropic", 500, Json::object(), 400, "Anthropic answered 500.", "/v1/models?limit=1000"},
      {"openai other 2xx", "openai", 204, Json::object(), 400, "OpenAI answered 204.", "/v1/models"},
      {"claude lists", "Claude", 200,
       Json{{"data",
             {{{"id", "claude-sonnet-4-20250514"}, {"created_at", "2025-05-14T00:00:00Z"}},
              {{"id", "claude-sonnet-4-5"},
               {"display_name", "Claude Sonnet 4.5"},
               {"created_at", "2025-09-29T00:00:00Z"}}}}},
       200, "claude-sonnet-4-5", "/v1/models?limit=1000"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.answer);
    const auto before = fake.calls().size();
    auto r = call("POST", fmt::format("/v1/chat/providers/{}/test", c.provider), R"({"apiKey":"sk-x"})");
    EXPECT_EQ(r.status, c.want_status) << c.name << " " << r.body;
    if (c.want_status == 200) {
      EXPECT_EQ(body(r)["models"][0]["id"], c.want) << c.name;
      EXPECT_EQ(body(r)["modelCount"], body(r)["models"].size()) << c.name;
    } else {
      EXPECT_EQ(error_of(r), c.want) << c.name;
    }
    ASSERT_EQ(fake.calls().size(), before + 1) << c.name;
    EXPECT_EQ(fake.calls().back().target, c.path) << c.name;
    EXPECT_EQ(r.body.find("sk-x"), std::string::npos) << c.name;
  }
  // A test with a key given leaves the saved keys alone.
  for (auto p : {ByokProvider::Anthropic, ByokProvider::OpenAI, ByokProvider::OpenRouter}) {
    EXPECT_EQ(stored(p), std::nullopt);
  }
  auto sent = fake.calls();
  EXPECT_EQ(sent[0].header("X-Title"), "qel Desktop");
  EXPECT_EQ(sent[1].header("x-api-key"), "sk-x");
  EXPECT_EQ(sent[1].header("anthropic-version"), "2023-06-01");
}

// OpenRouter lists its models to any caller, whatever key it sends; only
// its key endpoint tells a key it knows from one it does not.
TEST_F(ChatSetup, AnOpenRouterKeyIsTakenOnlyOnceOpenRouterKnowsIt) {
  fake.script([](const test_support::Call& call) {
    if (call.path == "/api/v1/models") {
      return test_support::Reply::json(
          200, list_of({"anthropic/claude-sonnet-4.5", "openai/gpt-4.1", "mistral/ministral-8b"}).dump());
    }
    if (call.path == "/api/v1/key" && call.header("Authorization") == "Bearer sk-or-good") {
      return test_support::Reply::json(
          200, Json{{"data", {{"label", "sk-or-...ood"}, {"limit", nullptr}, {"usage", 0.5}}}}.dump());
    }
    if (call.path == "/api/v1/key") {
      return test_support::Reply::json(401, Json{{"error", {{"message", "User not found."}, {"code", 401}}}}.dump());
    }
    return test_support::Reply::json(404, "{}");
  });
  struct Case {
    const char* method;
    const char* target;
    const char* key;
    unsigned status;
    const char* error;  // empty: taken
  } cases[] = {
      {"POST", "/v1/chat/providers/openrouter/test", "sk-or-wrong", 400, "OpenRouter refused this API key."},
      {"PUT", "/v1/chat/providers/openrouter/key", "sk-or-wrong", 400, "OpenRouter refused this API key."},
      {"POST", "/v1/chat/providers/openrouter/test", "sk-or-good", 200, ""},
      {"PUT", "/v1/chat/providers/openrouter/key", "sk-or-good", 200, ""},
  };
  for (const auto& c : cases) {
    const bool saves = std::string_view(c.method) == "PUT";
    auto r = call(c.method, c.target, Json{{"apiKey", c.key}}.dump());
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.key << " " << r.body;
    if (*c.error) {
      EXPECT_EQ(error_of(r), c.error) << c.method << " " << c.key;
    } else {
      EXPECT_EQ(body(r)["models"].size(), 2u) << c.method << " " << r.body;
    }
    EXPECT_EQ(stored(ByokProvider::OpenRouter), saves && !*c.error ? std::optional<std::string>(c.key) : std::nullopt)
        << c.method << " " << c.key;
    EXPECT_EQ(r.body.find(c.key), std::string::npos) << c.method;
    EXPECT_EQ(fake.calls().back().header("Authorization"), fmt::format("Bearer {}", c.key));
  }
}

TEST_F(ChatSetup, TheAnthropicKeyIsTestedTrimmedAndSharedWithTheProvider) {
  struct Case {
    int status;
    unsigned want_status;
    const char* want;
  } cases[] = {{401, 400, "Anthropic refused this key."}, {429, 400, "Anthropic answered 429."}, {200, 204, ""}};
  for (const auto& c : cases) {
    answer(c.status);
    auto r = call("PUT", "/v1/chat/anthropic-key", R"({"apiKey":"  sk-ant-1 "})");
    EXPECT_EQ(r.status, c.want_status) << c.status;
    if (c.want_status != 204) {
      EXPECT_EQ(error_of(r), c.want);
      EXPECT_EQ(stored(ByokProvider::Anthropic), std::nullopt);
    }
    EXPECT_EQ(fake.calls().back().target, "/v1/models?limit=1");
  }
  EXPECT_EQ(stored(ByokProvider::Anthropic), "sk-ant-1");
  auto listed = body(call("GET", "/v1/chat/providers"))["providers"][0];
  EXPECT_EQ(listed["id"], "anthropic");
  EXPECT_TRUE(listed["saved"].get<bool>());
  auto setup = body(call("GET", "/v1/chat"));
  EXPECT_TRUE(setup["anthropicKeySaved"].get<bool>());
  EXPECT_FALSE(setup["anthropicKeyWaiting"].get<bool>());

  EXPECT_EQ(call("DELETE", "/v1/chat/anthropic-key").status, 204u);
  EXPECT_EQ(stored(ByokProvider::Anthropic), std::nullopt);
  EXPECT_EQ(call("DELETE", "/v1/chat/anthropic-key").status, 204u);  // no key is no failure
}

TEST_F(ChatSetup, BadInputsAreRefusedAndStoreNothing) {
  constexpr const char* kNotOneLine =
      "The API key holds a line break or another control character. Paste it again as one line.";
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    unsigned status;
    const char* error;  // empty: the decoder's own text
  } cases[] = {
      {"GET", "/v1/chat/models?engine=Claude", "", 400, "Models are listed for codex, claude, openai, or openrouter."},
      {"GET", "/v1/chat/models?engine=anthropic", "", 400,
       "Models are listed for codex, claude, openai, or openrouter."},
      {"GET", "/v1/chat/models", "", 400, ""},
      {"GET", "/v1/chat?fresh=maybe", "", 400, ""},
      {"PUT", "/v1/chat/models/claude", R"({"model":"   "})", 400,
       "Pick a model of codex, claude, openai, or openrouter."},
      {"PUT", "/v1/chat/models/anthropic", R"({"model":"claude-sonnet-4-5"})", 400,
       "Pick a model of codex, claude, openai, or openrouter."},
      {"PUT", "/v1/chat/providers/nope/key", R"({"apiKey":"sk-1"})", 400,
       "Unsupported AI provider \"nope\". Use anthropic, openai, or openrouter."},
      {"DELETE", "/v1/chat/providers/nope/key", "", 400,
       "Unsupported AI provider \"nope\". Use anthropic, openai, or openrouter."},
      {"PUT", "/v1/chat/anthropic-key", R"({"apiKey":"   "})", 400, "Paste an Anthropic API key."},
      {"PUT", "/v1/chat/providers/openai/key", "{}", 400, "Paste an API key for OpenAI."},
      {"POST", "/v1/chat/providers/openrouter/test", "{}", 400, "No saved API key for OpenRouter."},
      {"PUT", "/v1/chat/providers/openai/model", R"({"model":"  "})", 400, "Model ID is required."},
      {"GET", "/v1/chat/models?engine=openai", "", 409, "Add a OpenAI API key in Settings ▸ AI."},
      {"GET", "/v1/chat/models?engine=openrouter", "", 409, "Add a OpenRouter API key in Settings ▸ AI."},
      {"GET", "/v1/chat/models?engine=claude", "", 409, "Add an Anthropic API key in Settings ▸ AI to use Claude."},
      // A key goes out as a request header: a line break would add headers.
      {"PUT", "/v1/chat/anthropic-key", R"({"apiKey":"sk-ant-1\r\nX-Injected: yes"})", 400, kNotOneLine},
      {"PUT", "/v1/chat/providers/openai/key", R"({"apiKey":"sk-1\nX-Injected: yes"})", 400, kNotOneLine},
      {"POST", "/v1/chat/providers/openrouter/test", R"({"apiKey":"sk-or-1\u0000x"})", 400, kNotOneLine},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
    if (*c.error) {
      EXPECT_EQ(error_of(r), c.error) << c.target;
    }
  }
  EXPECT_TRUE(fake.calls().empty());
  for (auto p : {ByokProvider::Anthropic, ByokProvider::OpenAI, ByokProvider::OpenRouter}) {
    EXPECT_EQ(stored(p), std::nullopt);
  }
  EXPECT_FALSE(tarvo_engine::control::setting(state_->control(), "chat_model.claude").value().has_value());
  EXPECT_FALSE(tarvo_engine::control::setting(state_->control(), "chat_byok_model_openai").value().has_value());
}

TEST_F(ChatSetup, ModelsArePickedTrimmedAndListedWithTheProviders) {
  auto providers = body(call("GET", "/v1/chat/providers"))["providers"];
  ASSERT_EQ(providers.size(), 3u);
  for (const auto& p : providers) {
    EXPECT_FALSE(p["saved"].get<bool>()) << p.dump();
    EXPECT_EQ(p["selectedModel"], p["defaultModel"]) << p.dump();
  }
  EXPECT_EQ(providers[1], (Json{{"id", "openai"},
                                {"label", "OpenAI"},
                                {"saved", false},
                                {"defaultModel", "gpt-4.1"},
                                {"selectedModel", "gpt-4.1"}}));
  EXPECT_EQ(call("PUT", "/v1/chat/providers/openrouter/model", R"({"model":" google/gemini-2.5-pro "})").status, 204u);
  EXPECT_EQ(body(call("GET", "/v1/chat/providers"))["providers"][2]["selectedModel"], "google/gemini-2.5-pro");

  EXPECT_EQ(call("PUT", "/v1/chat/models/openai", R"({"model":" gpt-5 "})").status, 204u);
  EXPECT_EQ(tarvo_engine::control::setting(state_->control(), "chat_model.openai").value(), "gpt-5");
  ASSERT_TRUE(state_->secrets()->save(key_item(ByokProvider::OpenAI), Json{{"apiKey", "sk-o"}}));
  answer(200, list_of({"gpt-5"}));
  EXPECT_EQ(body(call("GET", "/v1/chat/models?engine=openai"))["picked"], "gpt-5");
  EXPECT_EQ(call("DELETE", "/v1/chat/providers/openai/key").status, 204u);
  EXPECT_EQ(stored(ByokProvider::OpenAI), std::nullopt);
  EXPECT_EQ(call("DELETE", "/v1/chat/providers/openai/key").status, 204u);

  ASSERT_TRUE(tarvo_engine::control::set_setting(state_->control(), "chat_enabled", "off"));
  auto off = call("GET", "/v1/chat/models?engine=codex");
  EXPECT_EQ(off.status, 403u);
  EXPECT_EQ(error_of(off), "Chat is off. Turn it on in Settings ▸ AI.");
  EXPECT_EQ(call("PUT", "/v1/chat/models/openai", R"({"model":"gpt-4.1"})").status, 403u);
  auto setup = call("GET", "/v1/chat");
  ASSERT_EQ(setup.status, 200u);
  EXPECT_FALSE(body(setup)["enabled"].get<bool>());
}

TEST_F(ChatSetup, TheEnginesListEndsWithTheSavedOwnKeyProviders) {
  ASSERT_TRUE(state_->secrets()->save(key_item(ByokProvider::OpenRouter), Json{{"apiKey", "sk-r"}}));
  ASSERT_TRUE(state_->secrets()->save(key_item(ByokProvider::OpenAI), Json{{"apiKey", "sk-o"}}));
  auto r = call("GET", "/v1/chat");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto setup = body(r);
  EXPECT_TRUE(setup["enabled"].get<bool>());
  EXPECT_FALSE(setup["anthropicKeySaved"].get<bool>());
  auto engines = setup["engines"];
  ASSERT_EQ(engines.size(), 4u) << r.body;
  EXPECT_EQ(engines[0]["id"], "codex");
  EXPECT_EQ(engines[1]["id"], "claude");
  if (engines[1]["installed"].get<bool>()) {
    EXPECT_EQ(engines[1]["problem"], "Add an Anthropic API key in Settings ▸ AI.");
  }
  EXPECT_EQ(engines[2], (Json{{"id", "openai"},
                              {"installed", true},
                              {"version", nullptr},
                              {"ready", true},
                              {"plan", "OpenAI API key"},
                              {"problem", nullptr}}));
  EXPECT_EQ(engines[3]["id"], "openrouter");
  EXPECT_EQ(engines[3]["plan"], "OpenRouter API key");
  EXPECT_EQ(r.body.find("sk-"), std::string::npos);
}

// A Keychain whose deletes fail while its reads and writes work.
class UndeletableItems final : public tarvo_engine::platform::KeychainItems {
 public:
  tarvo_engine::secrets::test::MemoryItems inner;
  std::expected<std::string, tarvo_engine::platform::OsStatus> copy(std::string_view s, std::string_view a) override {
    return inner.copy(s, a);
  }
  tarvo_engine::platform::OsStatus add(std::string_view s, std::string_view a, std::string_view d) override {
    return inner.add(s, a, d);
  }
  tarvo_engine::platform::OsStatus update(std::string_view s, std::string_view a, std::string_view d) override {
    return inner.update(s, a, d);
  }
  tarvo_engine::platform::OsStatus remove(std::string_view, std::string_view) override {
    return tarvo_engine::platform::kSecIo;
  }
  std::string describe() const override { return "undeletable"; }
};

class ChatUndeletable : public ChatServed {
 protected:
  void SetUp() override {
    ChatServed::SetUp();
    EngineOptions options;
    options.keychain = std::make_shared<UndeletableItems>();
    start_served(std::move(options));
  }
};

TEST_F(ChatUndeletable, AKeyThatCouldNotBeDeletedIsNotReportedGone) {
  for (const char* target : {"/v1/chat/providers/openai/key", "/v1/chat/anthropic-key"}) {
    auto r = call("DELETE", target);
    EXPECT_EQ(r.status, 500u) << target << " " << r.body;
    EXPECT_EQ(body(r)["error"], "removing the credentials from the Keychain: I/O error.") << target;
    EXPECT_EQ(r.body.find(kKey), std::string::npos);
  }
}

}  // namespace
}  // namespace test::chat_fakes
