// Amazon Ads signs in with the app's refresh token, lists the profiles, the
// chosen profile's Sponsored Products campaigns and ad groups by nextToken,
// and reads each window's campaign figures as a report job: made, polled
// while PENDING, downloaded as a gzip of JSON. The last 14 days are read
// again.
// Its accounts' rows and its second sync are a row of
// builtin_ads_accounts_test.cpp.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builtin_ads_setups.hpp"
#include "builtin_kit_support.hpp"
#include "builtin_scenarios.hpp"

namespace {

using namespace builtin::ads;

TEST(BuiltinAmazonAds, ThrottlingIsWaitedOutAndARevokedSignInAsksToReconnect) {
  builtin::expect_busy_waited_out(amazon(), "sp_campaign_reports", 4, std::chrono::seconds(3));
  builtin::expect_revoked(amazon(),
                          "Amazon Ads refused the sign-in (Not authorized to access this advertiser). Reconnect "
                          "Amazon Ads with a new refresh token.");
}

}  // namespace
