// fake_sign_in.hpp: a loopback stand-in for the maker's sign-in service.
//
//   test_support::FakeSignIn service;
//   // credentials' sign-in base URL: service.base_url()
//   // each sign request answers {"authorization": "Signed <n> <METHOD> <url>"}
//   service.requests();   // the sign requests received, as JSON
//
// A test can still script any answer through provider().
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_provider.hpp"

namespace test_support {

class FakeSignIn {
 public:
  FakeSignIn();
  std::string base_url() const { return provider_.base_url() + "/"; }
  std::vector<nlohmann::ordered_json> requests() const;
  FakeProvider& provider() { return provider_; }

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::ordered_json> requests_;
  FakeProvider provider_;
};

}  // namespace test_support
