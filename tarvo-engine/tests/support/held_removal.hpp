// support/held_removal.hpp: a removal kept waiting for the warehouse, for
// the tests of what is asked for while a removal holds what it removes.
//
//   test::HeldRemoval removal(state_->workspace(), [&] { return call("DELETE", "/v1/destinations/d9"); });
//   ASSERT_TRUE(removal.started()) << "nothing else holds the warehouse";
//   EXPECT_TRUE(removal.holds(state_->running(), "d9")) << "the removal holds the destination";
//   … ask for what the removal is to refuse or put off …
//   auto removed = removal.finish();   // the warehouse let go, the removal's answer
//
// The test thread takes the main warehouse connection first, so the removal,
// sent on a thread of its own, claims what it holds and then waits at its
// first warehouse step. The destructor lets the warehouse go and joins the
// removal, so a failed assertion never leaves the thread behind.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "engine/running/running_jobs.hpp"
#include "engine/workspace/workspace.hpp"
#include "rt/http_server.hpp"
#include "support/process.hpp"

namespace test {

class HeldRemoval {
 public:
  // Sends `removal` only when the warehouse could be taken at once.
  HeldRemoval(tarvo_engine::workspace::Workspace& workspace, std::function<rt::http::Response()> removal)
      : held_(workspace.try_warehouse()) {
    if (held_) thread_ = std::thread([this, removal = std::move(removal)] { answer_ = removal(); });
  }
  HeldRemoval(const HeldRemoval&) = delete;
  HeldRemoval& operator=(const HeldRemoval&) = delete;
  ~HeldRemoval() { let_go(); }

  // Whether the warehouse was taken and the removal sent.
  bool started() const { return thread_.joinable(); }

  // Waits (up to 30 s) until the removal holds `key`.
  bool holds(const tarvo_engine::jobs::RunningJobs& running, std::string_view key) const {
    return test::eventually([&] { return running.is_running(key); }, std::chrono::seconds(30));
  }

  // Lets the warehouse go and waits for the removal; gives its answer.
  rt::http::Response finish() {
    let_go();
    return answer_;
  }

 private:
  void let_go() {
    held_.reset();
    if (thread_.joinable()) thread_.join();
  }

  std::optional<tarvo_engine::workspace::Workspace::MainConnection> held_;
  rt::http::Response answer_;
  std::thread thread_;
};

}  // namespace test
