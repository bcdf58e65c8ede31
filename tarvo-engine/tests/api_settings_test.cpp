// GET and PATCH /v1/settings: the answer, every refusal, the writes and
// what survives a restart.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "engine/api/status_routes.hpp"
#include "engine/rates/rates.hpp"
#include "engine/usage/queue.hpp"
#include "slog/slog.hpp"

namespace {

using namespace tarvo_engine;
using ::testing::HasSubstr;

constexpr const char* kCodes =
    R"(["AED","AUD","BRL","CAD","CHF","CNY","EUR","GBP","HKD","IDR","ILS","INR","JPY","KRW","KWD","MXN","NOK","NZD","RUB","SAR","SEK","SGD","THB","TRY","USD","ZAR"])";

class Settings : public test::ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    start();
  }
  static bool body_reader_built() {
#if __has_include("decode/decoder.hpp")
    return true;
#else
    return false;
#endif
  }
};

#define REQUIRE_BODY_READER() \
  if (!body_reader_built()) GTEST_SKIP() << "the JSON body reader is not linked into the engine"

TEST_F(Settings, DefaultsOfAFreshWorkspace) {
  auto r = ask("GET", "/v1/settings");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, std::string(R"({"keepAwake":"while_running","timeZone":null,"reportingCurrencies":)") + kCodes +
                        R"(,"rates":{},"chatEnabled":true,"socialEnabled":false,"adsManagerEnabled":false,)"
                        R"("taskAgentRuns":false,"taskAgentTime":"09:00","taskAgentCap":10,"chatEngine":"codex"})");
}

TEST_F(Settings, StoredValuesOutsideTheirRulesShowTheirDefaults) {
  start({.settings = {{"reporting_currency", "usd"},
                      {"task_agent_cap", "0"},
                      {"task_agent_time", "9 am"},
                      {"chat_engine", "Claude"},
                      {"social_enabled", "true"},
                      {"chat_enabled", "Off"},
                      {"rates_checked_at", "2026-12-01T00:00:00Z"},
                      {"ai_tool_connected_at", "2026-12-02T00:00:00Z"}}});
  auto body = ask("GET", "/v1/settings").body;
  EXPECT_THAT(body, Not(HasSubstr("reportingCurrency\"")));
  EXPECT_THAT(body,
              HasSubstr(R"("rates":{"checkedAt":"2026-12-01T00:00:00Z"},"chatEnabled":true,"socialEnabled":false,)"));
  EXPECT_THAT(body, HasSubstr(R"("aiToolConnectedAt":"2026-12-02T00:00:00Z","taskAgentRuns":false,)"
                              R"("taskAgentTime":"09:00","taskAgentCap":10,"chatEngine":"codex"})"));
}

TEST_F(Settings, StoredCapReadsAsASignedDecimalInRange) {
  struct Case {
    const char* stored;
    int shown;
  } cases[] = {
      {"50", 50}, {"+50", 50}, {"+1", 1},   {"100", 100}, {"0100", 100}, {"101", 10}, {"-5", 10}, {"+0", 10},
      {"+", 10},  {"++5", 10}, {" 50", 10}, {"50 ", 10},  {"5e1", 10},   {"", 10},    {"x", 10},
  };
  for (const auto& c : cases) {
    start({.settings = {{"task_agent_cap", c.stored}}});
    EXPECT_THAT(ask("GET", "/v1/settings").body, HasSubstr(fmt::format(R"("taskAgentCap":{},)", c.shown))) << c.stored;
  }
}

TEST(TimeOfDay, FollowsThePattern) {
  for (auto ok : {"09:00", "9:05", "00:00", "23:59", "7:7"}) EXPECT_TRUE(api::is_time_of_day(ok)) << ok;
  for (auto bad : {"24:00", "09:60", "0900", "09:00:00", " 09:00", "09:00 ", "", ":", "123:00", "aa:bb"}) {
    EXPECT_FALSE(api::is_time_of_day(bad)) << bad;
  }
}

