#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector_fixture.hpp"
#include "fake_provider.hpp"
#include "ingest/catalog/catalog.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/credentials.hpp"
#include "ingest/http/sign.hpp"
#include "ingest/http/value_template.hpp"
#include "ingest/paginate/page.hpp"
#include "support/token_holder.hpp"
#include "test_clock.hpp"

namespace {

using namespace tarvo_ingest;
using namespace std::chrono_literals;
using test_support::ConnectorFixture;
using Json = nlohmann::ordered_json;

TEST(HttpValueTemplates, WholeExpressionsKeepTheirKindAndEmptyValuesAreLeftOut) {
  template_::Templates t;
  Json ctx = Json::parse(R"({"n":100,"list":[1,2],"map":{"a":1},"s":"x","empty":"","spaces":"  "})");
  struct Case {
    const char* value;
    const char* rendered;  // "-" when left out
  } cases[] = {
      {R"("{{ n }}")", "100"},
      {R"("  {{n}}  ")", "100"},
      // White space is any Unicode white space: a non-breaking space pasted
      // around the expression, an ideographic space.
      {"\"\u00a0{{ n }}\u3000\"", "100"},
      {R"("{{ list }}")", "[1,2]"},
      {R"("{{ map }}")", R"({"a":1})"},
      // White space control marks are part of the delimiters.
      {R"("{{- n }}")", "100"},
      {R"("{{ n -}}")", "100"},
      {R"(" {{+ n -}} ")", "100"},
      {R"("{{- list -}}")", "[1,2]"},
      {R"("{{ -n }}")", "-100"},
      {R"("{{- -n }}")", "-100"},
      {R"("{{ n }}-{{ n }}")", R"("100-100")"},
      {R"("id {{ s }}")", R"("id x")"},
      {R"("{{ '{%' ~ s }}")", R"("{%x")"},
      {R"("{{ missing }}")", "-"},
      {R"("{{ empty }}")", "-"},
      {R"("{{ spaces }}")", R"("  ")"},
      {R"("")", "-"},
      {R"("   ")", R"("   ")"},
      {R"(null)", "null"},
      {R"(false)", "false"},
      {R"(0)", "0"},
      {R"({"{{ k }}":"{{ s }}","drop":"{{ missing }}","keep":[]})", R"({"{{ k }}":"x","keep":[]})"},
      {R"(["{{ missing }}", "", "a"])", R"(["a"])"},
      {R"(["{{ missing }}"])", "[]"},
  };
  for (const auto& c : cases) {
    auto r = http::render_request_template(Json::parse(c.value), t, ctx);
    ASSERT_TRUE(r) << c.value << ": " << r.error().message;
    EXPECT_EQ(*r ? (*r)->dump() : "-", c.rendered) << c.value;
  }
  auto empty = http::render_request_template(Json("{{ }}"), t, ctx);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message.starts_with("``: ")) << empty.error().message;
  EXPECT_EQ(empty.error().kind, error::ErrorKind::Config);
  auto third = http::render_request_template(Json::parse(R"(["a", "b", "{{ 1 + }}"])"), t, ctx);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().message.starts_with("`1 +`: ")) << third.error().message;
}

constexpr const char* kRules =
    "hosts: [api.example.test]\n"
    "http: {base_url: 'https://api.example.test'}\n"
    "limits:\n"
    "  budgets:\n"
    "    ads: {key: '{{ config.account }}', rules: [{requests: 10, per: second}, {concurrent: 2}, {concurrent: 3}]}\n"
    "    named: {label: 'Ads reads', key: k, rules: []}\n"
    "  slow_down:\n"
    "    - {when: \"headers['x-used'] | int > 80\", wait_seconds: 30}\n"
    "    - {when: \"headers['x-used'] | int > 90\", wait_seconds: 10}\n"
    "    - {when: \"headers['x-used'] | int > 85\", wait_seconds: 60}\n"
    "errors:\n"
    "  message_path: errors.0.message\n"
    "  rules:\n"
    "    - {status: [403], when: 'response.nope(', category: auth}\n"
    "    - {status: [418], category: data, message: 'Teapot: {{ error }} at {{ path }}', wait_seconds: '2.5'}\n"
    "    - {status: [419], category: rate_limit, wait_seconds: '0'}\n"
    "    - {status: [420], category: rate_limit, wait_seconds: '-5'}\n"
    "    - {status: [421], category: rate_limit, wait_seconds: \"'x'\"}\n"
    "    - {status: [422], category: rate_limit, wait_seconds: '100000'}\n";

