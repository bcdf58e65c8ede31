// The built-in destination files of Google Ads, LinkedIn, TikTok and OpenAI
// against a fake of their provider that answers as the provider's reference
// documents: what their requests carry and how the answers are read.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "destination_builtin_fixture.hpp"
#include "fake_provider.hpp"
#include "ingest/destination/destination_file.hpp"
#include "token_holder.hpp"

namespace {

using namespace tarvo_ingest::destination;
using destination_test::BuiltinDestination;
using Json = nlohmann::ordered_json;
using tarvo_ingest::manifest::RequestSpec;
using test_support::Call;
using test_support::Reply;

// --- Google Ads ---------------------------------------------------------------

constexpr const char* kClient = "1234567890";
constexpr const char* kManager = "9876543210";

// Google Ads signs in through the sign-in service; the fake takes any token.
void signed_in(BuiltinDestination& d) {
  d.fixture.client.credentials = std::make_shared<test_support::FixedTokens>("tok", "Google Ads");
}

// Data Manager API, accountTypes.accounts.userLists (list, get, create): the
// optional header login-account is "The resource name of the account where
// the Google Account of the credentials is a user. If not set, defaults to the
// account of the request." A sign-in that is a user of the manager only is
// refused on the client account itself.
Reply data_manager_user_lists(const Call& c, std::string_view user_of) {
  const std::string login = c.has_header("login-account") ? c.header("login-account")
                                                          : "accountTypes/GOOGLE_ADS/accounts/" + std::string(kClient);
  if (login != "accountTypes/GOOGLE_ADS/accounts/" + std::string(user_of))
    return Reply::json(403, R"({"error":{"code":403,"message":"The caller does not have permission",)"
                            R"("status":"PERMISSION_DENIED"}})");
  if (c.method == "POST")
    return Reply::json(200, R"({"name":"accountTypes/GOOGLE_ADS/accounts/1234567890/userLists/77",)"
                            R"("id":"77","displayName":"VIPs","membershipStatus":"OPEN"})");
  return Reply::json(200, R"({"userLists":[{"id":"77","displayName":"VIPs","readOnly":false}]})");
}

const RequestSpec& option_request(const DestinationFile& file, std::string_view name) {
  for (const auto& [n, o] : file.manifest.setup.options)
    if (n == name) return o.request;
  ADD_FAILURE() << "no options " << name;
  return file.manifest.setup.options.front().second.request;
}

const actions::ActionSpec& action_of(const DestinationFile& file, std::string_view name) {
  for (const auto& [n, a] : file.actions)
    if (n == name) return a;
  ADD_FAILURE() << "no action " << name;
  return file.actions.front().second;
}

}  // namespace

