// Facebook Pages and Instagram as the kit serves them: the user token is
// traded once for the Page's own token, which alone opens the Page's and the
// Instagram account's edges, and a Page without Instagram reads no
// Instagram stream.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builtin_kit_support.hpp"

namespace {

TEST(BuiltinMetaOrganic, TheUserTokenIsTradedOnceForThePagesOwn) {
  auto test = builtin::test("meta_organic", {{"page_id", "104857600001"},
                                             {"instagram_account_id", "17841400000000001"},
                                             {"start_date", builtin::days_ago(14)}});
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  // The edges take handed-out Page tokens only: a call with the user token
  // would be a violation.
  builtin::expect_clean("meta_organic", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  std::size_t trades = 0;
  for (const auto& call : result->calls) {
    if (call.endpoint == std::optional<std::string>("node") &&
        builtin::param(call.params, "fields") == std::optional<std::string>("access_token")) {
      ++trades;
    }
  }
  // One trade for the check and the sync: every other call reuses the
  // Page token.
  EXPECT_EQ(trades, 1u);
  EXPECT_EQ(result->runs[0].rows_by_stream.at("page_posts"), 2u);
  EXPECT_EQ(result->runs[0].rows_by_stream.at("instagram_comments"), 3u);
}

TEST(BuiltinMetaOrganic, APageWithoutInstagramReadsNoInstagramStream) {
  auto test = builtin::test("meta_organic", {{"page_id", "104857600001"}, {"start_date", builtin::days_ago(60)}});
  auto result = support::run_test(std::move(test));
  ASSERT_TRUE(result) << result.error().message();
  builtin::expect_clean("meta_organic", *result);
  ASSERT_EQ(result->runs.size(), 1u);
  for (const auto& call : result->runs[0].calls) {
    EXPECT_NE(call.endpoint, std::optional<std::string>("media")) << call.path;
  }
  const auto& rows = result->runs[0].rows_by_stream;
  EXPECT_EQ(rows.at("page_posts"), 3u);
  for (const char* s : {"instagram_accounts", "instagram_media", "instagram_comments"}) {
    EXPECT_EQ(rows.contains(s) ? rows.at(s) : 0u, 0u) << s;
  }
}

}  // namespace
