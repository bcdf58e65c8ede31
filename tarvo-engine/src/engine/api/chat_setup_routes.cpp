// The chat's set-up routes: which engines are ready, the models of each and
// the picked one, and the own-key providers' keys and models. Every key
// test asks the provider before anything is stored; keys never reach an
// answer or a log line.
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/api/chat_routes.hpp"
#include "engine/api/requests.hpp"
#include "engine/chat/chat.hpp"
#include "engine/chat/codex.hpp"
#include "engine/chat/models.hpp"
#include "engine/chat/refusal.hpp"
#include "engine/chat/settings.hpp"
#include "engine/chat/tools.hpp"
#include "engine/control/settings.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "slog/slog.hpp"
#include "text/trim.hpp"

namespace tarvo_engine::api::chat_routes {

namespace {

using Json = nlohmann::ordered_json;
using Unexpected = std::unexpected<errs::Error>;
using Work = std::expected<rt::http::Response, errs::Error>;
using chat::setup::ByokProvider;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "tarvo_engine::api::chat_routes";

struct SetupQuery {
  bool fresh = false;
};
struct ModelsQuery {
  std::string engine;
};
struct PickedModel {
  std::string model;
};
struct AnthropicKey {
  std::string api_key;
};
struct ProviderKeyBody {
  std::string api_key;
};
struct ProviderModelBody {
  std::string model;
};

const decode::Struct<SetupQuery>& decode_shape(decode::Tag<SetupQuery>) {
  static const auto shape = decode::Struct<SetupQuery>("SetupQuery").defaulted("fresh", &SetupQuery::fresh);
  return shape;
}
const decode::Struct<ModelsQuery>& decode_shape(decode::Tag<ModelsQuery>) {
  static const auto shape = decode::Struct<ModelsQuery>("ModelsQuery").required("engine", &ModelsQuery::engine);
  return shape;
}
const decode::Struct<PickedModel>& decode_shape(decode::Tag<PickedModel>) {
  static const auto shape = decode::Struct<PickedModel>("PickedModel").required("model", &PickedModel::model);
  return shape;
}
const decode::Struct<ProviderModelBody>& decode_shape(decode::Tag<ProviderModelBody>) {
  static const auto shape =
      decode::Struct<ProviderModelBody>("ProviderModelBody").required("model", &ProviderModelBody::model);
  return shape;
}
const decode::Struct<AnthropicKey>& decode_shape(decode::Tag<AnthropicKey>) {
  static const auto shape = decode::Struct<AnthropicKey>("AnthropicKey").required("apiKey", &AnthropicKey::api_key);
  return shape;
}
// A null key is no key, as an absent one; a list of the values still holds
// it, as null when there is none.
const decode::Struct<ProviderKeyBody>& decode_shape(decode::Tag<ProviderKeyBody>) {
  static const auto shape = decode::Struct<ProviderKeyBody>("ProviderKeyBody")
                                .custom("apiKey", decode::Presence::Optional,
                                        [](decode::Context& c, const decode::Node& n, ProviderKeyBody& out) {
                                          if (decode::is_null(c, n)) return true;
                                          return decode::Codec<std::string>::decode(c, n, out.api_key);
                                        });
  return shape;
}

ApiError answer_of(const errs::Error& e) {
  if (const auto* r = chat::as_refusal(e))
    return ApiError(static_cast<std::uint16_t>(chat::answer_status(*r)), r->message);
  return ApiError::internal(e);
}

Outcome empty(unsigned status) {
  rt::http::Response r;
  r.status = status;
  return r;
}

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

Json engine_json(const chat::setup::EngineSetup& e) {
  return Json{{"id", e.id},       {"installed", e.installed}, {"version", or_null(e.version)},
              {"ready", e.ready}, {"plan", or_null(e.plan)},  {"problem", or_null(e.problem)}};
}

const std::string& scope(api::EngineState& state) { return state.workspace_info().id; }

// Test runs send the providers' models endpoints to a local fake.
std::optional<std::string> model_base(api::EngineState& state, ByokProvider p) {
  const auto& given = state.overrides().chat_endpoints;
  auto it = given.find(fmt::format("{}_api", chat::setup::info(p).id));
  if (it == given.end()) return std::nullopt;
  return it->second;
}

std::expected<std::vector<chat::models::ChatModel>, errs::Error> list_models(api::EngineState& state, ByokProvider p,
                                                                             const std::string& key) {
  return chat::models::fetch(p, model_base(state, p), key, *state.client());
}

bool key_saved(api::EngineState& state, ByokProvider p) {
  auto key = chat::setup::provider_key(*state.secrets(), p, scope(state));
  return key && key->has_value();
}

// A key goes out as a request header: a line break in it would end that
// header there and send the rest as headers of its own.
std::optional<ApiError> not_one_line(std::string_view key) {
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7F)
      return ApiError(400, "The API key holds a line break or another control character. Paste it again as one line.");
  }
  return std::nullopt;
}

