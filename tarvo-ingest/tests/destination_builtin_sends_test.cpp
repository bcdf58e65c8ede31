// The built-in destination files against a fake of their provider: what
// their rows, connection checks and actions send, and how the provider's
// documented answers are read. The answers below copy the references they
// cite.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
#include "test_clock.hpp"
#include "token_holder.hpp"

namespace {

using namespace tarvo_ingest::destination;
using namespace tarvo_ingest::destination::deliver;
using namespace destination_test;
using Json = nlohmann::ordered_json;
using test_support::Call;
using test_support::Reply;

const tarvo_ingest::manifest::RequestSpec& check_of(const DestinationFile& file) {
  return file.manifest.check->request;
}

// --- TikTok Ads ---------------------------------------------------------------

BuiltinDestination tiktok() {
  return BuiltinDestination("tiktok_ads", {{"advertiser_id", "7000000000000000001"}}, {{"access_token", "tok"}});
}

constexpr const char* kTikTokTable =
    "CREATE TABLE people AS SELECT * FROM (VALUES ('Purchase', TIMESTAMP '2026-03-06 10:00:00', 'e1', 'a@x.com'))"
    " t(event, ts, id, email)";
constexpr const char* kTikTokSync =
    R"({"object":"conversions","mode":"full_refresh","settings":{"pixel_code":"CPIXEL","event_source":"web"},
        "mapping":{"event":{"column":"event"},"event_time":{"column":"ts"},"event_id":{"column":"id"},
                   "email":{"column":"email"}}})";

// TikTok API for Business, "Return codes"
// (https://business-api.tiktok.com/portal/docs?id=1737172488964097) and the
// envelope of every answer (tiktok-business-api-sdk, InlineResponse200:
// "code ... Will be shown only if it is an error request"): status 200 with
// a code other than 0.
constexpr const char* kTikTokBadParam =
    R"({"code":40002,"message":"event_source_id: Pixel CPIXEL does not exist.","request_id":"2026030712300001","data":{}})";
constexpr const char* kTikTokTooFrequent =
    R"({"code":40100,"message":"Requests made too frequently.","request_id":"2026030712300002","data":{}})";
constexpr const char* kTikTokOk = R"({"code":0,"message":"OK","request_id":"2026030712300003","data":{}})";

}  // namespace

TEST(BuiltinDestinationSends, TikTokCodeOtherThanZeroRefusesTheEvents) {
  // An answer of status 200 was taken as accepted whatever its code.
  auto s = tiktok();
  s.provider.script([](const Call&) { return Reply::json(200, kTikTokBadParam); });
  auto out = s.deliver(kTikTokTable, kTikTokSync);
  EXPECT_EQ(out.totals.accepted, 0);
  EXPECT_EQ(s.body()["event_source_id"], "CPIXEL");
  std::string said = out.stop ? out.stop->error.message
                              : scalar(s.conn, "SELECT message FROM _tarvo_destinations.rejected").value_or("");
  EXPECT_NE(said.find("Pixel CPIXEL does not exist."), std::string::npos) << said;
}

TEST(BuiltinDestinationSends, TikTokRequestsTooFrequentWaitAndAreSentAgain) {
  auto s = tiktok();
  int answered = 0;
  s.provider.script(
      [&answered](const Call&) { return Reply::json(200, answered++ == 0 ? kTikTokTooFrequent : kTikTokOk); });
  auto out = s.deliver(kTikTokTable, kTikTokSync);
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  EXPECT_EQ(s.provider.call_count(), 2u);
  EXPECT_EQ(out.totals.accepted, 1);
  EXPECT_EQ(out.totals.rejected, 0);
}

TEST(BuiltinDestinationSends, TikTokCheckReadsTheCodeOfItsAnswer) {
  auto s = tiktok();
  s.provider.script([](const Call&) {
    return Reply::json(200, R"({"code":40105,"message":"Access token is incorrect or has been revoked.",)"
                            R"("request_id":"2026030712300004","data":{}})");
  });
  auto refused = s.send(check_of(s.file));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, tarvo_ingest::error::ErrorKind::Auth);
  EXPECT_NE(refused.error().message.find("revoked"), std::string::npos) << refused.error().message;
  EXPECT_EQ(s.provider.calls()[0].header("Access-Token"), "tok");
}

namespace {

// --- OpenAI Ads ---------------------------------------------------------------

BuiltinDestination openai() {
  return BuiltinDestination("openai_ads", {{"pixel_id", "px_123456"}}, {{"api_key", "key"}});
}

constexpr const char* kOpenAiTable =
    "CREATE TABLE people AS SELECT * FROM (VALUES ('order_12345', 'order_created', TIMESTAMP '2026-03-06 10:00:00',"
    " 'https://shop.example.com/checkout/confirmation')) t(id, type, ts, url)";

std::string openai_sync(std::string_view action_source) {
  return fmt::format(
      R"({{"object":"conversions","mode":"full_refresh","settings":{{"action_source":"{}"}},
          "mapping":{{"id":{{"column":"id"}},"type":{{"column":"type"}},"timestamp_ms":{{"column":"ts"}},
                     "source_url":{{"column":"url"}}}}}})",
      action_source);
}

}  // namespace

TEST(BuiltinDestinationSends, OpenAiAppSourceIsSentAsMobileApp) {
  // OpenAI's Conversions API takes action_source "One of web, mobile_app,
  // offline, physical_store, phone_call, email, or other"
  // (https://developers.openai.com/ads/conversions-api); "app" was sent.
  auto s = openai();
  s.provider.script([](const Call&) { return Reply::json(200, "{}"); });
  auto out = s.deliver(kOpenAiTable, openai_sync("app"));
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  EXPECT_EQ(s.body()["events"][0]["action_source"], "mobile_app");
  auto web = openai();
  web.provider.script([](const Call&) { return Reply::json(200, "{}"); });
  ASSERT_FALSE(web.deliver(kOpenAiTable, openai_sync("web")).stop);
  EXPECT_EQ(web.body()["events"][0]["action_source"], "web");
}