TEST_F(Settings, EachRefusedChangeAnswers400AndChangesNothing) {
  REQUIRE_BODY_READER();
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"timeZone":"australia/sydney"})", "australia/sydney is not a time zone name, such as Australia/Sydney."},
      {R"({"timeZone":" Mars/Olympus "})", "Mars/Olympus is not a time zone name, such as Australia/Sydney."},
      {R"({"timeZone":"../../etc/passwd"})", "../../etc/passwd is not a time zone name, such as Australia/Sydney."},
      {R"({"timeZone":"zone.tab"})", "zone.tab is not a time zone name, such as Australia/Sydney."},
      // A zone file of the folder that names no place, which the reports'
      // calendar does not read.
      {R"({"timeZone":"Factory"})", "Factory is not a time zone name, such as Australia/Sydney."},
      {R"({"reportingCurrency":"XYZ"})",
       "XYZ is not a currency qel has exchange rates for. Choose one of AED, AUD, BRL, CAD, CHF, CNY, EUR, GBP, HKD, "
       "IDR, ILS, INR, JPY, KRW, KWD, MXN, NOK, NZD, RUB, SAR, SEK, SGD, THB, TRY, USD, ZAR."},
      {R"({"taskAgentTime":"25:00"})", "25:00 is not a time of day such as 09:00."},
      {R"({"taskAgentCap":0})", "Runs a day is between 1 and 100."},
      {R"({"taskAgentCap":101})", "Runs a day is between 1 and 100."},
      {R"({"taskAgentCap":-5})", "Runs a day is between 1 and 100."},
      {R"({"chatEngine":"Claude"})", "The AI tool is codex or claude."},
      {R"({"chatEngine":" codex"})", "The AI tool is codex or claude."},
      // The first failing check answers; nothing else in the body is applied.
      {R"({"keepAwake":"always","chatEnabled":false,"timeZone":"Nowhere","chatEngine":"gpt"})",
       "Nowhere is not a time zone name, such as Australia/Sydney."},
      {R"({"chatEnabled":false,"taskAgentCap":500})", "Runs a day is between 1 and 100."},
  };
  auto before = ask("GET", "/v1/settings").body;
  for (const auto& c : cases) {
    auto r = patch_settings(c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(r.body, (nlohmann::ordered_json{{"error", c.error}}.dump())) << c.body;
    EXPECT_EQ(ask("GET", "/v1/settings").body, before) << c.body;
  }
  for (auto key : {"keep_awake", "chat_enabled", "time_zone", "task_agent_cap", "chat_engine"}) {
    EXPECT_EQ(stored(key), std::nullopt) << key;
  }
}

TEST_F(Settings, BodiesThatCannotBeReadAreRefusedInPlainText) {
  struct Case {
    std::vector<rt::http::Header> headers;
    const char* body;
    unsigned status;
    const char* text;
  } cases[] = {
      {{}, R"({"chatEnabled":false})", 415, "Expected request with `Content-Type: application/json`"},
      {{{"Content-Type", "text/plain"}}, R"({})", 415, "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& c : cases) {
    auto r = ask("PATCH", "/v1/settings", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(stored("chat_enabled"), std::nullopt);
}

TEST_F(Settings, DecodingRefusalsNameTheValue) {
  REQUIRE_BODY_READER();
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  const std::string syntax = "Failed to parse the request body as JSON: ";
  struct Case {
    const char* body;
    unsigned status;
    std::string text;
  } cases[] = {
      {R"({"chatEnabled":"yes"})", 422,
       shape + R"(chatEnabled: invalid type: string "yes", expected a boolean at line 1 column 20)"},
      {R"({"taskAgentCap":5.5})", 422,
       shape + "taskAgentCap: invalid type: floating point `5.5`, expected i64 at line 1 column 19"},
      {R"({"chatEnabled":true,"chatEnabled":false})", 422, shape + "duplicate field `chatEnabled` at line 1 column 33"},
      {R"({"keepAwake":"Always"})", 422,
       shape +
           "keepAwake: unknown variant `Always`, expected one of `off`, `while_running`, `always` at line 1 column 21"},
      {"null", 422, shape + "invalid type: null, expected struct SettingsChange at line 1 column 4"},
      {"[null]", 422, shape + "invalid length 1, expected struct SettingsChange with 10 elements at line 1 column 6"},
      {R"({"chatEnabled":)", 400, syntax + "chatEnabled: EOF while parsing a value at line 1 column 15"},
      {"", 400, syntax + "EOF while parsing a value at line 1 column 0"},
      {"{} {}", 400, syntax + "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = patch_settings(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  EXPECT_EQ(stored("chat_enabled"), std::nullopt);
}

TEST_F(Settings, AValidChangeIsTrimmedStoredAndSurvivesARestart) {
  REQUIRE_BODY_READER();
  slog::Capture cap;
  auto r = patch_settings(
      R"({"keepAwake":"always","timeZone":"  Europe/Berlin ","reportingCurrency":" eur ","chatEnabled":false,)"
      R"("socialEnabled":true,"adsManagerEnabled":true,"taskAgentRuns":true,"taskAgentTime":"07:30",)"
      R"("taskAgentCap":100,"chatEngine":"claude","somethingElse":[1,{"a":2}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  // A first currency fetches the rates at once; the fixture's address is a
  // closed port, so the attempt is recorded as failed.
  auto checked_at = stored("rates_checked_at");
  ASSERT_TRUE(checked_at);
  const std::string failure = "The exchange rates could not be reached: Couldn't connect to server";
  auto expected = std::string(R"({"keepAwake":"always","timeZone":"Europe/Berlin","reportingCurrency":"EUR",)") +
                  R"("reportingCurrencies":)" + kCodes + R"(,"rates":{"checkedAt":")" + *checked_at + R"(","error":")" +
                  failure +
                  R"("},"chatEnabled":false,"socialEnabled":true,)"
                  R"("adsManagerEnabled":true,"taskAgentRuns":true,"taskAgentTime":"07:30","taskAgentCap":100,)"
                  R"("chatEngine":"claude"})";
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"agent runs settings changed", "Chat (preview) setting changed",
                                                      "Social setting changed", "Ads setting changed",
                                                      "keeping the Mac awake", "keep-awake setting changed",
                                                      "time zone setting changed", "reporting currency setting changed",
                                                      "exchange rates: " + failure + "; qel keeps the rates it has"}));
  EXPECT_EQ(stored("time_zone"), "Europe/Berlin");
  EXPECT_EQ(stored("reporting_currency"), "EUR");
  EXPECT_EQ(stored("task_agent_cap"), "100");
  EXPECT_THAT(ask("GET", "/v1/status").body, HasSubstr(R"("keepAwake":{"mode":"always","holding":true})"));

  start();
  EXPECT_EQ(ask("GET", "/v1/settings").body, expected);
}

