// support/mcp_folder.hpp: the fixture of the MCP tools' tests against a stub
// engine: a runtime to serve on and a workspace folder, "ws" in a temporary
// folder, whose socket the stub answers on.
//
//   class MyTool : public test::McpFolder {
//    protected:
//     MyTool() : McpFolder(2) {}   // the runtime's workers; four unless given
//   };
//   test::StubEngine engine(*runtime, socket(), answers);
//
// A fixture that keeps an engine of its own resets it in its TearDown before
// calling this one's, which shuts the runtime down.
#pragma once
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "support/temp_dir.hpp"

namespace test {

class McpFolder : public ::testing::Test {
 protected:
  explicit McpFolder(unsigned workers = 4) : workers_(workers) {}
  void SetUp() override {
    runtime = rt::Runtime::create({.workers = workers_}).value();
    std::filesystem::create_directories(t.path() / "ws");
  }
  void TearDown() override { runtime->shutdown(); }
  std::filesystem::path socket() const { return t.path() / "ws" / "engine.sock"; }

  test::TempDir t;
  std::unique_ptr<rt::Runtime> runtime;

 private:
  unsigned workers_;
};

}  // namespace test