TEST(HttpRefusals, WordsAnswersByTheRules) {
  ConnectorFixture f(kRules, std::nullopt);
  Json none = Json::object();
  struct Case {
    std::uint16_t status;
    std::string body;
    error::ErrorKind kind;
    const char* message;
    std::optional<std::chrono::nanoseconds> wait;
  } cases[] = {
      {403, "nope", error::ErrorKind::Permission, "Shop returned 403: nope", std::nullopt},
      {402, " pay ", error::ErrorKind::Validation, "Shop returned 402: pay", std::nullopt},
      {404, R"({"errors":[]})", error::ErrorKind::NotFound, R"(Shop returned 404: {"errors":[]})", std::nullopt},
      {500, R"({"errors":[{"message":"boom"}]})", error::ErrorKind::Server, "Shop returned 500: boom", std::nullopt},
      {418, "tea", error::ErrorKind::Data, "Teapot: tea at /v1/x", 2500ms},
      {419, "", error::ErrorKind::RateLimit, "Shop returned 419: ", std::nullopt},
      {420, "", error::ErrorKind::RateLimit, "Shop returned 420: ", std::nullopt},
      {421, "", error::ErrorKind::RateLimit, "Shop returned 421: ", std::nullopt},
      {401, "", error::ErrorKind::Auth, "Shop returned 401: ", std::nullopt},
      {408, "", error::ErrorKind::Timeout, "Shop returned 408: ", std::nullopt},
      // A body without the message reads as its words: JSON written again
      // compactly with its escapes decoded, an HTML page as its visible text.
      {404, R"( { "errors": [], "detail": "a\u002Fb\u002Bc \u00e9" } )", error::ErrorKind::NotFound,
       "Shop returned 404: {\"errors\":[],\"detail\":\"a/b+c \xC3\xA9\"}", std::nullopt},
      {502,
       "<html><head><title>502 Bad Gateway</title><style>body{margin:0}</style></head><body><center>"
       "<h1>502 Bad Gateway</h1></center><hr><center>nginx</center></body></html>",
       error::ErrorKind::Server, "Shop returned 502: 502 Bad Gateway 502 Bad Gateway nginx", std::nullopt},
      {400, "<p>AT&amp;T &#x2F; &#47; &sol;</p>\n<p>&lt;b&gt;</p>", error::ErrorKind::Validation,
       "Shop returned 400: AT&T / / / <b>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = f.client.refused(c.status, c.body, none, std::string("/v1/x"));
    EXPECT_EQ(r.error.kind, c.kind) << c.status;
    EXPECT_EQ(r.error.message, c.message) << c.status;
    EXPECT_EQ(r.error.status, c.status);
    EXPECT_EQ(r.wait, c.wait) << c.status;
  }
  // JSON nested past any error's depth is shown as written: writing it again
  // would recurse once a level.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(f.client.refused(400, deep, none, std::nullopt).error.message, "Shop returned 400: " + deep.substr(0, 300));
  std::string long_text(400, 'e');
  EXPECT_EQ(f.client.refused(400, long_text, none, std::nullopt).error.message,
            "Shop returned 400: " + long_text.substr(0, 300));
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "\xC3\xA9";
  auto cut = f.client.refused(400, accents, none, std::nullopt).error.message;
  EXPECT_EQ(cut.size(), std::string("Shop returned 400: ").size() + 600);
}

TEST(HttpRefusals, AskLaterWordsTheWait) {
  ConnectorFixture f(kRules, std::nullopt);
  http::Budget b{"shop/_/src-1", "Shop's limit", {}};
  error::IngestError why{error::ErrorKind::RateLimit, "Too fast..."};
  struct Case {
    std::chrono::seconds wait;
    const char* worded;
  } cases[] = {{119s, "119 seconds"}, {120s, "2 minutes"}, {121s, "3 minutes"}};
  for (const auto& c : cases) {
    auto e = f.client.later(b, c.wait, why);
    EXPECT_EQ(
        e.message,
        fmt::format("Shop asks to wait {} before more requests: Too fast. The next sync goes on from here.", c.worded));
    EXPECT_TRUE(e.later);
    EXPECT_FALSE(e.status);
  }
  EXPECT_EQ(f.limits.stats()[0].second.throttles, 3u);
  auto five = f.client.refused_answer(429, "x", Json::object(), std::nullopt, Json::object());
  EXPECT_EQ(five.message,
            "Shop asks to wait 5 seconds before more requests: Shop returned 429: x. The next sync goes on from here.");
  auto day = f.client.refused_answer(422, "x", Json::object(), std::nullopt, Json::object());
  EXPECT_EQ(
      day.message,
      "Shop asks to wait 1440 minutes before more requests: Shop returned 422: x. The next sync goes on from here.");
}

// A wait the provider names, read from its answer, may be far longer than
// any wait is held to (epoch milliseconds taken for seconds, say): it is a
// long wait, cut to the day every wait is held to, never one that wraps
// round to a negative time and is not waited at all.
TEST(HttpRefusals, AWaitTooLongForTheClockIsTheLongestWait) {
  ConnectorFixture f(
      "hosts: [api.example.test]\n"
      "http: {base_url: 'https://api.example.test'}\n"
      "errors:\n"
      "  rules:\n"
      "    - {status: [429], category: rate_limit, wait_seconds: response.retry_in}\n",
      std::nullopt);
  for (const char* retry_in : {"9300000000", "1700000000000", "1e300"}) {
    const std::string body = fmt::format(R"({{"retry_in":{}}})", retry_in);
    auto r = f.client.refused(429, body, Json::object(), std::nullopt);
    ASSERT_TRUE(r.wait) << retry_in;
    EXPECT_GE(*r.wait, std::chrono::nanoseconds(std::chrono::hours(24))) << retry_in;
    auto later = f.client.refused_answer(429, body, Json::object(), std::nullopt, Json::object());
    EXPECT_TRUE(later.message.starts_with("Shop asks to wait 1440 minutes before more requests: ")) << later.message;
    auto s = f.limiter->state("shop/_/src-1", {}, f.store);
    std::lock_guard l(s->mutex);
    EXPECT_EQ(s->state.cooldown_until - f.clock->now_ms(), 86'400'000) << retry_in;
  }
}

TEST(HttpBudgets, ResolvesKeysLabelsAndRules) {
  ConnectorFixture f(kRules, std::nullopt);
  auto plain = f.client.budget(std::nullopt, Json::object());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->key, "shop/_/src-1");
  EXPECT_EQ(plain->label, "Shop's limit");
  EXPECT_TRUE(plain->rules.rates.empty());
  auto ads = f.client.budget(std::string("ads"), Json::parse(R"({"config":{"account":"act_1"}})"));
  ASSERT_TRUE(ads);
  EXPECT_EQ(ads->key, "shop/ads/act_1");
  EXPECT_EQ(ads->label, "Shop's ads limit");
  EXPECT_EQ(ads->rules.rates, (std::vector<limits::Rate>{{10, 1000}}));
  EXPECT_EQ(ads->rules.concurrent, 3u);
  EXPECT_EQ(f.client.budget(std::string("named"), Json::object())->label, "Ads reads");
  auto missing = f.client.budget(std::string("nope"), Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no budget named nope in limits.budgets");
}

TEST(HttpSlowDown, TheFirstRuleThatHoldsSlowsDownByTheLargestLaterWait) {
  struct Case {
    const char* used;
    std::int64_t cooldown_s;
  } cases[] = {{"95", 60}, {"82", 30}, {"50", 0}};
  for (const auto& c : cases) {
    ConnectorFixture f(kRules, std::nullopt);
    http::Answer a{.status = 200, .headers = {{"X-Used", c.used}}};
    http::Budget b{"k", "L", {}};
    f.client.slow_down(a, b);
    auto s = f.limiter->state("k", {}, f.store);
    std::lock_guard l(s->mutex);
    EXPECT_EQ(s->state.cooldown_until == 0 ? 0 : (s->state.cooldown_until - f.clock->now_ms()) / 1000, c.cooldown_s)
        << c.used;
    EXPECT_EQ(s->state.consecutive_throttles, c.cooldown_s ? 1u : 0u);
  }
}

// A connector's slowing down longer than the clock's nanoseconds reach (a
// wait written in milliseconds by mistake, say) still pauses the budget, as
// long as a pause may be held, where it wrapped round to no pause at all.
TEST(HttpSlowDown, AWaitTooLongForTheClockStillPauses) {
  ConnectorFixture f(
      "hosts: [api.example.test]\n"
      "limits:\n"
      "  slow_down:\n"
      "    - {when: 'true', wait_seconds: 10000000000}\n",
      std::nullopt);
  http::Answer a{.status = 200};
  http::Budget b{"k", "L", {}};
  f.client.slow_down(a, b);
  auto s = f.limiter->state("k", {}, f.store);
  std::lock_guard l(s->mutex);
  EXPECT_GT(s->state.cooldown_until - f.clock->now_ms(), std::int64_t{86'400'000} * 365 * 100);
  EXPECT_EQ(s->state.consecutive_throttles, 1u);
  // Its end is a time the job's progress and the budget's usage can show.
  const auto most_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(limits::TimePoint::max().time_since_epoch());
  EXPECT_LT(s->state.cooldown_until, most_ms.count());
}

TEST(HttpBuilding, BuildsAddressQueryBodyAndAuthentication) {
  ConnectorFixture f(
      "hosts: [api.example.test]\n"
      "http: {base_url: 'https://api.example.test/', headers: {X-A: '1', X-Empty: '{{ missing }}'}}\n"
      "auth: {type: basic, username: '{{ secrets.user }}', password: p}\n",
      std::nullopt);
  Json ctx = Json::parse(R"({"q":"a b"})");
  Json hctx = Json::parse(R"({"q":"a b","secrets":{"user":"u"}})");
  auto spec = test_support::decode_request(
      "{method: POST, url: /items, params: {q: '{{ q }}', none: '{{ missing }}', ids: [a, b]}, headers: {X-A: '2'},"
      " json: {x: 1}}");
  auto b = f.client.build(spec, ctx, hctx, paginate::Page{}, nullptr);
  ASSERT_TRUE(b) << b.error().message;
  const auto& r = b->request;
  EXPECT_EQ(r.url, "https://api.example.test/items?q=a+b&ids=a&ids=b");
  EXPECT_EQ(r.body, R"({"x":1})");
  EXPECT_EQ(*r.header("Content-Type"), "application/json");
  EXPECT_EQ(*r.header("Accept-Encoding"), "identity");
  EXPECT_EQ(*r.header("Authorization"), "Basic dTpw");
  int xa = 0;
  for (const auto& [n, v] : r.headers) xa += n == "X-A";
  EXPECT_EQ(xa, 2);
  EXPECT_EQ(r.header("X-Empty"), nullptr);
  auto caps =
      f.client.build(test_support::decode_request("{url: 'HTTPS://api.example.test/x'}"), ctx, hctx, {}, nullptr);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->request.url, "https://api.example.test/HTTPS://api.example.test/x");
  auto outside = f.client.build(test_support::decode_request("{url: 'https://evil.test/x'}"), ctx, hctx, {}, nullptr);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "The connector tried to call evil.test, which is not in its hosts.");
  ConnectorFixture nobase("hosts: [api.example.test]\n", std::nullopt);
  auto relative = nobase.client.build(test_support::decode_request("{url: /x}"), ctx, hctx, {}, nullptr);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "The request /x needs http.base_url in the connector file.");
  ConnectorFixture oauth(
      "hosts: [api.example.test]\nhttp: {base_url: 'https://api.example.test'}\nauth: {type: oauth2, service: shop}\n",
      std::nullopt);
  auto unsigned_in = oauth.client.build(test_support::decode_request("{url: /x}"), ctx, hctx, {}, nullptr);
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error().message, "Not signed in to Shop. Reconnect it.");
  EXPECT_EQ(unsigned_in.error().kind, error::ErrorKind::Auth);
}