namespace {

// The runs' now (2026-03-07T12:30:00Z) in milliseconds.
constexpr std::int64_t kNowMs = 1772886600000;

const tarvo_ingest::destination::actions::ActionSpec& action_of(const DestinationFile& file, std::string_view name) {
  for (const auto& [n, a] : file.actions)
    if (n == name) return a;
  ADD_FAILURE() << "no action " << name;
  return file.actions.front().second;
}

}  // namespace

TEST(BuiltinDestinationSends, OpenAiCheckAndTestEventAreTimedAtTheRunsNow) {
  // OpenAI takes a timestamp_ms "within the last 7 days and no more than 10
  // minutes ahead" (https://developers.openai.com/ads/conversions-api); both
  // were sent at the fixed time 1772832000000, refused from a week after it.
  auto s = openai();
  s.provider.script([](const Call&) { return Reply::json(200, "{}"); });
  ASSERT_TRUE(s.send(check_of(s.file)));
  EXPECT_EQ(s.provider.calls()[0].path, "/v1/events");
  EXPECT_EQ(s.body(0)["validate_only"], true);
  EXPECT_EQ(s.body(0)["events"][0]["timestamp_ms"], kNowMs);
  const auto& validate = action_of(s.file, "validate_event");
  Json inputs{
      {"event_id", "test_event_1"}, {"event_type", "order_created"}, {"amount_minor", 8900}, {"currency", "USD"}};
  ASSERT_TRUE(s.send(validate.request, {{"inputs", inputs}}));
  EXPECT_EQ(s.body(1)["events"][0]["timestamp_ms"], kNowMs);
  EXPECT_EQ(s.body(1)["events"][0]["id"], "test_event_1");
}

namespace {

// --- LinkedIn Ads -------------------------------------------------------------

// "Marketing API Versioning" (https://learn.microsoft.com/en-us/linkedin/marketing/versioning):
// "The Marketing Version 202501 (Marketing January 2025) has been sunset";
// a version no longer served is refused with status 426.
Reply linkedin_answer(const Call& c, int status, std::string body) {
  const std::string version = c.header("Linkedin-Version");
  if (version <= "202510") {
    return Reply::json(426, fmt::format(R"({{"status":426,"code":"NONEXISTENT_VERSION",)"
                                        R"("message":"Requested version {} is not active"}})",
                                        version));
  }
  return Reply::json(status, std::move(body));
}

}  // namespace

TEST(BuiltinDestinationSends, LinkedInSendsAVersionLinkedInStillServes) {
  BuiltinDestination s("linkedin_ads", {{"ad_account_id", "512345678"}}, {{"access_token", "tok"}});
  s.provider.script([](const Call& c) {
    if (c.path == "/rest/adAccounts/512345678") return linkedin_answer(c, 200, R"({"id":512345678,"status":"ACTIVE"})");
    return linkedin_answer(c, 201, "");
  });
  auto checked = s.send(check_of(s.file));
  ASSERT_TRUE(checked) << checked.error().message;
  auto out = s.deliver(
      "CREATE TABLE people AS SELECT * FROM (VALUES (TIMESTAMP '2026-03-06 10:00:00', 'e1', 'a@x.com')) t(ts, id, "
      "email)",
      R"({"object":"conversions","mode":"full_refresh","settings":{"conversion_rule_urn":"urn:lla:llaPartnerConversion:104012"},
          "mapping":{"conversion_happened_at":{"column":"ts"},"event_id":{"column":"id"},"email":{"column":"email"}}})");
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  EXPECT_EQ(out.totals.accepted, 1);
  ASSERT_EQ(s.provider.call_count(), 2u);
  for (const auto& call : s.provider.calls()) {
    EXPECT_EQ(call.header("Linkedin-Version"), "202608") << call.path;
    EXPECT_EQ(call.header("X-Restli-Protocol-Version"), "2.0.0") << call.path;
  }
  EXPECT_EQ(s.body(1)["conversion"], "urn:lla:llaPartnerConversion:104012");
}

// Meta's customer information parameters
// (developers.facebook.com/docs/marketing-api/conversions-api/parameters):
// "Website events shared using the Conversions API require the
// client_user_agent, action_source, and event_source_url parameters";
// client_user_agent is sent as the browser gave it, not hashed.
TEST(BuiltinDestinationSends, MetaWebsiteEventsCarryTheBrowsersUserAgent) {
  BuiltinDestination s("meta_ads", {{"ad_account_id", "act_1"}}, Json::object());
  s.fixture.client.credentials = std::make_shared<test_support::FixedTokens>("tok", "Meta");
  s.provider.script([](const Call&) { return Reply::json(200, R"({"events_received":1,"fbtrace_id":"A1"})"); });
  const std::string agent = "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/133.0";
  auto out = s.push(
      "SELECT 'Purchase' AS event, TIMESTAMP '2026-03-06 10:00:00' AS ts, 'e1' AS id, "
      "'a@x.com' AS email, 'https://shop.example/thanks' AS url, '" +
          agent + "' AS ua",
      R"({"object":"conversions","mode":"full_refresh",
                        "settings":{"pixel_id":"123","action_source":"website"},
                        "mapping":{"event_name":{"column":"event"},"event_time":{"column":"ts"},
                                   "event_id":{"column":"id"},"em":{"column":"email"},
                                   "event_source_url":{"column":"url"},"client_user_agent":{"column":"ua"}}})");
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  ASSERT_EQ(s.provider.call_count(), 1u);
  const Json event = s.body()["data"][0];
  EXPECT_EQ(event["action_source"], "website");
  EXPECT_EQ(event["event_source_url"], "https://shop.example/thanks");
  EXPECT_EQ(event["user_data"]["client_user_agent"], agent) << event.dump();
  EXPECT_EQ(out.totals.accepted, 1);
  EXPECT_EQ(s.provider.calls()[0].query.find("test_event_code"), std::string::npos) << s.provider.calls()[0].query;
}

