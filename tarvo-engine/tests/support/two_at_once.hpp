// support/two_at_once.hpp: two requests sent at the same moment and kept
// together at a provider's call, for the tests of what a thing meant for one
// use (a finished sign-in) gives two requests that use it at once.
//
//   auto checks = std::make_shared<test::Meeting>();
//   provider.script([checks](const test_support::Call& c) {
//     if (c.path != "/me") return …;
//     checks->arrive();   // each check answers once both requests are being checked
//     return test_support::Reply::json(200, R"({"id":"u1"})");
//   });
//   auto answers = test::at_once([&](std::size_t) { return add(attempt); });
//   EXPECT_EQ(checks->arrivals(), 2);
//   EXPECT_EQ(test::sorted_statuses(answers), (std::vector<unsigned>{201u, 404u}));
//
// A meeting is shared with the provider's script, which may outlive the
// test's scope, so it is held by a shared_ptr; its calls are thread-safe.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/http_server.hpp"

namespace test {

class Meeting {
 public:
  // Counts this arrival and waits (up to 30 s) until the other one has
  // arrived too; runs on the provider's thread.
  void arrive() {
    std::unique_lock lock(mutex_);
    ++arrivals_;
    both_.notify_all();
    both_.wait_for(lock, std::chrono::seconds(30), [&] { return arrivals_ >= 2; });
  }

  int arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable both_;
  int arrivals_ = 0;
};

// Sends `request(1)` on a thread of its own and `request(0)` on this one at
// the same time; gives their answers in that order.
inline std::vector<rt::http::Response> at_once(const std::function<rt::http::Response(std::size_t)>& request) {
  std::vector<rt::http::Response> answers(2);
  std::thread second([&] { answers[1] = request(1); });
  answers[0] = request(0);
  second.join();
  return answers;
}

// The answers' statuses, lowest first.
inline std::vector<unsigned> sorted_statuses(const std::vector<rt::http::Response>& answers) {
  std::vector<unsigned> statuses;
  for (const auto& a : answers) statuses.push_back(a.status);
  std::ranges::sort(statuses);
  return statuses;
}

}  // namespace test
