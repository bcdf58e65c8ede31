// served_fixture.hpp: an engine state served on a Unix socket of the test's
// own, asked over that socket as the app asks it.
//
//   class MyTest : public test::ServedFixture { … start(); serve(); … };
//   auto r = call("POST", "/v1/sources", body.dump());
//   EXPECT_EQ(job_ended(source_id, job_id), "completed");
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <date/date.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "engine/running/running_jobs.hpp"
#include "rt/http_client.hpp"

namespace test {

// A day as "YYYY-MM-DD", so many days before today (UTC).
inline std::string days_ago(int days) {
  auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - std::chrono::days(days);
  return date::format("%F", std::chrono::sys_days(day));
}

class ServedFixture : public ApiFixture {
 protected:
  // Serves the started state's router on the socket.
  void serve() { served = std::make_unique<Served>(*runtime_, dir_.path() / "engine.sock", handler_); }
  // Starts the engine with Studio's queries, profiles and previews stopped
  // after `limit` (a short one stands in for the 30 seconds) and serves it.
  void serve_with_studio_limit(std::chrono::milliseconds limit) {
    EngineOptions options;
    options.studio_time_limit = limit;
    start(options);
    serve();
  }
  void TearDown() override {
    served.reset();
    ApiFixture::TearDown();
  }

  rt::http::Response call(std::string_view method, const std::string& target, std::string body = {},
                          std::string type = "application/json") {
    std::vector<rt::http::Header> headers;
    if (!body.empty()) headers.push_back({"Content-Type", type});
    auto r = rt::http::request_unix(served->socket(), method, target, std::move(body), headers);
    EXPECT_TRUE(r) << target << ": " << (r ? "" : r.error().chain());
    return r ? *r : rt::http::Response{.status = 0};
  }

  // Reads the source until `job`, its latest job, has ended; gives its status.
  // The limit is generous: some syncs wait on the provider's real clock (a
  // report job polled until ready), and a loaded machine slows them further.
  std::string job_ended(const std::string& id, const std::string& job) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < until) {
      auto source = nlohmann::ordered_json::parse(call("GET", "/v1/sources/" + id).body);
      if (source["lastJobId"] == job && source["lastJobStatus"] != "queued" && source["lastJobStatus"] != "running" &&
          !state_->running().is_running(id)) {
        return source["lastJobStatus"];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "still running";
  }

  std::unique_ptr<Served> served;
};

}  // namespace test