// Graph API "Handling Errors": Meta puts the reason a person can act on in
// error_user_title and error_user_msg; the generic message alone ("Invalid
// parameter") named none.
TEST(BuiltinDestinationSends, MetaRefusalsSayTheReasonMetaGivesThePerson) {
  BuiltinDestination s("meta_ads", {{"ad_account_id", "act_1"}}, Json::object());
  s.fixture.client.credentials = std::make_shared<test_support::FixedTokens>("tok", "Meta");
  s.provider.script([](const Call&) {
    return Reply::json(
        400, R"({"error":{"message":"Invalid parameter","type":"OAuthException","code":100,)"
             R"("error_subcode":2804003,"is_transient":false,"error_user_title":"Event Timestamp Too Old",)"
             R"("error_user_msg":"The timestamp for this event is too far in the past.","fbtrace_id":"A2"}})");
  });
  auto out = s.push("SELECT 'Purchase' AS event, TIMESTAMP '2026-03-06 10:00:00' AS ts, 'e1' AS id, 'a@x.com' AS email",
                    R"({"object":"conversions","mode":"full_refresh",
                        "settings":{"pixel_id":"123","action_source":"system_generated"},
                        "mapping":{"event_name":{"column":"event"},"event_time":{"column":"ts"},
                                   "event_id":{"column":"id"},"em":{"column":"email"}}})");
  EXPECT_EQ(out.totals.accepted, 0);
  std::string said = out.stop ? out.stop->error.message
                              : scalar(s.conn, "SELECT message FROM _tarvo_destinations.rejected").value_or("");
  EXPECT_EQ(said,
            "Meta returned 400: Invalid parameter (Event Timestamp Too Old: The timestamp for this event is too far in "
            "the past.)");
}

// Events Manager's test code goes with the events when the sync names one
// (Conversions API, "Test your server events": the test_event_code
// parameter); the setting was taken and never sent, so test events counted
// as real ones.
TEST(BuiltinDestinationSends, MetaEventsCarryTheTestEventCode) {
  BuiltinDestination s("meta_ads", {{"ad_account_id", "act_1"}}, Json::object());
  s.fixture.client.credentials = std::make_shared<test_support::FixedTokens>("tok", "Meta");
  s.provider.script([](const Call&) { return Reply::json(200, R"({"events_received":1,"fbtrace_id":"A1"})"); });
  auto out = s.push("SELECT 'Purchase' AS event, TIMESTAMP '2026-03-06 10:00:00' AS ts, 'e1' AS id, 'a@x.com' AS email",
                    R"({"object":"conversions","mode":"full_refresh",
                        "settings":{"pixel_id":"123","action_source":"system_generated","test_event_code":"TEST123"},
                        "mapping":{"event_name":{"column":"event"},"event_time":{"column":"ts"},
                                   "event_id":{"column":"id"},"em":{"column":"email"}}})");
  ASSERT_FALSE(out.stop) << out.stop->error.message;
  ASSERT_EQ(s.provider.call_count(), 1u);
  EXPECT_EQ(s.provider.calls()[0].query, "test_event_code=TEST123");
  EXPECT_EQ(s.body()["data"].size(), 1u);
}

// Graph API addresses are an object's id followed by its edge; an id the
// sync was given holding "/" or "?" stays that one segment, where it named
// another object or ended the path ("6000?" made the removal of members a
// DELETE of the audience itself).
TEST(BuiltinDestinationSends, MetaIdsStayOneSegmentOfTheAddress) {
  struct Case {
    std::string settings;
    std::string method, path;
  };
  const std::string conversion =
      R"("object":"conversions","mode":"full_refresh","mapping":{"event_name":{"column":"event"},)"
      R"("event_time":{"column":"ts"},"event_id":{"column":"id"},"em":{"column":"email"}})";
  const std::string audience =
      R"("object":"audience_members","mode":"hash_diff","mapping":{"email":{"column":"email"}})";
  const std::vector<Case> cases = {
      {R"({"settings":{"pixel_id":"123","action_source":"website"},)" + conversion + "}", "POST", "/v25.0/123/events"},
      {R"({"settings":{"pixel_id":"123?x=1","action_source":"website"},)" + conversion + "}", "POST",
       "/v25.0/123%3Fx=1/events"},
      {R"({"settings":{"pixel_id":"1/../act_1/customaudiences","action_source":"website"},)" + conversion + "}", "POST",
       "/v25.0/1%2F..%2Fact_1%2Fcustomaudiences/events"},
      {R"({"target":{"id":"6000"},"operation":"add",)" + audience + "}", "POST", "/v25.0/6000/users"},
      {R"({"target":{"id":"6000?"},"operation":"add",)" + audience + "}", "POST", "/v25.0/6000%3F/users"},
      {R"({"target":{"id":"6000?"},"operation":"remove",)" + audience + "}", "DELETE", "/v25.0/6000%3F/users"},
  };
  for (const auto& c : cases) {
    BuiltinDestination s("meta_ads", {{"ad_account_id", "act_1"}}, Json::object());
    s.fixture.client.credentials = std::make_shared<test_support::FixedTokens>("tok", "Meta");
    s.provider.script([](const Call&) { return Reply::json(200, R"({"events_received":1,"num_received":1})"); });
    auto out =
        s.push("SELECT 'Purchase' AS event, TIMESTAMP '2026-03-06 10:00:00' AS ts, 'e1' AS id, 'a@x.com' AS email",
               c.settings);
    ASSERT_FALSE(out.stop) << c.settings << ": " << out.stop->error.message;
    ASSERT_GE(s.provider.call_count(), 1u) << c.settings;
    const auto sent = s.provider.calls()[0];
    EXPECT_EQ(sent.method, c.method) << c.settings;
    EXPECT_EQ(sent.path, c.path) << c.settings;
    EXPECT_EQ(sent.query, "") << c.settings;
    EXPECT_EQ(out.totals.accepted, 1) << c.settings;
  }
}

