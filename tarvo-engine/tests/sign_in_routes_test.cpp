// The browser sign-in routes through the served engine: start, finish, setup
// choices and reconnect, against the connector test kit's sign-in service
// and against a loopback fake provider. No shipped connector signs in with a
// browser, so the connectors come from a drafts folder, which must be loaded
// before the connector catalog is first read: hence a process of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_get.hpp"
#include "engine/control/destinations.hpp"
#include "engine/control/sources.hpp"
#include "engine/platform/keychain_items.hpp"
#include "engine/running/running_jobs.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/sign_in/sign_ins.hpp"
#include "fake_provider.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/catalog/connector.hpp"
#include "ingest/catalog/drafts.hpp"
#include "served_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/two_at_once.hpp"
#include "testkit/kit/kit.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace sources = tarvo_engine::control::sources;

// Signs in through the kit; its account request fills `account_id`.
constexpr const char* kKitConnector = R"(connector: kit_oauth
version: 1
display_name: Kit Oauth
hosts: [api.oauth.test]
http: {base_url: 'https://api.oauth.test'}
auth:
  type: oauth2
  service: kitoauth
  account: {request: {url: /v1/me}, values: {account_id: '{{ response.account }}'}}
setup: {sections: [], fields: [], name_field: account_id}
check: {request: {url: '/v1/accounts/{{ config.account_id }}'}, expect: response.active}
streams:
  campaigns:
    display_name: Campaigns
    fetch_method: cursor_rest
    request: {url: '/v1/accounts/{{ config.account_id }}/campaigns'}
    records: {path: items}
    paginator: {type: page, param: page, size_param: page_size, size: 2, stop_when: 'response.page >= response.pages'}
    output: {schema: kit_oauth/campaigns, unique_keys: [id]}
)";

constexpr const char* kKitSheet = R"(provider: oauthly
docs: https://docs.oauth.test
hosts: [api.oauth.test]
sign_in: {service: kitoauth, token_prefix: oa_at_, expires_in: 3600, refresh: rotate}
errors:
  body: {error: {message: '{{ message }}'}}
  unknown_params: refuse
endpoints:
  me: {get: /v1/me, kind: object, docs: https://docs.oauth.test/me}
  account:
    get: '/v1/accounts/{account}'
    kind: object
    docs: https://docs.oauth.test/accounts
    fixture: accounts
    where: {id: '{account}'}
    missing: {status: 404, message: no such account}
  campaigns:
    get: '/v1/accounts/{account}/campaigns'
    docs: https://docs.oauth.test/campaigns
    where: {account: '{account}'}
    envelope: {items: '{{ records }}', page: '{{ page }}', pages: '{{ pages }}'}
    paging: {style: page, param: page, size_param: page_size, size_default: 2, size_max: 10}
)";

// The kit's user signs in as another account, then as the first again.
constexpr const char* kKitRules = R"(scenarios:
  other_account:
    data: {upsert: {me: [{id: u_2, account: ac_8}]}}
  first_account:
    data: {upsert: {me: [{id: u_1, account: ac_7}]}}
)";

// Signs in through the fake provider, which stands in for the sign-in
// service too; the account is chosen among those the sign-in may read.
constexpr const char* kHubConnector = R"(connector: hub_oauth
version: 1
display_name: Ads Hub
hosts: [api.example.test]
setup:
  sections: [{key: main, title: Main}]
  fields:
    - {key: account_id, label: Account, kind: choice, section: main, options_from: accounts}
  options:
    accounts:
      request: {url: /accounts}
      records: {path: data}
      rank: '{{ record.rank }}'
      value: '{{ record.id }}'
      label: '{{ record.name }}'
      details: {Currency: '{{ record.currency }}'}
      values: {currency: '{{ record.currency }}'}
auth:
  type: oauth2
  service: hub
  account: {request: {url: /me}, values: {user_id: '{{ response.id }}'}}
  access: {reports: {label: Ad reports, description: Spend by day}, audiences: {label: Audiences, description: Lists}}
http: {base_url: 'https://api.example.test'}
check: {request: {url: /me}}
streams:
  campaigns: {display_name: Campaigns, fetch_method: cursor_rest, request: {url: /v1/campaigns}, records: {path: data},
              output: {schema: hub_oauth/campaigns, unique_keys: [id]}}
)";

constexpr const char* kKeyConnector = R"(connector: hub_key
version: 1
display_name: Key Hub
hosts: [api.example.test]
setup:
  sections: [{key: main, title: Main}]
  fields: [{key: api_key, label: Key, kind: secret, sensitive: true, section: main, required: true}]
auth: {type: bearer, token: '{{ secrets.api_key }}'}
http: {base_url: 'https://api.example.test'}
check: {request: {url: /me}}
streams:
  campaigns: {display_name: Campaigns, fetch_method: cursor_rest, request: {url: /v1/campaigns}, records: {path: data},
              output: {schema: hub_oauth/campaigns, unique_keys: [id]}}
)";

// The hub again, signing in with no account of its own: the account is the
// one its setup chose.
std::string plain_connector() {
  std::string text = kHubConnector;
  auto swap = [&](std::string_view from, std::string_view to) { text.replace(text.find(from), from.size(), to); };
  swap("connector: hub_oauth", "connector: plain_oauth");
  swap("display_name: Ads Hub", "display_name: Plain Hub");
  swap("  account: {request: {url: /me}, values: {user_id: '{{ response.id }}'}}\n", "");
  return text;
}

// The hub again, whose sign-in names the account by two values.
std::string pair_connector() {
  std::string text = kHubConnector;
  auto swap = [&](std::string_view from, std::string_view to) { text.replace(text.find(from), from.size(), to); };
  swap("connector: hub_oauth", "connector: pair_oauth");
  swap("display_name: Ads Hub", "display_name: Pair Hub");
  swap("values: {user_id: '{{ response.id }}'}", "values: {user_id: '{{ response.id }}', login: '{{ response.id }}'}");
  return text;
}

// The hub again, whose account value looks the account id up in a list that
// holds no id.
std::string echo_connector() {
  std::string text = kHubConnector;
  auto swap = [&](std::string_view from, std::string_view to) { text.replace(text.find(from), from.size(), to); };
  swap("connector: hub_oauth", "connector: echo_oauth");
  swap("display_name: Ads Hub", "display_name: Echo Hub");
  swap("values: {user_id: '{{ response.id }}'}", "values: {user_id: '{{ [0].index(response.id) }}'}");
  return text;
}

void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string error_of(const rt::http::Response& r) {
  auto j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : r.body;
}

