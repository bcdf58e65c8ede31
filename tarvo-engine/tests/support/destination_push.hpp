// support/destination_push.hpp: waiting for a destination's push to end,
// for the tests that push through the served engine.
//
//   const auto before = destination()["lastJobId"];
//   call("POST", "/v1/destinations/d2/sync");
//   auto status = test::push_ended([&] { return destination(); }, before,
//                                  [&] { return state_->running().is_running("d2"); });   // "completed"
#pragma once
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace test {

// Waits (bounded) for a push of the destination `destination` reads, other
// than the push `before`, to end and for the destination to run no more;
// gives that push's status, or "still running".
inline std::string push_ended(const std::function<nlohmann::ordered_json()>& destination,
                              const nlohmann::ordered_json& before, const std::function<bool()>& running) {
  std::string status = "still running";
  EXPECT_TRUE(test::eventually(
      [&] {
        auto d = destination();
        if (d["lastJobId"] == before || !d["lastJobStatus"].is_string()) return false;
        status = d["lastJobStatus"];
        return status != "queued" && status != "running" && !running();
      },
      std::chrono::seconds(120)))
      << status;
  return status;
}

}  // namespace test
