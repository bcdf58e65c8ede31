// fake_control_plane.hpp: a loopback stand-in for the control plane's token
// service of one source.
//
//   test_support::FakeControlPlane plane("dp-key");
//   plane.url();          // "http://127.0.0.1:<port>/sources/src-1/token"
//   plane.bodies();       // the request bodies received, as sent
//
// POST /sources/src-1/token with "X-API-Secret" equal to the key answers
// {"credentials": {"access_token": "cp-access-<n>"}, "expires_at": …} with
// an expiry an hour after `now` (set_expires_at changes it; none: no
// expires_at); another key answers 401 {"detail": {"message": "Unknown key"}}.
// A test can still queue any answer through provider().then(…).
// Threads: any member from any thread.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_provider.hpp"

namespace test_support {

class FakeControlPlane {
 public:
  explicit FakeControlPlane(std::string api_secret, const TestAuthority* tls = nullptr);
  std::string url() const { return provider_.base_url() + "/sources/src-1/token"; }
  FakeProvider& provider() { return provider_; }
  // The expires_at text of answers; none: answers carry none.
  void set_expires_at(std::optional<std::string> text);
  std::vector<std::string> bodies() const;
  // The access token issued last, or "".
  std::string current() const;

 private:
  std::string api_secret_;
  mutable std::mutex mutex_;
  std::optional<std::string> expires_at_ = "2099-01-01T00:00:00+00:00";
  std::uint64_t count_ = 0;
  std::string current_;
  std::vector<std::string> bodies_;
  FakeProvider provider_;
};

}  // namespace test_support
