// The source routes for a connector that signs in with a browser and whose
// streams need accesses granted at sign-in. No shipped connector is such one,
// so the test loads it from a drafts folder, as a development engine does;
// that must come before the connector catalog is first read, hence a process
// of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_fixture.hpp"
#include "engine/control/sources.hpp"
#include "engine/control/stream_state.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/sign_in/sign_ins.hpp"
#include "fake_provider.hpp"
#include "ingest/catalog/drafts.hpp"
#include "slog/slog.hpp"
#include "support/temp_dir.hpp"
#include "support/two_at_once.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace sources = tarvo_engine::control::sources;

const std::vector<rt::http::Header> kJson{{"Content-Type", "application/json"}};

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// `campaigns` is on by default; `spend` is off and needs the "reports"
// access of the sign-in. The account is chosen among those the provider
// lists for the signed-in user.
constexpr const char* kManifest =
    "connector: ads_hub\nversion: 1\ndisplay_name: Ads Hub\n"
    "hosts: [api.example.test]\n"
    "setup:\n"
    "  sections: [{key: main, title: Main}]\n"
    "  fields:\n"
    "    - {key: account_id, label: Account, kind: choice, section: main, options_from: accounts}\n"
    "  options:\n"
    "    accounts: {request: {url: /accounts}, records: {path: data}, value: '{{ record.id }}', "
    "label: '{{ record.name }}'}\n"
    "auth: {type: oauth2, service: ads_hub, access: {reports: {label: Ad reports, description: Spend by day}}}\n"
    "http: {base_url: 'https://api.example.test'}\n"
    "check: {request: {url: /me}}\n"
    "streams:\n"
    "  campaigns: {display_name: Campaigns, fetch_method: cursor_rest, request: {url: /v1/campaigns}, "
    "output: {schema: ads_hub/campaigns, unique_keys: [id]}}\n"
    "  spend: {display_name: Spend, default: false, requires_access: reports, fetch_method: cursor_rest, "
    "request: {url: /v1/spend}, output: {schema: ads_hub/campaigns, unique_keys: [id]}}\n";

class OauthSourceRoutes : public test::ApiFixture {
 protected:
  static void SetUpTestSuite() {
    // The catalog reads a drafts folder once per process, so a second suite
    // of this file takes the one loaded first.
    if (drafts_) return;
    drafts_ = std::make_unique<test::TempDir>();
    auto write = [](const std::filesystem::path& path, std::string_view text) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << text;
    };
    write(*drafts_ / "connectors/ads_hub/connector.yaml", kManifest);
    write(*drafts_ / "schemas/ads_hub/campaigns.json", R"([{"name": "id", "type": "INT64"}])");
    auto loaded = tarvo_ingest::catalog::load_drafts(drafts_->path());
    ASSERT_TRUE(loaded) << loaded.error().chain();
    ASSERT_TRUE(loaded->failed.empty()) << loaded->failed.front().id << ": " << loaded->failed.front().error;
    ASSERT_EQ(loaded->connectors, std::vector<std::string>{"ads_hub"});
  }

  void SetUp() override {
    ApiFixture::SetUp();
    start();
    ASSERT_TRUE(sources::insert_source(state_->control(), "ads1", "Ads", "ads_hub", Json::object(), 60));
  }

  static std::string error_of(const rt::http::Response& r) {
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : r.body;
  }

  static inline std::unique_ptr<test::TempDir> drafts_;
};

TEST_F(OauthSourceRoutes, BrowserSignInIsAskedForAndNotReplacedByValues) {
  struct Case {
    std::string method, path;
    Json body;
    std::string error;
  } cases[] = {
      {"POST", "/v1/sources", {{"connector", "ads_hub"}}, "Sign in to Ads Hub first."},
      {"PATCH",
       "/v1/sources/ads1/values",
       {{"values", {{"token", "x"}}}},
       "Ads Hub signs in with a browser. Reconnect it in Settings instead."},
  };
  for (const auto& c : cases) {
    auto r = ask(c.method, c.path, c.body.dump(), kJson);
    EXPECT_EQ(r.status, 400u) << c.body.dump() << " " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.body.dump();
  }
  auto all = sources::sources(state_->control());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u) << "no refused addition stores a source";
  EXPECT_TRUE(tarvo_engine::secrets::is_missing(state_->secrets()->load("source:ads1").error()));
}