// Every request's address: its base (plain, rendered plainly or by the
// engine), its path and its query, each joined as written, and with a local
// provider's base the host and scheme it stands in for kept aside.
TEST(HttpBuilding, JoinsTheAddressFromItsBasePathAndQuery) {
  struct Case {
    const char* base;
    const char* request;
    const char* url;
  } cases[] = {
      {"https://api.example.test", "{url: /items}", "https://api.example.test/items"},
      {"https://api.example.test//", "{url: '//items'}", "https://api.example.test/items"},
      {"https://api.example.test/v2", "{url: items, params: {a: '1', b: 'x y', c: '{{ missing }}'}}",
       "https://api.example.test/v2/items?a=1&b=x+y"},
      {"https://api.example.test", "{url: '/items?x=1', params: {a: '{{ config.account }}'}}",
       "https://api.example.test/items?x=1&a=act%2F1"},
      {"'{{ config.base }}'", "{url: /items}", "https://api.example.test/v3/items"},
      {"'{{ config.base }}/{{ config.version }}'", "{url: /items}", "https://api.example.test/v3//4/items"},
      {"'{% if config.version %}https://api.example.test/v4{% endif %}'", "{url: /items}",
       "https://api.example.test/v4/items"},
      {"https://api.example.test", "{url: 'https://api.example.test/abs', params: {a: '1'}}",
       "https://api.example.test/abs?a=1"},
      {"https://API.example.test:8443", "{url: '/items/{{ config.account }}'}",
       "https://api.example.test:8443/items/act%2F1"},
  };
  Json ctx = Json::parse(R"({"config":{"base":"https://api.example.test/v3/","version":4,"account":"act/1"}})");
  for (const auto& c : cases) {
    ConnectorFixture f(std::string("hosts: [api.example.test]\nhttp: {base_url: ") + c.base + "}\n", std::nullopt);
    auto b = f.client.build(test_support::decode_request(c.request), ctx, ctx, paginate::Page{}, nullptr);
    ASSERT_TRUE(b) << c.base << " " << c.request << ": " << b.error().message;
    EXPECT_EQ(b->request.url, c.url) << c.base << " " << c.request;
    EXPECT_EQ(b->request.method, "GET");
  }
  ConnectorFixture local("hosts: [api.example.test]\nhttp: {base_url: 'https://api.example.test/v1'}\n",
                         std::string("http://127.0.0.1:9"));
  auto b = local.client.build(test_support::decode_request("{url: /items, params: {a: '1'}}"), ctx, ctx,
                              paginate::Page{}, nullptr);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->request.url, "http://127.0.0.1:9/v1/items?a=1");
  EXPECT_EQ(b->logical_host, "api.example.test");
  EXPECT_EQ(b->logical_scheme, "https");
  auto post = local.client.build(test_support::decode_request("{method: POST, url: /items}"), ctx, ctx,
                                 paginate::Page{}, nullptr);
  ASSERT_TRUE(post) << post.error().message;
  EXPECT_EQ(post->request.method, "POST");
}