errs::Error chat_off() { return chat::refusal(403, "Chat is off. Turn it on in Settings ▸ AI."); }

// The path's provider, or its refusal answered.
std::optional<ByokProvider> path_provider(Call& call) {
  const std::string& given = call.param("provider");
  auto p = chat::setup::parse_provider(given);
  if (!p) {
    call.answer(std::unexpected(
        ApiError(400, fmt::format("Unsupported AI provider \"{}\". Use anthropic, openai, or openrouter.", given))));
  }
  return p;
}

void setup(Call call) {
  auto q = read_query<SetupQuery>(call);
  if (!q) return;
  blocking(std::move(call), [fresh = q->fresh](Call& c) -> Outcome {
    const auto start = std::chrono::steady_clock::now();
    auto& state = *c.state;
    // The key's probe runs beside the tools' probes; the answer waits for
    // the slower, and the probe never longer than two seconds.
    auto key = chat::setup::KeyState::Missing;
    std::thread probe([&] {
      try {
        key = chat::setup::key_state(state.secrets(), scope(state), 2s);
      } catch (const std::exception& e) {
        slog::error(kTarget, fmt::format("chat: the key's Keychain read stopped: {}", e.what()));
      }
    });
    const bool on = chat::enabled(state);
    auto engines = chat::setup::tools(fresh);
    const bool openai = key_saved(state, ByokProvider::OpenAI);
    const bool openrouter = key_saved(state, ByokProvider::OpenRouter);
    probe.join();
    Json list = Json::array();
    for (const auto& e : engines) list.push_back(engine_json(e.id == "claude" ? e.with_key_state(key) : e));
    if (openai) list.push_back(engine_json({"openai", true, std::nullopt, true, "OpenAI API key", std::nullopt}));
    if (openrouter) {
      list.push_back(engine_json({"openrouter", true, std::nullopt, true, "OpenRouter API key", std::nullopt}));
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    slog::debug(
        kTarget, "chat: setup",
        {slog::num("ms", static_cast<std::uint64_t>(ms.count())), slog::str("key", chat::setup::key_state_name(key))});
    return json_value(200, Json{{"enabled", on},
                                {"engines", std::move(list)},
                                {"anthropicKeySaved", key == chat::setup::KeyState::Saved},
                                {"anthropicKeyWaiting", key == chat::setup::KeyState::Waiting}});
  });
}

void codex_login(Call call) {
  blocking(std::move(call), [](Call&) -> Outcome {
    if (auto started = chat::setup::start_codex_login(); !started) return std::unexpected(answer_of(started.error()));
    slog::info(kTarget, "chat: started codex login");
    return empty(202);
  });
}

void models(Call call) {
  auto q = read_query<ModelsQuery>(call);
  if (!q) return;
  blocking(std::move(call), [engine = q->engine](Call& c) -> Outcome {
    auto& state = *c.state;
    auto picked = chat::picked_model(state, engine);
    std::optional<ByokProvider> provider;
    if (engine == "claude") provider = ByokProvider::Anthropic;
    if (engine == "openai") provider = ByokProvider::OpenAI;
    if (engine == "openrouter") provider = ByokProvider::OpenRouter;
    if (!provider && engine != "codex") {
      return std::unexpected(ApiError(400, "Models are listed for codex, claude, openai, or openrouter."));
    }
    if (!chat::enabled(state)) return std::unexpected(answer_of(chat_off()));
    if (!provider) {
      auto list = chat::codex::models(state);
      if (!list) return std::unexpected(answer_of(list.error()));
      return json_value(200, Json{{"data", chat::models::to_json(*list)}, {"picked", or_null(picked)}});
    }
    if (*provider == ByokProvider::Anthropic) {
      if (auto open = chat::setup::refuse_while_waiting(*state.secrets(), scope(state)); !open) {
        return std::unexpected(answer_of(open.error()));
      }
    }
    auto key = chat::setup::provider_key(*state.secrets(), *provider, scope(state));
    if (!key) return std::unexpected(answer_of(key.error()));
    if (!*key) {
      if (*provider == ByokProvider::Anthropic) return std::unexpected(answer_of(chat::needs_anthropic_key()));
      return std::unexpected(
          ApiError(409, fmt::format("Add a {} API key in Settings ▸ AI.", chat::setup::info(*provider).display_name)));
    }
    auto list = list_models(state, *provider, **key);
    if (!list) return std::unexpected(answer_of(list.error()));
    return json_value(200, Json{{"data", chat::models::to_json(*list)}, {"picked", or_null(picked)}});
  });
}

void pick_model(Call call) {
  auto body = read_body<PickedModel>(call);
  if (!body) return;
  const std::string& engine = call.param("engine");
  std::string model(text::trim_unicode(body->model));
  if ((engine != "claude" && engine != "openai" && engine != "codex" && engine != "openrouter") || model.empty()) {
    return call.answer(std::unexpected(ApiError(400, "Pick a model of codex, claude, openai, or openrouter.")));
  }
  blocking(std::move(call), [model = std::move(model)](Call& c) -> Outcome {
    if (!chat::enabled(*c.state)) return std::unexpected(answer_of(chat_off()));
    auto stored = control::set_setting(c.state->control(), fmt::format("chat_model.{}", c.param("engine")), model);
    if (!stored) return std::unexpected(answer_of(stored.error()));
    return empty(204);
  });
}

void save_anthropic_key(Call call) {
  auto body = read_body<AnthropicKey>(call);
  if (!body) return;
  std::string key(text::trim_unicode(body->api_key));
  if (key.empty()) return call.answer(std::unexpected(ApiError(400, "Paste an Anthropic API key.")));
  if (auto refused = not_one_line(key)) return call.answer(std::unexpected(std::move(*refused)));
  blocking(std::move(call), [key = std::move(key)](Call& c) -> Outcome {
    auto& state = *c.state;
    auto tested = chat::models::test_anthropic_key(model_base(state, ByokProvider::Anthropic), key, *state.client());
    if (!tested) return std::unexpected(answer_of(tested.error()));
    auto saved = chat::setup::save_anthropic_key(*state.secrets(), scope(state), key);
    if (!saved) return std::unexpected(ApiError::internal(saved.error()));
    slog::info(kTarget, "chat: Anthropic API key saved");
    return empty(204);
  });
}

// Deletes a key: a key already gone is no failure, any other failure of the
// store is answered so that nobody is told a key went that is still there.
Outcome delete_key(api::EngineState& state, ByokProvider p) {
  auto gone = chat::setup::delete_provider_key(*state.secrets(), p, scope(state));
  if (!gone && !secrets::is_missing(gone.error())) return std::unexpected(ApiError::internal(gone.error()));
  return empty(204);
}

void delete_anthropic_key(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto done = delete_key(*c.state, ByokProvider::Anthropic);
    if (done) slog::info(kTarget, "chat: Anthropic API key removed");
    return done;
  });
}