TEST_F(Settings, TheRatesStateNamesTheLatestDateOfTheStoredRates) {
  using std::chrono::year;
  ASSERT_TRUE(tarvo_engine::rates::store(state_->workspace(),
                                         {{"EUR", 0.92, year{2026} / 12 / 1}, {"EUR", 0.93, year{2026} / 12 / 2}}));
  EXPECT_THAT(ask("GET", "/v1/settings").body, HasSubstr(R"("rates":{"through":"2026-12-02"},)"));
}

TEST_F(Settings, ClearingAndRepeatingValues) {
  REQUIRE_BODY_READER();
  ASSERT_EQ(patch_settings(R"({"timeZone":"Australia/Sydney","reportingCurrency":"EUR"})").status, 200u);
  slog::Capture cap;
  // The same currency again is written but is no change.
  ASSERT_EQ(patch_settings(R"({"reportingCurrency":"EUR"})").status, 200u);
  EXPECT_EQ(cap.count("reporting currency setting changed"), 0u);
  // Null leaves a setting alone; blanks clear it.
  ASSERT_EQ(patch_settings(R"({"timeZone":null})").status, 200u);
  EXPECT_EQ(stored("time_zone"), "Australia/Sydney");
  auto r = patch_settings(R"({"timeZone":"   ","reportingCurrency":""})");
  EXPECT_THAT(r.body, HasSubstr(R"("timeZone":null,"reportingCurrencies")"));
  EXPECT_EQ(stored("time_zone"), std::nullopt);
  EXPECT_EQ(stored("reporting_currency"), std::nullopt);
  EXPECT_EQ(cap.count("reporting currency setting changed"), 1u);
  // An empty change writes and logs nothing.
  cap.clear();
  auto empty = patch_settings("{}");
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, ask("GET", "/v1/settings").body);
  EXPECT_TRUE(cap.messages().empty());
}

TEST_F(Settings, TurningSocialOffLetsTheMacSleep) {
  REQUIRE_BODY_READER();
  state_->power().set_posts_scheduled(true);
  EXPECT_TRUE(state_->keep_awake_holding());
  ASSERT_EQ(patch_settings(R"({"socialEnabled":false})").status, 200u);
  EXPECT_FALSE(state_->keep_awake_holding());
}

TEST_F(Settings, OnlyARealKeepAwakeChangeIsAUsageEvent) {
  REQUIRE_BODY_READER();
  start({.settings = {{"usage_sharing", "on"}}, .usage_endpoint = "http://127.0.0.1:9"});
  ASSERT_EQ(state_->usage().waiting(), 0u);
  slog::Capture cap;
  // The mode it already has: written and logged, but no event.
  ASSERT_EQ(patch_settings(R"({"keepAwake":"while_running"})").status, 200u);
  EXPECT_EQ(cap.count("keep-awake setting changed"), 1u);
  EXPECT_EQ(state_->usage().waiting(), 0u);
  ASSERT_EQ(patch_settings(R"({"keepAwake":"off"})").status, 200u);
  EXPECT_EQ(state_->usage().waiting(), 1u);
  EXPECT_EQ(stored("keep_awake"), "off");
}

TEST_F(Settings, OverTheSocketBodiesPastTheLimitAre413) {
  test::Served served(*runtime_, dir_.path() / "api.sock", handler_);
  std::string body = R"({"timeZone":")" + std::string(2'097'152, ' ') + R"("})";
  auto r =
      rt::http::request_unix(served.socket(), "PATCH", "/v1/settings", body, {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->status, 413u);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace
