// A warehouse for identity tests (the test's connection) and a work database
// in a folder of the test's own, with the full run that publishes into it.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "identity/publish.hpp"
#include "support/work.hpp"

namespace identity_test {

inline constexpr std::int64_t kFirst = 1767225600000;   // 2026-01-01 00:00:00
inline constexpr std::int64_t kSecond = 1767312000000;  // a day later
inline constexpr const char* kQuery = "SELECT * FROM records";

class Warehouse : public Work {
 protected:
  void SetUp() override {
    Work::SetUp();
    folder = std::filesystem::temp_directory_path() /
             fmt::format("identity-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    fresh_work();
  }
  void TearDown() override {
    work.reset();
    std::filesystem::remove_all(folder);
  }
  void fresh_work() {
    work.reset();
    auto opened = tarvo_identity::publish::WorkDb::open(folder, 256ull << 20);
    ASSERT_TRUE(opened) << opened.error().chain();
    work.emplace(std::move(*opened));
  }
  // One full run in a fresh work database: inputs, resolution and publish.
  tarvo_identity::publish::RunSummary full_run(std::uint64_t cap = 3, std::int64_t at = kFirst) {
    namespace publish = tarvo_identity::publish;
    fresh_work();
    auto previous = publish::load_inputs(*conn, kQuery, work->conn());
    EXPECT_TRUE(previous) << previous.error().chain();
    auto summary = publish::resolve(work->conn(), config(cap), previous.value_or(false), at);
    EXPECT_TRUE(summary) << summary.error().chain();
    if (!summary) return {};
    auto done = publish::publish(*conn, work->conn(), *summary, std::chrono::steady_clock::now());
    EXPECT_TRUE(done) << done.error().chain();
    return *summary;
  }

  std::filesystem::path folder;
  std::optional<tarvo_identity::publish::WorkDb> work;
};

}  // namespace identity_test
