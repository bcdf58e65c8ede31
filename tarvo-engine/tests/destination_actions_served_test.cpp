// The calls that ask a destination itself, served against a custom file
// whose requests go to a local fake: actions with their approval and dry
// run, an object's fields, and the lists a sync of an object may pick.
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "engine/secrets/secret_store.hpp"
#include "fake_provider.hpp"

namespace {

using Json = nlohmann::ordered_json;
using test_support::Call;
using test_support::Reply;

const char* const kAcme =
    "destination: acme\n"
    "version: 1\n"
    "display_name: Acme\n"
    "hosts: [api.acme.test]\n"
    "http: {base_url: 'https://api.acme.test'}\n"
    "setup: {sections: [], fields: []}\n"
    "check: {request: {url: /me}}\n"
    "objects:\n"
    "  users:\n"
    "    label: Users\n"
    "    modes: [full_refresh]\n"
    "    resend: safe\n"
    "    fields: {email: {label: Email}}\n"
    "    batch: {rows: 10}\n"
    "    request: {method: POST, url: /track}\n"
    "    body: {rows_at: rows, row: {email: {field: email}}}\n"
    "actions:\n"
    "  launch:\n"
    "    label: Launch a campaign\n"
    "    safety: mutating\n"
    "    inputs:\n"
    "      campaign: {label: Campaign, required: true}\n"
    "      speed: {label: Speed, default: slow}\n"
    "    request:\n"
    "      method: POST\n"
    "      url: '/campaigns/{{ inputs.campaign }}/launch'\n"
    "      params: {speed: '{{ inputs.speed }}', tags: ['a', '{{ inputs.campaign }}']}\n"
    "      json: {note: 'Launch {{ inputs.campaign }}', at: '{{ inputs.speed }}'}\n"
    "    outputs: {launch_id: data.id, missing: data.none}\n"
    "  ping:\n"
    "    label: Ping\n"
    "    safety: read_only\n"
    "    request: {url: /ping}\n";

class DestinationActions : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    test::EngineOptions options;
    options.overrides.connector_bases["acme"] = provider_.base_url();
    start(options);
    auto saved = ask("PUT", "/v1/custom-destinations/acme", Json{{"yaml", kAcme}}.dump(),
                     {{"Content-Type", "application/json"}});
    ASSERT_EQ(saved.status, 200u) << saved.body;
    auto done = state_->control().with([](sqlite::Connection& c) {
      return c.exec(
          "INSERT INTO destinations (id, name, connector, created_at, updated_at) VALUES "
          "('d1', 'Our Acme', 'acme', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),"
          "('bq', 'Warehouse copy', 'bigquery', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    });
    ASSERT_TRUE(done) << done.error().chain();
  }
  rt::http::Response act(const std::string& action, const Json& body, const std::string& destination = "d1") {
    return ask("POST", "/v1/destinations/" + destination + "/actions/" + action, body.dump(),
               {{"Content-Type", "application/json"}});
  }
  static std::string error(const rt::http::Response& r) { return Json::parse(r.body)["error"]; }

  test_support::FakeProvider provider_;
};

TEST_F(DestinationActions, ADryRunShowsTheRequestAndSendsNothing) {
  auto r = act("launch", Json{{"inputs", {{"campaign", "c1"}}}, {"dryRun", true}});
  ASSERT_EQ(r.status, 200u) << r.body;
  auto out = Json::parse(r.body);
  EXPECT_EQ(out["action"], "launch");
  EXPECT_EQ(out["safety"], "mutating");
  EXPECT_EQ(out["dryRun"], true);
  EXPECT_EQ(out["status"], 0);
  EXPECT_EQ(out["outputs"], Json::object());
  EXPECT_EQ(out["previewRequest"], (Json{{"method", "POST"},
                                         {"url", "/campaigns/c1/launch"},
                                         {"params", {{"speed", "slow"}, {"tags", {"a", "c1"}}}},
                                         {"body", {{"note", "Launch c1"}, {"at", "slow"}}}}));
  EXPECT_TRUE(out.contains("durationMs"));
  EXPECT_EQ(provider_.call_count(), 0u);

  auto ping = act("ping", Json{{"dryRun", true}});
  ASSERT_EQ(ping.status, 200u) << ping.body;
  EXPECT_TRUE(Json::parse(ping.body)["previewRequest"]["body"].is_null());
}

TEST_F(DestinationActions, AMutatingActionRunsOnlyWithApproval) {
  provider_.script([](const Call& c) {
    if (c.path == "/campaigns/c1/launch") return Reply::json(201, R"({"data":{"id":"L-7"}})");
    return Reply{.status = 200, .body = "pong, not JSON"};
  });
  struct Case {
    std::string action;
    Json body;
    unsigned status;
    std::string error;
  } refusals[] = {
      {"launch", Json{{"inputs", {{"campaign", "c1"}}}}, 422,
       "Action `launch` (Mutating) requires explicit approval (`approved: true`)."},
      {"launch", Json{{"inputs", {{"campaign", "c1"}, {"colour", "red"}}}, {"approved", true}}, 400,
       "Action Launch a campaign has no input `colour`."},
      {"launch", Json{{"inputs", {{"colour", "red"}}}}, 400, "Action Launch a campaign has no input `colour`."},
      {"launch", Json{{"approved", true}}, 400, "Action Launch a campaign: `Campaign` is required."},
      // A value of the wrong kind is neither previewed nor sent.
      {"launch", Json{{"inputs", {{"campaign", {{"a", 1}}}}}, {"approved", true}}, 400,
       "Action Launch a campaign: `Campaign` must be a string."},
      {"launch", Json{{"inputs", {{"campaign", "c1"}, {"speed", {"fast", "slow"}}}}, {"dryRun", true}}, 400,
       "Action Launch a campaign: `Speed` must be a string."},
      {"nope", Json::object(), 404, "Our Acme has no action `nope`."},
  };
  for (const auto& c : refusals) {
    auto r = act(c.action, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    EXPECT_EQ(error(r), c.error) << c.body.dump();
  }
  // Inputs that are not named values are refused as the body's fault, not
  // taken for no inputs: the ping would have been sent on its own.
  struct Malformed {
    std::string action;
    Json body;
    std::string refusal;
  } malformed[] = {
      {"ping", Json{{"inputs", Json::array({"x"})}},
       "inputs: invalid type: sequence, expected a map at line 1 column 10"},
      {"ping", Json{{"inputs", "x=1"}}, "inputs: invalid type: string \"x=1\", expected a map at line 1 column 15"},
      {"launch", Json{{"approved", true}, {"inputs", Json::array({"c1"})}},
       "inputs: invalid type: sequence, expected a map at line 1 column 26"},
  };
  for (const auto& m : malformed) {
    auto r = act(m.action, m.body);
    EXPECT_EQ(r.status, 422u) << m.body.dump() << " " << r.body;
    EXPECT_EQ(r.body, "Failed to deserialize the JSON body into the target type: " + m.refusal) << m.body.dump();
  }
  EXPECT_EQ(act("launch", Json::object(), "bq").status, 400u);
  EXPECT_EQ(act("launch", Json::object(), "gone").status, 404u);
  EXPECT_EQ(provider_.call_count(), 0u);

  auto run = act("launch", Json{{"inputs", {{"campaign", "c1"}}}, {"approved", true}});
  ASSERT_EQ(run.status, 200u) << run.body;
  auto out = Json::parse(run.body);
  EXPECT_EQ(out["status"], 201);
  EXPECT_EQ(out["outputs"], (Json{{"launch_id", "L-7"}}));
  EXPECT_FALSE(out.contains("previewRequest"));
  ASSERT_EQ(provider_.call_count(), 1u);
  auto sent = provider_.calls()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(Json::parse(sent.body), (Json{{"note", "Launch c1"}, {"at", "slow"}}));

  // A read-only action needs no approval; an answer that is not JSON gives no outputs.
  auto ping = act("ping", Json::object());
  ASSERT_EQ(ping.status, 200u) << ping.body;
  EXPECT_EQ(Json::parse(ping.body)["outputs"], Json::object());
  EXPECT_EQ(Json::parse(ping.body)["status"], 200);
}

// The caller's idempotency key goes to the action's request templates as
// `idempotency_key`, on every road of a run, a refused one included.
TEST_F(DestinationActions, AnIdempotencyKeyReachesTheRequestTemplates) {
  const std::string keyed =
      std::string(kAcme).replace(std::string(kAcme).find("destination: acme"),
                                 std::string_view("destination: acme").size(), "destination: acme_keyed") +
      "  charge:\n"
      "    label: Charge\n"
      "    safety: read_only\n"
      "    request:\n"
      "      method: POST\n"
      "      url: /charges\n"
      "      json: {key: '{{ idempotency_key }}'}\n";
  auto saved = ask("PUT", "/v1/custom-destinations/acme_keyed", Json{{"yaml", keyed}}.dump(),
                   {{"Content-Type", "application/json"}});
  ASSERT_EQ(saved.status, 200u) << saved.body;
  auto done = state_->control().with([](sqlite::Connection& c) {
    return c.exec(
        "INSERT INTO destinations (id, name, connector, created_at, updated_at) VALUES "
        "('d2', 'Keyed Acme', 'acme_keyed', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  });
  ASSERT_TRUE(done) << done.error().chain();

  const std::string key = "order-42-with-a-key-longer-than-a-short-text";
  auto preview = act("charge", Json{{"dryRun", true}, {"idempotencyKey", key}}, "d2");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  EXPECT_EQ(Json::parse(preview.body)["previewRequest"]["body"], (Json{{"key", key}}));
  struct Case {
    std::string action;
    std::string destination;
    Json inputs;
    unsigned status;
  } cases[] = {
      {"charge", "gone", Json::object(), 404},
      {"nope", "d2", Json::object(), 404},
      {"launch", "d1", Json::object(), 400},
      {"launch", "d1", Json{{"campaign", "c1"}}, 422},
  };
  for (const auto& c : cases) {
    for (const char* k : {"k", "a-key-longer-than-the-sixteen-bytes-kept-in-place"}) {
      auto r = act(c.action, Json{{"inputs", c.inputs}, {"idempotencyKey", k}}, c.destination);
      EXPECT_EQ(r.status, c.status) << c.action << " " << c.destination << " " << k << ": " << r.body;
    }
  }
  EXPECT_EQ(provider_.call_count(), 0u);
}

TEST_F(DestinationActions, AnAnswerNestedPastAnyAnswersDepthGivesNoOutputs) {
  // The output's value would be copied into the answer once a level.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  provider_.script([deep](const Call&) { return Reply::json(201, R"({"data":{"id":)" + deep + "}}"); });
  auto run = act("launch", Json{{"inputs", {{"campaign", "c1"}}}, {"approved", true}});
  ASSERT_EQ(run.status, 200u) << run.body.substr(0, 200);
  auto out = Json::parse(run.body);
  EXPECT_EQ(out["status"], 201);
  EXPECT_EQ(out["outputs"], Json::object());
}

TEST_F(DestinationActions, FieldsAndListsOfAnObject) {
  auto fields = ask("GET", "/v1/destinations/d1/objects/users/fields");
  ASSERT_EQ(fields.status, 200u) << fields.body;
  auto data = Json::parse(fields.body)["data"];
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["name"], "email");
  EXPECT_EQ(data[0]["label"], "Email");
  auto none = ask("GET", "/v1/destinations/d1/objects/orders/fields");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(error(none), "Our Acme has no object `orders`.");
  auto lists = ask("GET", "/v1/destinations/d1/objects/users/targets");
  EXPECT_EQ(lists.status, 404u);
  EXPECT_EQ(error(lists), "Our Acme has no lists to pick for users.");
  auto bq = ask("GET", "/v1/destinations/bq/objects/users/fields");
  EXPECT_EQ(bq.status, 400u);
  EXPECT_EQ(error(bq), "Warehouse copy sends whole sources and models, not syncs.");
}

}  // namespace

namespace {

// The built-in destinations' actions run through the engine against a fake of
// their provider that answers as the provider's reference documents.
class BuiltinDestinationActions : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    test::EngineOptions options;
    options.overrides.connector_bases["linkedin_ads"] = provider_.base_url();
    options.overrides.connector_bases["tiktok_ads"] = provider_.base_url();
    options.overrides.connector_bases["klaviyo"] = provider_.base_url();
    start(options);
    auto done = state_->control().with([](sqlite::Connection& c) {
      return c.exec(
          "INSERT INTO destinations (id, name, connector, config, created_at, updated_at) VALUES "
          "('li', 'Our LinkedIn', 'linkedin_ads', '{\"ad_account_id\":\"512345678\"}', "
          "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),"
          "('tt', 'Our TikTok', 'tiktok_ads', '{\"advertiser_id\":\"7012345678\"}', "
          "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),"
          "('kl', 'Our Klaviyo', 'klaviyo', '{\"account_label\":\"Shop\"}', "
          "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    });
    ASSERT_TRUE(done) << done.error().chain();
    ASSERT_TRUE(state_->secrets()->save("destination:li", Json{{"access_token", "tok"}}));
    ASSERT_TRUE(state_->secrets()->save("destination:tt", Json{{"access_token", "tt-tok"}}));
    ASSERT_TRUE(state_->secrets()->save("destination:kl", Json{{"api_key", "pk_test"}}));
  }
  rt::http::Response act(const std::string& destination, const std::string& action, const Json& body) {
    return ask("POST", "/v1/destinations/" + destination + "/actions/" + action, body.dump(),
               {{"Content-Type", "application/json"}});
  }

  test_support::FakeProvider provider_;
};

// Rest.li's CREATE answers 201 Created without the entity in the body; the
// new entity's key is in the x-restli-id header (LinkedIn's API client,
// linkedin-api-python-client: get_created_entity_id reads the response header
// x-restli-id of a CREATE; Rest.li "Return Entity": "For methods such as
// CREATE, however, the created entity is not returned in the response").
TEST_F(BuiltinDestinationActions, LinkedInAudienceGivesTheSegmentIdOfTheCreateAnswersHeader) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    Json outputs;
  } cases[] = {
      {"id in x-restli-id",
       {{"x-restli-id", "8412345"}, {"Location", "/dmpSegments/8412345"}},
       Json{{"segment_id", "8412345"}}},
      {"header named in another case", {{"X-RestLi-Id", "8412346"}}, Json{{"segment_id", "8412346"}}},
      {"no id header", {{"Location", "/dmpSegments/8412347"}}, Json::object()},
      {"an id that is not visible text", {{"x-restli-id", "84\x01"}}, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    provider_.script([&c](const Call&) {
      Reply created{.status = 201};
      created.headers = c.headers;
      return created;
    });
    auto r = act("li", "create_audience", Json{{"inputs", {{"name", "Trial users"}}}, {"approved", true}});
    ASSERT_EQ(r.status, 200u) << r.body;
    auto out = Json::parse(r.body);
    EXPECT_EQ(out["status"], 201);
    EXPECT_EQ(out["outputs"], c.outputs);
  }
  ASSERT_EQ(provider_.call_count(), std::size(cases));
  EXPECT_EQ(provider_.calls()[0].path, "/rest/dmpSegments");
}

// TikTok Business API v1.3, every answer status 200 with a code, 0 for
// success ("Return codes"). "Create an audience by file"
// (/dmp/custom_audience/create/) requires advertiser_id,
// custom_audience_name, file_paths (the paths of files uploaded before) and
// calculate_type; "Create/Delete an audience segment" (/segment/audience/)
// requires advertiser_id and action, with custom_audience_name for the
// action create, and answers data.audience_id.
Reply tiktok_audiences(const Call& c) {
  const Json body = Json::parse(c.body, nullptr, false);
  auto refused = [](std::string_view field) {
    return Reply::json(200, Json{{"code", 40002},
                                 {"message", fmt::format("{}: Missing data for required field.", field)},
                                 {"request_id", "2026010412000001"},
                                 {"data", Json::object()}}
                                .dump());
  };
  std::vector<const char*> required;
  if (c.path == "/open_api/v1.3/dmp/custom_audience/create/")
    required = {"advertiser_id", "custom_audience_name", "file_paths", "calculate_type"};
  else if (c.path == "/open_api/v1.3/segment/audience/")
    required = {"advertiser_id", "action", "custom_audience_name"};
  else
    return Reply::json(200, R"({"code":40001,"message":"No permission to operate.","data":{}})");
  for (const char* field : required)
    if (!body.is_object() || !body.contains(field)) return refused(field);
  if (c.path == "/open_api/v1.3/segment/audience/")
    return Reply::json(200, R"({"code":0,"message":"OK","request_id":"2026010412000002",)"
                            R"("data":{"audience_id":"100008357"}})");
  return Reply::json(200, R"({"code":0,"message":"OK","data":{"custom_audience_id":"123"}})");
}

TEST_F(BuiltinDestinationActions, TikTokAudienceIsCreatedAsTikTokMakesOneWithoutAFile) {
  provider_.script(tiktok_audiences);
  auto r = act("tt", "create_audience", Json{{"inputs", {{"name", "Trial users"}}}, {"approved", true}});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(Json::parse(r.body)["outputs"], (Json{{"audience_id", "100008357"}}));
  ASSERT_EQ(provider_.call_count(), 1u);
  const Call sent = provider_.calls()[0];
  EXPECT_EQ(sent.header("Access-Token"), "tt-tok");
  const Json body = Json::parse(sent.body);
  EXPECT_EQ(body["advertiser_id"], "7012345678");
  EXPECT_EQ(body["custom_audience_name"], "Trial users");
}

// Klaviyo's Create Event (POST /api/events) answers 202 Accepted with an
// empty body: the event is only queued, and no id comes back. The run reports
// Klaviyo's status and no event id, and does not fail for the empty body.
TEST_F(BuiltinDestinationActions, KlaviyoEventIsReportedAcceptedWithoutAnId) {
  provider_.script([](const Call&) { return Reply{.status = 202}; });
  auto r = act("kl", "create_event",
               Json{{"inputs", {{"metric_name", "Signed Up"}, {"email", "ann@example.com"}}}, {"approved", true}});
  ASSERT_EQ(r.status, 200u) << r.body;
  auto out = Json::parse(r.body);
  EXPECT_EQ(out["status"], 202);
  EXPECT_EQ(out["outputs"], Json::object());
  ASSERT_EQ(provider_.call_count(), 1u);
  const Call sent = provider_.calls()[0];
  EXPECT_EQ(sent.path, "/api/events/");
  EXPECT_EQ(sent.header("Authorization"), "Klaviyo-API-Key pk_test");
  EXPECT_EQ(Json::parse(sent.body)["data"]["attributes"]["metric"]["data"]["attributes"]["name"], "Signed Up");
}

}  // namespace
