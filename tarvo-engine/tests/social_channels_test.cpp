// Connecting social channels on a served engine: each network asked whose
// account the typed credentials are, X through the browser sign-in, a
// Mastodon server reached only at a public address, and every refusal a 422
// with nothing kept.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/control/social_store.hpp"
#include "engine/secrets/secret_store.hpp"
#include "served_fixture.hpp"
#include "social_fakes.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace store = tarvo_engine::control::social;
using test_support::Reply;

class SocialChannels : public test::ServedFixture {
 protected:
  void SetUp() override { ServedFixture::SetUp(); }
  void start_with(std::map<std::string, std::string, std::less<>> bases,
                  std::function<std::chrono::steady_clock::time_point()> clock = {}) {
    test::EngineOptions options{.settings = {{"social_enabled", "on"}}};
    options.overrides.social_bases = std::move(bases);
    options.keychain = keychain;
    options.sign_in_clock = std::move(clock);
    start(std::move(options));
    serve();
  }
  void start_served() { start_with(fake.bases()); }
  static Json json(const rt::http::Response& r) { return Json::parse(r.body, nullptr, false); }
  static std::string error(const rt::http::Response& r) {
    auto j = json(r);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : r.body;
  }
  rt::http::Response connect(const std::string& network, const Json& fields) {
    return call("POST", "/v1/social/channels", Json{{"network", network}, {"fields", fields}}.dump());
  }
  Json secret_of(const std::string& channel_id) {
    auto loaded = state_->secrets()->load("social:" + channel_id);
    return loaded ? *loaded : Json();
  }
  std::size_t channel_count() { return store::social_channels(state_->control())->size(); }

  test::social::FakeNetworks fake;
  std::shared_ptr<test::social::RefusingKeychain> keychain = std::make_shared<test::social::RefusingKeychain>();
};

TEST_F(SocialChannels, EachNetworkSaysWhoseAccountItIs) {
  start_served();
  struct Case {
    const char* network;
    Json fields;
    const char* account_id;
    const char* name;
    const char* handle;
    const char* asked;  // the route of the check's last request
  } cases[] = {
      {"threads", {{"token", "th-token"}}, "1789", "qelcafe", "qelcafe", "GET /v1.0/me"},
      {"facebook", {{"token", "fb-token"}}, "1044", "Qel Cafe", "Qel Cafe", "GET /v27.0/me"},
      {"linkedin", {{"token", "li-token"}}, "782bbtaQ", "Ana Lind", "Ana Lind", "GET /v2/userinfo"},
      {"discord",
       {{"webhook", "https://discord.com/api/webhooks/223704706495545344/tok-en_1"}},
       "223704706495545344",
       "qel news",
       "qel news",
       "GET /api/webhooks"},
      {"mastodon",
       {{"server", "mastodon.example"}, {"token", "ma-token"}},
       "109@mastodon.example",
       "ana@mastodon.example",
       "ana@mastodon.example",
       "GET /api/v1/accounts/verify_credentials"},
      {"telegram",
       {{"chat", "@qelnews"}, {"token", "123:tele-token"}},
       "-1001234567890",
       "Qel News",
       "qelnews",
       "POST /bot/getChatMember"},
      {"bluesky",
       {{"identifier", "  @ana.bsky.social "}, {"appPassword", "abcd-efgh"}},
       "did:plc:ana",
       "ana.bsky.social",
       "ana.bsky.social",
       "POST /xrpc/com.atproto.server.createSession"},
  };
  for (const auto& c : cases) {
    auto r = connect(c.network, c.fields);
    ASSERT_EQ(r.status, 200u) << c.network << ": " << r.body;
    auto ch = json(r);
    EXPECT_EQ(ch["accountId"], c.account_id) << c.network;
    EXPECT_EQ(ch["name"], c.name) << c.network;
    EXPECT_EQ(ch["handle"], c.handle) << c.network;
    EXPECT_EQ(fake.count(c.asked), 1u) << c.network;
    // The sign-in is kept in the secret store, never in the answer.
    EXPECT_EQ(r.body.find("token\""), std::string::npos) << r.body;
    EXPECT_FALSE(secret_of(ch["id"]).empty()) << c.network;
  }
  EXPECT_EQ(channel_count(), 7u);
  auto bluesky = fake.calls("POST /xrpc/com.atproto.server.createSession");
  EXPECT_EQ(Json::parse(bluesky[0].body)["identifier"], "ana.bsky.social");
  auto kept = store::social_channels(state_->control());
  for (const auto& ch : *kept) {
    if (ch.network == "bluesky") {
      EXPECT_EQ(secret_of(ch.id)["identifier"], "ana.bsky.social");
    }
    if (ch.network == "mastodon") {
      EXPECT_EQ(secret_of(ch.id)["server"], "mastodon.example");
    }
  }
  auto member = fake.calls("POST /bot/getChatMember");
  EXPECT_EQ(Json::parse(member[0].body), (Json{{"chat_id", "@qelnews"}, {"user_id", 7001}}));
  EXPECT_EQ(fake.calls("GET /v2/userinfo")[0].header("Authorization"), "Bearer li-token");
}