// Switching a stream on checks the accesses the source was granted, after
// every other check of the body and before anything is stored.
TEST_F(OauthSourceRoutes, SwitchingOnAStreamNeedsItsAccess) {
  const std::string needs = R"({"code":"needs_access","access":"reports","label":"Ad reports",)"
                            R"("error":"Spend needs ad reports. Sign in to Ads Hub again to allow it."})";
  struct Case {
    Json streams;
    unsigned status;
    std::string body;
  } cases[] = {
      {{{{"stream", "spend"}, {"enabled", true}}}, 409, needs},
      {{{{"stream", "campaigns"}, {"enabled", false}}, {{"stream", "spend"}, {"enabled", true}}}, 409, needs},
      {{{{"stream", "spend"}, {"enabled", true}}, {{"stream", "campaigns"}, {"rereadDays", 91}}},
       400,
       R"({"error":"Re-read at most 90 days."})"},
      {{{{"stream", "campaigns"}, {"enabled", false}}}, 400, R"({"error":"At least one stream must stay on."})"},
  };
  for (const auto& c : cases) {
    auto r = ask("PATCH", "/v1/sources/ads1/streams", Json{{"streams", c.streams}}.dump(), kJson);
    EXPECT_EQ(r.status, c.status) << c.streams.dump();
    EXPECT_EQ(r.body, c.body) << c.streams.dump();
  }
  auto rows = sources::stream_states(state_->control(), "ads1");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty()) << "a refused change stores nothing";

  // Switching a stream off needs no access.
  auto off = ask("PATCH", "/v1/sources/ads1/streams", R"({"streams": [{"stream": "spend", "enabled": false}]})", kJson);
  EXPECT_EQ(off.status, 200u) << off.body;

  ASSERT_TRUE(sources::set_source_access(state_->control(), "ads1", {"reports"}));
  auto on = ask("PATCH", "/v1/sources/ads1/streams", R"({"streams": [{"stream": "spend", "enabled": true}]})", kJson);
  ASSERT_EQ(on.status, 200u) << on.body;
  auto data = Json::parse(on.body)["data"];
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[1]["stream"], "spend");
  EXPECT_EQ(data[1]["enabled"], true);
}

}  // namespace

namespace {

using tarvo_engine::sign_in::SignedIn;
using tarvo_engine::sign_in::SignInRole;

constexpr const char* kAccessToken = "at-7f3e-secret";
constexpr const char* kRefreshToken = "rt-91c2-secret";

// Adding a source with a finished browser sign-in: the engine's calls to
// the provider go to a loopback fake, and the sign-ins expire on a clock the
// test moves.
class OauthSourceAdding : public OauthSourceRoutes {
 protected:
  void SetUp() override {
    OauthSourceRoutes::SetUp();
    provider.script([this](const test_support::Call& c) {
      if (c.path == "/me") return test_support::Reply::json(check_status.load(), R"({"id":"u1"})");
      if (c.path == "/accounts") {
        return test_support::Reply::json(200, R"({"data":[{"id":"42","name":"Main"},{"id":"43","name":"Other"}]})");
      }
      return test_support::Reply::json(200, R"({"data":[]})");
    });
    tarvo_engine::connectors::EndpointOverrides overrides;
    overrides.connector_bases["ads_hub"] = provider.base_url();
    // A renewal of the tokens would reach this fake too, never the maker's service.
    overrides.sign_in_base = provider.base_url() + "/sign-in/";
    start({.overrides = overrides, .sign_in_clock = [this] { return base_time + elapsed.load(); }});
  }

  // A finished sign-in of the user ana, who granted `access`.
  SignedIn signed_in(std::vector<std::string> access = {"reports"}) {
    SignedIn s;
    s.tokens = {.access_token = kAccessToken,
                .refresh_token = kRefreshToken,
                .expires_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() +
                                                                                     std::chrono::hours(1))};
    s.values = std::make_shared<Json>(Json{{"user_email", "ana@example.test"}});
    s.access = std::move(access);
    return s;
  }

  std::string record(SignedIn s, tarvo_engine::sign_in::Choices choices = {}, std::string connector = "ads_hub",
                     SignInRole role = SignInRole::Source) {
    return state_->sign_ins().record(role, std::move(connector), std::move(s), std::move(choices));
  }

  static tarvo_engine::sign_in::Choices accounts() {
    tarvo_engine::sign_in::Choices c;
    c["account_id"] = {{.value = "42", .label = "Main"}};
    return c;
  }