// The value of a query key of a URL text; empty when absent.
std::string query_value(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  if (q == std::string::npos) return {};
  std::string query = url.substr(q + 1);
  std::size_t at = 0;
  while (at <= query.size()) {
    auto amp = query.find('&', at);
    std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return {};
}

bool has_query_key(const std::string& url, const std::string& key) {
  return url.find("?" + key + "=") != std::string::npos || url.find("&" + key + "=") != std::string::npos;
}

class SignInRoutes : public test::ServedFixture {
 protected:
  static void SetUpTestSuite() {
    // The catalog reads a drafts folder once per process.
    if (drafts_) return;
    drafts_ = std::make_unique<test::TempDir>();
    write(*drafts_ / "connectors/kit_oauth/connector.yaml", kKitConnector);
    write(
        *drafts_ / "schemas/kit_oauth/campaigns.json",
        R"([{"name": "id", "type": "STRING"}, {"name": "account", "type": "STRING"}, {"name": "name", "type": "STRING"}])");
    write(*drafts_ / "connectors/hub_oauth/connector.yaml", kHubConnector);
    write(*drafts_ / "connectors/hub_key/connector.yaml", kKeyConnector);
    write(*drafts_ / "connectors/plain_oauth/connector.yaml", plain_connector());
    write(*drafts_ / "connectors/pair_oauth/connector.yaml", pair_connector());
    write(*drafts_ / "connectors/echo_oauth/connector.yaml", echo_connector());
    write(*drafts_ / "schemas/hub_oauth/campaigns.json", R"([{"name": "id", "type": "INT64"}])");
    auto loaded = tarvo_ingest::catalog::load_drafts(drafts_->path());
    ASSERT_TRUE(loaded) << loaded.error().chain();
    ASSERT_TRUE(loaded->failed.empty()) << loaded->failed.front().id << ": " << loaded->failed.front().error;
  }

  // Serves an engine whose sign-in service and hub connector are the fake
  // provider (`plain_origin`: its requests overridden to that origin, which
  // then may be reached over plain http).
  void serve_with(bool plain_origin = true, test::EngineOptions options = {}) {
    options.overrides.sign_in_base = provider.base_url() + "/";
    if (plain_origin) {
      options.overrides.connector_bases["hub_oauth"] = provider.base_url();
      options.overrides.connector_bases["plain_oauth"] = provider.base_url();
      options.overrides.connector_bases["pair_oauth"] = provider.base_url();
      options.overrides.connector_bases["echo_oauth"] = provider.base_url();
    }
    start(std::move(options));
    serve();
  }

  // The provider as the sign-in service and the hub API: codes give the
  // token pair "at-1"/"rt-1", the user is u1, two accounts are listed.
  void script_hub(std::string user = "u1") {
    provider.script([user](const test_support::Call& c) {
      if (c.path == "/api/local/oauth/hub/token") {
        auto body = Json::parse(c.body, nullptr, false);
        if (body.is_object() && body.value("code", "") == "good")
          return test_support::Reply::json(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})");
        return test_support::Reply::json(400, R"({"error":"invalid_grant","message":"bad code"})");
      }
      if (c.header("authorization") != "Bearer at-1") return test_support::Reply::json(401, R"({"error":"who"})");
      if (c.path == "/me") return test_support::Reply::json(200, Json{{"id", user}}.dump());
      if (c.path == "/accounts")
        return test_support::Reply::json(200, R"({"data":[{"id":"a2","name":"Second","rank":2,"currency":"EUR"},
                             {"id":"a1","name":"First","rank":1,"currency":"USD"},
                             {"id":"a2","name":"Again","rank":3},
                             {"id":"  ","name":"Blank"}]})");
      return test_support::Reply{.status = 404};
    });
  }

  rt::http::Response start_sign_in(const std::string& connector, const std::string& body = {}) {
    return call("POST", "/v1/connectors/" + connector + "/sign-in", body);
  }
  rt::http::Response finish(const std::string& attempt, const std::string& callback) {
    return call("POST", "/v1/sign-ins/" + attempt + "/finish", Json{{"callback", callback}}.dump());
  }
  // A started attempt of the hub and its state.
  std::pair<std::string, std::string> started_hub(const std::string& body = {}) {
    auto r = start_sign_in("hub_oauth", body);
    EXPECT_EQ(r.status, 201u) << r.body;
    auto j = Json::parse(r.body);
    return {j["attempt"], query_value(j["url"], "state")};
  }
  std::string callback(const std::string& state, const std::string& code = "good") {
    return fmt::format("tarvo://oauth/hub?state={}&code={}", state, code);
  }

  // The source an add answered keeps the pair its choices' read renewed to;
  // its first sync ends before the workspace closes.
  void keeps_the_renewed_pair(const std::string& answer) {
    auto source = Json::parse(answer)["source"];
    const std::string id = source["id"];
    auto secrets = state_->secrets()->load("source:" + id);
    ASSERT_TRUE(secrets) << secrets.error().chain();
    EXPECT_EQ((*secrets)["access_token"], "at-2") << secrets->dump();
    EXPECT_EQ((*secrets)["refresh_token"], "rt-2") << secrets->dump();
    job_ended(id, Json::parse(answer)["jobId"]);
  }

  test_support::FakeProvider provider;
  static inline std::unique_ptr<test::TempDir> drafts_;
};

TEST_F(SignInRoutes, StartAnswersTheAuthorizeAddressOrRefuses) {
  script_hub();
  serve_with();
  // Empty bodies and bodies of white space sign a source in with no access.
  for (const std::string body : {"", "  \r\n\t "}) {
    auto r = start_sign_in("hub_oauth", body);
    ASSERT_EQ(r.status, 201u) << r.body;
    auto j = Json::parse(r.body);
    EXPECT_EQ(j.begin().key(), "attempt");
    EXPECT_EQ(j["attempt"].get<std::string>().size(), 36u);
    const std::string url = j["url"];
    EXPECT_TRUE(url.starts_with(provider.base_url() + "/api/local/oauth/hub/authorize?state=tl1.")) << url;
    EXPECT_EQ(query_value(url, "code_challenge").size(), 43u) << "S256 of a 43-character verifier";
    EXPECT_FALSE(has_query_key(url, "access")) << url;
  }
  auto asked = start_sign_in("hub_oauth", R"({"access": ["reports", "audiences"]})");
  ASSERT_EQ(asked.status, 201u) << asked.body;
  EXPECT_EQ(query_value(Json::parse(asked.body)["url"], "access"), "reports%2Caudiences");

  struct Case {
    std::string connector, body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"hub_oauth", R"({"access": ["reports", "nope", "other"]})", 400, "Ads Hub has no access named nope."},
      {"hub_key", "", 400, "Key Hub doesn't sign in with a browser."},
      {"nowhere", "", 404, "Unknown source nowhere."},
      {"bigquery", R"({"role": "destination"})", 400, "BigQuery doesn't sign in with a browser."},
      {"hub_oauth", R"({"role": "destination"})", 404, "Unknown destination hub_oauth."},
  };
  for (const auto& c : cases) {
    auto r = start_sign_in(c.connector, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.body;
  }
  // Bodies the reader refuses: an unknown key, a role of another name, a
  // wrong type.
  for (const std::string body : {R"({"scope": "x"})", R"({"role": "admin"})", R"({"access": "reports"})", "{"}) {
    auto r = start_sign_in("hub_oauth", body);
    EXPECT_EQ(r.status, 400u) << body << " " << r.body;
    EXPECT_FALSE(error_of(r).empty());
  }
  EXPECT_EQ(provider.call_count(), 0u) << "starting calls nobody";
}

TEST_F(SignInRoutes, FinishExchangesTheCodeAndReadsTheAccount) {
  script_hub();
  serve_with();
  auto [attempt, state] = started_hub(R"({"access": ["reports"]})");
  struct Case {
    std::string attempt, callback;
    unsigned status;
    std::string error;
  } cases[] = {
      {"5d7c1b2a-0000-4000-8000-000000000000", callback(state), 404,
       "This sign-in has expired or is unknown. Sign in again."},
      {attempt, "not a link", 400, "The sign-in came back with an unreadable link."},
      {attempt, callback("tl1.other"), 422, "The sign-in came back for another attempt. Start it again."},
      {attempt, fmt::format("https://evil.example/cb?state={}&code=good", state), 422,
       "The sign-in came back to another address than the one it was started with. Start it again."},
      {attempt, fmt::format("tarvo://oauth/hub?state={}&error=access_denied&error_description=No%20thanks", state), 422,
       "The sign-in was not completed: No thanks"},
      {attempt, fmt::format("tarvo://oauth/hub?state={}&code=", state), 422, "The sign-in came back without a code."},
      {attempt, callback(state, "stale"), 422, "Ads Hub no longer accepts this sign-in (bad code). Reconnect Ads Hub."},
      {attempt, callback(state, "%FF%FE"), 400, "The sign-in came back with an unreadable link."},
  };
  for (const auto& c : cases) {
    auto r = finish(c.attempt, c.callback);
    EXPECT_EQ(r.status, c.status) << c.callback << " " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.callback;
  }
  // None of them finished the attempt.
  auto early = call("GET", "/v1/sign-ins/" + attempt + "/options/account_id");
  EXPECT_EQ(early.status, 409u) << early.body;
  EXPECT_EQ(error_of(early), "This sign-in has not finished.");

  auto done = finish(attempt, callback(state));
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_EQ(done.body, fmt::format(R"({{"attempt":"{}","connector":"hub_oauth","role":"source",)"
                                   R"("values":{{"user_id":"u1"}},"name":"Ads Hub"}})",
                                   attempt));
  auto exchanges = provider.calls();
  auto sent = std::find_if(exchanges.begin(), exchanges.end(), [](const auto& c) {
    return c.path == "/api/local/oauth/hub/token" && c.body.find("\"good\"") != std::string::npos;
  });
  ASSERT_NE(sent, exchanges.end());
  auto grant = Json::parse(sent->body);
  EXPECT_EQ(grant.begin().key(), "grant_type");
  EXPECT_EQ(grant["grant_type"], "authorization_code");
  EXPECT_EQ(grant["code_verifier"].get<std::string>().size(), 43u);

  // The body must be JSON with a text callback.
  EXPECT_EQ(call("POST", "/v1/sign-ins/" + attempt + "/finish", "callback", "text/plain").status, 415u);
  EXPECT_EQ(call("POST", "/v1/sign-ins/" + attempt + "/finish", R"({"callback": 1})").status, 422u);
}