// A session with the sign-in service at `base`, reached over plain http only
// when `plain_ok` (the local stand-in of a test run).
class SignCredentials final : public test_support::FixedTokens {
 public:
  SignCredentials(std::string base, std::string service, std::optional<std::string> secret, bool plain_ok = true)
      : FixedTokens("at") {
    auto origin = plain_ok ? http::parse_url(base) : std::nullopt;
    session = http::SigningSession{std::move(service),
                                   std::move(base),
                                   http::Transport::create(test_support::runtime(), {.public_only = false}),
                                   "at",
                                   std::move(secret),
                                   std::move(origin)};
  }
};

TEST(HttpSigning, AsksTheSignInServiceForEachRequestsSignature) {
  test_support::FakeProvider service;
  service.script([](const test_support::Call& c) {
    auto body = Json::parse(c.body);
    if (body["params"].contains("status")) {
      int s = std::stoi(body["params"]["status"].get<std::string>());
      return test_support::Reply{.status = s};
    }
    if (body["params"].contains("two"))
      return test_support::Reply::json(200, R"({"authorization":"a"} {"authorization":"b"})");
    if (body["params"].contains("lf")) return test_support::Reply::json(200, R"({"authorization":"a\nb"})");
    if (body["params"].contains("twice"))
      return test_support::Reply::json(200, R"({"authorization":"a","authorization":"b"})");
    if (body["params"].contains("null")) return test_support::Reply::json(200, R"({"authorization":null})");
    if (body["params"].contains("nested"))
      return test_support::Reply::json(200, R"({"signed":{"authorization":"a"},"authorization":"OAuth top"})");
    if (body["params"].contains("array")) return test_support::Reply::json(200, R"(["OAuth by place"])");
    return test_support::Reply::json(200, R"({"authorization":"OAuth sig\u00e9"})");
  });
  auto& rt = test_support::runtime();
  SignCredentials creds(service.base_url() + "/", "shop", "ts");
  http::Request form{.method = "POST",
                     .url = "https://api.example.test/v1/x?a=1&b=x",
                     .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                     .body = "a=2"};
  auto signed_form = test_support::run(rt, http::sign(&creds, "Shop", form));
  ASSERT_TRUE(signed_form) << signed_form.error().message;
  EXPECT_EQ(*signed_form->header("Authorization"), "OAuth sig\xC3\xA9");
  auto asked = Json::parse(service.calls().back().body);
  EXPECT_EQ(service.calls().back().path, "/api/local/shop/sign");
  EXPECT_EQ(asked.dump(), R"({"method":"POST","url":"https://api.example.test/v1/x","params":{"a":"2","b":"x"},)"
                          R"("access_token":"at","token_secret":"ts"})");
  struct Case {
    const char* query;
    const char* message;
    std::optional<std::uint16_t> status;
  } cases[] = {
      {"status=400", "The sign-in service won't sign this request to Shop.", 400},
      {"status=429", "The sign-in service is busy signing Shop's requests.", 429},
      {"status=503", "The sign-in service couldn't sign a request to Shop (503).", 503},
      {"two=1", "The sign-in service answered without a signature.", std::nullopt},
      {"lf=1", "the sign-in service's header is not a header", std::nullopt},
      // A member named twice is no answer of the one record, whichever comes last.
      {"twice=1", "The sign-in service answered without a signature.", std::nullopt},
      {"null=1", "The sign-in service answered without a signature.", std::nullopt},
  };
  for (const auto& c : cases) {
    http::Request r{.method = "GET", .url = std::string("https://api.example.test/v1/x?") + c.query};
    auto s = test_support::run(rt, http::sign(&creds, "Shop", r));
    ASSERT_FALSE(s) << c.query;
    EXPECT_EQ(s.error().message, c.message);
    EXPECT_EQ(s.error().status, c.status);
  }
  // The record read by place, and a member of the same name deeper down
  // that is none of its own.
  struct Read {
    const char* query;
    const char* authorization;
  } reads[] = {{"array=1", "OAuth by place"}, {"nested=1", "OAuth top"}};
  for (const auto& c : reads) {
    http::Request r{.method = "GET", .url = std::string("https://api.example.test/v1/x?") + c.query};
    auto s = test_support::run(rt, http::sign(&creds, "Shop", r));
    ASSERT_TRUE(s) << c.query << ": " << s.error().message;
    EXPECT_EQ(*s->header("Authorization"), c.authorization) << c.query;
  }
  auto none = test_support::run(rt, http::sign(nullptr, "Shop", http::Request{.url = "https://x.test/"}));
  EXPECT_EQ(none.error().message, "Not signed in to Shop. Reconnect it.");
  SignCredentials no_secret(service.base_url(), "shop", std::nullopt);
  EXPECT_EQ(
      test_support::run(rt, http::sign(&no_secret, "Shop", http::Request{.url = "https://x.test/"})).error().message,
      "Shop needs a new sign-in. Reconnect it.");
  SignCredentials odd(service.base_url(), "../admin", "ts");
  auto refused = test_support::run(rt, http::sign(&odd, "Shop", http::Request{.url = "https://x.test/"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "../admin is not a sign-in service name");
}

// An answer whose head came and whose body then failed (cut, or the sign
// request's time-out while it was read) did arrive: a refusal is judged by
// its status, and a 2xx answer without its body holds no signature.
TEST(HttpSigning, AnAnswerWhoseBodyNeverCameIsJudgedByItsStatus) {
  test_support::FakeProvider service;
  auto& rt = test_support::runtime();
  SignCredentials creds(service.base_url() + "/", "shop", "ts");
  // Shortened from its 30 s, so that a stalled body ends the request soon;
  // the head comes at once.
  creds.session->timeout = 2s;
  struct Case {
    test_support::Reply reply;
    const char* message;
    error::ErrorKind kind;
    std::optional<std::uint16_t> status;
  } cases[] = {
      {test_support::Reply::cut(200, R"({"authorization":"OAuth)"), "The sign-in service answered without a signature.",
       error::ErrorKind::Transient, std::nullopt},
      {test_support::Reply::stalled(200, R"({"authorization":"OAuth)"),
       "The sign-in service answered without a signature.", error::ErrorKind::Transient, std::nullopt},
      {test_support::Reply::cut(400, "{"), "The sign-in service won't sign this request to Shop.",
       error::ErrorKind::Config, 400},
      {test_support::Reply::cut(503, "{"), "The sign-in service couldn't sign a request to Shop (503).",
       error::ErrorKind::Transient, 503},
      {test_support::Reply{.hang_up = true}, "Could not reach the sign-in service.", error::ErrorKind::Transient,
       std::nullopt},
  };
  for (const auto& c : cases) {
    service.then(c.reply);
    auto s = test_support::run(rt, http::sign(&creds, "Shop", http::Request{.url = "https://api.example.test/v1/x"}));
    ASSERT_FALSE(s) << c.reply.body;
    EXPECT_EQ(s.error().message, c.message) << c.reply.body;
    EXPECT_EQ(s.error().kind, c.kind) << c.reply.body;
    EXPECT_EQ(s.error().status, c.status) << c.reply.body;
  }
}

TEST(HttpSigning, TheTokenAndItsSecretGoOverHttpsOnly) {
  test_support::FakeProvider service;
  service.script([](const test_support::Call&) { return test_support::Reply::json(200, R"({"authorization":"s"})"); });
  auto& rt = test_support::runtime();
  const http::Request r{.method = "GET", .url = "https://api.example.test/v1/x"};
  // A plain-http service that is not the run's local stand-in is never asked.
  SignCredentials plain(service.base_url() + "/", "shop", "ts-secret", false);
  auto refused = test_support::run(rt, http::sign(&plain, "Shop", r));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The connector tried to call " + service.base_url() +
                                         "/api/local/shop/sign over plain http, which is "
                                         "not allowed.");
  EXPECT_EQ(refused.error().kind, error::ErrorKind::Config);
  EXPECT_EQ(service.call_count(), 0u);
  SignCredentials local(service.base_url() + "/", "shop", "ts-secret");
  auto signed_request = test_support::run(rt, http::sign(&local, "Shop", r));
  ASSERT_TRUE(signed_request) << signed_request.error().message;
  EXPECT_EQ(service.call_count(), 1u);
}

// Google Ads words its refusals by their GoogleAdsFailure; an answer of
// Google's own, without one, is worded by its message, not shown as JSON.
// The bodies follow Google's error model ("Errors",
// https://cloud.google.com/apis/design/errors: code, message, status and
// details of types such as google.rpc.ErrorInfo) and Google Ads' "Handling
// errors" for the GoogleAdsFailure.
TEST(HttpRefusals, GoogleAdsWordsAnAnswerWithoutAFailureByItsMessage) {
  auto shipped = catalog::find("google_ads");
  ASSERT_TRUE(shipped);
  ConnectorFixture f(shipped->manifest, std::nullopt);
  Json none = Json::object();
  struct Case {
    std::uint16_t status;
    std::string body;
    const char* message;
  } cases[] = {
      {503, R"({"error":{"code":503,"message":"The service is currently unavailable.","status":"UNAVAILABLE"}})",
       "Google Ads returned 503: The service is currently unavailable."},
      {400,
       R"({"error":{"code":400,"message":"Request contains an invalid argument.","status":"INVALID_ARGUMENT",)"
       R"("details":[{"@type":"type.googleapis.com/google.ads.googleads.v26.errors.GoogleAdsFailure",)"
       R"("errors":[{"errorCode":{"queryError":"UNRECOGNIZED_FIELD"},"message":"Unrecognized field in the query."}]}]}})",
       "Google Ads returned 400: Unrecognized field in the query."},
      {500,
       R"({"error":{"code":500,"message":"Internal error encountered.","status":"INTERNAL","details":[)"
       R"({"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"BACKEND_ERROR"}]}})",
       "Google Ads returned 500: Internal error encountered."},
      {502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "Google Ads returned 502: 502 Bad Gateway"},
      {500, R"({"error":{"code":500}})", R"(Google Ads returned 500: {"error":{"code":500}})"},
      // A token Google itself refuses, before Google Ads reads the request:
      // the sentence held the whole body.
      {401,
       R"({"error":{"code":401,"message":"Request had invalid authentication credentials.","status":"UNAUTHENTICATED"}})",
       "Google Ads refused the sign-in (Request had invalid authentication credentials.). Reconnect Google Ads."},
      {403, R"({"error":{"code":403,"message":"The caller does not have permission","status":"PERMISSION_DENIED"}})",
       "Google Ads refused access to the account (The caller does not have permission). Check that the signed-in "
       "user can read it."},
      {401,
       R"({"error":{"code":401,"message":"Request had invalid authentication credentials.","status":"UNAUTHENTICATED",)"
       R"("details":[{"@type":"type.googleapis.com/google.ads.googleads.v26.errors.GoogleAdsFailure",)"
       R"("errors":[{"errorCode":{"authenticationError":"OAUTH_TOKEN_REVOKED"},"message":"The OAuth token has been )"
       R"(revoked."}]}]}})",
       "Google Ads refused the sign-in (The OAuth token has been revoked.). Reconnect Google Ads."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.client.refused(c.status, c.body, none, std::nullopt).error.message, c.message) << c.status;
  }
}