  rt::http::Response add(const std::string& attempt, Json values = {{"account_id", "42"}}, Json extra = {}) {
    Json body{{"connector", "ads_hub"}, {"signIn", attempt}, {"values", std::move(values)}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    auto r = ask("POST", "/v1/sources", body.dump(), kJson);
    if (r.status == 201) settle(Json::parse(r.body)["source"]["id"]);
    return r;
  }

  // Waits (bounded) until the first sync of the source has ended: its
  // source is free and its job reads ended (a sync gives its source back
  // right before it writes its ending).
  void settle(const std::string& id) {
    auto settled = [&] {
      if (state_->running().is_running(id)) return false;
      auto source = Json::parse(ask("GET", "/v1/sources/" + id).body, nullptr, false);
      auto last = source.is_object() ? source.value("lastJobStatus", Json()) : Json();
      return last != "queued" && last != "pending" && last != "running";
    };
    for (int i = 0; i < 2000 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(settled()) << ask("GET", "/v1/sources/" + id).body;
  }

  std::size_t stored_sources() {
    auto all = sources::sources(state_->control());
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }

  std::vector<test_support::Call> calls_to(std::string_view path) {
    std::vector<test_support::Call> out;
    for (auto& c : provider.calls()) {
      if (c.path == path) out.push_back(std::move(c));
    }
    return out;
  }

  test_support::FakeProvider provider;
  std::atomic<int> check_status{200};
  const std::chrono::steady_clock::time_point base_time = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> elapsed{std::chrono::steady_clock::duration::zero()};
};

TEST_F(OauthSourceAdding, AFinishedSignInAddsOneSourceWithItsTokensAsSecrets) {
  slog::Capture logs;
  const auto attempt = record(signed_in(), accounts());
  auto r = add(attempt, {{"account_id", "42"}}, {{"streams", {"campaigns", "spend"}}});
  ASSERT_EQ(r.status, 201u) << r.body;
  auto answer = Json::parse(r.body);
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"source", "jobId"}));
  const auto& source = answer["source"];
  // The values gathered at sign-in are kept beside the entered ones.
  EXPECT_EQ(source["config"], (Json{{"account_id", "42"}, {"user_email", "ana@example.test"}}));
  EXPECT_EQ(source["access"], (Json{"reports"}));
  const std::string id = source["id"];
  auto stored = state_->secrets()->load("source:" + id);
  ASSERT_TRUE(stored) << stored.error().chain();
  EXPECT_EQ((*stored)["access_token"], kAccessToken);
  EXPECT_EQ((*stored)["refresh_token"], kRefreshToken);
  EXPECT_TRUE(stored->contains("expires_at"));
  // The connection check went out with the sign-in's token; the recorded
  // choices needed no read of the accounts.
  auto checks = calls_to("/me");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].header("Authorization"), fmt::format("Bearer {}", kAccessToken));
  EXPECT_TRUE(calls_to("/accounts").empty());

  // The attempt served this addition only.
  auto again = add(attempt);
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(error_of(again), "This sign-in has expired or is unknown. Sign in again.");
  EXPECT_EQ(stored_sources(), 2u);

  for (const auto& text : {r.body, again.body}) {
    EXPECT_EQ(text.find(kAccessToken), std::string::npos);
    EXPECT_EQ(text.find(kRefreshToken), std::string::npos);
  }
  for (const auto& rec : logs.records()) {
    EXPECT_EQ(rec.line.find(kAccessToken), std::string::npos) << rec.line;
    EXPECT_EQ(rec.line.find(kRefreshToken), std::string::npos) << rec.line;
  }
}

// Two additions of one finished sign-in at once, as a second click on Add
// sends, are both checked before either is stored: the sign-in serves one
// of them, and the other is refused as a sign-in already used, where both
// were stored as two sources holding the one sign-in's tokens.
TEST_F(OauthSourceAdding, TwoAdditionsOfOneSignInAtOnceAddOneSource) {
  const auto attempt = record(signed_in(), accounts());
  const auto before = stored_sources();
  auto checks = std::make_shared<test::Meeting>();
  provider.script([checks](const test_support::Call& c) {
    if (c.path != "/me") return test_support::Reply::json(200, R"({"data":[]})");
    // Each check answers once both additions are being checked.
    checks->arrive();
    return test_support::Reply::json(200, R"({"id":"u1"})");
  });
  auto answers = test::at_once([&](std::size_t) { return add(attempt); });
  EXPECT_EQ(checks->arrivals(), 2);
  EXPECT_EQ(test::sorted_statuses(answers), (std::vector<unsigned>{201u, 404u})) << answers[0].body << "\n"
                                                                                 << answers[1].body;
  for (const auto& a : answers) {
    if (a.status == 404u) {
      EXPECT_EQ(error_of(a), "This sign-in has expired or is unknown. Sign in again.");
    }
  }
  EXPECT_EQ(stored_sources(), before + 1);
}