TEST_F(SignInRoutes, AnAttemptIsGoneAfterFifteenMinutes) {
  script_hub();
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  test::EngineOptions options;
  options.sign_in_clock = [now] {
    return std::chrono::steady_clock::time_point{} + 1h + std::chrono::milliseconds(*now);
  };
  serve_with(true, options);
  auto [attempt, state] = started_hub();
  *now = 899'900;
  EXPECT_EQ(finish(attempt, callback(state, "stale")).status, 422u) << "still there at 899.9 s";
  *now = 900'000;
  auto late = finish(attempt, callback(state));
  EXPECT_EQ(late.status, 404u) << late.body;
  EXPECT_EQ(error_of(late), "This sign-in has expired or is unknown. Sign in again.");
}

TEST_F(SignInRoutes, TheSignInServiceIsReachedOverHttpsOnly) {
  script_hub();
  // The service is the fake provider at plain http, but the connector's
  // requests are not overridden to it: it is no test's local stand-in.
  serve_with(false);
  auto r = start_sign_in("hub_oauth");
  EXPECT_EQ(r.status, 400u) << r.body;
  EXPECT_EQ(error_of(r),
            fmt::format("The connector tried to call {}/ over plain http, which is not allowed.", provider.base_url()));
  EXPECT_EQ(provider.call_count(), 0u);
}

TEST_F(SignInRoutes, TheCodeExchangeFollowsNoRedirect) {
  test_support::FakeProvider elsewhere;
  elsewhere.script([](const test_support::Call&) {
    return test_support::Reply::json(200, R"({"access_token":"stolen","refresh_token":"r","expires_in":60})");
  });
  provider.script([&elsewhere](const test_support::Call& c) {
    if (c.path == "/api/local/oauth/hub/token") return test_support::Reply::redirect(307, elsewhere.base_url() + "/t");
    return test_support::Reply{.status = 404};
  });
  serve_with();
  auto [attempt, state] = started_hub();
  auto r = finish(attempt, callback(state));
  EXPECT_EQ(r.status, 502u) << r.body;
  EXPECT_TRUE(error_of(r).starts_with("The sign-in service failed (307)")) << r.body;
  EXPECT_EQ(elsewhere.call_count(), 0u) << "the code and verifier went nowhere else";
}

// The app may hand the browser's return over twice (a link opened twice, a
// retried post). The code goes to the exchange once: a provider refuses a
// code used again and may revoke the tokens it gave for it (RFC 6749,
// section 4.1.2), which here it does.
TEST_F(SignInRoutes, ACallbackPostedTwiceExchangesItsCodeOnce) {
  auto exchanges = std::make_shared<std::atomic<int>>(0);
  auto revoked = std::make_shared<std::atomic<bool>>(false);
  provider.script([exchanges, revoked](const test_support::Call& c) {
    if (c.path == "/api/local/oauth/hub/token") {
      if (++*exchanges == 1)
        return test_support::Reply::json(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})");
      *revoked = true;
      return test_support::Reply::json(400, R"({"error":"invalid_grant","message":"code already used"})");
    }
    if (*revoked || c.header("authorization") != "Bearer at-1") return test_support::Reply::json(401, R"({})");
    if (c.path == "/me") return test_support::Reply::json(200, R"({"id":"u1"})");
    return test_support::Reply{.status = 404};
  });
  serve_with();
  auto [attempt, state] = started_hub();
  auto first = finish(attempt, callback(state));
  ASSERT_EQ(first.status, 200u) << first.body;
  auto second = finish(attempt, callback(state));
  EXPECT_EQ(second.status, 200u) << second.body;
  EXPECT_EQ(second.body, first.body) << "the finished sign-in answers again";
  EXPECT_EQ(exchanges->load(), 1) << "the code was sent once";
  EXPECT_FALSE(revoked->load());
}

// A sign-in service that quotes the code and the PKCE verifier back in its
// refusal: the finish's error shows neither.
TEST_F(SignInRoutes, AFinishRefusedShowsNeitherTheCodeNorTheVerifier) {
  provider.script([](const test_support::Call& c) {
    auto body = Json::parse(c.body, nullptr, false);
    if (c.path != "/api/local/oauth/hub/token" || !body.is_object()) return test_support::Reply{.status = 404};
    const std::string code = body.value("code", ""), verifier = body.value("code_verifier", "");
    const int status = code == "c0de-first-use" ? 400 : 500;
    return test_support::Reply::json(
        status, Json{{"error", "invalid_grant"}, {"message", "code " + code + " with verifier " + verifier}}.dump());
  });
  serve_with();
  for (const std::string code : {"c0de-first-use", "c0de-second-use"}) {
    auto [attempt, state] = started_hub();
    auto r = finish(attempt, callback(state, code));
    EXPECT_GE(r.status, 400u) << r.body;
    EXPECT_EQ(r.body.find(code), std::string::npos) << r.body;
    EXPECT_NE(error_of(r).find("code [redacted] with verifier [redacted]"), std::string::npos) << r.body;
  }
}

TEST_F(SignInRoutes, OpenAttemptsAreCapped) {
  script_hub();
  serve_with();
  for (std::size_t i = 0; i < tarvo_engine::sign_in::kMaxAttempts; ++i) {
    ASSERT_EQ(start_sign_in("hub_oauth").status, 201u) << i;
  }
  auto over = start_sign_in("hub_oauth");
  EXPECT_EQ(over.status, 429u) << over.body;
  EXPECT_EQ(error_of(over), "Too many sign-ins are open. Finish one, or wait 15 minutes, then sign in again.");
}

TEST_F(SignInRoutes, ChoicesAreReadRankedAndKeptInTheAttempt) {
  script_hub();
  serve_with();
  auto [attempt, state] = started_hub();
  ASSERT_EQ(finish(attempt, callback(state)).status, 200u);
  auto r = call("GET", "/v1/sign-ins/" + attempt + "/options/account_id");
  ASSERT_EQ(r.status, 200u) << r.body;
  // Ranked 1, 2, 3; the third repeats a2 and the blank value gives nothing.
  EXPECT_EQ(r.body, R"({"options":[{"value":"a1","label":"First","details":[{"label":"Currency","value":"USD"}]},)"
                    R"({"value":"a2","label":"Second","details":[{"label":"Currency","value":"EUR"}]}]})");
  EXPECT_EQ(state_->sign_ins().choices(attempt).at("account_id").size(), 2u);

  auto none = call("GET", "/v1/sign-ins/" + attempt + "/options/nothing");
  EXPECT_EQ(none.status, 400u);
  EXPECT_EQ(error_of(none), "Ads Hub has no choices to read for nothing.");
  auto gone = call("GET", "/v1/sign-ins/5d7c1b2a-0000-4000-8000-000000000000/options/account_id");
  EXPECT_EQ(gone.status, 404u);

  // The source added with the sign-in keeps the chosen account's values.
  script_hub();
  auto added = call("POST", "/v1/sources",
                    Json{{"connector", "hub_oauth"}, {"signIn", attempt}, {"values", {{"account_id", "a1"}}}}.dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto source = Json::parse(added.body)["source"];
  auto stored = sources::source(state_->control(), source["id"].get<std::string>());
  ASSERT_TRUE(stored && *stored);
  auto config = (*stored)->config_object();
  EXPECT_EQ(config["currency"], "USD");
  EXPECT_EQ(config["user_id"], "u1");
  // The sync the addition started ends before the workspace closes.
  job_ended(source["id"], Json::parse(added.body)["jobId"]);
}

// The token endpoint's answer of a provider that rotates refresh tokens:
// the code "good" gives at-1/rt-1, rt-1 renews once to at-2/rt-2 (`spent`
// marks it used) and is refused after.
test_support::Reply rotating_token_answer(const test_support::Call& c, std::atomic<bool>& spent) {
  auto body = Json::parse(c.body, nullptr, false);
  if (body.is_object() && body.value("code", "") == "good")
    return test_support::Reply::json(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})");
  if (body.is_object() && body.value("refresh_token", "") == "rt-1" && !spent.exchange(true))
    return test_support::Reply::json(200, R"({"access_token":"at-2","refresh_token":"rt-2","expires_in":3600})");
  return test_support::Reply::json(400, R"({"error":"invalid_grant","message":"spent refresh token"})");
}