void providers(Call call) {
  blocking(std::move(call), [](Call& c) -> Outcome {
    auto& state = *c.state;
    Json list = Json::array();
    for (auto p : {ByokProvider::Anthropic, ByokProvider::OpenAI, ByokProvider::OpenRouter}) {
      const auto& i = chat::setup::info(p);
      auto chosen = control::setting(state.control(), i.model_setting);
      std::string selected(i.default_model);
      if (chosen && *chosen) selected = **chosen;
      list.push_back(Json{{"id", i.id},
                          {"label", i.display_name},
                          {"saved", key_saved(state, p)},
                          {"defaultModel", i.default_model},
                          {"selectedModel", selected}});
    }
    return json_value(200, Json{{"providers", std::move(list)}});
  });
}

void save_provider_key(Call call) {
  auto p = path_provider(call);
  if (!p) return;
  auto body = read_body<ProviderKeyBody>(call);
  if (!body) return;
  std::string key(text::trim_unicode(body->api_key));
  if (key.empty()) {
    return call.answer(
        std::unexpected(ApiError(400, fmt::format("Paste an API key for {}.", chat::setup::info(*p).display_name))));
  }
  if (auto refused = not_one_line(key)) return call.answer(std::unexpected(std::move(*refused)));
  blocking(std::move(call), [p = *p, key = std::move(key)](Call& c) -> Outcome {
    auto& state = *c.state;
    auto list = list_models(state, p, key);
    if (!list) return std::unexpected(answer_of(list.error()));
    auto saved = chat::setup::save_provider_key(*state.secrets(), p, scope(state), key);
    if (!saved) return std::unexpected(ApiError::internal(saved.error()));
    const auto id = chat::setup::info(p).id;
    slog::info(kTarget, "chat: BYOK API key saved", {slog::str("provider", id)});
    return json_value(200, Json{{"ok", true}, {"provider", id}, {"models", chat::models::to_json(*list)}});
  });
}