// Refusals the shipped connectors word by their provider's own answer:
// - Shopify's GraphQL refuses at status 200 with an errors list; an
//   ACCESS_DENIED for protected customer data ("Work with protected customer
//   data") asks for that access, not for scopes the app has;
// - PostgREST answers Postgres' errors with its own status table (42883, an
//   operator that does not exist, as 404; a missing table, PGRST205, as 404
//   too), each body {"code", "details", "hint", "message"}, and a
//   publishable key asking for the tables' description "Access to schema is
//   forbidden" (Supabase changelog, "Removing access to OpenAPI spec via the
//   anon key"), whichever status it comes with.
TEST(HttpRefusals, ShippedConnectorsWordTheirProvidersRefusals) {
  const std::string supabase_secret =
      "Supabase describes the tables only to a secret key (Access to schema is forbidden). Copy a secret key from "
      "Project Settings, API Keys and reconnect Supabase.";
  const char* schema_forbidden =
      R"({"message":"Access to schema is forbidden","hint":"Accessing the schema via the Data API is only allowed )"
      R"(using a secret API key."})";
  struct Case {
    const char* connector;
    std::uint16_t status;
    std::string body;
    std::string message;
  } cases[] = {
      {"shopify", 200,
       R"({"errors":[{"message":"This app is not approved to access the Customer object. See )"
       R"(https://shopify.dev/docs/apps/launch/protected-customer-data for more details.",)"
       R"("extensions":{"code":"ACCESS_DENIED"}}],"data":{"orders":null}})",
       "Shopify refused access (This app is not approved to access the Customer object. See "
       "https://shopify.dev/docs/apps/launch/protected-customer-data for more details.). The app needs access to "
       "protected customer data, with the name and email fields: enable it for the app in the Dev Dashboard, under "
       "Settings, Access requests."},
      {"shopify", 200,
       R"({"errors":[{"message":"Access denied for orders field. Required access: `read_orders` access scope.",)"
       R"("extensions":{"code":"ACCESS_DENIED"}}]})",
       "Shopify refused access (Access denied for orders field. Required access: `read_orders` access scope.). The "
       "app needs the scopes read_customers, read_products, read_inventory and read_orders."},
      {"supabase", 404,
       R"({"code":"42883","details":null,"hint":"Use an explicit ordering operator or modify the query.",)"
       R"("message":"could not identify an ordering operator for type json"})",
       "Supabase cannot order the table's rows (could not identify an ordering operator for type json). Set Key "
       "columns to columns that tell its rows apart, as table.column."},
      {"supabase", 404,
       R"({"code":"PGRST205","details":null,"hint":null,"message":"Could not find the table 'public.carts' in the )"
       R"(schema cache"})",
       "Supabase has no such table (Could not find the table 'public.carts' in the schema cache). Check the table "
       "names and the schema."},
      {"supabase", 401, schema_forbidden, supabase_secret},
      {"supabase", 403, schema_forbidden, supabase_secret},
      // Snap's envelope ("API Patterns"): an answer of status 200 says in
      // request_status whether it succeeded; a partial one gives its reasons
      // on its items.
      {"snap_ads", 200,
       R"({"request_status":"PARTIAL","request_id":"r1","campaigns":[{"sub_request_status":"SUCCESS",)"
       R"("campaign":{"id":"c1"}},{"sub_request_status":"ERROR","sub_request_error_reason":"Campaign c2 could )"
       R"(not be read"}]})",
       "Snapchat answered only part of the request (Campaign c2 could not be read)."},
      {"snap_ads", 200,
       R"({"request_status":"ERROR","request_id":"r2","debug_message":"Stats are temporarily unavailable",)"
       R"("display_message":"Try again later"})",
       "Snapchat answered the request with an error (Stats are temporarily unavailable)."},
      {"snap_ads", 200, R"({"request_status":"ERROR","request_id":"r3"})",
       "Snapchat answered the request with an error (no reason given)."},
  };
  for (const auto& c : cases) {
    auto shipped = catalog::find(c.connector);
    ASSERT_TRUE(shipped) << c.connector;
    ConnectorFixture f(shipped->manifest, std::nullopt);
    EXPECT_EQ(f.client.refused(c.status, c.body, Json::object(), std::nullopt).error.message, c.message)
        << c.connector << " " << c.status;
  }
}

