// GET and PATCH /v1/usage, POST /v1/usage/events and POST
// /v1/usage/ai-tool-calls over the router: answers, refusals, what is
// queued and what the sender then takes from the engine's queue.
#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "engine/usage/queue.hpp"
#include "engine/usage/sender.hpp"
#include "engine/version/version.hpp"
#include "slog/slog.hpp"
#include "sqlite/sqlite.hpp"

namespace {

using namespace tarvo_engine;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// An address on this machine; nothing in these tests sends to it.
constexpr const char* kEndpoint = "http://127.0.0.1:4319";

// An event's day is its day in UTC, whatever zone the machine runs in: an
// hour after midnight UTC is still the day before west of it, half an hour
// before is the day after east of it.
TEST(UsageDay, IsTheDayInUtc) {
  using namespace std::chrono;
  const struct {
    sys_seconds at;
    const char* day;
  } cases[] = {
      {sys_days(2026y / December / 31) + 1h, "2026-12-31"},
      {sys_days(2026y / December / 31) + 23h + 30min, "2026-12-31"},
      {sys_days(2024y / February / 29), "2024-02-29"},
      {sys_days(2024y / March / 1) - 1s, "2024-02-29"},
  };
  for (const auto& c : cases) EXPECT_EQ(usage::utc_day(c.at), c.day) << c.day;
}

class UsageRoutes : public test::ApiFixture {
 protected:
  // The engine over the workspace, with the settings stored first; with an
  // endpoint the usage queue is opened.
  void start_engine(std::optional<std::string> endpoint, std::map<std::string, std::string> settings = {}) {
    release_state();
    auto ws = open_workspace();
    ASSERT_TRUE(ws) << ws.error().chain();
    for (const auto& [k, v] : settings) ASSERT_TRUE(control::set_setting((*ws)->control(), k, v));
    api::StartOptions start;
    start.usage_endpoint = std::move(endpoint);
    start.assertion = std::make_unique<test::FakeAssertion>();
    start.budget = 64 << 20;
    start.keychain = std::make_shared<test::MemoryKeychain>();
    state_ = api::EngineState::create(std::move(*ws), std::move(start), false, *runtime_);
    // Set before any request shares the Usage.
    state_->usage().set_clock([n = now_] { return *n; });
    handler_ = api::router(state_);
  }

  rt::http::Response send(const char* method, const char* target, std::string body) {
    return ask(method, target, std::move(body), {{"Content-Type", "application/json"}});
  }
  rt::http::Response post_event(std::string body) { return send("POST", "/v1/usage/events", std::move(body)); }
  rt::http::Response post_tool(std::string body) { return send("POST", "/v1/usage/ai-tool-calls", std::move(body)); }

  // The waiting events, oldest first: name and properties.
  std::vector<std::pair<std::string, Json>> queued() {
    std::vector<std::pair<std::string, Json>> out;
    auto q = state_->usage().queue();
    if (!q) return out;
    auto st = (*q)->prepare("SELECT name, properties FROM events ORDER BY time");
    EXPECT_TRUE(st);
    while (*st->step()) out.emplace_back(*st->column_text(0), Json::parse(*st->column_text(1)));
    return out;
  }