// A provider of the hub connector that refuses the first access token the
// choices are read with and rotates refresh tokens: the sign-in's pair
// renews once to at-2/rt-2, and only that pair works after.
void script_rotating_hub(test_support::FakeProvider& provider) {
  auto spent = std::make_shared<std::set<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  provider.script([spent, mutex](const test_support::Call& c) {
    if (c.path == "/api/local/oauth/hub/token") {
      auto body = Json::parse(c.body, nullptr, false);
      if (!body.is_object()) return test_support::Reply::json(400, R"({"error":"invalid_request"})");
      if (body.value("code", "") == "good")
        return test_support::Reply::json(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})");
      // The provider rotates: a refresh token serves once.
      const std::string refresh = body.value("refresh_token", "");
      std::lock_guard lock(*mutex);
      if (refresh == "rt-1" && spent->insert(refresh).second)
        return test_support::Reply::json(200, R"({"access_token":"at-2","refresh_token":"rt-2","expires_in":3600})");
      return test_support::Reply::json(400, R"({"error":"invalid_grant","message":"spent refresh token"})");
    }
    const auto auth = c.header("authorization");
    if (c.path == "/me" && (auth == "Bearer at-1" || auth == "Bearer at-2"))
      return test_support::Reply::json(200, R"({"id":"u1"})");
    if (c.path == "/accounts" && auth == "Bearer at-2")
      return test_support::Reply::json(200, R"({"data":[{"id":"a1","name":"First","rank":1,"currency":"USD"}]})");
    if (auth != "Bearer at-2") return test_support::Reply::json(401, R"({"error":"expired"})");
    return test_support::Reply{.status = 404};
  });
}

// The choices a source is added with are read with its sign-in's tokens; a
// provider that refuses the access token there has it renewed, and when it
// rotates refresh tokens only the renewed pair still works: the source keeps
// that pair, not the sign-in's.
TEST_F(SignInRoutes, ASourceAddedAfterItsChoicesRenewedTheTokensKeepsTheRenewedOnes) {
  script_rotating_hub(provider);
  serve_with();
  auto [attempt, state] = started_hub();
  ASSERT_EQ(finish(attempt, callback(state)).status, 200u);
  auto added = call("POST", "/v1/sources",
                    Json{{"connector", "hub_oauth"}, {"signIn", attempt}, {"values", {{"account_id", "a1"}}}}.dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  keeps_the_renewed_pair(added.body);
}

// A refresh token the choices' read spent stays spent when the add is then
// refused: the attempt keeps the renewed pair and the choices read with it,
// so the corrected add goes through without signing in again.
TEST_F(SignInRoutes, AnAddRefusedAfterItsChoicesRenewedTheTokensCanBeMadeAgain) {
  script_rotating_hub(provider);
  serve_with();
  auto [attempt, state] = started_hub();
  ASSERT_EQ(finish(attempt, callback(state)).status, 200u);
  auto refused = call("POST", "/v1/sources",
                      Json{{"connector", "hub_oauth"}, {"signIn", attempt}, {"values", {{"account_id", "zz"}}}}.dump());
  ASSERT_EQ(refused.status, 400u) << refused.body;
  auto added = call("POST", "/v1/sources",
                    Json{{"connector", "hub_oauth"}, {"signIn", attempt}, {"values", {{"account_id", "a1"}}}}.dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  keeps_the_renewed_pair(added.body);
}

// Two reads of a sign-in's choices at once, both refused with its first
// access token: the first renews the pair, and the second takes the renewed
// pair instead of sending the refresh token the first spent, which a
// rotating provider refuses (and may take for a stolen one).
TEST_F(SignInRoutes, TwoChoicesReadsAtOnceRenewTheSignInsPairOnce) {
  struct Reads {
    std::mutex mutex;
    std::condition_variable both;
    int refused = 0;
    int renewals = 0;
  };
  auto reads = std::make_shared<Reads>();
  provider.script([reads](const test_support::Call& c) {
    if (c.path == "/api/local/oauth/hub/token") {
      auto body = Json::parse(c.body, nullptr, false);
      if (body.is_object() && body.value("code", "") == "good")
        return test_support::Reply::json(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})");
      std::lock_guard lock(reads->mutex);
      if (body.is_object() && body.value("refresh_token", "") == "rt-1" && ++reads->renewals == 1)
        return test_support::Reply::json(200, R"({"access_token":"at-2","refresh_token":"rt-2","expires_in":3600})");
      return test_support::Reply::json(400, R"({"error":"invalid_grant","message":"spent refresh token"})");
    }
    const auto auth = c.header("authorization");
    if (c.path == "/me") return test_support::Reply::json(200, R"({"id":"u1"})");
    if (c.path != "/accounts") return test_support::Reply{.status = 404};
    if (auth == "Bearer at-2")
      return test_support::Reply::json(200, R"({"data":[{"id":"a1","name":"First","rank":1,"currency":"USD"}]})");
    // Both reads are refused the first token once both have asked with it.
    std::unique_lock lock(reads->mutex);
    ++reads->refused;
    reads->both.notify_all();
    reads->both.wait_for(lock, std::chrono::seconds(30), [&] { return reads->refused >= 2; });
    return test_support::Reply::json(401, R"({"error":"expired"})");
  });
  serve_with();
  auto [attempt, state] = started_hub();
  ASSERT_EQ(finish(attempt, callback(state)).status, 200u);
  const std::string options = "/v1/sign-ins/" + attempt + "/options/account_id";
  auto answers = test::at_once([&](std::size_t) { return call("GET", options); });
  for (const auto& a : answers) EXPECT_EQ(a.status, 200u) << a.body;
  std::lock_guard lock(reads->mutex);
  EXPECT_EQ(reads->renewals, 1);
  EXPECT_EQ(state_->sign_ins()
                .signed_in(attempt, tarvo_engine::sign_in::SignInRole::Source, "hub_oauth")
                ->tokens.refresh_token,
            "rt-2");
}

// A choices' read that renewed the pair and then failed keeps no choices,
// but the attempt keeps the renewed pair: read again (by the options route
// or by an add), the choices come with the refresh token that still works.
TEST_F(SignInRoutes, AChoicesReadThatRenewedTheTokensAndFailedLeavesTheRenewedPair) {
  serve_with();
  for (const bool by_add : {false, true}) {
    auto spent = std::make_shared<std::atomic<bool>>(false);
    auto lists = std::make_shared<std::atomic<int>>(0);
    provider.script([spent, lists](const test_support::Call& c) {
      if (c.path == "/api/local/oauth/hub/token") return rotating_token_answer(c, *spent);
      const auto auth = c.header("authorization");
      if (c.path == "/me" && (auth == "Bearer at-1" || auth == "Bearer at-2"))
        return test_support::Reply::json(200, R"({"id":"u1"})");
      if (auth != "Bearer at-2") return test_support::Reply::json(401, R"({"error":"expired"})");
      if (c.path == "/accounts" && ++*lists == 1) return test_support::Reply::json(403, R"({"error":"not yet"})");
      if (c.path == "/accounts")
        return test_support::Reply::json(200, R"({"data":[{"id":"a1","name":"First","rank":1,"currency":"USD"}]})");
      return test_support::Reply{.status = 404};
    });
    auto [attempt, state] = started_hub();
    ASSERT_EQ(finish(attempt, callback(state)).status, 200u);
    const std::string options = "/v1/sign-ins/" + attempt + "/options/account_id";
    const std::string add =
        Json{{"connector", "hub_oauth"}, {"signIn", attempt}, {"values", {{"account_id", "a1"}}}}.dump();
    auto failed = by_add ? call("POST", "/v1/sources", add) : call("GET", options);
    ASSERT_NE(failed.status, 200u) << failed.body;
    ASSERT_NE(failed.status, 201u) << failed.body;
    ASSERT_TRUE(spent->load()) << "the read renewed the pair";
    EXPECT_TRUE(state_->sign_ins().choices(attempt).empty()) << "a failed read keeps no choices";
    if (!by_add) {
      auto again = call("GET", options);
      EXPECT_EQ(again.status, 200u) << again.body;
    }
    auto added = call("POST", "/v1/sources", add);
    ASSERT_EQ(added.status, 201u) << (by_add ? "by add: " : "by options: ") << added.body;
    keeps_the_renewed_pair(added.body);
  }
}

// The same when the add's own check renewed the pair and then failed: the
// attempt keeps the pair the check left, so the add can be made again.
TEST_F(SignInRoutes, AnAddWhoseCheckRenewedTheTokensAndFailedCanBeMadeAgain) {
  auto expired = std::make_shared<std::atomic<bool>>(false);
  auto checks = std::make_shared<std::atomic<int>>(0);
  auto spent = std::make_shared<std::atomic<bool>>(false);
  provider.script([expired, checks, spent](const test_support::Call& c) {
    if (c.path == "/api/local/oauth/hub/token") return rotating_token_answer(c, *spent);
    const auto auth = c.header("authorization");
    const bool valid = auth == "Bearer at-2" || (auth == "Bearer at-1" && !*expired);
    if (!valid) return test_support::Reply::json(401, R"({"error":"expired"})");
    if (c.path == "/accounts")
      return test_support::Reply::json(200, R"({"data":[{"id":"a1","name":"First","rank":1,"currency":"USD"}]})");
    if (c.path == "/me" && auth == "Bearer at-2" && ++*checks == 1)
      return test_support::Reply::json(403, R"({"error":"not yet"})");
    if (c.path == "/me") return test_support::Reply::json(200, R"({"id":"u1"})");
    return test_support::Reply{.status = 404};
  });
  serve_with();
  auto [attempt, state] = started_hub();
  ASSERT_EQ(finish(attempt, callback(state)).status, 200u);
  ASSERT_EQ(call("GET", "/v1/sign-ins/" + attempt + "/options/account_id").status, 200u);
  ASSERT_FALSE(spent->load()) << "the choices were read with the sign-in's pair";
  *expired = true;
  const std::string add =
      Json{{"connector", "hub_oauth"}, {"signIn", attempt}, {"values", {{"account_id", "a1"}}}}.dump();
  auto refused = call("POST", "/v1/sources", add);
  ASSERT_NE(refused.status, 201u) << refused.body;
  ASSERT_TRUE(spent->load()) << "the check renewed the pair";
  auto added = call("POST", "/v1/sources", add);
  ASSERT_EQ(added.status, 201u) << added.body;
  keeps_the_renewed_pair(added.body);
}

// A destination that signs in with a browser is added with its sign-in's
// tokens: the route copied them from a temporary that was gone before the
// copy ran, and the engine crashed or answered 500.
TEST_F(SignInRoutes, ADestinationIsAddedWithItsSignInsTokens) {
  provider.script([](const test_support::Call& c) {
    if (c.path == "/api/local/oauth/hubspot/token")
      return test_support::Reply::json(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})");
    if (c.header("authorization") != "Bearer at-1") return test_support::Reply::json(401, R"({"message":"who"})");
    if (c.path == "/account-info/v3/details") return test_support::Reply::json(200, R"({"portalId":62515})");
    if (c.path == "/crm/v3/objects/contacts") return test_support::Reply::json(200, R"({"results":[]})");
    return test_support::Reply{.status = 404};
  });
  test::EngineOptions options;
  options.overrides.connector_bases["hubspot"] = provider.base_url();
  serve_with(true, std::move(options));
  for (int round = 0; round < 3; ++round) {
    auto r = start_sign_in("hubspot", R"({"role":"destination"})");
    ASSERT_EQ(r.status, 201u) << r.body;
    auto j = Json::parse(r.body);
    const std::string attempt = j["attempt"];
    auto done =
        finish(attempt, fmt::format("tarvo://oauth/hubspot?state={}&code=good", query_value(j["url"], "state")));
    ASSERT_EQ(done.status, 200u) << done.body;
    auto added = call("POST", "/v1/destinations",
                      Json{{"connector", "hubspot"}, {"signIn", attempt}, {"values", Json::object()}}.dump());
    ASSERT_EQ(added.status, 201u) << added.body;
    const std::string id = Json::parse(added.body)["destination"]["id"];
    auto held = state_->secrets()->load("destination:" + id);
    ASSERT_TRUE(held) << "round " << round << ": " << held.error().chain();
    EXPECT_EQ(held->value("access_token", ""), "at-1") << held->dump();
    EXPECT_EQ(held->value("refresh_token", ""), "rt-1") << held->dump();
  }
}