TEST_F(OauthSourceAdding, RefusedAdditionsStoreNothingAndLeaveTheAttempt) {
  const std::string needs = R"({"code":"needs_access","access":"reports","label":"Ad reports",)"
                            R"("error":"Spend needs ad reports. Sign in to Ads Hub again to allow it."})";
  auto error = [](const std::string& text) { return Json{{"error", text}}.dump(); };
  const auto unfinished = state_->sign_ins().record(SignInRole::Source, "ads_hub", std::nullopt);
  struct Case {
    std::string attempt;
    Json values;
    Json extra;
    unsigned status;
    std::string body;
  } cases[] = {
      {"3b9e0c1e-0000-4000-8000-000000000000",
       {{"account_id", "42"}},
       Json::object(),
       404,
       error("This sign-in has expired or is unknown. Sign in again.")},
      {record(signed_in(), accounts(), "shop"),
       {{"account_id", "42"}},
       Json::object(),
       409,
       error("This sign-in is for a shop source.")},
      {record(signed_in(), accounts(), "ads_hub", SignInRole::Destination),
       {{"account_id", "42"}},
       Json::object(),
       409,
       error("This sign-in is for a ads_hub destination.")},
      {unfinished, {{"account_id", "42"}}, Json::object(), 409, error("This sign-in has not finished.")},
      {record(signed_in({}), accounts()), {{"account_id", "42"}}, {{"streams", {"spend"}}}, 409, needs},
      {record(signed_in(), accounts()),
       {{"account_id", "99"}},
       Json::object(),
       400,
       error("Account must be one of the choices.")},
      {record(signed_in(), accounts()),
       {{"account_id", "42"}},
       {{"schedule", 14}},
       400,
       error("Frequency must be between 15 minutes and 7 days.")},
      {record(signed_in(), accounts()),
       {{"account_id", "42"}},
       {{"streams", {"clicks"}}},
       400,
       error("Ads Hub has no stream clicks.")},
  };
  for (const auto& c : cases) {
    auto r = add(c.attempt, c.values, c.extra);
    EXPECT_EQ(r.status, c.status) << c.extra.dump() << " " << r.body;
    EXPECT_EQ(r.body, c.body) << c.extra.dump();
  }
  EXPECT_TRUE(calls_to("/me").empty()) << "every refusal comes before the connection check";

  // A failed connection check leaves the attempt for another try.
  const auto attempt = record(signed_in(), accounts());
  check_status = 403;
  auto refused = add(attempt);
  EXPECT_EQ(refused.status, 422u) << refused.body;
  EXPECT_EQ(error_of(refused), R"(Ads Hub returned 403: {"id":"u1"})");
  EXPECT_EQ(stored_sources(), 1u) << "no refused addition stores a source";
  check_status = 200;
  auto added = add(attempt);
  EXPECT_EQ(added.status, 201u) << added.body;
}

TEST_F(OauthSourceAdding, AnAttemptExpiresAfter900Seconds) {
  const auto attempt = record(signed_in(), accounts());
  elapsed = std::chrono::seconds(900);
  auto r = add(attempt);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(error_of(r), "This sign-in has expired or is unknown. Sign in again.");
  EXPECT_EQ(stored_sources(), 1u);
}

TEST_F(OauthSourceAdding, TokensRenewedDuringTheCheckAreTheOnesStored) {
  // The sign-in service's token route on the provider's own loopback origin,
  // the one origin a test may reach over plain http.
  tarvo_engine::connectors::EndpointOverrides overrides;
  overrides.connector_bases["ads_hub"] = provider.base_url();
  overrides.sign_in_base = provider.base_url() + "/";
  start({.overrides = overrides});
  provider.script([](const test_support::Call& c) {
    if (c.path == "/api/local/oauth/ads_hub/token") {
      return test_support::Reply::json(
          200, R"({"access_token":"at-renewed","refresh_token":"rt-renewed","expires_in":3600})");
    }
    return test_support::Reply::json(200, R"({"data":[]})");
  });
  auto expired = signed_in();
  expired.tokens.expires_at -= std::chrono::hours(2);
  auto r = add(record(std::move(expired), accounts()));
  ASSERT_EQ(r.status, 201u) << r.body;
  auto stored = state_->secrets()->load("source:" + Json::parse(r.body)["source"]["id"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["access_token"], "at-renewed");
  EXPECT_EQ((*stored)["refresh_token"], "rt-renewed");
  auto grants = calls_to("/api/local/oauth/ads_hub/token");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_NE(grants[0].body.find(kRefreshToken), std::string::npos) << grants[0].body;
  auto checks = calls_to("/me");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].header("Authorization"), "Bearer at-renewed");
}

TEST_F(OauthSourceAdding, ChoicesNotReadYetAreReadWithTheSignIn) {
  auto other = add(record(signed_in()), {{"account_id", "43"}});
  ASSERT_EQ(other.status, 201u) << other.body;
  EXPECT_EQ(Json::parse(other.body)["source"]["config"]["account_id"], "43");
  auto reads = calls_to("/accounts");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].header("Authorization"), fmt::format("Bearer {}", kAccessToken));

  auto unknown = add(record(signed_in()), {{"account_id", "44"}});
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(error_of(unknown), "Account must be one of the choices.");
}

}  // namespace