// Graph API errors about the object the address names refuse every row
// alike: code 100 with subcode 33 ("Unsupported post request. Object with
// ID ... does not exist, cannot be loaded due to missing permissions") for
// a pixel or audience Meta has not or the sign-in may not use, and subcode
// 1713230 for an audience held for its restrictions (Marketing API, Custom
// Audience Users). The sync stops at the first such answer, its rows left to
// send, where each batch was halved down to single rows and every row sent
// alone and refused. An event's own refusal still refuses that event only.
TEST(BuiltinDestinationSends, MetaStopsWhenThePixelOrAudienceIsRefused) {
  constexpr const char* kMissing =
      R"({"error":{"message":"Unsupported post request. Object with ID '999' does not exist, cannot be loaded due )"
      R"(to missing permissions, or does not support this operation. Please read the Graph API documentation at )"
      R"(https://developers.facebook.com/docs/graph-api","type":"GraphMethodException","code":100,"error_subcode":33,)"
      R"("fbtrace_id":"A3"}})";
  constexpr const char* kBlocked =
      R"({"error":{"message":"Invalid parameter","type":"OAuthException","code":100,"error_subcode":1713230,)"
      R"("error_user_title":"Audience Upload Blocked","error_user_msg":"Before updating user memberships, you must )"
      R"(resolve integrity restrictions on this Data File Custom Audience.","fbtrace_id":"A4"}})";
  constexpr const char* kTooOld =
      R"({"error":{"message":"Invalid parameter","type":"OAuthException","code":100,"error_subcode":2804003,)"
      R"("error_user_title":"Event Timestamp Too Old","error_user_msg":"The timestamp for this event is too far )"
      R"(in the past.","fbtrace_id":"A2"}})";
  const std::string conversions =
      R"({"object":"conversions","mode":"full_refresh","settings":{"pixel_id":"999","action_source":"system_generated"},
          "mapping":{"event_name":{"column":"event"},"event_time":{"column":"ts"},"event_id":{"column":"id"},
                     "em":{"column":"email"}}})";
  const std::string audience =
      R"({"object":"audience_members","mode":"hash_diff","target":{"id":"6000"},"operation":"add",
          "mapping":{"email":{"column":"email"}}})";
  struct Case {
    const char* label;
    std::string sync;
    const char* refusal;  // the answer to a request holding event e2 (any request, for an audience)
    std::size_t requests;
    std::optional<std::string> stop;
    std::int64_t accepted, rejected;
  } cases[] = {
      {"unknown pixel", conversions, kMissing, 1,
       "Meta refused this sync's pixel or audience: Unsupported post request. Object with ID '999' does not exist, "
       "cannot be loaded due to missing permissions, or does not support this operation. Please read the Graph API "
       "documentation at https://developers.facebook.com/docs/graph-api",
       0, 0},
      {"unknown audience", audience, kMissing, 1,
       "Meta refused this sync's pixel or audience: Unsupported post request. "
       "Object with ID '999' does not exist, cannot be loaded due to missing permissions, or does not support this "
       "operation. Please read the Graph API documentation at https://developers.facebook.com/docs/graph-api",
       0, 0},
      {"blocked audience", audience, kBlocked, 1,
       "Meta refused this sync's pixel or audience: Invalid parameter (Audience Upload Blocked: Before updating user "
       "memberships, you must resolve integrity restrictions on this Data File Custom Audience.)",
       0, 0},
      // 4 rows: refused whole, then its halves, then the half with e2 as two.
      {"one event too old", conversions, kTooOld, 5, std::nullopt, 3, 1},
  };
  for (const auto& c : cases) {
    BuiltinDestination s("meta_ads", {{"ad_account_id", "act_1"}}, Json::object());
    s.fixture.client.credentials = std::make_shared<test_support::FixedTokens>("tok", "Meta");
    const std::string refusal = c.refusal;
    const bool per_event = c.label == std::string("one event too old");
    s.provider.script([refusal, per_event](const Call& call) {
      if (call.method == "GET")
        return Reply::json(200, R"({"approximate_count_lower_bound":1000,"approximate_count_upper_bound":1200})");
      if (per_event && call.body.find(R"("event_id":"e2")") == std::string::npos)
        return Reply::json(200, R"({"events_received":1,"messages":[],"fbtrace_id":"A1"})");
      return Reply::json(400, refusal);
    });
    auto out = s.push(
        "SELECT 'Purchase' AS event, TIMESTAMP '2026-03-06 10:00:00' AS ts, 'e' || i AS id, "
        "'p' || i || '@x.com' AS email FROM range(4) t(i)",
        c.sync);
    std::size_t posts = 0;
    for (const auto& call : s.provider.calls()) posts += call.method != "GET";
    EXPECT_EQ(posts, c.requests) << c.label;
    EXPECT_EQ(out.stop.has_value(), c.stop.has_value()) << c.label;
    if (out.stop && c.stop) {
      EXPECT_EQ(out.stop->error.message, *c.stop) << c.label;
    }
    EXPECT_EQ(out.totals.accepted, c.accepted) << c.label;
    EXPECT_EQ(out.totals.rejected, c.rejected) << c.label;
    if (per_event) {
      EXPECT_EQ(s.rejected(),
                std::vector<std::string>{"e2: 400: Meta returned 400: Invalid parameter (Event Timestamp "
                                         "Too Old: The timestamp for this event is too far in the past.)"});
    }
  }
}

namespace {

// A Custom Audience as Meta keeps it: each member a person known by the
// hashed identifiers uploaded for them. An upload joins a person sharing an
// identifier with its row, or adds one; a removal takes out every person
// sharing an identifier with its row (Marketing API, Custom Audience Users:
// the users of a DELETE are matched by their hashed identifiers, as those
// of a POST are). Only the main identifiers name a person alone; a country
// or a name only helps a match.
struct MetaAudience {
  using Person = std::map<std::string, std::string>;  // schema key -> hash

  Reply answer(const Call& call) {
    if (call.method == "GET")
      return Reply::json(200, R"({"approximate_count_lower_bound":1000,"approximate_count_upper_bound":1200})");
    const Json payload = Json::parse(call.body).at("payload");
    std::lock_guard lock(mutex);
    for (const auto& data : payload.at("data")) {
      Person row;
      for (std::size_t i = 0; i < data.size(); ++i)
        if (data[i].is_string() && !data[i].get<std::string>().empty())
          row[payload.at("schema")[i].get<std::string>()] = data[i].get<std::string>();
      auto shares = [&row](const Person& p) {
        return std::any_of(row.begin(), row.end(), [&p](const auto& kv) {
          static const std::set<std::string> kMain = {"EMAIL", "PHONE", "MADID", "EXTERN_ID"};
          if (!kMain.contains(kv.first)) return false;
          auto it = p.find(kv.first);
          return it != p.end() && it->second == kv.second;
        });
      };
      if (call.method == "DELETE") {
        std::erase_if(people, shares);
      } else if (auto it = std::find_if(people.begin(), people.end(), shares); it != people.end()) {
        for (const auto& [k, v] : row) (*it)[k] = v;
      } else {
        people.push_back(row);
      }
    }
    return Reply::json(200, fmt::format(R"({{"audience_id":"6000","num_received":{},"num_invalid_entries":0}})",
                                        payload.at("data").size()));
  }

  // The hashed e-mail addresses of the people in the audience, sorted.
  std::vector<std::string> emails() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& p : people)
      if (auto it = p.find("EMAIL"); it != p.end()) out.push_back(it->second);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::mutex mutex;
  std::vector<Person> people;
};

}  // namespace

// A "Replace" sync keeps the audience equal to its input. Its rows are their
// own key, so a member whose row changed (a phone added to the e-mail
// address) is a new row sent, and the row sent before left the input; its
// removal was matched by the e-mail address the new row still carries, and
// took the person out of the audience for good, since later runs saw the
// new row as sent. A row sent before is removed only when none of its
// identifiers that name a person alone (an e-mail address, a phone) is
// still in the input.
TEST(BuiltinDestinationSends, MetaReplaceKeepsAMemberWhoseRowChanged) {
  BuiltinDestination s("meta_ads", {{"ad_account_id", "act_1"}}, Json::object());
  s.fixture.client.credentials = std::make_shared<test_support::FixedTokens>("tok", "Meta");
  MetaAudience audience;
  s.provider.script([&audience](const Call& call) { return audience.answer(call); });
  const std::string sync =
      R"({"object":"audience_members","mode":"hash_diff","target":{"id":"6000"},"operation":"replace",
          "mapping":{"email":{"column":"email"},"phone":{"column":"phone"},"country":{"column":"country"}}})";
  auto hashed = [&s](std::vector<std::string> emails) {
    for (auto& e : emails) e = scalar(s.conn, fmt::format("SELECT sha256('{}')", e)).value_or("");
    std::sort(emails.begin(), emails.end());
    return emails;
  };
  auto requests = [&s](std::string_view method) {
    std::size_t n = 0;
    for (const auto& call : s.provider.calls()) n += call.method == method;
    return n;
  };
  struct Run {
    const char* label;
    const char* input;
    std::size_t posts, deletes;
    std::int64_t accepted, removals;
    std::uint64_t removed;
    std::vector<std::string> members;
  } runs[] = {
      {"first", "('a@x.com', NULL, 'gb'), ('b@x.com', '+12015550101', 'gb')", 1, 0, 2, 0, 0, {"a@x.com", "b@x.com"}},
      // a's phone is added; b leaves, though a shares b's country; c joins.
      {"changed",
       "('a@x.com', '+12015550102', 'gb'), ('c@x.com', '+12015550103', 'us')",
       1,
       1,
       2,
       1,
       1,
       {"a@x.com", "c@x.com"}},
      {"again",
       "('a@x.com', '+12015550102', 'gb'), ('c@x.com', '+12015550103', 'us')",
       0,
       0,
       0,
       0,
       0,
       {"a@x.com", "c@x.com"}},
      // c's address changes; the phone is still c's.
      {"moved",
       "('a@x.com', '+12015550102', 'gb'), ('c2@x.com', '+12015550103', 'us')",
       1,
       0,
       1,
       0,
       0,
       {"a@x.com", "c2@x.com"}},
      // a leaves: both rows sent for a are removed.
      {"left", "('c2@x.com', '+12015550103', 'us')", 0, 1, 0, 2, 2, {"c2@x.com"}},
  };
  std::size_t posts = 0, deletes = 0;
  for (const auto& r : runs) {
    auto out = s.push(fmt::format("SELECT * FROM (VALUES {}) t(email, phone, country)", r.input), sync);
    ASSERT_FALSE(out.stop) << r.label << ": " << out.stop->error.message;
    EXPECT_EQ(requests("POST") - posts, r.posts) << r.label;
    EXPECT_EQ(requests("DELETE") - deletes, r.deletes) << r.label;
    posts = requests("POST");
    deletes = requests("DELETE");
    EXPECT_EQ(out.totals.accepted, r.accepted) << r.label;
    EXPECT_EQ(out.totals.removals, r.removals) << r.label;
    EXPECT_EQ(out.totals.counts.removed, r.removed) << r.label;
    EXPECT_EQ(audience.emails(), hashed(r.members)) << r.label;
  }
}

