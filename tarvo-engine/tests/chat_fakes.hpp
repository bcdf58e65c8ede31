// chat_fakes.hpp: answers in the formats of Anthropic's Messages API and of
// OpenAI's (and OpenRouter's) Chat Completions API, as their public API
// references show them, for a loopback fake provider; and a served engine
// whose own-key chat turns go to that fake.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/chat/setup.hpp"
#include "engine/secrets/secret_store.hpp"
#include "fake_provider.hpp"
#include "served_fixture.hpp"

namespace test::chat_fakes {

using Json = nlohmann::ordered_json;

// POST /v1/messages: a message whose content blocks are given.
inline test_support::Reply anthropic_message(Json content, std::string stop_reason = "end_turn") {
  return test_support::Reply::json(200, Json{{"id", "msg_01"},
                                             {"type", "message"},
                                             {"role", "assistant"},
                                             {"model", "claude-sonnet-4-5"},
                                             {"content", std::move(content)},
                                             {"stop_reason", std::move(stop_reason)},
                                             {"stop_sequence", nullptr},
                                             {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}
                                            .dump());
}
inline test_support::Reply anthropic_text(const std::string& text) {
  return anthropic_message(Json::array({Json{{"type", "text"}, {"text", text}}}));
}
inline test_support::Reply anthropic_tool_use(const std::string& id, const std::string& name, Json input) {
  return anthropic_message(
      Json::array({Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}}}), "tool_use");
}
// The error object both APIs answer with.
inline test_support::Reply anthropic_error(int status, const std::string& type, const std::string& message) {
  return test_support::Reply::json(status,
                                   Json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump());
}

// POST /v1/chat/completions: one choice with the given message.
inline test_support::Reply completion(Json message, std::string finish = "stop") {
  return test_support::Reply::json(
      200,
      Json{{"id", "chatcmpl-1"},
           {"object", "chat.completion"},
           {"created", 1767000000},
           {"model", "gpt-4.1"},
           {"choices", Json::array({Json{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})},
           {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}}
          .dump());
}
inline test_support::Reply completion_text(const std::string& text) {
  return completion(Json{{"role", "assistant"}, {"content", text}});
}
inline test_support::Reply completion_tool_call(const std::string& id, const std::string& name,
                                                const std::string& arguments) {
  return completion(
      Json{{"role", "assistant"},
           {"content", nullptr},
           {"tool_calls",
            Json::array(
                {Json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}}})}},
      "tool_calls");
}

// Every provider's own-key endpoints, turn and API alike, at the fake
// provider's address.
inline std::map<std::string, std::string, std::less<>> fake_chat_endpoints(const std::string& base) {
  return {{"anthropic", base + "/v1/messages"},
          {"openai", base + "/v1/chat/completions"},
          {"openrouter", base + "/api/v1/chat/completions"},
          {"anthropic_api", base},
          {"openai_api", base},
          {"openrouter_api", base + "/api"}};
}

// The chat routes as a test drives them, over any served fixture.
template <class Served>
class ChatRoutes : public Served {
 protected:
  Json body(const rt::http::Response& r) { return Json::parse(r.body, nullptr, false); }

  std::string new_chat(const std::string& engine = "openai") {
    auto r = this->call("POST", "/v1/chats", Json{{"engine", engine}}.dump());
    EXPECT_EQ(r.status, 201u) << r.body;
    return body(r).value("id", "");
  }
  rt::http::Response say(const std::string& chat, Json message) {
    return this->call("POST", "/v1/chats/" + chat + "/messages", message.dump());
  }
  // Reads the chat until it rests (not "running"); gives its detail.
  Json rested(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Json detail;
    while (std::chrono::steady_clock::now() < until) {
      detail = body(this->call("GET", "/v1/chats/" + id));
      if (detail.value("status", "") != "running") return detail;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return detail;
  }
};

// A served engine whose own-key turns post to a fake provider, with a key
// saved for each provider, the waits between attempts recorded instead of
// slept, and the acting party of every engine request noted.
class ChatServed : public ChatRoutes<ServedFixture> {
 protected:
  static constexpr const char* kKey = "sk-test-key-123456";

  void start_served(EngineOptions options = {}) {
    options.overrides.chat_endpoints = fake_chat_endpoints(fake.base_url());
    options.chat_wait = [this](std::chrono::milliseconds wait, const std::function<bool()>& stopped) {
      {
        std::lock_guard lock(mutex_);
        waits_.push_back(wait);
      }
      // A held wait lasts until the turn is stopped (10 s at most), as a
      // long backoff would.
      if (hold_waits_.load()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!stopped() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      }
      return !stopped();
    };
    start(std::move(options));
    auto inner = handler_;
    handler_ = [this, inner](rt::http::Request r, rt::http::Reply reply) {
      if (auto actor = r.header("x-qel-actor")) {
        std::lock_guard lock(mutex_);
        actors_.emplace_back(*actor);
      }
      inner(std::move(r), std::move(reply));
    };
    // The in-process tools reach the engine at the workspace's own socket.
    served = std::make_unique<Served>(*runtime_, folder() / "engine.sock", handler_);
    for (auto p : {tarvo_engine::chat::setup::ByokProvider::Anthropic, tarvo_engine::chat::setup::ByokProvider::OpenAI,
                   tarvo_engine::chat::setup::ByokProvider::OpenRouter}) {
      ASSERT_TRUE(state_->secrets()->save(tarvo_engine::chat::setup::key_item(p, state_->workspace_info().id),
                                          Json{{"apiKey", kKey}}));
    }
  }

  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  void clear_waits() {
    std::lock_guard lock(mutex_);
    waits_.clear();
  }
  // Waits between attempts last until the turn is stopped.
  void hold_waits() { hold_waits_ = true; }
  std::vector<std::string> actors() {
    std::lock_guard lock(mutex_);
    return actors_;
  }

  test_support::FakeProvider fake;

 private:
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
  std::vector<std::string> actors_;
  std::atomic<bool> hold_waits_{false};
};

}  // namespace test::chat_fakes
