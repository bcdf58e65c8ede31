// The kit as its callers hold it: starting and failing to start, violations
// handed out once, what an unfinished kit reports, and the jobs it prepares
// for each kind of sign-in.
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "connector_test_support.hpp"
#include "ingest/run/job.hpp"
#include "kit_http.hpp"
#include "testkit/calls/call.hpp"
#include "testkit/kit/kit.hpp"

namespace {

namespace m = tarvo_ingest::manifest;
using tarvo_testkit::Kit;
using tarvo_testkit::KitBuilder;
using tarvo_testkit::Leftovers;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

std::filesystem::path orders_folder() { return support::connectors_folder() / "orders_bearer"; }

std::shared_ptr<const m::Manifest> manifest(std::string_view body) {
  auto parsed = m::Manifest::parse(
      fmt::format("connector: kit_orders\nversion: 1\ndisplay_name: Kit Orders\nhosts: [api.orders.test]\n"
                  "http: {{base_url: 'https://api.orders.test'}}\n{}{}",
                  body, std::string_view(body).find("streams:") == std::string_view::npos ? "streams: {}\n" : ""));
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().text());
  return std::make_shared<const m::Manifest>(parsed ? std::move(*parsed) : m::Manifest{});
}

constexpr const char* kSetup = "setup: {sections: [], fields: []}\n";

std::unique_ptr<Kit> start(KitBuilder builder, Strings* fit = nullptr) {
  auto started = builder.start(support::runtime());
  EXPECT_TRUE(started) << (started ? "" : started.error().chain());
  if (!started) return nullptr;
  if (fit) *fit = started->fit_problems;
  return std::move(started->kit);
}

// A provider call with the kit's key; `target` is a path and query.
kit_http::Got call(Kit& kit, const std::string& key, const std::string& target) {
  return kit_http::send(kit.url() + target, {"Authorization: Bearer " + key});
}

template <class Builder>
std::expected<tarvo_testkit::PreparedJob, std::string> prepare(Builder&& builder) {
  return support::wait(builder.prepare());
}

const Json& secrets_of(const tarvo_testkit::PreparedJob& job) { return *job.job->secrets; }
const Json& config_of(const tarvo_testkit::PreparedJob& job) { return *job.job->config; }

}  // namespace

TEST(KitStart, ListensOnAFreePortAndHandsBackFitProblems) {
  Strings fit;
  auto kit = start(KitBuilder(orders_folder(), manifest(std::string(kSetup) +
                                                        "streams:\n  refunds: {display_name: R, fetch_method: "
                                                        "cursor_rest, request: {url: /v1/refunds}, output: {schema: "
                                                        "s/r}}\n")),
                   &fit);
  ASSERT_TRUE(kit);
  EXPECT_NE(kit->port(), 0);
  EXPECT_EQ(kit->url(), fmt::format("http://127.0.0.1:{}", kit->port()));
  EXPECT_EQ(fit, Strings{"streams.refunds: ordersly has no endpoint for GET /v1/refunds (provider.yaml)"});
  EXPECT_TRUE(kit->finish().empty());
}

TEST(KitStart, FailuresNameWhatStoppedIt) {
  auto empty = tarvo_testkit::TempFolder::make("kit-empty");
  ASSERT_TRUE(empty);
  struct Case {
    std::filesystem::path folder;
    Strings scenarios;
    std::string error;
  } cases[] = {
      {(*empty)->path(), {}, fmt::format("reading {}", ((*empty)->path() / "provider.yaml").string())},
      {orders_folder(), {"busy", "nope"}, "no scenario nope in rules.yaml"},
  };
  for (const auto& c : cases) {
    KitBuilder builder(c.folder, manifest(kSetup));
    for (const auto& s : c.scenarios) builder.scenario(s);
    auto started = builder.start(support::runtime());
    ASSERT_FALSE(started) << c.error;
    EXPECT_EQ(started.error().message(), c.error);
  }
}

TEST(KitStart, AFailedStartLeavesItsPortFree) {
  auto first = start(KitBuilder(orders_folder(), manifest(kSetup)));
  ASSERT_TRUE(first);
  std::uint16_t port = first->port();
  first->finish();
  first.reset();
  auto failed = KitBuilder(orders_folder(), manifest(kSetup)).port(port).scenario("nope").start(support::runtime());
  ASSERT_FALSE(failed);
  // The port the failed start would have taken is still there for the next kit.
  auto again = start(KitBuilder(orders_folder(), manifest(kSetup)).port(port));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port(), port);
  again->finish();
}

