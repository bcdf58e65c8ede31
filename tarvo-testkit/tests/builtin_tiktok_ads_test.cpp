// TikTok Ads reads its reports by day with the advertiser the setup names,
// answers every refusal with status 200 and a code of its own, and restates
// the last seven days as conversions are attributed.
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

TEST(BuiltinTikTokAds, RefusalsWithStatus200) {
  builtin::expect_busy_waited_out(tiktok("7000000000000000001"), "ads", 4, std::chrono::seconds(1));
  const std::string sentence =
      "TikTok refused the sign-in (Access token is incorrect or has been revoked.). Reconnect TikTok Ads.";
  builtin::expect_revoked(tiktok("7000000000000000001"), sentence);
}

// An expired access token is renewed through the sign-in service once, and
// the refused call is made again with the new one.
TEST(BuiltinTikTokAds, AnExpiredTokenIsRenewedAndTheCallMadeAgain) {
  builtin::expect_expired_renewed(tiktok("7000000000000000001"), "ads", 4);
}

}  // namespace