void delete_provider_key(Call call) {
  auto p = path_provider(call);
  if (!p) return;
  blocking(std::move(call), [p = *p](Call& c) -> Outcome {
    auto done = delete_key(*c.state, p);
    if (done) slog::info(kTarget, "chat: BYOK API key deleted", {slog::str("provider", chat::setup::info(p).id)});
    return done;
  });
}

void test_provider_key(Call call) {
  auto p = path_provider(call);
  if (!p) return;
  auto body = read_body<ProviderKeyBody>(call);
  if (!body) return;
  std::string given(text::trim_unicode(body->api_key));
  if (auto refused = not_one_line(given)) return call.answer(std::unexpected(std::move(*refused)));
  blocking(std::move(call), [p = *p, given = std::move(given)](Call& c) -> Outcome {
    auto& state = *c.state;
    std::string key = given;
    if (key.empty()) {
      auto saved = chat::setup::provider_key(*state.secrets(), p, scope(state));
      if (!saved) return std::unexpected(ApiError::internal(saved.error()));
      if (!*saved) {
        return std::unexpected(
            ApiError(400, fmt::format("No saved API key for {}.", chat::setup::info(p).display_name)));
      }
      key = **saved;
    }
    auto list = list_models(state, p, key);
    if (!list) return std::unexpected(answer_of(list.error()));
    return json_value(200, Json{{"ok", true},
                                {"provider", chat::setup::info(p).id},
                                {"modelCount", list->size()},
                                {"models", chat::models::to_json(*list)}});
  });
}

void set_provider_model(Call call) {
  auto p = path_provider(call);
  if (!p) return;
  auto body = read_body<ProviderModelBody>(call);
  if (!body) return;
  std::string model(text::trim_unicode(body->model));
  if (model.empty()) return call.answer(std::unexpected(ApiError(400, "Model ID is required.")));
  blocking(std::move(call), [p = *p, model = std::move(model)](Call& c) -> Outcome {
    auto stored = control::set_setting(c.state->control(), chat::setup::info(p).model_setting, model);
    if (!stored) return std::unexpected(ApiError::internal(stored.error()));
    return empty(204);
  });
}

}  // namespace

std::vector<Binding> setup_bindings() {
  return {
      {"GET", "/v1/chat", setup},
      {"POST", "/v1/chat/codex-login", codex_login},
      {"GET", "/v1/chat/models", models},
      {"PUT", "/v1/chat/models/{engine}", pick_model},
      {"PUT", "/v1/chat/anthropic-key", save_anthropic_key},
      {"DELETE", "/v1/chat/anthropic-key", delete_anthropic_key},
      {"GET", "/v1/chat/providers", providers},
      {"PUT", "/v1/chat/providers/{provider}/key", save_provider_key},
      {"DELETE", "/v1/chat/providers/{provider}/key", delete_provider_key},
      {"POST", "/v1/chat/providers/{provider}/test", test_provider_key},
      {"PUT", "/v1/chat/providers/{provider}/model", set_provider_model},
  };
}

}  // namespace tarvo_engine::api::chat_routes