TEST(AdPlatformDestinationSends, GoogleAdsUserListCallsNameTheAccountTheSignInIsAUserOf) {
  struct Case {
    const char* what;
    Json config;
    const char* user_of;
  } cases[] = {
      // An account picked under its manager (level 1 of the manager's tree).
      {"under a manager", {{"customer_id", kClient}, {"login_customer_id", kManager}}, kManager},
      // An account the sign-in reaches itself: its login id is left empty.
      {"reached itself", {{"customer_id", kClient}, {"login_customer_id", ""}}, kClient},
      {"saved without a login id", {{"customer_id", kClient}}, kClient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BuiltinDestination d("google_ads", c.config, Json::object());
    signed_in(d);
    const std::string user_of = c.user_of;
    d.provider.script([user_of](const Call& call) { return data_manager_user_lists(call, user_of); });
    const auto& audience = d.file.objects.front().second;
    ASSERT_TRUE(audience.target && audience.target->status);
    struct Sent {
      const char* what;
      const RequestSpec& request;
      Json more;
    } sent[] = {
        {"connection check", d.file.manifest.check->request, Json::object()},
        {"list of user lists", option_request(d.file, "user_lists"), Json::object()},
        {"list's status", audience.target->status->request, {{"target", {{"id", "77"}}}}},
        {"new list", audience.target->create.request, {{"target", {{"name", "VIPs"}}}}},
        {"create_user_list action", action_of(d.file, "create_user_list").request, {{"inputs", {{"name", "VIPs"}}}}},
    };
    for (const auto& s : sent) {
      auto reply = d.send(s.request, s.more);
      EXPECT_TRUE(reply) << s.what << ": " << (reply ? "" : reply.error().message);
    }
    ASSERT_EQ(d.provider.call_count(), std::size(sent));
    for (const auto& call : d.provider.calls())
      EXPECT_EQ(call.path.find("/v1/accountTypes/GOOGLE_ADS/accounts/1234567890/userLists"), 0u) << call.path;
  }
}

namespace {

// Data Manager API, events:ingest: an Event's userData is optional, and a
// UserData present is "Data that identifies the user. At least one
// identifier is required." (its userIdentifiers are REQUIRED); a request
// that breaks a field's rule is refused whole with 400 INVALID_ARGUMENT
// naming the field (ErrorReason REQUIRED_FIELD_MISSING: "Required field is
// missing."). A request it takes answers with its requestId, whose status
// requestStatus:retrieve reads.
Reply data_manager_events(const Call& c) {
  if (c.path.starts_with("/v1/requestStatus:retrieve"))
    return Reply::json(200, R"({"requestStatusPerDestination":[{"requestStatus":"SUCCESS",)"
                            R"("eventsIngestionStatus":{"recordCount":"1"}}]})");
  const Json body = Json::parse(c.body);
  for (std::size_t i = 0; i < body["events"].size(); ++i) {
    const Json& event = body["events"][i];
    if (event.contains("userData") &&
        (!event["userData"].is_object() || !event["userData"].contains("userIdentifiers") ||
         event["userData"]["userIdentifiers"].empty()))
      return Reply::json(400, Json{{"error",
                                    {{"code", 400},
                                     {"message", "There was a problem with the request."},
                                     {"status", "INVALID_ARGUMENT"},
                                     {"details",
                                      {{{"@type", "type.googleapis.com/google.rpc.BadRequest"},
                                        {"fieldViolations",
                                         {{{"field", fmt::format("events[{}].user_data.user_identifiers", i)},
                                           {"description", "Required field is missing."},
                                           {"reason", "REQUIRED_FIELD_MISSING"}}}}}}}}}}
                                  .dump());
  }
  return Reply::json(200, R"({"requestId":"req-1"})");
}

}  // namespace

TEST(AdPlatformDestinationSends, GoogleAdsConversionWithOnlyAClickIdIsSentWithoutUserData) {
  BuiltinDestination d("google_ads", {{"customer_id", kClient}}, Json::object());
  signed_in(d);
  d.provider.script(data_manager_events);
  struct Case {
    const char* what;
    const char* row;
    bool user_data;
  } cases[] = {
      {"a click id only", "('t1', 'Cj0KCQ-click', NULL)", false},
      {"an email beside the click id", "('t2', 'Cj0KCQ-other', 'Ann@Example.com')", true},
      {"an email only", "('t3', NULL, 'bo@example.com')", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = d.provider.call_count();
    auto out = d.push(fmt::format("SELECT t.*, TIMESTAMP '2026-03-06 10:00:00' AS at FROM (VALUES {}) "
                                  "AS t(id, gclid, email)",
                                  c.row),
                      R"({"object":"conversions","mode":"full_refresh","settings":{"conversion_action_id":"555"},
                          "mapping":{"transaction_id":{"column":"id"},"gclid":{"column":"gclid"},
                                     "email":{"column":"email"},"event_time":{"column":"at"}}})");
    ASSERT_FALSE(out.stop) << out.stop->error.message;
    EXPECT_EQ(out.totals.rejected, 0) << testing::PrintToString(d.rejected());
    EXPECT_EQ(out.totals.accepted, 1);
    ASSERT_GT(d.provider.call_count(), before);
    const Json event = d.body(before)["events"][0];
    EXPECT_EQ(event.contains("userData"), c.user_data) << event;
    if (c.user_data) {
      ASSERT_EQ(event["userData"]["userIdentifiers"].size(), 1u) << event;
      EXPECT_TRUE(event["userData"]["userIdentifiers"][0].contains("emailAddress")) << event;
    }
  }
}

namespace {

// --- LinkedIn Ads -------------------------------------------------------------

// "DMP Segments", Create DMP Segment: accessPolicy and destinations are
// fields of the segment, description the one marked optional; the answer is
// 201 with the new segment's id in x-restli-id. Rest.li refuses a record
// that leaves out a required field.
Reply linkedin_dmp_segments(const Call& c) {
  const Json body = Json::parse(c.body, nullptr, false);
  for (const char* field : {"name", "account", "type", "sourcePlatform", "accessPolicy", "destinations"})
    if (!body.is_object() || !body.contains(field))
      return Reply::json(400, Json{{"status", 400},
                                   {"message", std::string("ERROR :: /") + field +
                                                   " :: field is required but not found and has no default value\n"}}
                                  .dump());
  if (body["destinations"] != Json::parse(R"([{"destination":"LINKEDIN"}])"))
    return Reply::json(400, R"({"status":400,"message":"ERROR :: /destinations :: unknown destination\n"})");
  Reply created = Reply::json(201, "");
  created.headers.emplace_back("x-restli-id", "8412345");
  return created;
}

}  // namespace

TEST(AdPlatformDestinationSends, LinkedInAudienceIsCreatedAsLinkedInTakesASegment) {
  BuiltinDestination d("linkedin_ads", {{"ad_account_id", "512345678"}}, {{"access_token", "tok"}});
  d.provider.script(linkedin_dmp_segments);
  auto reply = d.send(action_of(d.file, "create_audience").request, {{"inputs", {{"name", "Trial users"}}}});
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ(d.provider.call_count(), 1u);
  const Call call = d.provider.calls()[0];
  EXPECT_EQ(call.path, "/rest/dmpSegments");
  EXPECT_EQ(call.header("X-Restli-Protocol-Version"), "2.0.0");
  const Json body = d.body();
  EXPECT_EQ(body["name"], "Trial users");
  EXPECT_EQ(body["account"], "urn:li:sponsoredAccount:512345678");
  EXPECT_EQ(body["accessPolicy"], "PRIVATE");
}

namespace {

// Conversions API, "Streaming Conversion Events": conversionValue is an
// optional CurrencyAmount, whose currencyCode and amount are both required
// (Rest.li refuses a record that leaves out a required field, with 400 and
// "ERROR :: /conversionValue/amount :: field is required but not found").
Reply linkedin_conversion_events(const Call& c) {
  const Json body = Json::parse(c.body, nullptr, false);
  if (body.is_object() && body.contains("conversionValue"))
    for (const char* field : {"currencyCode", "amount"})
      if (!body["conversionValue"].contains(field))
        return Reply::json(400, Json{{"status", 400},
                                     {"message", std::string("ERROR :: /conversionValue/") + field +
                                                     " :: field is required but not found and has no default value\n"}}
                                    .dump());
  return Reply::json(201, "");
}

}  // namespace

TEST(AdPlatformDestinationSends, LinkedInConversionWithoutAValueIsSentWithoutConversionValue) {
  BuiltinDestination d("linkedin_ads", {{"ad_account_id", "512345678"}}, {{"access_token", "tok"}});
  d.provider.script(linkedin_conversion_events);
  struct Case {
    const char* what;
    const char* row;
    Json value;  // the conversionValue sent, null for none
  } cases[] = {
      {"an amount and its currency", "('e1', '89.5', 'usd')", Json{{"currencyCode", "USD"}, {"amount", "89.5"}}},
      {"neither", "('e2', NULL, NULL)", nullptr},
      {"an amount alone", "('e3', '12', NULL)", nullptr},
      {"a currency alone", "('e4', NULL, 'EUR')", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = d.provider.call_count();
    auto out = d.push(fmt::format("SELECT t.*, 'ann@example.com' AS email, TIMESTAMP '2026-03-06 10:00:00' AS at "
                                  "FROM (VALUES {}) AS t(id, amount, currency)",
                                  c.row),
                      R"({"object":"conversions","mode":"full_refresh",
                          "settings":{"conversion_rule_urn":"urn:lla:llaPartnerConversion:123456"},
                          "mapping":{"event_id":{"column":"id"},"amount":{"column":"amount"},
                                     "currency":{"column":"currency"},"email":{"column":"email"},
                                     "conversion_happened_at":{"column":"at"}}})");
    ASSERT_FALSE(out.stop) << out.stop->error.message;
    EXPECT_EQ(out.totals.rejected, 0) << testing::PrintToString(d.rejected());
    EXPECT_EQ(out.totals.accepted, 1);
    ASSERT_EQ(d.provider.call_count(), before + 1);
    const Json event = d.body(before);
    if (c.value.is_null())
      EXPECT_FALSE(event.contains("conversionValue")) << event;
    else
      EXPECT_EQ(event["conversionValue"], c.value) << event;
  }
}