TEST_F(SocialChannels, TheSameAccountAgainIsOneChannelWithItsMarkCleared) {
  start_served();
  auto first = json(connect("linkedin", {{"token", "li-1"}}));
  ASSERT_TRUE(
      store::set_social_channel_auth(state_->control(), first["id"].get<std::string>(), state_->control().now()));
  auto again = json(connect("linkedin", {{"token", "li-2"}}));
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_TRUE(again["authFailedAt"].is_null());
  EXPECT_EQ(channel_count(), 1u);
  EXPECT_EQ(secret_of(first["id"])["token"], "li-2");
}

TEST_F(SocialChannels, RefusalsAreAnsweredAndKeepNothing) {
  start_served();
  fake.telegram_member = "member";
  fake.queue("GET /api/v1/accounts/verify_credentials", Reply::json(401, R"({"error":"The access token is invalid"})"));
  const std::string test_server =
      " qel is connected to a test server here, not to {}, so a real account does not work.";
  auto with = [&](const char* name) {
    std::string s = test_server;
    s.replace(s.find("{}"), 2, name);
    return s;
  };
  struct Case {
    const char* network;
    Json fields;
    unsigned status;
    std::string message;
  } cases[] = {
      {"x", {{"clientId", "abc"}}, 400, "X signs in with a browser."},
      {"myspace", {{"token", "t"}}, 400, "qel can't connect myspace."},
      {"mastodon", {{"server", "mastodon.example"}}, 400, "Access token is needed."},
      {"mastodon", {{"server", "mastodon.example"}, {"token", "   "}}, 400, "Access token is needed."},
      {"mastodon",
       {{"server", "mastodon.example"}, {"token", "stale"}},
       422,
       "Mastodon refused the sign-in (The access token is invalid)." + with("Mastodon")},
      {"telegram",
       {{"chat", "@qelnews"}, {"token", "123:tele-token"}},
       422,
       "The bot is in that chat but may not post there. Make it an admin that can post messages, then connect again." +
           with("Telegram")},
      {"telegram",
       {{"chat", "@qelnews"}, {"token", "12 3/x"}},
       422,
       "That does not look like a bot token from @BotFather." + with("Telegram")},
      {"discord",
       {{"webhook", "https://example.com/api/webhooks/1/t"}},
       422,
       "Paste the webhook URL Discord gives you. It starts with https://discord.com/api/webhooks/." + with("Discord")},
      {"bluesky",
       {{"identifier", "ana.bsky.social"}, {"appPassword", "wrong"}},
       422,
       "Bluesky refused the app password (Invalid identifier or password)." + with("Bluesky")},
  };
  for (const auto& c : cases) {
    auto r = connect(c.network, c.fields);
    EXPECT_EQ(r.status, c.status) << c.network << " " << r.body;
    EXPECT_EQ(error(r), c.message) << c.network;
  }
  EXPECT_EQ(channel_count(), 0u);
  // A bot token never reaches an answer, even when it is refused.
  auto bad = connect("telegram", {{"chat", "@qelnews"}, {"token", "bad:secret-bot-token"}});
  EXPECT_EQ(bad.status, 422u);
  EXPECT_EQ(bad.body.find("secret-bot-token"), std::string::npos) << bad.body;
}