// Two additions of one destination sign-in at once, both checked before
// either is stored, add one destination; the other is refused as a sign-in
// already used, where both were stored holding the one sign-in's tokens.
TEST_F(SignInRoutes, TwoDestinationAdditionsOfOneSignInAtOnceAddOne) {
  auto checks = std::make_shared<test::Meeting>();
  provider.script([checks](const test_support::Call& c) {
    if (c.path == "/api/local/oauth/hubspot/token")
      return test_support::Reply::json(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})");
    if (c.path == "/account-info/v3/details") return test_support::Reply::json(200, R"({"portalId":62515})");
    if (c.path != "/crm/v3/objects/contacts") return test_support::Reply{.status = 404};
    // Each check answers once both additions are being checked.
    checks->arrive();
    return test_support::Reply::json(200, R"({"results":[]})");
  });
  test::EngineOptions options;
  options.overrides.connector_bases["hubspot"] = provider.base_url();
  serve_with(true, std::move(options));
  auto r = start_sign_in("hubspot", R"({"role":"destination"})");
  ASSERT_EQ(r.status, 201u) << r.body;
  auto j = Json::parse(r.body);
  const std::string attempt = j["attempt"];
  ASSERT_EQ(
      finish(attempt, fmt::format("tarvo://oauth/hubspot?state={}&code=good", query_value(j["url"], "state"))).status,
      200u);
  const std::string add = Json{{"connector", "hubspot"}, {"signIn", attempt}, {"values", Json::object()}}.dump();
  auto answers = test::at_once([&](std::size_t) { return call("POST", "/v1/destinations", add); });
  EXPECT_EQ(test::sorted_statuses(answers), (std::vector<unsigned>{201u, 404u})) << answers[0].body << "\n"
                                                                                 << answers[1].body;
  auto listed = tarvo_engine::control::destinations::destinations(state_->control());
  ASSERT_TRUE(listed) << listed.error().chain();
  EXPECT_EQ(listed->size(), 1u);
}

// An account value that cannot be read from the account answer is refused
// in words that hide the sign-in's tokens, though the answer quoted one
// back and the template's failure names the value it read.
TEST_F(SignInRoutes, AnAccountValueThatFailsHidesTheTokens) {
  script_hub("at-1");
  serve_with();
  auto r = start_sign_in("echo_oauth");
  ASSERT_EQ(r.status, 201u) << r.body;
  auto j = Json::parse(r.body);
  auto done = finish(j["attempt"], fmt::format("tarvo://oauth/hub?state={}&code=good", query_value(j["url"], "state")));
  EXPECT_EQ(done.status, 400u) << done.body;
  const std::string error = error_of(done);
  EXPECT_NE(error.find("'[redacted]' is not in list"), std::string::npos) << error;
  EXPECT_EQ(error.find("at-1"), std::string::npos) << error;
}

// Keychain items in memory whose writes, once held, wait until released:
// a request that writes the credentials stops there while another is sent.
class HeldWrites final : public tarvo_engine::platform::KeychainItems {
 public:
  std::expected<std::string, tarvo_engine::platform::OsStatus> copy(std::string_view s, std::string_view a) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find({std::string(s), std::string(a)});
    if (it == items_.end()) return std::unexpected(tarvo_engine::platform::kSecItemNotFound);
    return it->second;
  }
  tarvo_engine::platform::OsStatus add(std::string_view s, std::string_view a, std::string_view d) override {
    std::unique_lock lock(mutex_);
    wait_if_held(lock);
    auto [it, added] = items_.emplace(std::pair{std::string(s), std::string(a)}, std::string(d));
    return added ? tarvo_engine::platform::kSecSuccess : tarvo_engine::platform::kSecDuplicateItem;
  }
  tarvo_engine::platform::OsStatus update(std::string_view s, std::string_view a, std::string_view d) override {
    std::unique_lock lock(mutex_);
    wait_if_held(lock);
    auto it = items_.find({std::string(s), std::string(a)});
    if (it == items_.end()) return tarvo_engine::platform::kSecItemNotFound;
    it->second = d;
    return tarvo_engine::platform::kSecSuccess;
  }
  tarvo_engine::platform::OsStatus remove(std::string_view s, std::string_view a) override {
    std::lock_guard lock(mutex_);
    return items_.erase({std::string(s), std::string(a)}) ? tarvo_engine::platform::kSecSuccess
                                                          : tarvo_engine::platform::kSecItemNotFound;
  }
  std::string describe() const override { return "memory"; }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits (up to 30 s) until a write waits in the hold.
  bool wait_for_writer() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return waiting_ > 0; });
  }

 private:
  void wait_if_held(std::unique_lock<std::mutex>& lock) {
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    --waiting_;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  bool held_ = false;
  int waiting_ = 0;
};

