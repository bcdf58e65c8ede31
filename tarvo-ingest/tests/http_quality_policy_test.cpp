#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/http/quality_policy.hpp"

namespace {

using tarvo_ingest::quality::Policy;
using Json = nlohmann::ordered_json;

TEST(QualityPolicy, ReadsOnFailureAndRefusesEveryOtherValue) {
  struct Case {
    const char* settings;
    std::optional<Policy::Kind> policy;
    bool refused;
  } cases[] = {
      {R"({"on_failure":"warn"})", Policy::Warn, false},
      {R"({"on_failure":"block"})", Policy::Block, false},
      {R"({"on_failure":"none"})", Policy::None, false},
      {R"({})", std::nullopt, false},
      {R"({"on_failure":null})", std::nullopt, false},
      {R"([1])", std::nullopt, false},
      {R"(null)", std::nullopt, false},
      {R"({"on_failure":"Warn"})", std::nullopt, true},
      {R"({"on_failure":" warn"})", std::nullopt, true},
      {R"({"on_failure":"blocked"})", std::nullopt, true},
      {R"({"on_failure":""})", std::nullopt, true},
      {R"({"on_failure":true})", std::nullopt, true},
      {R"({"on_failure":1})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto p = Policy::of(Json::parse(c.settings));
    if (c.refused) {
      ASSERT_FALSE(p) << c.settings;
      EXPECT_EQ(p.error(), "on_failure must be warn, block or none");
    } else {
      ASSERT_TRUE(p) << c.settings;
      EXPECT_EQ(p->has_value(), c.policy.has_value()) << c.settings;
      if (c.policy) {
        EXPECT_EQ((*p)->kind, *c.policy);
      }
    }
  }
  EXPECT_EQ(Policy{Policy::Block}.name(), "block");
}

}  // namespace