  std::shared_ptr<Clock::time_point> now_ =
      std::make_shared<Clock::time_point>(std::chrono::sys_days{std::chrono::year{2026} / 12 / 13} +
                                          std::chrono::hours(10) + std::chrono::milliseconds(250));
};

// The common properties of this engine, before an event's own.
Json common(std::optional<std::string> os = {}, std::optional<std::string> region = {}) {
  Json j;
  j["app_name"] = "qel";
  j["app_version"] = std::string(version());
  j["engine_build"] = std::string(build_id());
  j["cpu"] = "arm64";
  if (os) j["os_version"] = *os;
  if (region) j["locale_region"] = *region;
  return j;
}

Json with(Json base, const Json& own) {
  for (auto it = own.begin(); it != own.end(); ++it) base[it.key()] = it.value();
  return base;
}

TEST_F(UsageRoutes, StatusFollowsTheChoiceTheRegionAndTheEndpoint) {
  struct Case {
    std::optional<std::string> endpoint;
    std::map<std::string, std::string> settings;
    const char* answer;
  } cases[] = {
      {std::nullopt, {}, R"({"sharing":false,"chosen":false,"available":false})"},
      {kEndpoint, {}, R"({"sharing":false,"chosen":false,"available":true})"},
      {kEndpoint, {{"usage_region", "US"}}, R"({"sharing":true,"chosen":false,"available":true})"},
      {kEndpoint, {{"usage_region", "DE"}}, R"({"sharing":false,"chosen":false,"available":true})"},
      {std::nullopt, {{"usage_sharing", "on"}}, R"({"sharing":true,"chosen":true,"available":false})"},
      {kEndpoint,
       {{"usage_sharing", "ON"}, {"usage_region", "US"}},
       R"({"sharing":false,"chosen":true,"available":true})"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder());
    start_engine(c.endpoint, c.settings);
    auto r = ask("GET", "/v1/usage");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.answer) << c.answer;
    // The queue's file exists only where events can be sent.
    EXPECT_EQ(std::filesystem::exists(folder() / "usage.sqlite"), c.endpoint.has_value());
  }
}

TEST_F(UsageRoutes, SwitchingSharingOffAnswersTheChoiceAndDeletesWaitingEvents) {
  start_engine(kEndpoint);
  slog::Capture cap;
  auto on = send("PATCH", "/v1/usage", R"({"sharing":true})");
  EXPECT_EQ(on.status, 200u);
  EXPECT_EQ(on.body, R"({"sharing":true,"chosen":true,"available":true})");
  ASSERT_EQ(post_event(R"({"event":"Welcome Viewed"})").body, R"({"recorded":true})");
  ASSERT_EQ(state_->usage().waiting(), 1u);

  auto off = send("PATCH", "/v1/usage", R"({"sharing":false})");
  EXPECT_EQ(off.status, 200u);
  EXPECT_EQ(off.body, R"({"sharing":false,"chosen":true,"available":true})");
  EXPECT_EQ(state_->usage().waiting(), 0u);
  EXPECT_EQ(stored("usage_sharing"), "off");
  EXPECT_EQ(cap.count("usage sharing changed"), 2u);
  EXPECT_EQ(ask("GET", "/v1/usage").body, off.body);

  // The choice survives a restart.
  start_engine(kEndpoint, {{"usage_region", "US"}});
  EXPECT_EQ(ask("GET", "/v1/usage").body, off.body);
}

