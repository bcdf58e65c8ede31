// The built-in destination files against the answers their providers
// document: rows go through a built-in object to a local fake at the
// overridden address, and the fake answers as the provider's reference shows
// (each answer names the page it is copied from), so that the rows a
// provider refuses inside a success are recorded as refused and the
// connection checks read what the provider says.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector_fixture.hpp"
#include "destination_builtin_fixture.hpp"
#include "destination_rows_fixture.hpp"
#include "fake_provider.hpp"
#include "ingest/destination/deliver.hpp"
#include "ingest/destination/destination_file.hpp"
#include "ingest/paginate/page.hpp"
#include "ingest/run/context.hpp"
#include "ingest/run/job.hpp"
#include "ingest/template/time.hpp"
#include "test_clock.hpp"
#include "token_holder.hpp"

namespace {

using namespace tarvo_ingest::destination;
using namespace tarvo_ingest::destination::deliver;
using namespace destination_test;
using Json = nlohmann::ordered_json;

Json body_of(const test_support::Call& c) { return Json::parse(c.body); }

}  // namespace

// docs.customer.io/integrations/api/track/#operation/batch: "207: At least
// one object in the batch was invalid; all other requests are accepted",
// with errors of batch_index, reason, field and message.
TEST(BuiltinDestinationAnswers, CustomerioRecordsTheProfilesABatchRefusesWithA207) {
  BuiltinDestination run("customerio", Json{{"site_id", "site-1"}, {"region", "US"}}, Json{{"api_key", "track-key"}});
  run.provider.script([](const test_support::Call&) {
    return test_support::Reply::json(207,
                                     R"({"errors":[{"batch_index":1,"reason":"invalid","field":"attributes.created_at",
        "message":"created_at must be a unix timestamp"}]})");
  });
  auto out = run.push("SELECT * FROM (VALUES ('c1', 'a@x.io'), ('c2', 'b@x.io'), ('c3', 'c@x.io')) AS t(cid, email)",
                      R"({"object":"profiles","mode":"full_refresh",
                          "mapping":{"id":{"column":"cid"},"email":{"column":"email"}}})");
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  auto calls = run.provider.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/v2/batch");
  EXPECT_EQ(body_of(calls[0])["batch"].size(), 3u);
  EXPECT_EQ(out.totals.accepted, 2);
  EXPECT_EQ(out.totals.rejected, 1);
  EXPECT_EQ(run.rejected(), std::vector<std::string>{"c2: invalid: created_at must be a unix timestamp"});
}

// The person event of docs.customer.io/integrations/api/track/#operation/batch:
// "attributes" hold what a message can reference with liquid; there is no
// "data".
TEST(BuiltinDestinationAnswers, CustomerioSendsEventPropertiesAsAttributes) {
  BuiltinDestination run("customerio", Json{{"site_id", "site-1"}, {"region", "EU"}}, Json{{"api_key", "track-key"}});
  run.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
  auto out = run.push(
      "SELECT * FROM (VALUES ('c1', 'purchase', TIMESTAMP '2026-12-01 10:00:00', 'abc', 29.99)) "
      "AS t(cid, event, ts, event_id, price)",
      R"({"object":"events","mode":"full_refresh","properties":["price"],
          "mapping":{"id":{"column":"cid"},"name":{"column":"event"},"timestamp":{"column":"ts"},
                     "event_id":{"column":"event_id"}}})");
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  auto calls = run.provider.calls();
  ASSERT_EQ(calls.size(), 1u);
  Json batch = body_of(calls[0])["batch"];
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0], Json::parse(R"({"type":"person","action":"event","identifiers":{"id":"c1"},"name":"purchase",
      "timestamp":1796119200,"attributes":{"event_id":"abc","price":29.99}})"))
      << batch[0];
  EXPECT_EQ(out.totals.accepted, 1);
}

