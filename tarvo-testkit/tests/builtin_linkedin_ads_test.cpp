// LinkedIn Ads reads the daily statistics of the chosen ad account one day
// a request, its dateRange and accounts written as Rest.li values; its
// campaigns and creatives page by token, its leads by start and count. The
// last 30 days are read again.
// Its accounts' rows and its second sync are a row of
// builtin_ads_accounts_test.cpp.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "builtin_ads_setups.hpp"
#include "builtin_kit_support.hpp"
#include "builtin_scenarios.hpp"

namespace {

using namespace builtin::ads;

TEST(BuiltinLinkedInAds, ThrottlingIsWaitedOutAndARevokedSignInAsksToReconnect) {
  builtin::expect_busy_waited_out(linkedin(), "ads", 4, std::chrono::seconds(60));
  builtin::expect_revoked(
      linkedin(),
      "LinkedIn refused the sign-in (The token used in the request has been revoked by the user). Reconnect LinkedIn "
      "Ads.");
}

TEST(BuiltinLinkedInAds, AnExpiredTokenIsRenewedAndTheCallMadeAgain) {
  builtin::expect_expired_renewed(linkedin(), "ads", 4);
}

}  // namespace