TEST(KitViolations, EachIsHandedOutOnce) {
  auto kit = start(KitBuilder(orders_folder(), manifest(kSetup)));
  ASSERT_TRUE(kit);
  std::string key = kit->issue_key();
  EXPECT_EQ(call(*kit, key, "/v1/orders?colour=red").status, 422);
  Strings first = kit->take_violations();
  EXPECT_EQ(first, Strings{"call 1: GET /v1/orders: ordersly does not take the parameter colour on orders"});
  EXPECT_EQ(kit->take_violations(), Strings{});
  // The same mistake again is a new call, so a new text; a verdict found
  // again over the whole log is not.
  EXPECT_EQ(call(*kit, key, "/v1/customers?limit=2").status, 200);
  Strings verdict = kit->take_violations();
  EXPECT_EQ(verdict, Strings{"customers: call 2 said there was more (next cu_2), and no later call asked for it"});
  EXPECT_EQ(call(*kit, key, "/v1/me").status, 200);
  EXPECT_EQ(kit->take_violations(), Strings{});
  EXPECT_TRUE(kit->finish().empty());
}

TEST(KitViolations, AnUnfinishedKitReportsWhatItHeldAndAFinishedOneStaysQuiet) {
  std::vector<Leftovers> reported;
  {
    auto kit =
        start(KitBuilder(orders_folder(), manifest(kSetup)).scenario("busy").on_unfinished([&](const Leftovers& left) {
          reported.push_back(left);
        }));
    ASSERT_TRUE(kit);
    EXPECT_EQ(call(*kit, kit->issue_key(), "/v1/nowhere").status, 422);
  }
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].violations, Strings{"call 1: GET /v1/nowhere: ordersly has no endpoint for GET /v1/nowhere"});
  EXPECT_EQ(reported[0].unused_rules, Strings{"scenarios.busy: the rule on customers (status 429) answered no call"});

  reported.clear();
  {
    auto kit =
        start(KitBuilder(orders_folder(), manifest(kSetup)).scenario("busy").on_unfinished([&](const Leftovers& left) {
          reported.push_back(left);
        }));
    ASSERT_TRUE(kit);
    EXPECT_EQ(call(*kit, kit->issue_key(), "/v1/nowhere").status, 422);
    Leftovers left = kit->finish();
    EXPECT_EQ(left.violations.size(), 1u);
    EXPECT_EQ(left.unused_rules.size(), 1u);
  }
  EXPECT_TRUE(reported.empty());
}