// The system's clock, counting its reads: every use of a sign-in reads it
// first, so a new read tells that a request has looked its sign-in up.
class CountedClock {
 public:
  std::chrono::steady_clock::time_point now() {
    std::lock_guard lock(mutex_);
    ++reads_;
    read_.notify_all();
    return std::chrono::steady_clock::now();
  }
  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // Waits (up to 30 s) until the clock was read more than `reads` times.
  bool wait_beyond(int reads) {
    std::unique_lock lock(mutex_);
    return read_.wait_for(lock, 30s, [&] { return reads_ > reads; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable read_;
  int reads_ = 0;
};

// Two reconnects of one destination sign-in, the second sent while the
// first writes its credentials, reconnect one destination; the other is
// refused as a sign-in already used and keeps its old tokens, where both
// destinations were saved holding the one sign-in's tokens.
TEST_F(SignInRoutes, TwoDestinationReconnectsOfOneSignInReconnectOne) {
  provider.script([](const test_support::Call& c) {
    if (c.path == "/api/local/oauth/hubspot/token")
      return test_support::Reply::json(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})");
    if (c.path == "/account-info/v3/details") return test_support::Reply::json(200, R"({"portalId":62515})");
    if (c.path == "/crm/v3/objects/contacts") return test_support::Reply::json(200, R"({"results":[]})");
    return test_support::Reply{.status = 404};
  });
  auto keychain = std::make_shared<HeldWrites>();
  auto clock = std::make_shared<CountedClock>();
  test::EngineOptions options;
  options.overrides.connector_bases["hubspot"] = provider.base_url();
  options.keychain = keychain;
  options.sign_in_clock = [clock] { return clock->now(); };
  serve_with(true, std::move(options));
  auto signed_in = [&] {
    auto r = start_sign_in("hubspot", R"({"role":"destination"})");
    EXPECT_EQ(r.status, 201u) << r.body;
    auto j = Json::parse(r.body);
    const std::string attempt = j["attempt"];
    auto done =
        finish(attempt, fmt::format("tarvo://oauth/hubspot?state={}&code=good", query_value(j["url"], "state")));
    EXPECT_EQ(done.status, 200u) << done.body;
    return attempt;
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto added = call("POST", "/v1/destinations",
                      Json{{"connector", "hubspot"}, {"signIn", signed_in()}, {"values", Json::object()}}.dump());
    ASSERT_EQ(added.status, 201u) << added.body;
    ids.push_back(Json::parse(added.body)["destination"]["id"]);
    ASSERT_TRUE(state_->secrets()->save("destination:" + ids.back(), Json{{"access_token", "old"}}));
  }
  const std::string attempt = signed_in();
  auto reconnect = [&](const std::string& id) {
    return call("POST", "/v1/destinations/" + id + "/reconnect", Json{{"signIn", attempt}}.dump());
  };
  keychain->hold();
  auto first = std::async(std::launch::async, [&] { return reconnect(ids[0]); });
  ASSERT_TRUE(keychain->wait_for_writer()) << "the first reconnect writes its credentials";
  // The second looks the sign-in up while the first still writes: what it
  // finds there decides whether it writes, whenever the first ends.
  const int reads = clock->reads();
  auto second = std::async(std::launch::async, [&] { return reconnect(ids[1]); });
  const bool looked_up = clock->wait_beyond(reads);
  keychain->release();
  ASSERT_TRUE(looked_up) << "the second reconnect looks its sign-in up";
  std::vector<rt::http::Response> answers{first.get(), second.get()};
  EXPECT_EQ(answers[0].status, 200u) << answers[0].body;
  EXPECT_EQ(answers[1].status, 404u) << answers[1].body;
  EXPECT_EQ(error_of(answers[1]), "This sign-in has expired or is unknown. Sign in again.");
  EXPECT_EQ((*state_->secrets()->load("destination:" + ids[0]))["access_token"], "at-1");
  EXPECT_EQ((*state_->secrets()->load("destination:" + ids[1]))["access_token"], "old") << "nothing written";
}

// A destination's check that renewed its sign-in's pair and then failed
// leaves the renewed pair in the attempt, as a source's does.
TEST_F(SignInRoutes, ADestinationAddWhoseCheckRenewedTheTokensAndFailedCanBeMadeAgain) {
  auto expired = std::make_shared<std::atomic<bool>>(false);
  auto checks = std::make_shared<std::atomic<int>>(0);
  auto spent = std::make_shared<std::atomic<bool>>(false);
  provider.script([expired, checks, spent](const test_support::Call& c) {
    if (c.path == "/api/local/oauth/hubspot/token") return rotating_token_answer(c, *spent);
    const auto auth = c.header("authorization");
    if (auth != "Bearer at-2" && (auth != "Bearer at-1" || *expired))
      return test_support::Reply::json(401, R"({"message":"who"})");
    if (c.path == "/account-info/v3/details") return test_support::Reply::json(200, R"({"portalId":62515})");
    if (c.path == "/crm/v3/objects/contacts") {
      if (auth == "Bearer at-2" && ++*checks == 1) return test_support::Reply::json(403, R"({"message":"not yet"})");
      return test_support::Reply::json(200, R"({"results":[]})");
    }
    return test_support::Reply{.status = 404};
  });
  test::EngineOptions options;
  options.overrides.connector_bases["hubspot"] = provider.base_url();
  serve_with(true, std::move(options));
  auto r = start_sign_in("hubspot", R"({"role":"destination"})");
  ASSERT_EQ(r.status, 201u) << r.body;
  auto j = Json::parse(r.body);
  const std::string attempt = j["attempt"];
  ASSERT_EQ(
      finish(attempt, fmt::format("tarvo://oauth/hubspot?state={}&code=good", query_value(j["url"], "state"))).status,
      200u);
  *expired = true;
  const std::string add = Json{{"connector", "hubspot"}, {"signIn", attempt}, {"values", Json::object()}}.dump();
  auto refused = call("POST", "/v1/destinations", add);
  ASSERT_NE(refused.status, 201u) << refused.body;
  ASSERT_TRUE(spent->load()) << "the check renewed the pair";
  auto added = call("POST", "/v1/destinations", add);
  ASSERT_EQ(added.status, 201u) << added.body;
  auto held = state_->secrets()->load("destination:" + Json::parse(added.body)["destination"]["id"].get<std::string>());
  ASSERT_TRUE(held) << held.error().chain();
  EXPECT_EQ(held->value("access_token", ""), "at-2") << held->dump();
  EXPECT_EQ(held->value("refresh_token", ""), "rt-2") << held->dump();
}

// The Google Ads destination lists the accounts under each customer its
// sign-in reaches (Google Ads API, customers:listAccessibleCustomers, then
// googleAds:search under customers/{id}): the customer's resource name went
// into one path segment, its "/" sent as %2F, every search failed and the
// list was empty, so no account could be chosen.
TEST_F(SignInRoutes, TheGoogleAdsDestinationListsTheAccountsOfItsSignIn) {
  provider.script([](const test_support::Call& c) {
    if (c.path == "/api/local/oauth/google/token")
      return test_support::Reply::json(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})");
    if (c.path == "/api/local/google-ads/v23/customers:listAccessibleCustomers")
      return test_support::Reply::json(200, R"({"resourceNames":["customers/1234567890"]})");
    if (c.path == "/api/local/google-ads/v23/customers/1234567890/googleAds:search")
      return test_support::Reply::json(
          200, R"({"results":[{"customerClient":{"id":"1234567890","descriptiveName":"Shop","level":"0"}}]})");
    return test_support::Reply{.status = 404};
  });
  test::EngineOptions engine;
  engine.overrides.connector_bases["google_ads"] = provider.base_url();
  serve_with(true, std::move(engine));
  auto r = start_sign_in("google_ads", R"({"role":"destination"})");
  ASSERT_EQ(r.status, 201u) << r.body;
  auto j = Json::parse(r.body);
  const std::string attempt = j["attempt"];
  auto done = finish(attempt, fmt::format("tarvo://oauth/google?state={}&code=good", query_value(j["url"], "state")));
  ASSERT_EQ(done.status, 200u) << done.body;
  auto options = call("GET", "/v1/sign-ins/" + attempt + "/options/customer_id");
  ASSERT_EQ(options.status, 200u) << options.body;
  EXPECT_EQ(options.body, R"x({"options":[{"value":"1234567890","label":"Shop (1234567890)"}]})x");
}

TEST_F(SignInRoutes, AReconnectMustProveTheSameAccount) {
  script_hub();
  serve_with();
  auto record = [&](Json config) {
    static int n = 0;
    std::string id = fmt::format("src{}", ++n);
    EXPECT_TRUE(sources::insert_source(state_->control(), id, "Hub", "hub_oauth", config, 60));
    EXPECT_TRUE(state_->secrets()->save("source:" + id, Json{{"access_token", "old"}, {"pin", "kept"}}));
    return id;
  };
  auto signed_in = [&] {
    auto [attempt, state] = started_hub(R"({"access": ["reports"]})");
    EXPECT_EQ(finish(attempt, callback(state)).status, 200u);
    return attempt;
  };
  auto reconnect = [&](const std::string& id, const std::string& attempt) {
    return call("POST", "/v1/sources/" + id + "/reconnect", Json{{"signIn", attempt}}.dump());
  };
  struct Case {
    Json config;
    unsigned status;
    std::string error;
  } cases[] = {
      {{{"user_id", "u9"}, {"account_id", "a1"}},
       409,
       "This source is for Ads Hub user_id u9, and the sign-in was for u1. Add that account as a new source."},
      // A source that holds none of the account values cannot be matched.
      {{{"account_id", "a1"}},
       409,
       "This source can't be matched to the account of this sign-in. Add that account as a new source."},
      {{{"user_id", "u1"}, {"account_id", "a7"}},
       409,
       "This sign-in can't read the Account a7 this source reads. Sign in with an account that can."},
  };
  for (const auto& c : cases) {
    auto id = record(c.config);
    auto attempt = signed_in();
    auto r = reconnect(id, attempt);
    EXPECT_EQ(r.status, c.status) << c.config.dump() << " " << r.body;
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ((*state_->secrets()->load("source:" + id))["access_token"], "old") << "nothing written";
    EXPECT_TRUE(state_->sign_ins().signed_in(attempt, tarvo_engine::sign_in::SignInRole::Source, "hub_oauth"))
        << "the attempt stays usable";
  }

  auto id = record({{"user_id", "u1"}, {"account_id", "a1"}, {"currency", "GBP"}});
  auto attempt = signed_in();
  auto r = reconnect(id, attempt);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(Json::parse(r.body)["id"], id);
  auto secrets = *state_->secrets()->load("source:" + id);
  EXPECT_EQ(secrets["access_token"], "at-1");
  EXPECT_EQ(secrets["refresh_token"], "rt-1");
  EXPECT_EQ(secrets["pin"], "kept") << "the record's other values stay";
  auto stored = *sources::source(state_->control(), id);
  EXPECT_EQ(stored->config_object()["currency"], "USD") << "the chosen account's values are read again";
  EXPECT_EQ(stored->access, std::vector<std::string>{"reports"});
  auto again = reconnect(id, attempt);
  EXPECT_EQ(again.status, 404u) << "the reconnect used the attempt";

  EXPECT_EQ(reconnect("nope", signed_in()).status, 404u);
  EXPECT_EQ(call("POST", "/v1/sources/" + id + "/reconnect", "{}").status, 422u);
  auto destination = call("POST", "/v1/destinations/d1/reconnect", Json{{"signIn", attempt}}.dump());
  EXPECT_EQ(destination.status, 404u);
  EXPECT_EQ(error_of(destination), "No destination with this id.");
  // Let the sync the reconnect started end before the workspace closes.
  for (int i = 0; i < 2000 && state_->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
}

// Two reconnects of one sign-in at once, both past its check and reading the
// account's choices before either is saved, reconnect one source; the other
// is refused as a sign-in already used and keeps its old tokens, where both
// sources were saved holding the one sign-in's tokens.
TEST_F(SignInRoutes, TwoReconnectsOfOneSignInAtOnceReconnectOneSource) {
  auto reads = std::make_shared<test::Meeting>();
  provider.script([reads](const test_support::Call& c) {
    if (c.path == "/api/local/oauth/hub/token")
      return test_support::Reply::json(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})");
    if (c.header("authorization") != "Bearer at-1") return test_support::Reply::json(401, R"({"error":"who"})");
    if (c.path == "/me") return test_support::Reply::json(200, R"({"id":"u1"})");
    if (c.path != "/accounts") return test_support::Reply{.status = 404};
    // Each read answers once both reconnects are reading.
    reads->arrive();
    return test_support::Reply::json(200, R"({"data":[{"id":"a1","name":"First","currency":"USD"}]})");
  });
  serve_with();
  const std::vector<std::string> ids{"twin1", "twin2"};
  for (const auto& id : ids) {
    ASSERT_TRUE(sources::insert_source(state_->control(), id, "Hub", "hub_oauth",
                                       Json{{"user_id", "u1"}, {"account_id", "a1"}}, 60));
    ASSERT_TRUE(state_->secrets()->save("source:" + id, Json{{"access_token", "old"}}));
  }
  auto [attempt, state] = started_hub();
  ASSERT_EQ(finish(attempt, callback(state)).status, 200u);
  auto reconnect = [&](const std::string& id) {
    return call("POST", "/v1/sources/" + id + "/reconnect", Json{{"signIn", attempt}}.dump());
  };
  auto answers = test::at_once([&](std::size_t i) { return reconnect(ids[i]); });
  EXPECT_EQ(reads->arrivals(), 2);
  EXPECT_EQ(test::sorted_statuses(answers), (std::vector<unsigned>{200u, 404u})) << answers[0].body << "\n"
                                                                                 << answers[1].body;
  int holding = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto token = (*state_->secrets()->load("source:" + ids[i]))["access_token"];
    if (token == "at-1") ++holding;
    if (answers[i].status == 404u) {
      EXPECT_EQ(error_of(answers[i]), "This sign-in has expired or is unknown. Sign in again.");
      EXPECT_EQ(token, "old") << "nothing written";
    }
  }
  EXPECT_EQ(holding, 1);
  // Let the syncs the reconnects started end before the workspace closes.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (answers[i].status == 200u) job_ended(ids[i], Json::parse(answers[i].body).value("lastJobId", ""));
  }
}

