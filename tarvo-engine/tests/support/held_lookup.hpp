// support/held_lookup.hpp: a host name lookup that blocks until the test lets
// it go, for tests of calls stopped while they wait on the name of their host.
// Every lookup answers 127.0.0.2 once released; the first one tells
// entered_within() that it has begun. The resolver made by resolver() is
// watched: a request holds its resolver until it has ended, so
// resolver_gone_within() says that every request made with it has ended.
//
//   test::HeldLookup lookup;
//   settings.resolver = lookup.resolver();
//   … start the call …
//   ASSERT_TRUE(lookup.entered_within(30s));
//   … stop the call …
//   lookup.release();
//   ASSERT_TRUE(lookup.resolver_gone_within(30s));
#pragma once
#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "ingest/http/address.hpp"

namespace test {

class HeldLookup {
 public:
  HeldLookup() : entered_(state_->entered.get_future()) {}
  HeldLookup(const HeldLookup&) = delete;
  HeldLookup& operator=(const HeldLookup&) = delete;
  // A lookup still held when the test ends is let go, so that no thread of
  // the call waits for ever.
  ~HeldLookup() { release(); }

  // A new resolver whose lookups are held; the last one made is watched.
  std::shared_ptr<tarvo_ingest::http::PublicDnsResolver> resolver() {
    auto made = std::make_shared<tarvo_ingest::http::PublicDnsResolver>(
        [state = state_](
            const std::string&) -> std::expected<tarvo_ingest::http::Addresses, tarvo_ingest::http::ResolveError> {
          if (!state->told.exchange(true)) state->entered.set_value();
          state->released.wait();
          return tarvo_ingest::http::Addresses{"127.0.0.2"};
        });
    watched_ = made;
    return made;
  }

  // Whether a lookup began within the time; only a guard against a test that
  // would hang.
  bool entered_within(std::chrono::milliseconds within) {
    return entered_.wait_for(within) == std::future_status::ready;
  }

  // Lets every held lookup, and every later one, answer.
  void release() {
    if (!let_go_) {
      let_go_ = true;
      state_->release.set_value();
    }
  }

  // Whether the watched resolver has gone within the time, which is when the
  // requests made with it have ended; only a guard against a hang.
  bool resolver_gone_within(std::chrono::milliseconds within) const {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!watched_.expired() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return watched_.expired();
  }

 private:
  // Shared with the lookups, which run on other threads and may outlive
  // this object.
  struct State {
    std::atomic<bool> told = false;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::future<void> entered_;
  bool let_go_ = false;
  std::weak_ptr<const tarvo_ingest::http::PublicDnsResolver> watched_;
};

}  // namespace test
