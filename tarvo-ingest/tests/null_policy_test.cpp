#include "ingest/destination/null_policy.hpp"

#include <gtest/gtest.h>

namespace tarvo_ingest::destination::sync {
namespace {

TEST(NullPolicyKindText, ExactNamesOnly) {
  EXPECT_EQ(visit_null_policy_kind("skip"), NullPolicyKind::Skip);
  EXPECT_EQ(visit_null_policy_kind("send_null"), NullPolicyKind::SendNull);
  EXPECT_EQ(visit_null_policy_kind("default"), NullPolicyKind::Default);
  for (const char* bad : {"Skip", "null", "", " skip"}) {
    auto r = visit_null_policy_kind(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message,
              std::string("unknown variant `") + bad + "`, expected one of `skip`, `send_null`, `default`");
  }
}

}  // namespace
}  // namespace tarvo_ingest::destination::sync
