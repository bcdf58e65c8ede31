#include "fake_sign_in.hpp"

namespace test_support {

FakeSignIn::FakeSignIn() {
  provider_.script([this](const Call& c) {
    if (c.method != "POST" || !c.path.starts_with("/api/local/") || !c.path.ends_with("/sign")) {
      return Reply{.status = 404};
    }
    auto body = nlohmann::ordered_json::parse(c.body, nullptr, false);
    if (body.is_discarded()) return Reply{.status = 400};
    std::size_t n;
    {
      std::lock_guard l(mutex_);
      requests_.push_back(body);
      n = requests_.size();
    }
    nlohmann::ordered_json answer = {{"authorization", "Signed " + std::to_string(n) + " " + body.value("method", "") +
                                                           " " + body.value("url", "")}};
    return Reply::json(200, answer.dump());
  });
}

std::vector<nlohmann::ordered_json> FakeSignIn::requests() const {
  std::lock_guard l(mutex_);
  return requests_;
}

}  // namespace test_support