TEST_F(UsageRoutes, RefusalsAnswerTheirSentenceAndStoreNothing) {
  start_engine(kEndpoint, {{"usage_sharing", "on"}});
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  const std::string syntax = "Failed to parse the request body as JSON: ";
  auto error = [](const char* text) { return Json{{"error", text}}.dump(); };
  const std::string updated_refusal =
      error("App Updated does not take the property how, or its value is not short text, a number or true/false.");
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    unsigned status;
    std::string answer;
  } cases[] = {
      // The events the app may send, with the properties each takes.
      {"POST", "/v1/usage/events", R"({"event":"App Launched"})", 400,
       error("App Launched is not an event the app sends.")},
      {"POST", "/v1/usage/events", R"({"event":"app opened","mac":{"region":"DE"}})", 400,
       error("app opened is not an event the app sends.")},
      {"POST", "/v1/usage/events", R"({"event":"App Opened","properties":{"first_launch":true}})", 400,
       error("App Opened does not take the property first_launch, or its value is not short text, a number or "
             "true/false.")},
      {"POST", "/v1/usage/events", R"({"event":"Welcome Viewed","properties":{"screen":"one"},"mac":{"region":"DE"}})",
       400,
       error("Welcome Viewed does not take the property screen, or its value is not short text, a number or "
             "true/false.")},
      {"POST", "/v1/usage/events", R"({"event":"App Updated","properties":{"from_version":"0.3.15","how":[1]}})", 400,
       updated_refusal},
      {"POST", "/v1/usage/events", R"({"event":"App Updated","properties":{"how":null}})", 400, updated_refusal},
      {"POST", "/v1/usage/events", R"({"event":"App Updated","properties":{"how":{}}})", 400, updated_refusal},
      {"POST", "/v1/usage/events", R"({"event":"App Updated","properties":{"how":")" + std::string(65, 'h') + R"("}})",
       400, updated_refusal},
      // Bodies of another shape.
      {"POST", "/v1/usage/events", R"({"properties":{}})", 422, shape + "missing field `event` at line 1 column 17"},
      {"POST", "/v1/usage/events", R"({"event":"Welcome Viewed","properties":null})", 422,
       shape + "properties: invalid type: null, expected a map at line 1 column 43"},
      {"POST", "/v1/usage/events", R"({"event":"Welcome Viewed","extra":1})", 422,
       shape + "extra: unknown field `extra`, expected one of `event`, `properties`, `mac` at line 1 column 33"},
      {"POST", "/v1/usage/events", R"({"event":"Welcome Viewed","mac":{"region":49}})", 422,
       shape + "mac.region: invalid type: integer `49`, expected a string at line 1 column 44"},
      {"POST", "/v1/usage/events", R"({"event":"App Updated","properties":{"how":"a","how":"b"}})", 422,
       shape + "properties: duplicate field `how` at line 1 column 52"},
      {"PATCH", "/v1/usage", R"({})", 422, shape + "missing field `sharing` at line 1 column 2"},
      {"PATCH", "/v1/usage", R"({"sharing":false,"queue":true})", 422,
       shape + "queue: unknown field `queue`, expected `sharing` at line 1 column 24"},
      {"PATCH", "/v1/usage", R"({"sharing":"off"})", 422,
       shape + R"(sharing: invalid type: string "off", expected a boolean at line 1 column 16)"},
      {"POST", "/v1/usage/ai-tool-calls", R"({"tool":"Claude Code","client":"x"})", 422,
       shape + "client: unknown field `client`, expected `tool` at line 1 column 30"},
      {"POST", "/v1/usage/ai-tool-calls", R"({"tool":null})", 422,
       shape + "tool: invalid type: null, expected a string at line 1 column 12"},
      {"POST", "/v1/usage/ai-tool-calls", R"({"tool":"x")", 400,
       syntax + "EOF while parsing an object at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // A body without a JSON content type is not read at all.
  auto plain = ask("PATCH", "/v1/usage", R"({"sharing":false})", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(plain.status, 415u);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");

  EXPECT_TRUE(queued().empty());
  for (auto key : {"usage_region", "usage_os_version", "usage_opened_before", "ai_tool_connected_at"}) {
    EXPECT_EQ(stored(key), std::nullopt) << key;
  }
  EXPECT_EQ(stored("usage_sharing"), "on");
}

TEST_F(UsageRoutes, AppEventsAreQueuedWithTheMacFactsAndTheirPropertiesInOrder) {
  start_engine(kEndpoint, {{"usage_sharing", "on"}});
  auto opened = post_event(R"({"event":"App Opened","mac":{"region":" de ","osVersion":"15.2","model":"Mac14,2"}})");
  EXPECT_EQ(opened.status, 200u);
  EXPECT_EQ(opened.body, R"({"recorded":true})");
  *now_ += std::chrono::seconds(1);
  EXPECT_EQ(post_event(R"({"event":"App Opened","mac":null,"properties":{}})").body, R"({"recorded":true})");
  *now_ += std::chrono::seconds(1);
  // The array form: event, properties, mac.
  auto updated = post_event(R"(["App Updated",{"minutes_waited":12,"how":")" + std::string(64, 'h') +
                            R"(","from_version":"0.3.15","from_build":"b"},{"region":"FRA"}])");
  EXPECT_EQ(updated.body, R"({"recorded":true})") << updated.body;
  *now_ += std::chrono::seconds(1);
  EXPECT_EQ(post_event(R"({"event":"Welcome Viewed","mac":{}})").body, R"({"recorded":true})");

  auto mac = common("15.2", "DE");
  EXPECT_EQ(queued(), (std::vector<std::pair<std::string, Json>>{
                          {"App Opened", with(mac, {{"first_launch", true}})},
                          {"App Opened", with(mac, {{"first_launch", false}})},
                          {"App Updated", with(mac, {{"minutes_waited", 12},
                                                     {"how", std::string(64, 'h')},
                                                     {"from_version", "0.3.15"},
                                                     {"from_build", "b"}})},
                          {"Welcome Viewed", mac},
                      }));
  // A region of three letters is passed over; the stored one stays.
  EXPECT_EQ(stored("usage_region"), "DE");
  EXPECT_EQ(stored("usage_os_version"), "15.2");
}