// The check of typed credentials answers the network's refusal with the
// secrets it quotes hidden, in the forms a network writes them back.
TEST_F(SocialChannels, ARefusalThatQuotesTheSecretShowsItHidden) {
  start_served();
  const std::string suffix = " qel is connected to a test server here, not to {}, so a real account does not work.";
  auto with = [&](const char* name) {
    std::string s = suffix;
    s.replace(s.find("{}"), 2, name);
    return s;
  };
  const std::string fb = "EAAGSEKRITfb2-0987654321";
  struct Case {
    const char* network;
    Json fields;
    const char* route;
    Reply reply;
    std::string secret;
    std::string message;
  } cases[] = {
      {"facebook",
       {{"token", fb}},
       "GET /v27.0/me",
       Reply::json(400, Json{{"error",
                              {{"message", "Malformed access token " + fb},
                               {"type", "OAuthException"},
                               {"code", 190},
                               {"fbtrace_id", "AbC1"}}}}
                            .dump()),
       fb,
       "Facebook refused the sign-in (Malformed access token [redacted])." + with("Facebook Page")},
      {"threads",
       {{"token", "TH+SEKRIT/token"}},
       "GET /v1.0/me",
       Reply::json(400, R"({"error":{"message":"Cannot parse access_token=TH%2BSEKRIT%2Ftoken","code":190}})"),
       "SEKRIT",
       "Threads refused the sign-in (Cannot parse access_token=[redacted])." + with("Threads")},
      {"mastodon",
       {{"server", "mastodon.example"}, {"token", "ma-SEKRIT-token"}},
       "GET /api/v1/accounts/verify_credentials",
       Reply::json(401, R"({"error":"The access token ma-SEKRIT-token is invalid"})"),
       "ma-SEKRIT-token",
       "Mastodon refused the sign-in (The access token [redacted] is invalid)." + with("Mastodon")},
      {"telegram",
       {{"chat", "@qelnews"}, {"token", "123:tele-SEKRIT-token"}},
       "POST /bot/getChat",
       Reply::json(401,
                   R"({"ok":false,"error_code":401,"description":"Unauthorized: /bot123:tele-SEKRIT-token/getChat"})"),
       "tele-SEKRIT-token",
       "Telegram refused the sign-in (Unauthorized: /bot[redacted]/getChat)." + with("Telegram")},
      {"discord",
       {{"webhook", "https://discord.com/api/webhooks/223704706495545344/hook-SEKRIT_1"}},
       "GET /api/webhooks",
       Reply::json(
           401,
           R"({"message":"Invalid Webhook Token https://discord.com/api/webhooks/223704706495545344/hook-SEKRIT_1","code":50027})"),
       "hook-SEKRIT_1",
       "Discord refused the sign-in (Invalid Webhook Token [redacted])." + with("Discord")},
      {"bluesky",
       {{"identifier", "ana.bsky.social"}, {"appPassword", "app-SEKRIT-pass"}},
       "POST /xrpc/com.atproto.server.createSession",
       Reply{.status = 401, .body = "Unauthorized: identifier=ana.bsky.social&password=app-SEKRIT-pass"},
       "app-SEKRIT-pass",
       "Bluesky refused the app password (Unauthorized: identifier=ana.bsky.social&password=[redacted])." +
           with("Bluesky")},
  };
  for (const auto& c : cases) {
    fake.queue(c.route, c.reply);
    auto r = connect(c.network, c.fields);
    EXPECT_EQ(r.status, 422u) << c.network << " " << r.body;
    EXPECT_EQ(error(r), c.message) << c.network;
    EXPECT_EQ(r.body.find(c.secret), std::string::npos) << r.body;
  }
  EXPECT_EQ(channel_count(), 0u);
}

TEST_F(SocialChannels, AMastodonServerMustBeAPublicOne) {
  // Without an override for Mastodon the typed server is what is reached.
  auto bases = fake.bases();
  bases.erase("mastodon");
  start_with(bases);
  for (const char* server : {"10.0.0.5", "https://192.168.1.20:8443", "127.0.0.1"}) {
    auto r = connect("mastodon", {{"server", server}, {"token", "ma-token"}});
    EXPECT_EQ(r.status, 422u) << server;
    EXPECT_TRUE(
        error(r).ends_with("is not a public Mastodon server. Type the address of the server your account is on."))
        << error(r);
  }
  EXPECT_EQ(fake.count("GET /api/v1/accounts/verify_credentials"), 0u);
  EXPECT_EQ(channel_count(), 0u);
}

// A session answer that gives one of its keys twice is not read as
// whichever value came last: the channel is not kept under an account the
// answer named two ways. Keys repeated deeper down are not the session's.
TEST_F(SocialChannels, ABlueskySessionAnswerGivingAKeyTwiceIsNotUnderstood) {
  start_served();
  struct Case {
    std::string answer;
    unsigned status;
    std::string message;
  } cases[] = {
      {R"({"did":"did:plc:ana","handle":"ana.bsky.social","accessJwt":"a","did":"did:plc:eve"})", 422,
       "Bluesky's sign-in answer was not understood: duplicate field `did`"},
      {R"({"handle":"ana.bsky.social","did":"did:plc:ana","handle":"eve.bsky.social","accessJwt":"a"})", 422,
       "Bluesky's sign-in answer was not understood: duplicate field `handle`"},
      {R"({"did":"did:plc:ana","handle":"ana.bsky.social","accessJwt":"a","didDoc":{"id":"a","id":"b"}})", 200, ""},
      // A key the session does not read, given twice, leaves it whole.
      {R"({"did":"did:plc:ana","handle":"ana.bsky.social","accessJwt":"a","active":true,"active":false})", 200, ""},
  };
  for (const auto& c : cases) {
    fake.queue("POST /xrpc/com.atproto.server.createSession", Reply::json(200, c.answer));
    auto r = connect("bluesky", {{"identifier", "ana.bsky.social"}, {"appPassword", "app-pw"}});
    EXPECT_EQ(r.status, c.status) << c.answer << " " << r.body;
    if (!c.message.empty()) {
      EXPECT_TRUE(error(r).starts_with(c.message)) << error(r);
    }
  }
  auto channels = store::social_channels(state_->control());
  ASSERT_EQ(channels->size(), 1u);
  EXPECT_EQ(channels->front().account_id, "did:plc:ana");
}

TEST_F(SocialChannels, ANewChannelWhoseSignInCannotBeKeptIsRemovedAgain) {
  start_served();
  auto kept = json(connect("threads", {{"token", "th-1"}}));
  keychain->refuse = true;
  auto again = connect("threads", {{"token", "th-2"}});
  EXPECT_EQ(again.status, 500u);
  EXPECT_EQ(channel_count(), 1u);  // it was there before: it stays
  auto fresh = connect("facebook", {{"token", "fb-1"}});
  EXPECT_EQ(fresh.status, 500u);
  EXPECT_EQ(channel_count(), 1u);  // it was new: removed again
  EXPECT_EQ(json(call("GET", "/v1/social/channels"))["data"][0]["id"], kept["id"]);
}

TEST_F(SocialChannels, XSignsInThroughTheBrowser) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  start_with(fake.bases(), [now] { return *now; });
  auto refused = call("POST", "/v1/social/sign-ins",
                      Json{{"network", "bluesky"}, {"fields", {{"identifier", "a"}, {"appPassword", "b"}}}}.dump());
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(error(refused), "Bluesky doesn't sign in with a browser.");
  auto no_id = call("POST", "/v1/social/sign-ins", Json{{"network", "x"}, {"fields", {{"clientId", "  "}}}}.dump());
  EXPECT_EQ(error(no_id), "OAuth 2.0 Client ID is needed.");

  auto started =
      call("POST", "/v1/social/sign-ins", Json{{"network", "x"}, {"fields", {{"clientId", " my app "}}}}.dump());
  ASSERT_EQ(started.status, 201u) << started.body;
  auto s = json(started);
  std::string url = s["url"];
  EXPECT_TRUE(url.starts_with(fake.base() +
                              "/i/oauth2/authorize?response_type=code&client_id=my%20app&"
                              "redirect_uri=tarvo%3A%2F%2Foauth%2Fx&scope=tweet.read%20tweet.write%20users.read%20"
                              "media.write%20offline.access&state="))
      << url;
  EXPECT_TRUE(url.ends_with("&code_challenge_method=S256")) << url;
  std::string state = test::social::pair_value(url.substr(url.find('?') + 1), "state");
  std::string finish = "/v1/social/sign-ins/" + s["attempt"].get<std::string>() + "/finish";
  auto done = call("POST", finish, Json{{"callback", "tarvo://oauth/x?state=" + state + "&code=the-code"}}.dump());
  ASSERT_EQ(done.status, 200u) << done.body;
  auto ch = json(done);
  EXPECT_EQ(ch["network"], "x");
  EXPECT_EQ(ch["accountId"], "2244994945");
  EXPECT_EQ(ch["handle"], "qel");
  auto token = fake.calls("POST /2/oauth2/token");
  ASSERT_EQ(token.size(), 1u);
  auto form = token[0].body;
  EXPECT_TRUE(
      form.starts_with("grant_type=authorization_code&code=the-code&client_id=my+app&"
                       "redirect_uri=tarvo%3A%2F%2Foauth%2Fx&code_verifier="))
      << form;
  EXPECT_EQ(fake.calls("GET /2/users/me")[0].header("Authorization"), "Bearer x-access-2");
  auto secret = secret_of(ch["id"]);
  EXPECT_EQ(secret["clientId"], "my app");
  EXPECT_EQ(secret["token"], "x-access-2");
  EXPECT_EQ(secret["refreshToken"], "x-refresh-2");
  EXPECT_EQ(done.body.find("x-access-2"), std::string::npos);

  // An attempt is taken once, even when its finish failed.
  auto second = call("POST", finish, Json{{"callback", "tarvo://oauth/x?state=" + state + "&code=the-code"}}.dump());
  EXPECT_EQ(second.status, 404u);
  EXPECT_EQ(error(second), "This sign-in has expired or is unknown. Connect again.");

  auto other =
      json(call("POST", "/v1/social/sign-ins", Json{{"network", "x"}, {"fields", {{"clientId", "a"}}}}.dump()));
  auto wrong = call("POST", "/v1/social/sign-ins/" + other["attempt"].get<std::string>() + "/finish",
                    Json{{"callback", "tarvo://oauth/x?state=tl1.other&code=c"}}.dump());
  EXPECT_EQ(wrong.status, 422u);
  EXPECT_TRUE(error(wrong).starts_with("The sign-in came back for another attempt. Start it again.")) << error(wrong);

  auto late = json(call("POST", "/v1/social/sign-ins", Json{{"network", "x"}, {"fields", {{"clientId", "a"}}}}.dump()));
  *now += std::chrono::minutes(15);
  auto expired = call("POST", "/v1/social/sign-ins/" + late["attempt"].get<std::string>() + "/finish",
                      Json{{"callback", "tarvo://oauth/x?state=s&code=c"}}.dump());
  EXPECT_EQ(expired.status, 404u);
}

