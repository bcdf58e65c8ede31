// serve_engine in process: waiting for another engine, then serving and
// stopping on a signal.
#include "engine/server/serve.hpp"

#include <csignal>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/workspace/workspace.hpp"
#include "process.hpp"
#include "rt/runtime.hpp"
#include "slog/slog.hpp"

namespace {

using namespace tarvo_engine;

bool logged(const slog::Capture& cap, std::string_view message) {
  return test::eventually([&] { return cap.count(message) > 0; }, std::chrono::seconds(20));
}

TEST(ServeTakeover, WaitsForTheOtherEngineThenServesAndStopsOnSigterm) {
  test::TempDir t;
  auto folder = t.path() / "ws";
  auto other = workspace::Workspace::open(workspace::WorkspacePaths{folder});
  ASSERT_TRUE(other) << other.error().chain();

  slog::Capture cap;
  auto runtime = std::move(*rt::Runtime::create({.workers = 2, .blocking_threads = 4}));
  auto served = std::async(std::launch::async, [&] {
    return server::serve_engine(*runtime, folder, {.retry_interval = std::chrono::milliseconds(20)});
  });

  ASSERT_TRUE(logged(cap, "another qel engine is already serving " + folder.string() + ": waiting until it stops"));
  // Several tries pass while the other engine still serves; the warning is
  // written once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(cap.count("another qel engine is already serving " + folder.string() + ": waiting until it stops"), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder / "engine.sock"));

  other->reset();
  ASSERT_TRUE(logged(cap, "the other engine stopped: this engine serves the workspace"));
  ASSERT_TRUE(logged(cap, "engine serving"));

  std::raise(SIGTERM);
  ASSERT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto result = served.get();
  EXPECT_TRUE(result) << result.error().chain();
  EXPECT_FALSE(std::filesystem::exists(folder / "engine.sock"));
  auto messages = cap.messages();
  auto serving = std::find(messages.begin(), messages.end(), "engine serving");
  auto stopped = std::find(messages.begin(), messages.end(), "engine stopped");
  ASSERT_NE(stopped, messages.end());
  EXPECT_LT(serving, stopped);
  runtime->shutdown();
}

}  // namespace