// braze.com/docs/api/errors: a success may carry non-fatal errors, and
// "any messages that were not affected by an error in the errors array are
// still delivered"; /users/track names each by its type, input_array and
// index (braze.com/docs/api/endpoints/user_data/post_user_track).
TEST(BuiltinDestinationAnswers, BrazeRecordsTheUsersASuccessNamesInItsErrors) {
  BuiltinDestination run("braze", Json{{"rest_endpoint", "rest.iad-01.braze.com"}}, Json{{"api_key", "rest-key"}});
  run.provider.script([](const test_support::Call&) {
    return test_support::Reply::json(201, R"({"message":"success","attributes_processed":2,
        "errors":[{"type":"'email' is not a valid email address","input_array":"attributes","index":1}]})");
  });
  auto out =
      run.push("SELECT * FROM (VALUES ('u1', 'a@x.io'), ('u2', 'not-an-address'), ('u3', 'c@x.io')) AS t(uid, email)",
               R"({"object":"users","mode":"full_refresh",
                          "mapping":{"external_id":{"column":"uid"},"email":{"column":"email"}}})");
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  auto calls = run.provider.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/users/track");
  EXPECT_EQ(out.totals.accepted, 2);
  EXPECT_EQ(out.totals.rejected, 1);
  EXPECT_EQ(run.rejected(), std::vector<std::string>{"u2: -: 'email' is not a valid email address"});
}

TEST(BuiltinDestinationAnswers, BrazeRecordsTheEventsASuccessNamesInItsErrors) {
  BuiltinDestination run("braze", Json{{"rest_endpoint", "rest.fra-01.braze.eu"}}, Json{{"api_key", "rest-key"}});
  run.provider.script([](const test_support::Call&) {
    return test_support::Reply::json(201, R"({"message":"success","events_processed":1,
        "errors":[{"type":"'time' must be an ISO 8601 date","input_array":"events","index":0}]})");
  });
  auto out = run.push(
      "SELECT * FROM (VALUES ('u1', 'Order', TIMESTAMP '2026-12-01 10:00:00', 'e1'), "
      "('u2', 'Order', TIMESTAMP '2026-12-02 10:00:00', 'e2')) AS t(uid, event, ts, id)",
      R"({"object":"events","mode":"full_refresh",
          "mapping":{"external_id":{"column":"uid"},"name":{"column":"event"},"time":{"column":"ts"},
                     "event_id":{"column":"id"}}})");
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  EXPECT_EQ(out.totals.accepted, 1);
  EXPECT_EQ(run.rejected(), std::vector<std::string>{"e1: -: 'time' must be an ISO 8601 date"});
}

// developers.google.com/analytics/devguides/collection/protocol/ga4/validating-events:
// a ValidationMessage has fieldPath, description and validationCode (no
// severity); the answer below is the guide's own example.
TEST(BuiltinDestinationAnswers, Ga4CheckFailsOnAnyValidationMessage) {
  BuiltinDestination run("google_analytics_4", Json{{"measurement_id", "G-TEST123"}},
                         Json{{"api_secret", "mp-secret"}});
  run.provider.script([](const test_support::Call&) {
    return test_support::Reply::json(200, R"({"validationMessages":[{"fieldPath":"events",
        "description":"Event at index: [0] has invalid name [_badEventName]. Names must start with an alphabetic character.",
        "validationCode":"NAME_INVALID"}]})");
  });
  auto refused = run.check();
  ASSERT_FALSE(refused) << *refused;
  EXPECT_EQ(refused.error().message,
            "GA4 validation failed: Event at index: [0] has invalid name [_badEventName]. Names must start with an "
            "alphabetic character.");
  EXPECT_EQ(run.provider.calls().at(0).path, "/debug/mp/collect");

  // A message without a description is named by its code.
  run.provider.script([](const test_support::Call&) {
    return test_support::Reply::json(
        200, R"({"validationMessages":[{"fieldPath":"client_id","validationCode":"VALUE_REQUIRED"}]})");
  });
  refused = run.check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "GA4 validation failed: VALUE_REQUIRED");

  run.provider.script(
      [](const test_support::Call&) { return test_support::Reply::json(200, R"({"validationMessages":[]})"); });
  EXPECT_TRUE(run.check());
}

// developers.klaviyo.com/en/docs/api_versioning_and_deprecation_policy: a
// revision is supported for two years after its release, and the
// changelog gives 2024-10-15 "Revision supported until: 2026-10-15".
TEST(BuiltinDestinationAnswers, KlaviyoAsksForARevisionStillSupported) {
  BuiltinDestination run("klaviyo", Json{{"account_label", "Store"}}, Json{{"api_key", "pk_test"}});
  run.provider.script([](const test_support::Call&) {
    return test_support::Reply::json(200, R"({"data":[{"type":"account","id":"AbC123"}]})");
  });
  ASSERT_TRUE(run.check());
  run.provider.script([](const test_support::Call&) { return test_support::Reply{.status = 202}; });
  auto out = run.push(
      "SELECT * FROM (VALUES ('Order', 'a@x.io', TIMESTAMP '2026-12-01 10:00:00', 'e1')) AS t(event, email, ts, id)",
      R"({"object":"events","mode":"full_refresh",
          "mapping":{"metric":{"column":"event"},"email":{"column":"email"},"time":{"column":"ts"},
                     "unique_id":{"column":"id"}}})");
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  auto calls = run.provider.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.header("revision"), "2026-10-15") << c.path;
    // Two years from its release, on 2027-01-01 a revision must be newer than 2025-01-01.
    EXPECT_GT(c.header("revision"), "2025-01-01") << c.path;
  }
  EXPECT_EQ(calls[0].path, "/api/accounts/");
  EXPECT_EQ(calls[1].path, "/api/events/");
}