TEST_F(UsageRoutes, EventsThatCannotBeQueuedAnswerRecordedFalse) {
  struct Case {
    std::optional<std::string> endpoint;
    std::map<std::string, std::string> settings;
  } cases[] = {
      {kEndpoint, {}},                            // no choice, no region: off
      {kEndpoint, {{"usage_sharing", "off"}}},    // switched off
      {std::nullopt, {{"usage_sharing", "on"}}},  // no analytics endpoint in this engine
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder());
    start_engine(c.endpoint, c.settings);
    auto r = post_event(R"({"event":"Welcome Viewed","mac":{"region":"se","osVersion":" 14.7.1 "}})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"recorded":false})");
    EXPECT_EQ(post_event(R"({"event":"App Opened"})").body, R"({"recorded":false})");
    EXPECT_TRUE(queued().empty());
    // The Mac facts and the first launch are kept all the same.
    EXPECT_EQ(stored("usage_region"), "SE");
    EXPECT_EQ(stored("usage_os_version"), "14.7.1");
    EXPECT_EQ(stored("usage_opened_before"), "1");
  }
}

TEST_F(UsageRoutes, AiToolCallsKeepTheFirstTimeAndReportEachToolOnce) {
  start_engine(kEndpoint);
  // Sharing is off: the time is written all the same, nothing is queued.
  auto first = post_tool(R"({"tool":"Claude Code"})");
  EXPECT_EQ(first.status, 204u);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(stored("ai_tool_connected_at"), "2026-12-13T10:00:00Z");
  EXPECT_TRUE(queued().empty());

  ASSERT_EQ(send("PATCH", "/v1/usage", R"({"sharing":true})").status, 200u);
  *now_ += std::chrono::hours(2);
  for (auto body : {R"({"tool":"Claude Code"})", R"({"tool":" claude code "})", R"(["Cursor"])"}) {
    EXPECT_EQ(post_tool(body).status, 204u) << body;
  }
  EXPECT_EQ(stored("ai_tool_connected_at"), "2026-12-13T10:00:00Z");
  EXPECT_EQ(queued(), (std::vector<std::pair<std::string, Json>>{
                          {"AI Tool Connected", with(common(), {{"ai_tool", "claude-code"}})},
                          {"AI Tool Connected", with(common(), {{"ai_tool", "cursor"}})},
                      }));
  auto q = state_->usage().queue();
  auto counts = usage::counts_of_day(**q, "2026-12-13");
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{"ai_tool_calls", 3}}));
}

TEST_F(UsageRoutes, TheSenderTakesTheRoutesEventsFromTheEnginesQueue) {
  start_engine(std::string(kEndpoint) + "/", {{"usage_sharing", "on"}});
  ASSERT_EQ(post_event(R"({"event":"Welcome Viewed","mac":{"region":"us"}})").body, R"({"recorded":true})");
  std::vector<std::pair<std::string, Json>> posted;
  usage::Post post = [&](const std::string& url, const std::string& body, std::chrono::seconds) {
    posted.emplace_back(url, Json::parse(body));
    return std::expected<usage::HttpAnswer, errs::Error>(usage::HttpAnswer{.status = 200, .reason = "OK", .body = "1"});
  };
  auto sent = usage::send_waiting(state_->usage(), state_->control(), post);
  ASSERT_TRUE(sent) << sent.error().chain();
  EXPECT_EQ(*sent, 1u);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, std::string(kEndpoint) + "/track?ip=0&strict=1");
  ASSERT_EQ(posted[0].second.size(), 1u);
  const auto& event = posted[0].second[0];
  EXPECT_EQ(event["event"], "Welcome Viewed");
  EXPECT_EQ(event["properties"]["locale_region"], "US");
  EXPECT_EQ(event["properties"]["distinct_id"], *stored("usage_install_id"));
  EXPECT_EQ(event["properties"]["time"], 1797156000250);
  EXPECT_EQ(state_->usage().waiting(), 0u);
}

}  // namespace