// A member who left is held only by an identifier the input still carries,
// not by what the mapping step recorded for the rows sent before: a default
// number given to every row without a phone was on record for each such
// member, so each of them who left was held while one without a phone
// stayed, and the audience kept them all.
TEST(BuiltinDestinationSends, MetaReplaceRemovesAMemberWhoseDefaultPhoneOthersShare) {
  BuiltinDestination s("meta_ads", {{"ad_account_id", "act_1"}}, Json::object());
  s.fixture.client.credentials = std::make_shared<test_support::FixedTokens>("tok", "Meta");
  s.provider.script([](const Call& call) {
    if (call.method == "GET")
      return Reply::json(200, R"({"approximate_count_lower_bound":1000,"approximate_count_upper_bound":1200})");
    const auto rows = Json::parse(call.body).at("payload").at("data").size();
    return Reply::json(200, fmt::format(R"({{"audience_id":"6000","num_received":{},"num_invalid_entries":0}})", rows));
  });
  const std::string sync =
      R"({"object":"audience_members","mode":"hash_diff","target":{"id":"6000"},"operation":"replace",
          "mapping":{"email":{"column":"email"},
                     "phone":{"column":"phone","nullPolicy":{"kind":"default","value":"+12015550100"}}}})";
  auto first = s.push("SELECT * FROM (VALUES ('a@x.com', NULL), ('b@x.com', NULL)) t(email, phone)", sync);
  ASSERT_FALSE(first.stop) << first.stop->error.message;
  ASSERT_EQ(first.totals.accepted, 2);
  auto second = s.push("SELECT * FROM (VALUES ('a@x.com', NULL)) t(email, phone)", sync);
  ASSERT_FALSE(second.stop) << second.stop->error.message;
  EXPECT_EQ(second.totals.counts.removed, 1u);
  EXPECT_EQ(second.totals.removals, 1);
  std::vector<Json> removed;
  for (const auto& call : s.provider.calls()) {
    if (call.method != "DELETE") continue;
    const Json body = Json::parse(call.body);
    for (const auto& row : body.at("payload").at("data")) removed.push_back(row.at(0));
  }
  EXPECT_EQ(removed, std::vector<Json>{Json(scalar(s.conn, "SELECT sha256('b@x.com')").value_or(""))});
}

// HubSpot's batch create makes a new company of each input it is given
// (CRM API, "Create a batch of companies"); a create whose connection
// closed before the answer may have made them, and was sent again, so a
// company could be made twice. It goes once; its rows may have arrived.
TEST(BuiltinDestinationSends, HubspotCompaniesAreCreatedOnceWhenTheAnswerIsLost) {
  BuiltinDestination s("hubspot", {{"portal_id", "42"}}, Json::object());
  s.fixture.client.credentials = std::make_shared<test_support::FixedTokens>("tok", "HubSpot");
  std::atomic<int> creates{0};
  s.provider.script([&creates](const Call& c) {
    if (c.path == "/crm/v3/objects/companies/search") return Reply::json(200, R"({"total":0,"results":[]})");
    if (c.path == "/crm/v3/objects/companies/batch/create") {
      if (creates++ == 0) return Reply{.hang_up = true};
      return Reply::json(201, R"({"status":"COMPLETE","results":[{"id":"901","properties":{"domain":"new.io"}}]})");
    }
    return Reply{.status = 404};
  });
  auto out = s.push("SELECT 'new.io' AS domain, 'New' AS name",
                    R"({"object":"companies","mode":"hash_diff",
                        "mapping":{"domain":{"column":"domain"},"name":{"column":"name"}}})");
  EXPECT_EQ(creates.load(), 1);
  EXPECT_EQ(out.totals.accepted, 0);
  EXPECT_EQ(out.totals.unknown, 1);
}

// A batch whose create lost its answer leaves only the created rows as ones
// that may have arrived: the rows updated and refused in the same batch
// count as what their own requests made of them.
TEST(BuiltinDestinationSends, HubspotRowsBesideALostCreateKeepTheirOutcomes) {
  struct Case {
    const char* label;
    const char* update;  // the update's answer; empty when it is refused
    std::int64_t accepted, rejected, unknown;
  } cases[] = {
      {"updated", R"({"status":"COMPLETE","results":[{"id":"7"}]})", 1, 0, 1},
      {"refused", "", 0, 1, 1},
  };
  for (const auto& c : cases) {
    BuiltinDestination s("hubspot", {{"portal_id", "42"}}, Json::object());
    s.fixture.client.credentials = std::make_shared<test_support::FixedTokens>("tok", "HubSpot");
    const std::string update = c.update;
    s.provider.script([update](const Call& call) {
      if (call.path == "/crm/v3/objects/companies/search")
        return Reply::json(200, R"({"total":1,"results":[{"id":"7","properties":{"domain":"old.io"}}]})");
      if (call.path == "/crm/v3/objects/companies/batch/create") return Reply{.hang_up = true};
      if (call.path == "/crm/v3/objects/companies/batch/update") {
        if (update.empty()) return Reply::json(400, R"({"status":"error","message":"Property values were not valid"})");
        return Reply::json(200, update);
      }
      return Reply{.status = 404};
    });
    auto out = s.push("SELECT * FROM (VALUES ('old.io', 'Old'), ('new.io', 'New')) t(domain, name)",
                      R"({"object":"companies","mode":"hash_diff",
                          "mapping":{"domain":{"column":"domain"},"name":{"column":"name"}}})");
    ASSERT_FALSE(out.stop) << c.label;
    EXPECT_EQ(out.totals.accepted, c.accepted) << c.label;
    EXPECT_EQ(out.totals.rejected, c.rejected) << c.label;
    EXPECT_EQ(out.totals.unknown, c.unknown) << c.label;
  }
}

