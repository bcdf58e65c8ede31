#include "fake_control_plane.hpp"

#include <nlohmann/json.hpp>

namespace test_support {

FakeControlPlane::FakeControlPlane(std::string api_secret, const TestAuthority* tls)
    : api_secret_(std::move(api_secret)), provider_(tls) {
  provider_.script([this](const Call& c) {
    if (c.method != "POST" || c.path != "/sources/src-1/token") return Reply{.status = 404};
    std::lock_guard l(mutex_);
    bodies_.push_back(c.body);
    if (c.header("x-api-secret") != api_secret_) {
      return Reply::json(401, R"({"detail":{"message":"Unknown key"}})");
    }
    current_ = "cp-access-" + std::to_string(++count_);
    nlohmann::ordered_json answer = {{"credentials", {{"access_token", current_}}}};
    if (expires_at_) answer["expires_at"] = *expires_at_;
    return Reply::json(200, answer.dump());
  });
}

void FakeControlPlane::set_expires_at(std::optional<std::string> text) {
  std::lock_guard l(mutex_);
  expires_at_ = std::move(text);
}

std::vector<std::string> FakeControlPlane::bodies() const {
  std::lock_guard l(mutex_);
  return bodies_;
}

std::string FakeControlPlane::current() const {
  std::lock_guard l(mutex_);
  return current_;
}

}  // namespace test_support