// documentation.onesignal.com/reference/view-an-app needs the Organization
// API key; documentation.onesignal.com/reference/view-segments takes the
// App API key ("Authorization: Key YOUR_APP_API_KEY") and only reads.
TEST(BuiltinDestinationAnswers, OneSignalChecksWithACallTheAppApiKeyMayMake) {
  const std::string app = "5eb5a37e-b458-11e3-ac11-000c2940e62c";
  BuiltinDestination run("onesignal", Json{{"app_id", app}}, Json{{"rest_api_key", "app-key"}});
  run.provider.script([](const test_support::Call&) {
    return test_support::Reply::json(200, R"({"total_count":1,"offset":0,"limit":1,"segments":[{
        "id":"4414c404-56a3-11ed-9b6a-0242ac120002","name":"Subscribed Users","created_at":"2022-07-23T13:44:10.324Z",
        "updated_at":"2022-09-18T11:33:02.451Z","app_id":"65c10914-56a3-11ed-9b6a-0242ac120002","read_only":false,
        "is_active":true}]})");
  });
  ASSERT_TRUE(run.check());
  auto calls = run.provider.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].path, "/apps/" + app + "/segments");
  EXPECT_EQ(calls[0].header("authorization"), "Key app-key");
}

namespace {

// The events endpoint of developers.pinterest.com/docs/api/v5/events-create
// takes an OAuth token or the conversion access token made in Ads Manager,
// a scheme that "only applies to the conversion events endpoint"; with
// ?test=true "the events will not be recorded but the API will still return
// the same response messages". Any other call refuses a conversion token
// with code 2, "Authentication failed.".
test_support::Reply pinterest_answer(const test_support::Call& c) {
  const bool events = c.method == "POST" && c.path == "/v5/ad_accounts/549755885175/events";
  if (c.header("authorization") != "Bearer pina_conversion" || !events)
    return test_support::Reply::json(401, R"({"code":2,"message":"Authentication failed."})");
  const std::size_t n = Json::parse(c.body)["data"].size();
  Json outcomes = Json::array();
  for (std::size_t i = 0; i < n; ++i) outcomes.push_back({{"status", "processed"}, {"error_message", ""}});
  return test_support::Reply::json(
      200, Json{{"num_events_received", n}, {"num_events_processed", n}, {"events", outcomes}}.dump());
}

}  // namespace

TEST(BuiltinDestinationAnswers, PinterestChecksTheConversionTokenWithATestEvent) {
  const std::int64_t now_s = std::chrono::sys_seconds(builtin_now()).time_since_epoch().count();
  struct Case {
    std::string token;
    std::optional<std::string> refusal;
  };
  for (const Case& k : {Case{"pina_conversion", std::nullopt},
                        Case{"pina_revoked", "Pinterest refused the access token: Authentication failed."}}) {
    BuiltinDestination run("pinterest_ads", Json{{"ad_account_id", "549755885175"}}, Json{{"access_token", k.token}});
    run.provider.script(pinterest_answer);
    auto checked = run.check();
    if (k.refusal) {
      ASSERT_FALSE(checked) << k.token;
      EXPECT_EQ(checked.error().message, *k.refusal);
    } else {
      ASSERT_TRUE(checked) << checked.error().message;
    }
    auto calls = run.provider.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].path, "/v5/ad_accounts/549755885175/events");
    EXPECT_EQ(calls[0].query, "test=true");
    // An event Pinterest takes: a name and source of its lists, the run's
    // now in seconds, and an email's digest to match it by.
    Json event = body_of(calls[0])["data"].at(0);
    EXPECT_EQ(event["event_name"], "page_visit");
    EXPECT_EQ(event["action_source"], "web");
    EXPECT_EQ(event["event_time"], now_s);
    EXPECT_EQ(event["user_data"]["em"].at(0).get<std::string>().size(), 64u);
  }

  // The same token sends the conversions themselves, as no test.
  BuiltinDestination run("pinterest_ads", Json{{"ad_account_id", "549755885175"}},
                         Json{{"access_token", "pina_conversion"}});
  run.provider.script(pinterest_answer);
  auto out = run.push("SELECT 'checkout' AS ev, TIMESTAMP '2026-03-07 10:00:00' AS ts, 'a@x.io' AS email",
                      R"({"object":"conversions","mode":"full_refresh","settings":{"action_source":"web"},
                          "mapping":{"event_name":{"column":"ev"},"event_time":{"column":"ts"},"em":{"column":"email"}}})");
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  EXPECT_EQ(out.totals.accepted, 1);
  EXPECT_EQ(run.provider.calls().at(0).query, "");
}