// A Google Analytics property's day of tokens comes back at midnight Pacific
// time, in winter and in summer.
TEST(HttpRefusals, GoogleAnalyticsDayOfTokensIsWaitedForUntilMidnightPacific) {
  auto shipped = catalog::find("google_analytics_4");
  ASSERT_TRUE(shipped);
  ConnectorFixture f(shipped->manifest, std::nullopt);
  const char* day = R"({"error":{"code":429,"message":"Exhausted property tokens per day for a project per property.",)"
                    R"("status":"RESOURCE_EXHAUSTED"}})";
  struct Case {
    std::int64_t at_ms;
    std::int64_t wait_s;
  } cases[] = {
      {1767311566000, 8 * 3600 + 7 * 60 + 14},  // 2026-01-01 23:52:46 UTC, 15:52:46 in Los Angeles
      {1782900000000, 21 * 3600},               // 2026-07-01 10:00 UTC, 03:00 in Los Angeles
  };
  for (const auto& c : cases) {
    f.clock->set(c.at_ms);
    auto r = f.client.refused(429, day, Json::object(), std::nullopt);
    ASSERT_TRUE(r.wait) << c.at_ms;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*r.wait).count(), c.wait_s) << c.at_ms;
  }
}

// LinkedIn's day of calls comes back at midnight UTC: a refusal waits to it,
// longer than the stream waits, so the stream stops until the next sync.
TEST(HttpRefusals, LinkedInsDayOfCallsIsWaitedForUntilMidnightUtc) {
  auto shipped = catalog::find("linkedin_ads");
  ASSERT_TRUE(shipped);
  ConnectorFixture f(shipped->manifest, std::nullopt);
  f.clock->set(1767312000000 - 90'000);  // 2026-01-01 23:58:30 UTC
  auto soon = f.client.refused(
      429, R"({"status":429,"code":"TOO_MANY_REQUESTS","message":"Resource level throttle APPLICATION DAY limit"})",
      Json::object(), std::nullopt);
  ASSERT_TRUE(soon.wait);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*soon.wait).count(), 90);
  EXPECT_EQ(soon.error.message,
            "LinkedIn's call limit for the day is used up (Resource level throttle APPLICATION DAY limit).");
  f.clock->set(1767312000000 + 3'600'000);  // 01:00 UTC
  auto later = f.client.refused(
      429,
      R"({"status":429,"message":"Resource level throttle MEMBER DAY limit for calls to this resource is reached."})",
      Json::object(), std::nullopt);
  ASSERT_TRUE(later.wait);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*later.wait).count(), 23 * 3600);
  // A throttle that names no day is asked again in a minute.
  auto other = f.client.refused(429, R"({"status":429,"message":"Too many requests"})", Json::object(), std::nullopt);
  ASSERT_TRUE(other.wait);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*other.wait).count(), 60);
  EXPECT_EQ(other.error.message, "LinkedIn's call limit is used up for now (Too many requests).");
}

}  // namespace