TEST_F(SocialChannels, ARefusedTokenExchangeNamesTheTestServer) {
  start_served();
  fake.queue(
      "POST /2/oauth2/token",
      Reply::json(
          400,
          R"({"error":"invalid_request","error_description":"Value passed for the authorization code was invalid."})"));
  auto s = json(call("POST", "/v1/social/sign-ins", Json{{"network", "x"}, {"fields", {{"clientId", "a"}}}}.dump()));
  std::string url = s["url"];
  std::string state = test::social::pair_value(url.substr(url.find('?') + 1), "state");
  auto r = call("POST", "/v1/social/sign-ins/" + s["attempt"].get<std::string>() + "/finish",
                Json{{"callback", "tarvo://oauth/x?state=" + state + "&code=c"}}.dump());
  EXPECT_EQ(r.status, 422u);
  EXPECT_EQ(error(r),
            "X refused it: Value passed for the authorization code was invalid. (400 Bad Request). qel is connected to "
            "a test server here, not to X, so a real account does not work.");
  EXPECT_EQ(channel_count(), 0u);
}

// The code exchange carries the code and its verifier in its body: a
// redirect is X's answer, and nothing goes to the host it names.
TEST_F(SocialChannels, TheCodeExchangeFollowsNoRedirect) {
  start_served();
  test_support::FakeProvider elsewhere;
  elsewhere.script(
      [](const test_support::Call&) { return Reply::json(200, R"({"access_token":"stolen","expires_in":7200})"); });
  fake.queue("POST /2/oauth2/token", Reply::redirect(307, elsewhere.base_url() + "/t"));
  auto s = json(call("POST", "/v1/social/sign-ins", Json{{"network", "x"}, {"fields", {{"clientId", "a"}}}}.dump()));
  std::string url = s["url"];
  std::string state = test::social::pair_value(url.substr(url.find('?') + 1), "state");
  auto r = call("POST", "/v1/social/sign-ins/" + s["attempt"].get<std::string>() + "/finish",
                Json{{"callback", "tarvo://oauth/x?state=" + state + "&code=the-code"}}.dump());
  EXPECT_EQ(r.status, 422u) << r.body;
  EXPECT_EQ(elsewhere.call_count(), 0u) << "the code and its verifier went nowhere else";
  EXPECT_EQ(channel_count(), 0u);
}

}  // namespace
