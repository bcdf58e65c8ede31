// chat_agents.hpp: an engine whose command-line agents are the stand-in
// fake_agent behind scripts named `claude` and `codex`, found on a login
// PATH given to the chat setup, with canary secrets in the engine's own
// environment that no child may see.
#pragma once
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api_fixture.hpp"
#include "engine/chat/chat.hpp"
#include "engine/chat/codex.hpp"
#include "engine/chat/setup.hpp"
#include "engine/chat/tools.hpp"
#include "engine/control/chats.hpp"
#include "engine/secrets/secret_store.hpp"

namespace test::chat_agents {

class AgentChats : public ::test::ApiFixture {
 protected:
  static constexpr const char* kKey = "sk-ant-test-4242";

  void SetUp() override {
    ApiFixture::SetUp();
    bin_ = dir_.path() / "bin";
    std::filesystem::create_directories(bin_);
    login_path_ = bin_.string() + ":/usr/bin:/bin";
    tarvo_engine::chat::setup::use_login_path(login_path_);
    ::setenv("TARVO_CANARY_SECRET", "canary-tarvo", 1);
    ::setenv("ANTHROPIC_AUTH_TOKEN", "canary-auth", 1);
    ::setenv("CLAUDE_CODE_OAUTH_TOKEN", "canary-oauth", 1);
    start();
  }
  void TearDown() override {
    if (state_) {
      auto& chats = tarvo_engine::chat::Chats::of(*state_);
      std::lock_guard lock(chats.codex_mutex());
      if (chats.codex_server()) chats.codex_server()->kill();
    }
    tarvo_engine::chat::setup::use_login_path(std::nullopt);
    ::unsetenv("TARVO_CANARY_SECRET");
    ::unsetenv("ANTHROPIC_AUTH_TOKEN");
    ::unsetenv("CLAUDE_CODE_OAUTH_TOKEN");
    ApiFixture::TearDown();
  }

  // One word of a shell script for any path, quotes and spaces among it.
  static std::string shell_word(const std::string& text) {
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
  }
  // Puts the stand-in on the PATH under `name`.
  void install(const std::string& name) {
    auto at = bin_ / name;
    {
      std::ofstream out(at);
      out << "#!/bin/sh\nexec " << shell_word(TARVO_FAKE_AGENT) << " " << name << " " << shell_word(bin_.string())
          << " \"$@\"\n";
    }
    ::chmod(at.c_str(), 0755);
  }
  void save_key() {
    ASSERT_TRUE(tarvo_engine::chat::setup::save_anthropic_key(*state_->secrets(), state_->workspace_info().id, kKey));
  }
  void put(const std::string& name, const std::string& content) {
    std::ofstream(bin_ / name, std::ios::binary) << content;
  }
  std::string read(const std::string& name) {
    std::ifstream in(bin_ / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> lines(const std::string& name, char sep = '\n') {
    std::vector<std::string> out;
    std::string all = read(name), piece;
    std::istringstream in(all);
    while (std::getline(in, piece, sep)) out.push_back(piece);
    return out;
  }
  // The lines a fake agent has written whole: a long line may be read while
  // its writer is still writing it.
  std::vector<std::string> whole_lines(const std::string& name) {
    std::string all = read(name);
    all.erase(all.find_last_of('\n') == std::string::npos ? 0 : all.find_last_of('\n') + 1);
    std::vector<std::string> out;
    std::istringstream in(all);
    for (std::string piece; std::getline(in, piece);) out.push_back(piece);
    return out;
  }

  tarvo_engine::control::ControlDb& db() { return state_->control(); }
  tarvo_engine::chat::Chats& chats() { return tarvo_engine::chat::Chats::of(*state_); }
  tarvo_engine::control::Chat chat_of(const std::string& id) { return *tarvo_engine::control::chat(db(), id).value(); }
  std::vector<tarvo_engine::control::ChatMessage> messages(const std::string& id) {
    return tarvo_engine::control::chat_messages(db(), id).value();
  }
  // Each message of the chat as "role|text|status" ("-" for no status).
  std::vector<std::string> shown(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& m : messages(id)) out.push_back(m.role + "|" + m.text + "|" + m.status.value_or("-"));
    return out;
  }
  static bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  // Sends the text and waits until the turn has left the chat at rest.
  tarvo_engine::control::Chat turn(const std::string& id, const std::string& text) {
    auto sent = chats().send(*state_, id, text, std::nullopt, {});
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().chain());
    EXPECT_TRUE(until([&] { return chat_of(id).status != "running"; }));
    return chat_of(id);
  }

  std::filesystem::path bin_;
  std::string login_path_;
};

}  // namespace test::chat_agents