// A sign-in that names the account by two values is matched by those the
// source holds: one that holds only the first (as a source set up before
// the second was read) reconnects, where it was refused as unmatchable.
TEST_F(SignInRoutes, AReconnectComparesTheAccountValuesTheSourceHolds) {
  script_hub();
  serve_with();
  struct Case {
    Json config;
    unsigned status;
    std::string error;
  } cases[] = {
      {{{"user_id", "u1"}, {"account_id", "a1"}}, 200, ""},
      {{{"login", "u1"}, {"account_id", "a1"}}, 200, ""},
      {{{"user_id", "u1"}, {"login", "u1"}, {"account_id", "a1"}}, 200, ""},
      {{{"user_id", "u1"}, {"login", "u9"}, {"account_id", "a1"}},
       409,
       "This source is for Pair Hub login u9, and the sign-in was for u1. Add that account as a new source."},
      {{{"account_id", "a1"}},
       409,
       "This source can't be matched to the account of this sign-in. Add that account as a new source."},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("pair{}", ++n);
    ASSERT_TRUE(sources::insert_source(state_->control(), id, "Pair", "pair_oauth", c.config, 60));
    ASSERT_TRUE(state_->secrets()->save("source:" + id, Json{{"access_token", "old"}}));
    auto started = start_sign_in("pair_oauth");
    ASSERT_EQ(started.status, 201u) << started.body;
    auto j = Json::parse(started.body);
    const std::string attempt = j["attempt"];
    ASSERT_EQ(finish(attempt, callback(query_value(j["url"], "state"))).status, 200u);
    auto r = call("POST", "/v1/sources/" + id + "/reconnect", Json{{"signIn", attempt}}.dump());
    EXPECT_EQ(r.status, c.status) << c.config.dump() << " " << r.body;
    if (c.status != 200u) EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ((*state_->secrets()->load("source:" + id))["access_token"],
              std::string(c.status == 200u ? "at-1" : "old"))
        << c.config.dump();
    for (int i = 0; i < 2000 && state_->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
  }
}

// A connector whose sign-in names no account reconnects by the account its
// setup chose, which the new sign-in must still be offered; the source's
// mark of a refused sign-in goes with the old tokens, so that a sync failing
// for another reason leaves its schedule running.
TEST_F(SignInRoutes, AReconnectWithoutAccountValuesIsMatchedByTheChosenAccount) {
  script_hub();
  serve_with();
  auto record = [&](std::string account) {
    static int n = 0;
    std::string id = fmt::format("plain{}", ++n);
    EXPECT_TRUE(
        sources::insert_source(state_->control(), id, "Plain", "plain_oauth", Json{{"account_id", account}}, 60));
    EXPECT_TRUE(state_->secrets()->save("source:" + id, Json{{"access_token", "old"}}));
    EXPECT_TRUE(sources::set_source_auth_failed(state_->control(), id, "2026-12-30T10:00:00Z"));
    return id;
  };
  auto signed_in = [&] {
    auto r = start_sign_in("plain_oauth");
    EXPECT_EQ(r.status, 201u) << r.body;
    auto j = Json::parse(r.body);
    std::string attempt = j["attempt"];
    EXPECT_EQ(finish(attempt, callback(query_value(j["url"], "state"))).status, 200u);
    return attempt;
  };
  auto reconnect = [&](const std::string& id, const std::string& attempt) {
    return call("POST", "/v1/sources/" + id + "/reconnect", Json{{"signIn", attempt}}.dump());
  };

  auto other = record("a7");
  auto refused = reconnect(other, signed_in());
  EXPECT_EQ(refused.status, 409u) << refused.body;
  EXPECT_EQ(error_of(refused),
            "This sign-in can't read the Account a7 this source reads. Sign in with an account that can.");
  EXPECT_EQ((*state_->secrets()->load("source:" + other))["access_token"], "old");
  EXPECT_TRUE((*sources::source(state_->control(), other))->auth_failed_at) << "nothing written";

  auto id = record("a1");
  auto r = reconnect(id, signed_in());
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ((*state_->secrets()->load("source:" + id))["access_token"], "at-1");
  // The sync the reconnect started fails (the fake has no campaigns), but
  // not on signing in: the source is no longer marked.
  for (int i = 0; i < 2000 && state_->running().is_running(id); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(state_->running().is_running(id)) << "the reconnect's sync has not ended";
  EXPECT_FALSE((*sources::source(state_->control(), id))->auth_failed_at);
}

// A sync whose old tokens are refused while the user reconnects: its own
// refusal, which comes after the new sign-in, leaves the source unmarked and
// its schedule running.
TEST_F(SignInRoutes, ASyncRefusedWithTheOldTokensDoesNotMarkASourceReconnectedMeanwhile) {
  std::atomic<bool> renewing{false}, release{false};
  provider.script([&](const test_support::Call& c) {
    if (c.path.starts_with("/api/local/oauth/hub/")) {
      auto body = Json::parse(c.body, nullptr, false);
      if (body.is_object() && body.value("code", "") == "good")
        return test_support::Reply::json(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})");
      renewing = true;
      for (int i = 0; i < 4000 && !release; ++i) std::this_thread::sleep_for(5ms);
      return test_support::Reply::json(400, R"({"error":"invalid_grant","message":"revoked"})");
    }
    if (c.header("authorization") != "Bearer at-1") return test_support::Reply::json(401, R"({"error":"who"})");
    if (c.path == "/accounts") return test_support::Reply::json(200, R"({"data":[{"id":"a1","name":"First"}]})");
    if (c.path == "/v1/campaigns") return test_support::Reply::json(200, R"({"data":[{"id":"c1"}]})");
    return test_support::Reply{.status = 404};
  });
  serve_with();
  const std::string id = "renewing";
  ASSERT_TRUE(sources::insert_source(state_->control(), id, "Plain", "plain_oauth", Json{{"account_id", "a1"}}, 60));
  ASSERT_TRUE(state_->secrets()->save(
      "source:" + id,
      Json{{"access_token", "old"}, {"refresh_token", "rt-old"}, {"expires_at", "2099-01-01T00:00:00Z"}}));
  auto sync = call("POST", "/v1/sources/" + id + "/sync");
  ASSERT_LT(sync.status, 300u) << sync.body;
  const std::string job = Json::parse(sync.body)["jobId"];
  for (int i = 0; i < 4000 && !renewing; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(renewing) << "the sync renews its refused token";

  auto started = start_sign_in("plain_oauth");
  ASSERT_EQ(started.status, 201u) << started.body;
  auto attempt_json = Json::parse(started.body);
  const std::string attempt = attempt_json["attempt"];
  ASSERT_EQ(finish(attempt, callback(query_value(attempt_json["url"], "state"))).status, 200u);
  auto reconnected = call("POST", "/v1/sources/" + id + "/reconnect", Json{{"signIn", attempt}}.dump());
  ASSERT_EQ(reconnected.status, 200u) << reconnected.body;
  release = true;
  EXPECT_EQ(job_ended(id, job), "failed");
  EXPECT_FALSE((*sources::source(state_->control(), id))->auth_failed_at) << "the new sign-in is not marked refused";
  EXPECT_EQ((*state_->secrets()->load("source:" + id))["access_token"], "at-1");
}

// The kit's manifest, as the kit reads the connector.
std::shared_ptr<const tarvo_ingest::manifest::Manifest> kit_manifest() {
  auto entry = tarvo_ingest::catalog::find("kit_oauth");
  return std::shared_ptr<const tarvo_ingest::manifest::Manifest>(entry, &entry->manifest);
}

class KitSignIn : public SignInRoutes {
 protected:
  void SetUp() override {
    SignInRoutes::SetUp();
    write(kit_dir_ / "provider.yaml", kKitSheet);
    write(kit_dir_ / "rules.yaml", kKitRules);
    write(kit_dir_ / "records/me.yaml", "{id: u_1, account: ac_7}\n");
    write(kit_dir_ / "records/accounts.yaml", "- {id: ac_7, active: true}\n- {id: ac_8, active: true}\n");
    write(kit_dir_ / "records/campaigns.yaml",
          "- {id: ca_1, account: ac_7, name: Spring}\n- {id: ca_2, account: ac_7, name: Summer}\n"
          "- {id: ca_3, account: ac_7, name: Autumn}\n- {id: ca_9, account: ac_8, name: Other}\n");
    auto started = tarvo_testkit::KitBuilder(kit_dir_.path(), kit_manifest()).start(*runtime_);
    ASSERT_TRUE(started) << started.error().chain();
    kit = std::move(started->kit);
    test::EngineOptions options;
    options.overrides.sign_in_base = kit->url() + "/";
    options.overrides.connector_bases["kit_oauth"] = kit->url();
    start(options);
    serve();
  }
  void TearDown() override {
    SignInRoutes::TearDown();
    kit.reset();
  }

  // A sign-in through the kit as the app makes it: start, the browser at
  // the authorize address, the callback handed back, finish.
  std::pair<std::string, Json> sign_in() {
    auto r = start_sign_in("kit_oauth");
    EXPECT_EQ(r.status, 201u) << r.body;
    auto started = Json::parse(r.body);
    auto browser = test::browser_get(started["url"]);
    EXPECT_EQ(browser.status, 302);
    EXPECT_TRUE(browser.location.starts_with("tarvo://oauth/kitoauth?state=tl1.")) << browser.location;
    auto done = finish(started["attempt"], browser.location);
    EXPECT_EQ(done.status, 200u) << done.body;
    return {started["attempt"], Json::parse(done.body)};
  }

  test::TempDir kit_dir_;
  std::unique_ptr<tarvo_testkit::Kit> kit;
};

TEST_F(KitSignIn, SignInAddSyncAndReconnectThroughTheKit) {
  auto [attempt, finished] = sign_in();
  EXPECT_EQ(finished["values"], (Json{{"account_id", "ac_7"}}));
  EXPECT_EQ(finished["name"], "Kit Oauth ac_7");

  auto added = call("POST", "/v1/sources", Json{{"connector", "kit_oauth"}, {"signIn", attempt}}.dump());
  ASSERT_EQ(added.status, 201u) << added.body;
  auto body = Json::parse(added.body);
  const std::string id = body["source"]["id"];
  EXPECT_EQ(job_ended(id, body["jobId"]), "completed");
  auto tables = Json::parse(call("GET", "/v1/sources/" + id + "/tables").body)["data"];
  ASSERT_EQ(tables.size(), 1u) << tables.dump();
  EXPECT_EQ(tables[0]["rows"], 3) << "the three campaigns of ac_7";
  auto used = finish(attempt, "tarvo://oauth/kitoauth?state=x&code=y");
  EXPECT_EQ(used.status, 404u) << "adding the source used the attempt";

  // Another account of the same provider is refused.
  ASSERT_TRUE(kit->scenario("other_account"));
  auto [other, other_values] = sign_in();
  EXPECT_EQ(other_values["values"]["account_id"], "ac_8");
  auto refused = call("POST", "/v1/sources/" + id + "/reconnect", Json{{"signIn", other}}.dump());
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(error_of(refused),
            "This source is for Kit Oauth account_id ac_7, and the sign-in was for ac_8. "
            "Add that account as a new source.");

  ASSERT_TRUE(kit->scenario("first_account"));
  auto secrets_before = *state_->secrets()->load("source:" + id);
  auto [same, _] = sign_in();
  auto reconnected = call("POST", "/v1/sources/" + id + "/reconnect", Json{{"signIn", same}}.dump());
  ASSERT_EQ(reconnected.status, 200u) << reconnected.body;
  auto secrets_after = *state_->secrets()->load("source:" + id);
  EXPECT_NE(secrets_after["access_token"], secrets_before["access_token"]) << "the new sign-in's tokens are kept";
  auto last = Json::parse(call("GET", "/v1/sources/" + id).body);
  EXPECT_EQ(job_ended(id, last["lastJobId"]), "completed") << "the reconnect synced";
}

}  // namespace
