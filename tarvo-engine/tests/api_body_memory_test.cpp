// JSON bodies are charged to the engine's memory while they are read.
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "ingest/memory/memory.hpp"

namespace {

class BodyMemory : public test::ApiFixture {};

TEST_F(BodyMemory, BodiesDrawFromTheBudgetWhileTheyAreRead) {
  start({.budget = 1 << 20});
  // Blanks pad a body to its size without changing what it says.
  auto padded = [](std::size_t size) {
    std::string body = R"({"chatEnabled":true})";
    body.resize(size, ' ');
    return body;
  };
  const auto& account = state_->body_memory();
  EXPECT_EQ(account->limit(), 1u << 20);
  for (int round = 0; round < 2; ++round) {
    // 30 KB of text may take 720 KB as a tree: within the budget, and given
    // back once read, so the next one fits again.
    auto r = patch_settings(padded(30'000));
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(account->used(), 0u);
    EXPECT_GE(account->peak(), 720'000u);
  }
  auto refused = patch_settings(padded(50'000));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, R"({"error":"The engine has no memory free for this request now. Try again in a moment."})");
  EXPECT_EQ(account->used(), 0u);
  EXPECT_EQ(stored("chat_enabled"), "on");
}

}  // namespace