// developers.snap.com/api/marketing-api/Conversions-API/VerifySetUp: an
// event needs event_name, event_time, action_source and event_source_url,
// and one without any of them is "INVALID" with status 400; the whole
// request is refused with a status and a reason.
TEST(BuiltinDestinationAnswers, SnapchatWebEventsCarryThePageTheyHappenedOn) {
  BuiltinDestination run("snapchat_ads", Json{{"account_label", "Shop"}}, Json{{"access_token", "capi-token"}});
  run.provider.script([](const test_support::Call& c) {
    const Json sent = Json::parse(c.body);
    for (const auto& event : sent["data"])
      if (event["action_source"] == "WEB" && !event.contains("event_source_url"))
        return test_support::Reply::json(
            400, R"({"status":"INVALID","reason":"event_source_url is required for WEB events"})");
    return test_support::Reply::json(200, R"({"status":"SUCCESS","reason":"SUCCESS"})");
  });
  auto out = run.push(
      "SELECT * FROM (VALUES ('e1', 'https://shop.example/thanks'), ('e2', NULL), ('e3', 'https://shop.example/cart')) "
      "AS t(id, url), (SELECT 'PURCHASE' AS ev, TIMESTAMP '2026-03-07 10:00:00' AS ts, 'a@x.io' AS email)",
      R"({"object":"conversions","mode":"full_refresh","settings":{"pixel_id":"px-1","action_source":"WEB"},
          "mapping":{"event_name":{"column":"ev"},"event_time":{"column":"ts"},"event_id":{"column":"id"},
                     "em":{"column":"email"},"event_source_url":{"column":"url"}}})");
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  EXPECT_EQ(out.totals.accepted, 2);
  EXPECT_EQ(run.rejected(),
            std::vector<std::string>{"e2: 400: Snapchat returned 400: event_source_url is required for WEB events"});
  const Json first = run.body(0)["data"];
  ASSERT_EQ(first.size(), 3u);
  std::vector<std::string> pages;
  for (const auto& event : first)
    if (event.contains("event_source_url")) pages.push_back(event["event_source_url"]);
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages, (std::vector<std::string>{"https://shop.example/cart", "https://shop.example/thanks"}));
}

// Graph API "Handling Errors": code 100 with subcode 33 names an object
// Meta does not have or the sign-in may not use. For the ad account the
// connection check reads, or whose audiences are listed or made, that is
// the ad account: the answer is Meta's, not a refused pixel or audience,
// which only a sync's events and members name.
TEST(BuiltinDestinationAnswers, MetaCheckOfAnAdAccountMetaDoesNotHaveGivesMetasAnswer) {
  BuiltinDestination run("meta_ads", Json{{"ad_account_id", "act_1"}}, Json::object());
  run.fixture.client.credentials = std::make_shared<test_support::FixedTokens>("tok", "Meta");
  run.provider.script([](const test_support::Call&) {
    return test_support::Reply::json(
        400,
        R"({"error":{"message":"Unsupported get request. Object with ID 'act_1' does not exist, cannot be loaded )"
        R"(due to missing permissions, or does not support this operation. Please read the Graph API documentation )"
        R"(at https://developers.facebook.com/docs/graph-api","type":"GraphMethodException","code":100,)"
        R"("error_subcode":33,"fbtrace_id":"A5"}})");
  });
  auto refused = run.check();
  ASSERT_FALSE(refused) << *refused;
  EXPECT_EQ(run.provider.calls().at(0).path, "/v25.0/act_1");
  EXPECT_EQ(refused.error().message,
            "Meta returned 400: Unsupported get request. Object with ID 'act_1' does not exist, cannot be loaded due "
            "to missing permissions, or does not support this operation. Please read the Graph API documentation at "
            "https://developers.facebook.com/docs/graph-api");
}