TEST(KitJobs, IssuedKeysAndTheCallersValues) {
  auto kit = start(
      KitBuilder(orders_folder(),
                 manifest("auth: {type: basic, username: '{{ secrets.user }}', password: '{{ secrets.password }}'}\n"
                          "setup: {sections: [{key: main, title: Main, description: d}], fields: [{key: region, label: "
                          "Region, kind: text, section: main, default: eu}, {key: shop, "
                          "label: Shop, kind: text, section: main}]}\n")));
  ASSERT_TRUE(kit);
  auto builder = kit->job();
  builder.config(Json::array({1, 2})).config(Json{{"shop", "acme"}, {"region", "us"}}).secret("password", "mine");
  builder.streams({"orders"});
  auto job = prepare(builder);
  ASSERT_TRUE(job) << job.error();
  // Each secret name gets a key of its own; the caller's value wins.
  EXPECT_EQ(secrets_of(*job), (Json{{"user", "ordersly-kit-key--0001"}, {"password", "mine"}}));
  EXPECT_EQ(config_of(*job), (Json{{"region", "us"}, {"shop", "acme"}}));
  EXPECT_EQ(job->job->id, "kit");
  EXPECT_EQ(job->job->source, "7d1e2c3b-4a59-4f68-8e7d-6c5b4a3f2e1d");
  EXPECT_EQ(job->job->override_origin, std::optional<std::string>(kit->url()));
  EXPECT_EQ(job->job->streams, std::optional<Strings>(Strings{"orders"}));
  // The spool folder is the job's alone.
  struct stat st {};
  ASSERT_EQ(::stat(job->spool->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto spool = job->spool->path();
  job = std::unexpected(std::string("dropped"));
  EXPECT_FALSE(std::filesystem::exists(spool));
  EXPECT_TRUE(kit->finish().empty());
}

// A service account's user name is a setup value: the kit issues it as a
// key of its own, so that its Basic check sees a user it knows; a name the
// caller enters instead is the caller's to answer for.
TEST(KitJobs, ABasicUserNameFromTheSetupIsIssuedLikeAKey) {
  auto connector =
      manifest("auth: {type: basic, username: '{{ config.username }}', password: '{{ secrets.secret }}'}\n" +
               std::string(kSetup));
  auto kit = start(KitBuilder(orders_folder(), connector));
  ASSERT_TRUE(kit);
  auto job = prepare(kit->job());
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(secrets_of(*job), (Json{{"secret", "ordersly-kit-key--0001"}}));
  EXPECT_EQ(config_of(*job), (Json{{"username", "ordersly-kit-key--0002"}}));

  auto entered = kit->job();
  entered.config(Json{{"username", "ada"}});
  auto own = prepare(entered);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(config_of(*own), (Json{{"username", "ada"}}));
  EXPECT_TRUE(kit->finish().empty());
}

TEST(KitJobs, ClientCredentialsGoWhereTheTemplatesRead) {
  auto kit = start(KitBuilder(orders_folder(),
                              manifest("auth: {type: client_credentials, token_url: 'https://api.orders.test/token', "
                                       "client_id: '{{ config.client_id }}', client_secret: '{{ secrets.secret }}'}\n" +
                                       std::string(kSetup))));
  ASSERT_TRUE(kit);
  auto job = prepare(kit->job());
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(secrets_of(*job), (Json{{"secret", "ordersly-kit-secret--0001"}}));
  EXPECT_EQ(config_of(*job), (Json{{"client_id", "ordersly-kit-client--0001"}}));
  EXPECT_TRUE(kit->finish().empty());
}

TEST(KitJobs, OauthTokensGivenOrIssued) {
  // The orders sheet has no sign_in: a job there needs a token of its own.
  auto kit =
      start(KitBuilder(orders_folder(), manifest("auth: {type: oauth2, service: ordersly}\n" + std::string(kSetup))));
  ASSERT_TRUE(kit);
  auto refused = prepare(kit->job());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ordersly's sheet has no sign_in: give the job a token with .token()");

  auto given = prepare(kit->job().token("tok"));
  ASSERT_TRUE(given) << given.error();
  const Json& secrets = secrets_of(*given);
  EXPECT_EQ(secrets["access_token"], "tok");
  EXPECT_EQ(secrets["refresh_token"], "rt_tok");
  auto expires = tarvo_ingest::template_::parse_rfc3339(secrets["expires_at"].get<std::string>());
  ASSERT_TRUE(expires);
  auto ahead = expires->seconds - tarvo_ingest::template_::Instant::from(std::chrono::system_clock::now()).seconds;
  EXPECT_NEAR(static_cast<double>(ahead), 3650.0 * 86400, 60);
  // No account request was made with a given token.
  EXPECT_TRUE(kit->calls().empty());
  EXPECT_TRUE(kit->finish().empty());

  // A token given to a connector of another kind changes nothing.
  auto keyed = start(KitBuilder(
      orders_folder(), manifest("auth: {type: bearer, token: '{{ secrets.api_token }}'}\n" + std::string(kSetup))));
  ASSERT_TRUE(keyed);
  auto job = prepare(keyed->job().token("ignored"));
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(secrets_of(*job), (Json{{"api_token", "ordersly-kit-key--0001"}}));
  EXPECT_TRUE(keyed->finish().empty());
}

TEST(KitJobs, SignedInThroughTheKit) {
  auto folder = support::connectors_folder() / "oauth_campaigns";
  auto kit = start(KitBuilder(folder, support::manifest_of(folder)));
  ASSERT_TRUE(kit);
  auto job = prepare(kit->job());
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(secrets_of(*job)["access_token"], "oa_at_0001");
  EXPECT_EQ(secrets_of(*job)["refresh_token"], "rt_oa_at_0001");
  // The account request ran against the kit and filled the config.
  EXPECT_EQ(config_of(*job), (Json{{"account_id", "ac_7"}}));
  auto calls = kit->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].labels, Strings{"account"});
  EXPECT_TRUE(kit->finish().empty());
}