// HubSpot matches a batch upsert by a unique property only; with another it
// refuses the whole batch, "Unable to perform update/upsert by non-unique
// 0-1 property ..." (category VALIDATION_ERROR), as it would every batch.
// The sync stops at that answer with its rows left to send, where each batch
// was halved down to single rows and every row sent alone and refused. A
// value HubSpot refuses still refuses its own row only.
TEST(BuiltinDestinationSends, HubspotStopsWhenTheMatchPropertyIsNotUnique) {
  constexpr const char* kNotUnique =
      R"({"status":"error","message":"Unable to perform update/upsert by non-unique 0-1 property firstname in )"
      R"(portal ID 42","correlationId":"4c9a1c5e-8f3a-4a8e-9d51-2a7f0c3b6e11","category":"VALIDATION_ERROR"})";
  constexpr const char* kBadEmail =
      R"({"status":"error","message":"Property values were not valid: [{\"isValid\":false,\"message\":\"Email )"
      R"(address u2@ is invalid\",\"error\":\"INVALID_EMAIL\",\"name\":\"email\"}]",)"
      R"("correlationId":"7d1e2f30-1b2c-4d5e-8f90-a1b2c3d4e5f6","category":"VALIDATION_ERROR"})";
  struct Case {
    const char* label;
    const char* refusal;  // the answer to a request holding u2
    std::size_t requests;
    std::optional<std::string> stop;
    std::int64_t accepted, rejected;
  } cases[] = {
      {"non-unique property", kNotUnique, 1,
       "HubSpot matches contacts only by a unique property: Unable to perform update/upsert by non-unique 0-1 "
       "property firstname in portal ID 42",
       0, 0},
      // 4 rows: refused whole, then its halves, then the half with u2 as two.
      {"one bad email", kBadEmail, 5, std::nullopt, 3, 1},
  };
  for (const auto& c : cases) {
    BuiltinDestination s("hubspot", {{"portal_id", "42"}}, Json::object());
    s.fixture.client.credentials = std::make_shared<test_support::FixedTokens>("tok", "HubSpot");
    const std::string refusal = c.refusal;
    const bool whole = c.stop.has_value();
    s.provider.script([refusal, whole](const Call& call) {
      if (!whole && call.body.find(R"("id":"u2")") == std::string::npos)
        return Reply::json(200, R"({"status":"COMPLETE","results":[]})");
      return Reply::json(400, refusal);
    });
    auto out = s.push("SELECT 'u' || i AS uid, 'u' || i || '@x.com' AS email FROM range(4) t(i)",
                      R"({"object":"contacts_by_property","mode":"hash_diff","operation":"upsert",
                          "settings":{"id_property":"firstname"},
                          "mapping":{"id":{"column":"uid"},"email":{"column":"email"}}})");
    EXPECT_EQ(s.provider.call_count(), c.requests) << c.label;
    ASSERT_EQ(out.stop.has_value(), c.stop.has_value()) << c.label;
    if (c.stop) {
      EXPECT_EQ(out.stop->error.message, *c.stop) << c.label;
    }
    EXPECT_EQ(out.totals.accepted, c.accepted) << c.label;
    EXPECT_EQ(out.totals.rejected, c.rejected) << c.label;
    if (!whole) {
      EXPECT_EQ(s.rejected(), std::vector<std::string>{"u2: 400: HubSpot returned 400: Property values were not valid: "
                                                       "[{\"isValid\":false,\"message\":\"Email address u2@ is "
                                                       "invalid\",\"error\":\"INVALID_EMAIL\",\"name\":\"email\"}]"});
    }
  }
}