// Every kit's sign-in issues the same token texts, so two runs at once
// (two drafts tried side by side) must not pass for one source's record:
// renewals share what they learn between the stores of one record.
TEST(KitJobs, EachRunsTokenStoreIsARecordOfItsOwn) {
  auto folder = support::connectors_folder() / "oauth_campaigns";
  auto first_kit = start(KitBuilder(folder, support::manifest_of(folder)));
  auto second_kit = start(KitBuilder(folder, support::manifest_of(folder)));
  ASSERT_TRUE(first_kit && second_kit);
  auto first = prepare(first_kit->job());
  auto second = prepare(second_kit->job());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(secrets_of(*first)["refresh_token"], secrets_of(*second)["refresh_token"]);
  EXPECT_NE(first->tokens->key(), second->tokens->key());
  EXPECT_TRUE(first_kit->finish().empty());
  EXPECT_TRUE(second_kit->finish().empty());
}

TEST(KitJobs, TheCallLogHidesTheJobsSecrets) {
  auto kit = start(KitBuilder(
      orders_folder(), manifest("auth: {type: bearer, token: '{{ secrets.api_token }}'}\n" + std::string(kSetup))));
  ASSERT_TRUE(kit);
  auto job = prepare(kit->job().secret("webhook", "hush-hush-value"));
  ASSERT_TRUE(job) << job.error();
  std::string key = secrets_of(*job)["api_token"];
  // A secret sent back as a page token: refused, and hidden in the log and the findings.
  EXPECT_EQ(call(*kit, key, "/v1/customers?limit=2&after=hush-hush-value").status, 422);
  auto logged = tarvo_testkit::calls::to_json(kit->calls()).dump();
  EXPECT_EQ(logged.find("hush"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(key), std::string::npos) << logged;
  EXPECT_EQ(logged.find("kit-key"), std::string::npos) << logged;
  EXPECT_EQ(kit->take_violations(), Strings{"call 1: GET /v1/customers: after=\u2026 names no record this list holds"});
  kit->finish();
}

TEST(KitJobs, TokenSetOfASignInAnswer) {
  struct Case {
    Json expires_in;
    std::int64_t seconds;
  } cases[] = {
      {7200, 7200}, {-5, -5}, {1.5, 3600}, {"10", 3600}, {nullptr, 3600}, {Json(std::uint64_t(1) << 63), 3600},
  };
  for (const auto& c : cases) {
    Json answer{{"access_token", "a"}, {"refresh_token", "r"}, {"token_secret", 7}};
    if (!c.expires_in.is_null()) answer["expires_in"] = c.expires_in;
    auto now = std::chrono::system_clock::now();
    auto tokens = tarvo_testkit::sign_in_tokens(answer);
    EXPECT_EQ(tokens.access_token, "a");
    EXPECT_EQ(tokens.refresh_token, "r");
    EXPECT_EQ(tokens.token_secret, std::nullopt);
    auto ahead = std::chrono::duration_cast<std::chrono::seconds>(tokens.expires_at - now).count();
    EXPECT_NEAR(static_cast<double>(ahead), static_cast<double>(c.seconds), 5) << c.expires_in.dump();
  }
}

// A lifetime longer than the calendar of the token set's expiry reaches its
// last moment; a lifetime as far before now its first.
TEST(KitJobs, ATokenSetLifetimePastTheCalendarStopsAtItsEdge) {
  using Instant = tarvo_ingest::oauth::Instant;
  struct Case {
    std::int64_t expires_in;
    Instant at;
  } cases[] = {
      {10'000'000'000, Instant::max()},
      {std::numeric_limits<std::int64_t>::max(), Instant::max()},
      {-10'000'000'000, Instant::min()},
      {std::numeric_limits<std::int64_t>::min(), Instant::min()},
  };
  for (const auto& c : cases) {
    auto tokens = tarvo_testkit::sign_in_tokens(Json{{"access_token", "a"}, {"expires_in", c.expires_in}});
    EXPECT_EQ(tokens.expires_at, c.at) << c.expires_in;
  }
}

TEST(KitViolations, ANewSyncKeepsTheRulesCounts) {
  auto kit = start(KitBuilder(orders_folder(), manifest(kSetup)).scenario("busy"));
  ASSERT_TRUE(kit);
  std::string key = kit->issue_key();
  EXPECT_EQ(call(*kit, key, "/v1/customers?limit=1").status, 429);
  EXPECT_EQ(kit->next_run(), 2u);
  EXPECT_EQ(call(*kit, key, "/v1/customers?limit=1").status, 200);
  auto calls = kit->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].run, 2u);
  auto left = kit->finish();
  EXPECT_TRUE(left.empty()) << testing::PrintToString(left.violations) << testing::PrintToString(left.unused_rules);
}