// Refusals of the request itself, which no row of it changes: an unknown
// key, or an account, list or destination the provider does not have. Each
// stops the sync at the first answer with the provider's reason and leaves
// its rows to send, where the batch was halved down to single rows and each
// row sent alone and refused alike (7 requests for 4 rows). A refusal of a
// row still refuses that row only: the batch, its halves, then the half
// holding the row as two (5 requests).
TEST(BuiltinDestinationSends, WholeRequestRefusalsStopAtTheFirstAnswer) {
  struct Case {
    const char* label;
    const char* destination;
    const char* config;  // JSON
    const char* select;  // four rows; the one marked "r2" is the refused one of a row-level case
    const char* sync;
    std::uint16_t status;
    const char* refusal;
    const char* success;  // the answer to a request without r2, for a row-level case
    std::size_t requests;
    std::optional<std::string> stop;
    std::int64_t accepted, rejected;
  };
  const char* braze_users = R"({"object":"users","mode":"full_refresh","mapping":{"external_id":{"column":"uid"}}})";
  const char* braze = R"({"rest_endpoint":"rest.iad-01.braze.com"})";
  const char* four_users = "SELECT 'r' || i AS uid FROM range(4) t(i)";
  const char* google = R"({"customer_id":"1234567890"})";
  const char* google_conversions =
      R"({"object":"conversions","mode":"full_refresh","settings":{"conversion_action_id":"987"},
          "mapping":{"event_time":{"column":"ts"},"transaction_id":{"column":"uid"},"gclid":{"column":"uid"}}})";
  const char* google_audience =
      R"({"object":"audience_members","mode":"full_refresh","target":{"id":"555"},"operation":"add",
          "mapping":{"email":{"column":"email"}}})";
  const char* four_conversions = "SELECT 'r' || i AS uid, TIMESTAMP '2026-03-06 10:00:00' AS ts FROM range(4) t(i)";
  const char* four_people = "SELECT 'r' || i || '@x.com' AS email FROM range(4) t(i)";
  // Data Manager answers in the Google API error model ("Understand API
  // errors"), a field violation naming its ErrorReason; one record's fault
  // fails the whole request too ("fast-fail").
  const char* google_bad_action =
      R"({"error":{"code":400,"message":"There was a problem with the request.","status":"INVALID_ARGUMENT",)"
      R"("details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"INVALID_ARGUMENT",)"
      R"("domain":"datamanager.googleapis.com"},{"@type":"type.googleapis.com/google.rpc.BadRequest",)"
      R"("fieldViolations":[{"field":"destinations[0].product_destination_id",)"
      R"("description":"Conversion action ID is not valid.","reason":"INVALID_CONVERSION_ACTION_ID"}]}]}})";
  const char* google_no_list =
      R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})";
  // The same answer naming another ErrorReason of the account or the
  // conversion action (Data Manager reference, "ErrorReason").
  const auto google_refusal = [](const char* field, const char* reason, const char* description) {
    return fmt::format(
        R"({{"error":{{"code":400,"message":"There was a problem with the request.","status":"INVALID_ARGUMENT",)"
        R"("details":[{{"@type":"type.googleapis.com/google.rpc.BadRequest","fieldViolations":[)"
        R"({{"field":"{}","description":"{}","reason":"{}"}}]}}]}}}})",
        field, description, reason);
  };
  const std::string google_not_allowlisted = google_refusal("destinations[0].operating_account", "NOT_ALLOWLISTED",
                                                            "The account is not allowlisted for the given feature.");
  const std::string google_login_mismatch =
      google_refusal("destinations[0].login_account", "OPERATING_ACCOUNT_LOGIN_ACCOUNT_MISMATCH",
                     "The login account must be the same as the operating account for the given use case.");
  const std::string google_new_action =
      google_refusal("destinations[0].product_destination_id", "CONVERSION_ACTION_TOO_RECENTLY_CREATED",
                     "The conversion action was created too recently.");
  const char* google_bad_event =
      R"({"error":{"code":400,"message":"There was a problem with the request.","status":"INVALID_ARGUMENT",)"
      R"("details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"INVALID_ARGUMENT",)"
      R"("domain":"datamanager.googleapis.com"},{"@type":"type.googleapis.com/google.rpc.BadRequest",)"
      R"("fieldViolations":[{"field":"events.events[0].event_timestamp","reason":"EVENT_TIME_INVALID"}]}]}})";
  const Case cases[] = {
      {"google unknown conversion action", "google_ads", google, four_conversions, google_conversions, 400,
       google_bad_action, nullptr, 1,
       "Google refused this sync's list, conversion action or account: There was a problem with the request. "
       "(INVALID_CONVERSION_ACTION_ID: Conversion action ID is not valid.)",
       0, 0},
      {"google unknown list", "google_ads", google, four_people, google_audience, 404, google_no_list, nullptr, 1,
       "Google refused this sync's list, conversion action or account: Requested entity was not found.", 0, 0},
      {"google account not allowlisted", "google_ads", google, four_people, google_audience, 400,
       google_not_allowlisted.c_str(), nullptr, 1,
       "Google refused this sync's list, conversion action or account: There was a problem with the request. "
       "(NOT_ALLOWLISTED: The account is not allowlisted for the given feature.)",
       0, 0},
      {"google login account mismatch", "google_ads", google, four_conversions, google_conversions, 400,
       google_login_mismatch.c_str(), nullptr, 1,
       "Google refused this sync's list, conversion action or account: There was a problem with the request. "
       "(OPERATING_ACCOUNT_LOGIN_ACCOUNT_MISMATCH: The login account must be the same as the operating account "
       "for the given use case.)",
       0, 0},
      {"google conversion action too new", "google_ads", google, four_conversions, google_conversions, 400,
       google_new_action.c_str(), nullptr, 1,
       "Google refused this sync's list, conversion action or account: There was a problem with the request. "
       "(CONVERSION_ACTION_TOO_RECENTLY_CREATED: The conversion action was created too recently.)",
       0, 0},
      {"google one bad event", "google_ads", google, four_conversions, google_conversions, 400, google_bad_event,
       R"({"requestId":"q1"})", 5, std::nullopt, 3, 1},
      // braze.com/docs/api/errors, "Fatal errors": 404 Not Found, "Unknown
      // REST API Key"; 400 "Bad syntax" for what a request holds.
      {"braze unknown key", "braze", braze, four_users, braze_users, 404, R"({"message":"Unknown REST API Key"})",
       nullptr, 1, "Braze refused the REST API key: Unknown REST API Key", 0, 0},
      {"braze bad syntax", "braze", braze, four_users, braze_users, 400, R"({"message":"Bad syntax"})",
       R"({"message":"success"})", 5, std::nullopt, 3, 1},
  };
  for (const auto& c : cases) {
    BuiltinDestination s(c.destination, Json::parse(c.config), {{"api_key", "k"}});
    if (c.destination == std::string_view("google_ads"))
      s.fixture.client.credentials = std::make_shared<test_support::FixedTokens>("tok", "Google");
    const std::string refusal = c.refusal;
    const std::string success = c.success ? c.success : "";
    const std::uint16_t status = c.status;
    s.provider.script([refusal, success, status](const Call& call) {
      if (call.method == "GET") return Reply::json(200, "{}");
      if (!success.empty() && call.body.find(R"("r2")") == std::string::npos) return Reply::json(200, success);
      return Reply::json(status, refusal);
    });
    auto out = s.push(c.select, c.sync);
    std::size_t sent = 0;
    for (const auto& call : s.provider.calls()) sent += call.method != "GET";
    EXPECT_EQ(sent, c.requests) << c.label;
    ASSERT_EQ(out.stop.has_value(), c.stop.has_value()) << c.label;
    if (c.stop) {
      EXPECT_EQ(out.stop->error.message, *c.stop) << c.label;
    }
    EXPECT_EQ(out.totals.accepted, c.accepted) << c.label;
    EXPECT_EQ(out.totals.rejected, c.rejected) << c.label;
  }
}
