#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include "connector_fixture.hpp"
#include "fake_provider.hpp"
#include "ingest/http/client.hpp"
#include "ingest/http/credentials.hpp"
#include "ingest/http/inflate.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/paginate/page.hpp"
#include "support/gzip.hpp"
#include "support/token_holder.hpp"
#include "test_clock.hpp"
#include "text/case.hpp"

namespace {

using namespace tarvo_ingest;
using namespace std::chrono_literals;
using test_support::Call;
using test_support::ConnectorFixture;
using test_support::FakeProvider;
using test_support::Reply;
using Json = nlohmann::ordered_json;

constexpr const char* kShop =
    "hosts: [api.example.test, other.example.test]\n"
    "http: {base_url: 'https://api.example.test', headers: {X-Shop-Key: '{{ secrets.shop_key }}', X-Plain: v}}\n"
    "auth: {type: api_key, in: query, name: key, value: '{{ secrets.key }}'}\n";

Json header_context() { return Json::parse(R"({"secrets":{"shop_key":"sk","key":"k1"}})"); }

http::Built built(ConnectorFixture& f, std::string_view yaml_request) {
  auto spec = test_support::decode_request(yaml_request);
  auto b = f.client.build(spec, Json::object(), header_context(), paginate::Page{}, nullptr);
  EXPECT_TRUE(b) << (b ? "" : b.error().message);
  return b ? std::move(*b) : http::Built{};
}

http::Expected<http::Answer> dispatch(ConnectorFixture& f, http::Built b) {
  return test_support::run(f.runtime, f.client.dispatch(std::move(b)));
}

TEST(HttpSendStep, FollowsRedirectsByTheirRules) {
  FakeProvider provider;
  ConnectorFixture f(kShop, provider.base_url());
  provider.script([](const Call& c) {
    if (c.path == "/v1/post307") return Reply::redirect(307, "/v1/landed");
    if (c.path == "/v1/post302") return Reply::redirect(302, "/v1/landed");
    if (c.path == "/v1/get303") return Reply::redirect(303, "/v1/landed");
    if (c.path == "/v1/away") return Reply::redirect(302, "https://other.example.test/v1/landed?x=1&key=k1");
    if (c.path == "/v1/near") return Reply::redirect(302, "https://api.example.test/v1/landed?key=k1");
    return Reply::json(200, "{}");
  });
  struct Case {
    const char* request;
    const char* method;     // of the landing request
    const char* body;       // of the landing request
    bool credentials_kept;  // the secret header
    const char* query;      // of the landing request
  } cases[] = {
      {"{method: POST, url: /v1/post307, json: {a: 1}}", "POST", R"({"a":1})", true, ""},
      {"{method: POST, url: /v1/post302, json: {a: 1}}", "GET", "", true, ""},
      {"{url: /v1/get303}", "GET", "", true, ""},
      {"{url: /v1/away}", "GET", "", false, "x=1"},
      {"{url: /v1/near}", "GET", "", true, "key=k1"},
  };
  for (const auto& c : cases) {
    auto before = provider.call_count();
    auto answer = dispatch(f, built(f, c.request));
    ASSERT_TRUE(answer) << c.request << ": " << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    auto calls = provider.calls();
    ASSERT_EQ(calls.size(), before + 2) << c.request;
    const Call& landed = calls.back();
    EXPECT_EQ(landed.path, "/v1/landed") << c.request;
    EXPECT_EQ(landed.method, c.method) << c.request;
    EXPECT_EQ(landed.body, c.body) << c.request;
    if (std::string_view(c.method) == "GET" && std::string_view(c.request).find("POST") != std::string_view::npos) {
      EXPECT_FALSE(landed.has_header("Content-Type")) << c.request;
    }
    EXPECT_EQ(landed.has_header("X-Shop-Key"), c.credentials_kept) << c.request;
    EXPECT_EQ(landed.query, c.query) << c.request;
    EXPECT_TRUE(landed.has_header("X-Plain")) << c.request;
    EXPECT_FALSE(landed.has_header("x-tarvo-logical-host"));
  }
}

TEST(HttpSendStep, RefusesBadRedirects) {
  FakeProvider provider;
  ConnectorFixture f(kShop, provider.base_url());
  provider.script([](const Call& c) {
    if (c.path.starts_with("/hop/")) {
      int n = std::stoi(c.path.substr(5));
      return Reply::redirect(302, "/hop/" + std::to_string(n + 1));
    }
    if (c.path == "/plain") return Reply::redirect(302, "http://api.example.test/x");
    if (c.path == "/outside") return Reply::redirect(302, "https://evil.test/x");
    if (c.path == "/broken") return Reply::redirect(302, "https://[nope/x?secret=1");
    if (c.path == "/nolocation") return Reply{.status = 302};
    return Reply::json(200, "{}");
  });
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"/hop/1", "Shop redirected too many times (more than 5 hops)."},
      {"/plain", "Shop redirected to non-HTTPS URL (http://api.example.test), which is not allowed."},
      {"/outside", "Shop redirected to evil.test, which is not in its hosts."},
      {"/broken", "Shop redirected to an invalid URL: https://[nope/x."},
  };
  for (const auto& c : cases) {
    auto before = provider.call_count();
    auto answer = dispatch(f, built(f, std::string("{url: ") + c.url + "}"));
    ASSERT_FALSE(answer) << c.url;
    EXPECT_EQ(answer.error().message, c.error);
    EXPECT_EQ(answer.error().kind, error::ErrorKind::Config);
    if (std::string_view(c.url) == "/hop/1") {
      EXPECT_EQ(provider.call_count() - before, 6u);  // five followed
    }
  }
  auto kept = dispatch(f, built(f, "{url: /nolocation}"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
}

// The first page's next link written relative to it (from the site's root,
// a query alone, or a path beside it) is on the request's own address, where
// it failed as "… is not a URL." (with a blank for a query alone); any other
// next address is taken as it is, and is held to the hosts as before.
TEST(HttpSendStep, ARelativeNextLinkIsOnTheRequestsAddress) {
  ConnectorFixture f(kShop, std::nullopt);
  struct Case {
    const char* request;
    const char* next;
    const char* address;  // or the error
  } cases[] = {
      {"{url: /wiki/api/v2/pages}", "/wiki/api/v2/pages?cursor=2",
       "https://api.example.test/wiki/api/v2/pages?cursor=2"},
      {"{url: 'https://other.example.test/v1/pages'}", "/v1/pages?cursor=2",
       "https://other.example.test/v1/pages?cursor=2"},
      {"{url: /a}", "https://other.example.test/b?c=1", "https://other.example.test/b?c=1"},
      {"{url: /a}", "//elsewhere.test/b", "The connector tried to call elsewhere.test, which is not in its hosts."},
      {"{url: /v1/pages/list}", "next?cursor=2", "https://api.example.test/v1/pages/next?cursor=2"},
      {"{url: /v1/pages}", "?cursor=2", "https://api.example.test/v1/pages?cursor=2"},
  };
  for (const auto& c : cases) {
    auto spec = test_support::decode_request(c.request);
    paginate::Page next{.url = std::string(c.next)};
    auto b = f.client.build(spec, Json::object(), header_context(), next, nullptr);
    EXPECT_EQ(b ? b->request.url.substr(0, b->request.url.find("&key=")) : b.error().message, c.address) << c.next;
  }
}

TEST(HttpSendStep, PlainHttpGoesOnlyToTheOverrideOrigin) {
  FakeProvider provider;
  ConnectorFixture local("hosts: [api.example.test]\nhttp: {base_url: 'http://api.example.test'}\n",
                         provider.base_url());
  provider.script([](const Call& c) {
    if (c.path == "/a") return Reply::redirect(302, "http://api.example.test/b");
    return Reply::json(200, "{}");
  });
  auto followed = dispatch(local, built(local, "{url: /a}"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(provider.calls().back().path, "/b");

  ConnectorFixture ordinary("hosts: [api.example.test]\nhttp: {base_url: 'http://api.example.test'}\n", std::nullopt);
  auto spec = test_support::decode_request("{url: /a}");
  auto refused = ordinary.client.build(spec, Json::object(), Json::object(), paginate::Page{}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "The connector tried to call http://api.example.test/a over plain http, which is not allowed.");
  paginate::Page next_page{.url = "http://api.example.test/next?token=t"};
  auto next = ordinary.client.build(spec, Json::object(), Json::object(), next_page, nullptr);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message,
            "The connector tried to call http://api.example.test/next over plain http, which is not allowed.");
}

TEST(HttpSendStep, APublicClientRefusesLoopbackAndPrivateLiterals) {
  ConnectorFixture f("hosts: ['127.0.0.1', '10.0.0.1']\n", std::nullopt);
  auto spec = test_support::decode_request("{url: 'https://10.0.0.1/x'}");
  auto b = f.client.build(spec, Json::object(), Json::object(), paginate::Page{}, nullptr);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "Refused connection to private or local address 10.0.0.1.");
}

// A name whose lookup leads to a private or local address is refused as
// that address written in the URL is, with no request made: no retry, and
// not a word of the internet connection, which a sync said for a minute of
// retries.
TEST(HttpSendStep, ANameThatLeadsToAPrivateAddressIsRefusedAsTheAddressIs) {
  FakeProvider provider;
  struct Case {
    http::Addresses found;
    std::string message;
  } cases[] = {
      {{"127.0.0.1"}, "Refused connection to private or local address 127.0.0.1 (the address of localhost.test)."},
      {{"93.184.216.34", "169.254.169.254"},
       "Refused connection to private or local address 169.254.169.254 (the address of localhost.test)."},
      {{"::1"}, "Refused connection to private or local address [::1] (the address of localhost.test)."},
  };
  for (const auto& c : cases) {
    auto lookup = std::make_shared<http::PublicDnsResolver>([&](const std::string&) { return c.found; });
    auto transport = http::Transport::create(test_support::runtime(), {.public_only = true, .resolver = lookup});
    http::Request r{.method = "GET", .url = "http://localhost.test:" + std::to_string(provider.port()) + "/x"};
    auto answer = test_support::run(test_support::runtime(), transport->perform(r));
    ASSERT_FALSE(answer);
    ASSERT_TRUE(answer.error().reader) << http::with_causes(answer.error());
    EXPECT_EQ(answer.error().reader->message, c.message);
    EXPECT_EQ(answer.error().reader->kind, tarvo_ingest::error::ErrorKind::Config) << "a refusal is not retried";
    EXPECT_NE(http::with_causes(answer.error()).find("refused private or local address"), std::string::npos);
  }
  EXPECT_EQ(provider.call_count(), 0u);
}

TEST(HttpSendStep, KeepsOneConnectionAcrossRequests) {
  FakeProvider provider;
  ConnectorFixture f(kShop, provider.base_url());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(dispatch(f, built(f, "{url: /v1/x}")));
  EXPECT_EQ(provider.connections(), 1u);
}

// Transfers of one connection reuse curl's handles: whatever one request set
// (method, body, headers, time-out) must be gone from the next one.
TEST(HttpTransport, AReusedHandleCarriesNothingOfTheRequestBefore) {
  FakeProvider provider;
  ConnectorFixture f(kShop, provider.base_url());
  auto& transport = *f.client.transport;
  const std::string url = provider.base_url() + "/v1/x";
  struct Case {
    http::Request before;
    std::string method_seen;
  };
  std::vector<Case> cases;
  cases.push_back({{.method = "POST",
                    .url = url,
                    .headers = {{"X-Key", "k1"}, {"Content-Type", "text/plain"}},
                    .body = std::string("one=1"),
                    .timeout = std::chrono::milliseconds(5000)},
                   "POST"});
  cases.push_back({{.method = "PUT", .url = url, .headers = {{"X-Key", "k2"}}, .body = std::string("two")}, "PUT"});
  cases.push_back({{.method = "DELETE", .url = url, .headers = {{"Accept-Encoding", "identity"}}}, "DELETE"});
  cases.push_back({{.method = "HEAD", .url = url}, "HEAD"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method_seen);
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(test_support::run(f.runtime, transport.perform(c.before)));
      auto after = test_support::run(f.runtime, transport.perform({.method = "GET", .url = url}));
      ASSERT_TRUE(after);
      EXPECT_EQ(after->status, 200);
    }
    auto calls = provider.calls();
    ASSERT_GE(calls.size(), 2u);
    const Call& first = calls[calls.size() - 2];
    const Call& next = calls.back();
    EXPECT_EQ(first.method, c.method_seen);
    EXPECT_EQ(next.method, "GET");
    EXPECT_EQ(next.body, "");
    EXPECT_FALSE(next.has_header("X-Key"));
    EXPECT_FALSE(next.has_header("Content-Type"));
    EXPECT_FALSE(next.has_header("Content-Length"));
    EXPECT_FALSE(next.has_header("Expect"));
    // The client's own choices are back: its agent and the encodings it reads.
    EXPECT_EQ(next.header("User-Agent"), "TarvoLocal/0.1.0");
    EXPECT_NE(next.header("Accept-Encoding").find("gzip"), std::string::npos);
  }
  // Every request above went over the one connection.
  EXPECT_EQ(provider.connections(), 1u);
}

// A GET's handle serves the next request without a reset: nothing of the
// GET before (its time-out, its lines, its own encoding) goes with it.
TEST(HttpTransport, AGetAfterAGetCarriesNothingOfTheOneBefore) {
  FakeProvider provider;
  ConnectorFixture f(kShop, provider.base_url());
  auto& transport = *f.client.transport;
  const std::string url = provider.base_url() + "/v1/x";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto before = test_support::run(
        f.runtime,
        transport.perform({.method = "GET",
                           .url = url,
                           .headers = {{"X-Key", "k1"}, {"User-Agent", "Mine/1"}, {"Accept-Encoding", "identity"}},
                           .timeout = std::chrono::milliseconds(250)}));
    ASSERT_TRUE(before);
    // Slower than the time-out before: only a time-out of its own could stop it.
    provider.then(Reply{.status = 200, .pieces = {"a", "b"}, .gap = 300ms});
    auto after = test_support::run(f.runtime, transport.perform({.method = "GET", .url = url}));
    ASSERT_TRUE(after) << after.error().text;
    EXPECT_EQ(after->body.text(), "ab");
    const Call next = provider.calls().back();
    EXPECT_FALSE(next.has_header("X-Key"));
    EXPECT_EQ(next.header("User-Agent"), "TarvoLocal/0.1.0");
    EXPECT_NE(next.header("Accept-Encoding").find("gzip"), std::string::npos);
  }
  EXPECT_EQ(provider.connections(), 1u);
}

// Each address goes out as curl reads it, whatever address the transfer
// before had: the target and Host line sent, credentials in the address,
// dot segments, fragments, an address curl refuses, and the same address
// again after others.
TEST(HttpTransport, SendsEachAddressAsCurlReadsItWhateverCameBefore) {
  FakeProvider provider;
  const std::string base = provider.base_url();
  const std::string host = base.substr(std::string("http://").size());
  struct Case {
    std::string url;
    const char* target;  // none: refused before anything is sent
    const char* authorization = "";
  };
  const Case cases[] = {
      {base + "/v1/x", "/v1/x"},
      {base + "/v1/x", "/v1/x"},
      {base + "/v1/x?a=1&b=%20c+d", "/v1/x?a=1&b=%20c+d"},
      {base + "/v1/%2E%2E/y", "/v1/%2E%2E/y"},
      {base + "/v1/./a/../b", "/v1/b"},
      {base + "/v1/x#part", "/v1/x"},
      {"http://u:p@" + host + "/v1/signed", "/v1/signed", "Basic dTpw"},
      {base + "/v1/x?", "/v1/x?"},
      {base, "/"},
      {"HTTP://" + host + "/Up?Q=1", "/Up?Q=1"},
      {base + "/v1/a b", nullptr},
      {base + "/v1/x?a=1&b=%20c+d", "/v1/x?a=1&b=%20c+d"},
      {base + "/v1/x", "/v1/x"},
  };
  auto& rt = test_support::runtime();
  auto transport = http::Transport::create(rt, {.public_only = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t before = provider.calls().size();
    auto answer = test_support::run(rt, transport->perform({.method = "GET", .url = c.url}));
    if (!c.target) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(provider.calls().size(), before);
      continue;
    }
    ASSERT_TRUE(answer) << http::with_causes(answer.error());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->url, c.url);
    const auto calls = provider.calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().target, c.target);
    EXPECT_EQ(calls.back().header("Host"), host);
    EXPECT_EQ(calls.back().header("Authorization"), c.authorization);
  }
  // Transfers under way at once, each to its own address, over one
  // transport: each provider call is the one its request asked for.
  std::vector<std::thread> senders;
  std::atomic<int> right{0};
  for (int i = 0; i < 6; ++i) {
    senders.emplace_back([&, i] {
      const std::string path = "/v1/at/" + std::to_string(i % 3) + "?n=" + std::to_string(i);
      auto answer = test_support::run(rt, transport->perform({.method = "GET", .url = base + path}));
      if (answer && answer->status == 200 && answer->url == base + path) ++right;
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(right.load(), 6);
  std::vector<std::string> targets;
  for (const auto& call : provider.calls()) {
    if (call.path.starts_with("/v1/at/")) targets.push_back(call.target);
  }
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1/at/0?n=0", "/v1/at/0?n=3", "/v1/at/1?n=1", "/v1/at/1?n=4",
                                               "/v1/at/2?n=2", "/v1/at/2?n=5"}));
}

// The client names itself and the encodings it reads once each, unless the
// request names its own; a gzip answer arrives decoded only when the client
// chose the encodings.
TEST(HttpTransport, SendsItsAgentAndEncodingsOnceAndDecodesWhatItAskedFor) {
  FakeProvider provider;
  const std::string json = R"({"items":[1,2,3]})";
  provider.script([&](const Call&) {
    Reply r = Reply::json(200, test::gzip(json));
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  ConnectorFixture f(kShop, provider.base_url());
  const std::string url = provider.base_url() + "/v1/x";
  auto count = [](const Call& c, std::string_view name) {
    return std::count_if(c.headers.begin(), c.headers.end(),
                         [&](const auto& h) { return text::iequals(h.first, name); });
  };
  auto plain = test_support::run(f.runtime, f.client.transport->perform({.method = "GET", .url = url}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body.text(), json);
  auto own = test_support::run(
      f.runtime,
      f.client.transport->perform(
          {.method = "GET", .url = url, .headers = {{"user-agent", "Mine/1"}, {"Accept-Encoding", "identity"}}}));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->body.text(), test::gzip(json));
  auto calls = provider.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(count(calls[0], "User-Agent"), 1);
  EXPECT_EQ(calls[0].header("User-Agent"), "TarvoLocal/0.1.0");
  EXPECT_EQ(count(calls[0], "Accept-Encoding"), 1);
  EXPECT_NE(calls[0].header("Accept-Encoding").find("gzip"), std::string::npos);
  EXPECT_EQ(count(calls[1], "User-Agent"), 1);
  EXPECT_EQ(calls[1].header("User-Agent"), "Mine/1");
  EXPECT_EQ(count(calls[1], "Accept-Encoding"), 1);
  EXPECT_EQ(calls[1].header("Accept-Encoding"), "identity");
}

TEST(HttpTransport, ABodyOfDeclaredLengthArrivesAsOnePiece) {
  FakeProvider provider;
  Reply slow = Reply::json(200, "");
  slow.pieces = {"[1,", "22,", "333]"};
  slow.gap = std::chrono::milliseconds(20);
  provider.then(slow);
  ConnectorFixture f(kShop, provider.base_url());
  auto answer = test_support::run(f.runtime,
                                  f.client.transport->perform({.method = "GET", .url = provider.base_url() + "/v1/x"}));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->body.pieces.size(), 1u);
  EXPECT_EQ(answer->body.pieces[0], "[1,22,333]");
  EXPECT_EQ(answer->body.size, 10u);
}

// A transfer that fails after the answer's head (its body cut, or the
// request's time-out while the body came) keeps that head: an answer came.
// One that fails before any head keeps none.
TEST(HttpTransport, AFailureAfterTheHeadKeepsTheHead) {
  struct Case {
    Reply reply;
    std::optional<std::uint16_t> status;  // none: no head kept
  } cases[] = {
      {Reply::cut(201, "{\"a\":", {{"X-Seen", "1"}}), 201},
      {Reply::stalled(404, "{", {{"X-Seen", "1"}}), 404},
      {Reply{.hang_up = true}, std::nullopt},
  };
  FakeProvider provider;
  ConnectorFixture f(kShop, provider.base_url());
  for (const auto& c : cases) {
    provider.then(c.reply);
    // Long enough for the head, which comes at once; a stalled body ends with it.
    auto answer = test_support::run(
        f.runtime, f.client.transport->perform({.method = "GET", .url = provider.base_url() + "/v1/x", .timeout = 2s}));
    ASSERT_FALSE(answer) << c.reply.status;
    const auto& head = answer.error().head;
    ASSERT_EQ(head.has_value(), c.status.has_value()) << c.reply.status << ": " << http::with_causes(answer.error());
    if (!head) continue;
    EXPECT_EQ(head->status, *c.status);
    const bool seen = std::ranges::any_of(head->headers, [](const auto& h) { return h.first == "X-Seen"; });
    EXPECT_TRUE(seen) << c.reply.status;
  }
}

struct Sender {
  ConnectorFixture& f;
  manifest::RequestSpec spec;
  http::Expected<http::Reply> operator()(bool resend = true) {
    auto build = [this]() { return f.client.build(spec, Json::object(), header_context(), paginate::Page{}, nullptr); };
    return test_support::run(f.runtime, f.client.send(Json::object(), build, spec.budget, false, resend));
  }
};

// A header HTTP refuses is never sent: a value the source's keys fill is
// the user's to mend, a name only the connector file's.
TEST(HttpSendLoop, AHeaderHttpRefusesIsNotSentAndSaysWhoseItIs) {
  struct Case {
    const char* headers;
    const char* key;
    error::ErrorKind kind;
    const char* message;
  } cases[] = {
      {"{X-Shop-Key: '{{ secrets.shop_key }}'}", "sk_1\r\nX-Injected: yes", error::ErrorKind::Config,
       "building a request: the X-Shop-Key header would hold a line break or another control character; enter the "
       "source's keys and settings again without one"},
      {"{'X Shop': '{{ secrets.shop_key }}'}", "sk_1", error::ErrorKind::Internal,
       "building a request: invalid HTTP header name"},
  };
  for (const auto& c : cases) {
    FakeProvider provider;
    ConnectorFixture f(fmt::format("hosts: [api.example.test]\nhttp: {{base_url: 'https://api.example.test', headers: "
                                   "{}}}\n",
                                   c.headers),
                       provider.base_url());
    provider.script([](const Call&) { return Reply::json(200, R"({"ok":true})"); });
    auto spec = test_support::decode_request("{url: /v1/items}");
    Json secrets = {{"secrets", {{"shop_key", c.key}}}};
    auto build = [&]() { return f.client.build(spec, Json::object(), secrets, paginate::Page{}, nullptr); };
    auto reply = test_support::run(f.runtime, f.client.send(Json::object(), build, spec.budget, false, true));
    ASSERT_FALSE(reply) << c.headers;
    EXPECT_EQ(reply.error().kind, c.kind);
    EXPECT_EQ(reply.error().message, c.message);
    EXPECT_EQ(provider.call_count(), 0u);
  }
}

TEST(HttpSendLoop, SendsAgainAfterAThrottleWithTheLimiterWait) {
  FakeProvider provider;
  ConnectorFixture f(kShop, provider.base_url());
  provider.then(Reply{.status = 429, .headers = {{"Retry-After", "7"}}, .body = "slow down"});
  provider.then(Reply{.status = 429, .body = "slow down"});
  provider.script([](const Call&) { return Reply::json(200, R"({"ok":true})"); });
  Sender send{f, test_support::decode_request("{url: /v1/items}")};
  auto reply = send();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->answer.status, 200);
  EXPECT_EQ(provider.call_count(), 3u);
  auto stats = f.limits.stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].first, "Shop's limit");
  EXPECT_EQ(stats[0].second.requests, 3u);
  EXPECT_EQ(stats[0].second.throttles, 2u);
  // 7 s asked for, then the back-off of the second throttle in a row (10 s).
  EXPECT_GE(stats[0].second.waited_ms, 17'000u);
  EXPECT_EQ(f.counters.requests.load(), 3u);
}

TEST(HttpSendLoop, EachRequestCountsAgainstTheBudgetItsOwnContextRenders) {
  FakeProvider provider;
  ConnectorFixture f(
      std::string(kShop) +
          "limits:\n"
          "  budgets:\n"
          "    ads: {key: '{{ config.account }}', rules: [{requests: 100, per: second}, {concurrent: 2}]}\n"
          "    named: {label: 'Ads reads', key: k, rules: [{requests: 50, per: minute}]}\n",
      provider.base_url());
  provider.script([](const Call&) { return Reply::json(200, R"({"ok":true})"); });
  auto send = [&](const char* budget, const char* account) {
    auto spec = test_support::decode_request("{url: /v1/items}");
    Json context = {{"config", {{"account", account}}}};
    auto build = [&]() { return f.client.build(spec, context, header_context(), paginate::Page{}, nullptr); };
    std::optional<std::string> name;
    if (budget) name = budget;
    auto reply = test_support::run(f.runtime, f.client.send(context, build, name, false, true));
    EXPECT_TRUE(reply) << reply.error().message;
  };
  // Pages of two accounts in turn, a budget with its own label and the
  // connector's default budget between them.
  for (const auto& [budget, account] : std::vector<std::pair<const char*, const char*>>{{"ads", "act_1"},
                                                                                        {"ads", "act_2"},
                                                                                        {"ads", "act_1"},
                                                                                        {"named", "act_1"},
                                                                                        {nullptr, "act_1"},
                                                                                        {"ads", "act_1"},
                                                                                        {"ads", "act_2"}}) {
    send(budget, account);
  }
  const limits::Rules ads{.rates = {{100, 1000}}, .concurrent = 2u};
  const limits::Rules named{.rates = {{50, 60'000}}, .concurrent = std::nullopt};
  struct Case {
    const char* key;
    const limits::Rules* rules;
    std::uint32_t used;
  } cases[] = {{"shop/ads/act_1", &ads, 3}, {"shop/ads/act_2", &ads, 2}, {"shop/named/k", &named, 1}};
  for (const auto& c : cases) {
    auto usage = f.limiter->usage(c.key, *c.rules, f.store);
    ASSERT_EQ(usage.windows.size(), 1u) << c.key;
    EXPECT_EQ(usage.windows[0].used, c.used) << c.key;
  }
  auto stats = f.limits.stats();
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].first, "Shop's ads limit");
  EXPECT_EQ(stats[0].second.requests, 5u);
  EXPECT_EQ(stats[1].first, "Ads reads");
  EXPECT_EQ(stats[1].second.requests, 1u);
  EXPECT_EQ(stats[2].first, "Shop's limit");
  EXPECT_EQ(stats[2].second.requests, 1u);
  EXPECT_EQ(provider.call_count(), 7u);
}

TEST(HttpSendLoop, ABudgetKeyThatDoesNotRenderRefusesEveryRequest) {
  FakeProvider provider;
  ConnectorFixture f(
      std::string(kShop) + "limits: {budgets: {ads: {key: '{{ config.account | no_such_filter }}', rules: []}}}\n",
      provider.base_url());
  provider.script([](const Call&) { return Reply::json(200, R"({"ok":true})"); });
  auto spec = test_support::decode_request("{url: /v1/items}");
  Json context = {{"config", {{"account", "act_1"}}}};
  auto build = [&]() { return f.client.build(spec, context, header_context(), paginate::Page{}, nullptr); };
  std::string first;
  for (int i = 0; i < 2; ++i) {
    auto reply = test_support::run(f.runtime, f.client.send(context, build, std::string("ads"), false, true));
    ASSERT_FALSE(reply);
    if (i == 0) first = reply.error().message;
    EXPECT_EQ(reply.error().message, first);
    EXPECT_FALSE(first.empty());
  }
  EXPECT_EQ(provider.call_count(), 0u);
}

TEST(HttpSendLoop, GivesUpAfterTwentyResendsAndNeverResendsAPost) {
  FakeProvider provider;
  ConnectorFixture f(std::string(kShop) + "errors: {max_wait_seconds: 300}\n", provider.base_url());
  provider.script([](const Call&) { return Reply{.status = 429, .body = "{\"message\":\"busy\"}"}; });
  Sender get{f, test_support::decode_request("{url: /v1/items}")};
  auto refused = get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(provider.call_count(), 21u);
  EXPECT_EQ(refused.error().kind, error::ErrorKind::RateLimit);
  EXPECT_EQ(refused.error().status, 429);
  EXPECT_EQ(refused.error().message, "Shop returned 429: {\"message\":\"busy\"}");

  Sender post{f, test_support::decode_request("{method: POST, url: /v1/items}")};
  auto once = post(false);
  ASSERT_FALSE(once);
  EXPECT_EQ(provider.call_count(), 22u);
}

TEST(HttpSendLoop, AWaitLongerThanAllowedStopsTheStreamUntilTheNextSync) {
  FakeProvider provider;
  ConnectorFixture f(std::string(kShop) + "errors: {max_wait_seconds: 300}\n", provider.base_url());
  provider.then(Reply{.status = 429, .headers = {{"Retry-After", "300"}}});
  provider.then(Reply{.status = 429, .headers = {{"Retry-After", "301"}}, .body = "Too many..."});
  Sender send{f, test_support::decode_request("{url: /v1/items}")};
  auto stopped = send();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(provider.call_count(), 2u);
  EXPECT_TRUE(stopped.error().later);
  EXPECT_FALSE(stopped.error().status);
  EXPECT_EQ(stopped.error().message,
            "Shop asks to wait 6 minutes before more requests: Shop returned 429: Too many. The next sync goes on from "
            "here.");
}

// The longest wait is held in whole seconds: a rule's wait a fraction past
// it is waited out, and the request sent again, where the cooldown it left
// was found longer than allowed and the stream stopped.
TEST(HttpSendLoop, AWaitPastTheLongestOnlyByAFractionIsWaitedOut) {
  struct Case {
    const char* wait;
    std::size_t calls;
    bool sent;
  } cases[] = {
      {"300.5", 2, true},
      {"300", 2, true},
      {"301", 1, false},
  };
  for (const auto& c : cases) {
    FakeProvider provider;
    ConnectorFixture f(
        std::string(kShop) + fmt::format("errors: {{max_wait_seconds: 300, rules: [{{status: [429], category: "
                                         "rate_limit, wait_seconds: '{}'}}]}}\n",
                                         c.wait),
        provider.base_url());
    provider.then(Reply{.status = 429, .body = "busy"});
    provider.script([](const Call&) { return Reply::json(200, R"({"ok":true})"); });
    Sender send{f, test_support::decode_request("{url: /v1/items}")};
    auto reply = send();
    EXPECT_EQ(bool(reply), c.sent) << c.wait << ": " << (reply ? "" : reply.error().message);
    EXPECT_EQ(provider.call_count(), c.calls) << c.wait;
    if (!c.sent && !reply) {
      EXPECT_TRUE(reply.error().later) << c.wait;
    }
  }
}

// A wait past the hour a Retry-After is held to (Xero's day limit, "OAuth
// 2.0 API limits") is named as the provider asked for it, where the
// sentence said "60 minutes".
TEST(HttpSendLoop, AWaitPastTheHourIsNamedAsAsked) {
  FakeProvider provider;
  ConnectorFixture f(std::string(kShop) + "errors: {max_wait_seconds: 300}\n", provider.base_url());
  provider.then(Reply{.status = 429, .headers = {{"Retry-After", "40000"}}, .body = "Day limit"});
  Sender send{f, test_support::decode_request("{url: /v1/items}")};
  auto day = send();
  ASSERT_FALSE(day);
  EXPECT_TRUE(day.error().later);
  EXPECT_EQ(day.error().message,
            "Shop asks to wait 667 minutes before more requests: Shop returned 429: Day limit. The next sync goes on "
            "from here.");
}

// The cooldown such a refusal leaves lasts as long as the provider asked:
// the next request, of another stream or the next sync, stops naming the
// wait that is left of it, where the cooldown was held to the hour and the
// request said "asks to wait 60 minutes" of a day's limit.
TEST(HttpSendLoop, AWaitPastTheHourCoolsTheBudgetDownForAllOfIt) {
  FakeProvider provider;
  ConnectorFixture f(std::string(kShop) + "errors: {max_wait_seconds: 300}\n", provider.base_url());
  provider.then(Reply{.status = 429, .headers = {{"Retry-After", "40000"}}, .body = "Day limit"});
  provider.script([](const Call&) { return Reply::json(200, R"({"ok":true})"); });
  Sender send{f, test_support::decode_request("{url: /v1/items}")};
  ASSERT_FALSE(send());
  auto next = send();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().later);
  EXPECT_EQ(next.error().message,
            "Shop asks to wait 667 minutes before more requests: its limit is used up. The next sync goes on from "
            "here.");
  EXPECT_EQ(provider.call_count(), 1u);
}

// A request of another stream that finds the budget cooling down for longer
// than a refusal may ask to wait (the day a provider's daily quota asks
// for, held to an hour) stops as the refusal did, and sends nothing: it
// waited the cooldown out, keeping the sync running for that hour.
TEST(HttpSendLoop, ACooldownLongerThanAllowedStopsTheNextRequestToo) {
  FakeProvider provider;
  ConnectorFixture f(std::string(kShop) + "errors: {max_wait_seconds: 300}\n", provider.base_url());
  provider.then(Reply{.status = 429, .headers = {{"Retry-After", "86400"}}, .body = "Quota exhausted for the day"});
  provider.script([](const Call&) { return Reply::json(200, R"({"ok":true})"); });
  Sender send{f, test_support::decode_request("{url: /v1/items}")};
  auto first = send();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().later);
  auto held = [&] {
    auto s = f.limiter->state("shop/_/src-1", {}, f.store);
    std::lock_guard l(s->mutex);
    return std::pair{s->state.cooldown_until, s->state.consecutive_throttles};
  };
  const auto refused = held();
  EXPECT_EQ(refused.second, 1u);
  auto next = send();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().later);
  // Stopped by the cooldown it found, the request was refused by nobody: the
  // next back-off still counts one throttle, and the cooldown stays as it was.
  EXPECT_EQ(held(), refused);
  EXPECT_TRUE(next.error().message.starts_with("Shop asks to wait ")) << next.error().message;
  EXPECT_TRUE(
      next.error().message.ends_with(" minutes before more requests: its limit is used up. The next sync goes on "
                                     "from here."))
      << next.error().message;
  EXPECT_EQ(provider.call_count(), 1u);
}

// A manifest's own slowing down is pacing: its wait is waited out, even
// when it is longer than a refusal may ask.
TEST(HttpSendLoop, AManifestsSlowingDownIsWaitedOutPastTheLongestWait) {
  FakeProvider provider;
  ConnectorFixture f(std::string(kShop) +
                         "errors: {max_wait_seconds: 300}\n"
                         "limits: {slow_down: [{when: \"headers['x-left'] == '0'\", wait_seconds: 600}]}\n",
                     provider.base_url());
  provider.then(Reply{.status = 200, .headers = {{"x-left", "0"}}, .body = R"({"ok":true})"});
  provider.script([](const Call&) { return Reply::json(200, R"({"ok":true})"); });
  Sender send{f, test_support::decode_request("{url: /v1/items}")};
  ASSERT_TRUE(send());
  auto next = send();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(provider.call_count(), 2u);
}

// The budget's own rate rules are waited out whatever the longest wait for
// a provider: only a provider's cooldown stops the stream.
TEST(HttpSendLoop, ARateRuleOfTheBudgetIsWaitedOutPastTheLongestWait) {
  FakeProvider provider;
  ConnectorFixture f(std::string(kShop) +
                         "errors: {max_wait_seconds: 300}\n"
                         "limits: {budgets: {hourly: {key: k, rules: [{requests: 1, per: hour}]}}}\n",
                     provider.base_url());
  provider.script([](const Call&) { return Reply::json(200, R"({"ok":true})"); });
  Sender send{f, test_support::decode_request("{url: /v1/items, budget: hourly}")};
  ASSERT_TRUE(send());
  auto second = send();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(provider.call_count(), 2u);
}

TEST(HttpSendLoop, WaitsOfOneRequestAreBoundedWithoutAMaximum) {
  FakeProvider provider;
  ConnectorFixture f(kShop, provider.base_url());
  f.client.default_wait_bound = 60s;
  provider.script([](const Call&) {
    return Reply{.status = 429, .headers = {{"Retry-After", "3600"}}, .body = "wait"};
  });
  Sender send{f, test_support::decode_request("{url: /v1/items}")};
  auto stopped = send();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(provider.call_count(), 1u);
  EXPECT_TRUE(stopped.error().later);
}

class TestCredentials final : public test_support::FixedTokens {
 public:
  TestCredentials() : FixedTokens("old") {}
  boost::asio::awaitable<std::expected<void, error::IngestError>> fresh(std::optional<std::string> refused) override {
    if (refused) {
      ++renewals;
      if (fail_renewal) co_return std::unexpected(error::IngestError{error::ErrorKind::Credential, "Renewal failed."});
      set_token("new");
    }
    co_return std::expected<void, error::IngestError>{};
  }
  std::atomic<int> renewals{0};
  bool fail_renewal = false;
};

TEST(HttpSendLoop, RenewsARefusedTokenOnce) {
  FakeProvider provider;
  ConnectorFixture f(
      "hosts: [api.example.test]\nhttp: {base_url: 'https://api.example.test'}\n"
      "auth: {type: refresh_token, token_url: 'https://api.example.test/t', client_id: c, "
      "refresh_token: r}\n",
      provider.base_url());
  auto creds = std::make_shared<TestCredentials>();
  f.client.credentials = creds;
  provider.script([](const Call& c) {
    if (c.header("Authorization") == "Bearer new") return Reply::json(200, "{}");
    return Reply{.status = 401, .body = "expired"};
  });
  Sender send{f, test_support::decode_request("{url: /v1/me}")};
  auto reply = send();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(creds->renewals.load(), 1);
  EXPECT_EQ(provider.call_count(), 2u);

  creds->set_token("other");
  creds->fail_renewal = true;
  auto failed = send();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Renewal failed.");  // the first error had status 401
}

struct Pressure final : memory::MachineFacts {
  std::atomic<std::uint32_t> level{4};
  std::optional<std::uint64_t> memory_size() const override { return 8ull << 30; }
  std::optional<std::uint32_t> pressure_level() const override { return level.load(); }
  std::optional<std::uint64_t> footprint() const override { return std::nullopt; }
};

// Sets the job's cancel flag once `ready` holds.
std::thread cancel_when(ConnectorFixture& f, std::function<bool()> ready) {
  return std::thread([&f, ready = std::move(ready)] {
    while (!ready()) std::this_thread::yield();
    f.cancel->store(true);
  });
}

TEST(HttpSendLoop, ACancelledJobStopsWaitingForMemoryAndForTheLimiter) {
  FakeProvider provider;
  ConnectorFixture f(std::string(kShop) + "limits: {budgets: {api: {key: k, rules: [{concurrent: 1}]}}}\n",
                     provider.base_url());
  f.clock->freeze(true);
  Pressure pressure;
  f.client.machine = &pressure;
  f.client.memory = memory::JobMemory::create(rt::executor(f.runtime), 64ull << 20);
  Sender send{f, test_support::decode_request("{url: /v1/items}")};
  {
    auto waiter = cancel_when(f, [&] { return f.client.memory->paused(); });
    auto r = send();
    waiter.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Canceled.");
    EXPECT_FALSE(f.client.memory->paused());
  }
  pressure.level = 1;
  f.cancel->store(false);
  {
    // The provider's cooldown holds the request; the frozen clock never ends it.
    f.limiter->throttled("shop/_/src-1", {}, f.store, 3600s);
    auto waiter = cancel_when(f, [&] { return f.limits.waiting().has_value(); });
    auto r = send();
    waiter.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, error::ErrorKind::Canceled);
  }
  f.cancel->store(false);
  {
    // A budget's only concurrency permit is held by an earlier answer.
    Sender api{f, test_support::decode_request("{url: /v1/items, budget: api}")};
    f.clock->freeze(false);
    f.clock->advance(3601s);
    auto first = api();
    ASSERT_TRUE(first) << first.error().message;
    auto waiter = cancel_when(f, [&] { return f.limits.waiting().has_value(); });
    auto start = std::chrono::steady_clock::now();
    auto r = api();
    waiter.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Canceled.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  EXPECT_EQ(provider.call_count(), 1u);
}

}  // namespace

#include "test_authority.hpp"

namespace {

TEST(HttpTls, TrustsATestAuthorityOnlyWhenTold) {
  test_support::TestAuthority ca;
  test_support::FakeProvider provider(&ca);
  provider.script([](const Call&) { return Reply::json(200, R"({"secure":true})"); });
  auto& rt = test_support::runtime();
  http::Request r{.method = "GET", .url = provider.base_url() + "/v1/x"};
  auto untrusted = http::Transport::create(rt, {.public_only = false});
  auto refused = test_support::run(rt, untrusted->perform(r));
  ASSERT_FALSE(refused);
  EXPECT_EQ(provider.call_count(), 0u);
  http::trust_test_authority(ca.ca_file());
  auto trusted = http::Transport::create(rt, {.public_only = false});
  http::trust_test_authority("");
  auto answer = test_support::run(rt, trusted->perform(r));
  ASSERT_TRUE(answer) << http::with_causes(answer.error());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body.text(), R"({"secure":true})");
}

}  // namespace

namespace {

TEST(HttpSendLoop, ServerErrorsAreSentAgainOnlyWhenARuleCallsThemALimit) {
  FakeProvider provider;
  ConnectorFixture f(
      std::string(kShop) + "errors: {max_wait_seconds: 600, rules: [{status: [503], category: rate_limit}]}\n",
      provider.base_url());
  provider.then(Reply{.status = 503, .body = "busy"});
  provider.then(Reply{.status = 503, .body = "busy"});
  provider.then(Reply::json(200, "{}"));
  Sender send{f, test_support::decode_request("{url: /v1/items}")};
  auto ok = send();
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(provider.call_count(), 3u);

  provider.then(Reply{.status = 500, .body = "broken"});
  auto failed = send();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, error::ErrorKind::Server);
  EXPECT_EQ(failed.error().message, "Shop returned 500: broken");
  EXPECT_EQ(provider.call_count(), 4u);
}

}  // namespace

#include <future>

namespace {

TEST(HttpSendLoop, ACancelledJobStopsWaitingForTheAnswer) {
  FakeProvider provider;
  ConnectorFixture f(kShop, provider.base_url());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  provider.script([released](const Call&) {
    released.wait();
    return Reply::json(200, "{}");
  });
  Sender send{f, test_support::decode_request("{url: /v1/slow}")};
  auto waiter = cancel_when(f, [&] { return provider.call_count() == 1; });
  auto start = std::chrono::steady_clock::now();
  auto r = send();
  waiter.join();
  release.set_value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Canceled.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace

namespace {

TEST(HttpSendLoop, AThrottledRequestGivesItsOnlySlotBackBeforeItWaits) {
  FakeProvider provider;
  ConnectorFixture f(std::string(kShop) + "limits: {budgets: {api: {key: k, rules: [{concurrent: 1}]}}}\n",
                     provider.base_url(), 1);
  provider.then(Reply{.status = 429, .headers = {{"Retry-After", "1"}}});
  provider.then(Reply::json(200, "{}"));
  Sender send{f, test_support::decode_request("{url: /v1/items, budget: api}")};
  auto reply = send();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(provider.call_count(), 2u);
}

}  // namespace

#include "fake_sign_in.hpp"

namespace {

std::shared_ptr<test_support::FixedTokens> signed_session(std::string base) {
  auto holder = std::make_shared<test_support::FixedTokens>("at");
  // The fake service is the run's local stand-in, reached over plain http.
  auto origin = http::parse_url(base);
  holder->session = http::SigningSession{
      "shop", std::move(base),  http::Transport::create(test_support::runtime(), {.public_only = false}), "at",
      "ts",   std::move(origin)};
  return holder;
}

TEST(HttpSendLoop, SignsEverySendAndTheMarkerNeverLeaves) {
  FakeProvider provider;
  test_support::FakeSignIn service;
  ConnectorFixture f(
      "hosts: [api.example.test]\nhttp: {base_url: 'https://api.example.test'}\n"
      "auth: {type: oauth2, service: shop, sign: true}\n",
      provider.base_url());
  f.client.credentials = signed_session(service.base_url());
  provider.then(Reply{.status = 429, .headers = {{"Retry-After", "1"}}});
  provider.then(Reply::json(200, "{}"));
  Sender send{f, test_support::decode_request("{url: /v1/me, params: {a: '1'}}")};
  auto reply = send();
  ASSERT_TRUE(reply) << reply.error().message;
  auto calls = provider.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The request is signed as it goes out: to the local provider here.
  EXPECT_EQ(calls[0].header("Authorization"), "Signed 1 GET " + provider.base_url() + "/v1/me");
  EXPECT_EQ(calls[1].header("Authorization"), "Signed 2 GET " + provider.base_url() + "/v1/me");
  for (const auto& c : calls) EXPECT_FALSE(c.has_header("x-tarvo-sign"));
  ASSERT_EQ(service.requests().size(), 2u);
  EXPECT_EQ(service.requests()[0]["params"].dump(), R"({"a":"1"})");
}

}  // namespace

namespace {

// A lane's requests, each noting the thread it resumed on.
struct LaneRun {
  std::vector<std::thread::id> threads;
  std::vector<bool> answered;
};

boost::asio::awaitable<LaneRun> on_lane(ConnectorFixture& f, int requests) {
  LaneRun out;
  out.threads.push_back(std::this_thread::get_id());
  for (int i = 0; i < requests; ++i) {
    auto answer = co_await f.client.dispatch(built(f, "{url: /v1/x}"));
    out.answered.push_back(answer.has_value());
    out.threads.push_back(std::this_thread::get_id());
  }
  co_return out;
}

TEST(HttpLanes, ALanesRequestsStayOnItsThreadAndKeepConnectionsOfTheirOwn) {
  FakeProvider provider;
  ConnectorFixture f(kShop, provider.base_url());
  rt::Lane lane(f.runtime);
  LaneRun run = test_support::run_on(lane.executor(), on_lane(f, 3));
  EXPECT_EQ(run.answered, std::vector<bool>(3, true));
  for (auto id : run.threads) EXPECT_EQ(id, run.threads.front());
  EXPECT_EQ(provider.connections(), 1u);
  // The shared workers' requests have a connection pool of their own.
  ASSERT_TRUE(dispatch(f, built(f, "{url: /v1/x}")));
  ASSERT_TRUE(dispatch(f, built(f, "{url: /v1/x}")));
  EXPECT_EQ(provider.connections(), 2u);
  EXPECT_EQ(f.client.transport->connections_made(), 2u);
  // And the lane's connection is still the one it reuses.
  run = test_support::run_on(lane.executor(), on_lane(f, 1));
  EXPECT_EQ(run.answered, std::vector<bool>{true});
  EXPECT_EQ(provider.connections(), 2u);
}

// What a lane's requests sent back to back came back with, and whether a
// handler posted to the lane as they began had run by the last of them.
struct BackToBack {
  std::vector<std::string> outcomes;  // "200 <body>" or the error's message
  bool other_work_ran = false;
};

std::string outcome(const http::Expected<http::Answer>& a) {
  return a ? std::to_string(a->status) + " " + a->body.text() : a.error().message;
}

boost::asio::awaitable<BackToBack> back_to_back(ConnectorFixture& f, int requests) {
  BackToBack out;
  bool ran = false;
  boost::asio::post(co_await boost::asio::this_coro::executor, [&ran] { ran = true; });
  for (int i = 0; i < requests; ++i) {
    out.outcomes.push_back(outcome(co_await f.client.dispatch(built(f, "{url: /v1/x}"))));
  }
  out.other_work_ran = ran;
  co_return out;
}

TEST(HttpLanes, BackToBackRequestsComeBackWholeAndLeaveTheLaneTurnsForItsOtherWork) {
  const std::string page = R"({"data":[{"id":1},{"id":2}],"paging":{"next":null}})";
  std::string closed_base;
  {
    FakeProvider gone;
    closed_base = gone.base_url();
  }
  FakeProvider provider;
  provider.script([&](const Call&) { return Reply::json(200, page); });
  struct Case {
    const char* name;
    std::string base;
    std::string starts;  // of what each request gives
  } cases[] = {{"answered", provider.base_url(), "200 " + page},
               {"nobody listens", closed_base, "Could not reach Shop"}};
  constexpr int kRequests = 40;
  for (const auto& c : cases) {
    ConnectorFixture f(kShop, c.base);
    // The same requests from the shared workers say what each must give.
    const std::string expected = outcome(dispatch(f, built(f, "{url: /v1/x}")));
    EXPECT_TRUE(expected.starts_with(c.starts)) << c.name << ": " << expected;
    rt::Lane lane(f.runtime);
    BackToBack run = test_support::run_on(lane.executor(), back_to_back(f, kRequests));
    EXPECT_EQ(run.outcomes, std::vector<std::string>(kRequests, expected)) << c.name;
    EXPECT_TRUE(run.other_work_ran) << c.name;
  }
}

// A large body makes curl wait until the connection takes more of it; the
// connection's next requests, on a lane and on the shared workers alike,
// are answered as ever.
boost::asio::awaitable<std::vector<std::string>> upload_then_gets(ConnectorFixture& f, const std::string& big) {
  std::vector<std::string> out;
  auto upload = built(f, "{method: POST, url: /v1/up}");
  upload.request.body = big;
  out.push_back(outcome(co_await f.client.dispatch(std::move(upload))));
  for (int i = 0; i < 3; ++i) out.push_back(outcome(co_await f.client.dispatch(built(f, "{url: /v1/x}"))));
  co_return out;
}

TEST(HttpLanes, AConnectionThatWaitedToWriteGoesOnAnswering) {
  const std::string big(8 << 20, 'x');
  FakeProvider provider;
  provider.script([](const Call& c) {
    return Reply::json(200, c.path == "/v1/up" ? std::to_string(c.body.size()) : std::string(R"({"ok":true})"));
  });
  const std::vector<std::string> expected = {"200 " + std::to_string(big.size()), R"(200 {"ok":true})",
                                             R"(200 {"ok":true})", R"(200 {"ok":true})"};
  ConnectorFixture f(kShop, provider.base_url());
  EXPECT_EQ(test_support::run(f.runtime, upload_then_gets(f, big)), expected);
  rt::Lane lane(f.runtime);
  EXPECT_EQ(test_support::run_on(lane.executor(), upload_then_gets(f, big)), expected);
  EXPECT_EQ(provider.connections(), 2u);
}

TEST(HttpLanes, ACancelledJobStopsWaitingForAnAnswerOnALane) {
  FakeProvider provider;
  ConnectorFixture f(kShop, provider.base_url());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  provider.script([released](const Call&) {
    released.wait();
    return Reply::json(200, "{}");
  });
  auto spec = test_support::decode_request("{url: /v1/slow}");
  auto build = [&]() { return f.client.build(spec, Json::object(), header_context(), paginate::Page{}, nullptr); };
  auto waiter = cancel_when(f, [&] { return provider.call_count() == 1; });
  rt::Lane lane(f.runtime);
  auto r = test_support::run_on(lane.executor(), f.client.send(Json::object(), build, spec.budget, false, true));
  waiter.join();
  release.set_value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Canceled.");
}

}  // namespace

namespace {

// The variables curl reads for a proxy, cleared so that the machine's own
// settings do not enter the cases.
void clear_proxy_environment() {
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

TEST(HttpProxyEnvironment, IsReadAsTheTransportStarts) {
  FakeProvider provider;
  provider.script([](const Call&) { return Reply::json(200, "{}"); });
  const std::string direct = provider.base_url() + "/v1/x";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> at_start;  // set before the transport is made
    std::vector<std::pair<const char*, std::string>> later;     // set once it is made
    std::string target;                                         // as the provider sees it
  };
  const Case cases[] = {
      {"no proxy", {}, {}, "/v1/x"},
      {"http_proxy", {{"http_proxy", provider.base_url()}}, {}, direct},
      {"all_proxy", {{"ALL_PROXY", provider.base_url()}}, {}, direct},
      {"no_proxy names the host", {{"http_proxy", provider.base_url()}, {"no_proxy", "127.0.0.1"}}, {}, "/v1/x"},
      {"empty values", {{"http_proxy", ""}, {"all_proxy", ""}}, {}, "/v1/x"},
      {"set after the start", {}, {{"http_proxy", provider.base_url()}}, "/v1/x"},
  };
  auto& rt = test_support::runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_proxy_environment();
    for (const auto& [name, value] : c.at_start) ::setenv(name, value.c_str(), 1);
    auto transport = http::Transport::create(rt, {.public_only = false});
    for (const auto& [name, value] : c.later) ::setenv(name, value.c_str(), 1);
    const auto before = provider.call_count();
    http::Request r{.method = "GET", .url = direct};
    auto answer = test_support::run(rt, transport->perform(r));
    ASSERT_TRUE(answer) << http::with_causes(answer.error());
    EXPECT_EQ(answer->status, 200);
    ASSERT_EQ(provider.call_count(), before + 1);
    EXPECT_EQ(provider.calls().back().target, c.target);
  }
  clear_proxy_environment();
}

}  // namespace

namespace {

// One transport sends requests in turn whose header lines agree with the
// request before, in part or whole: each goes out with its own lines.
TEST(HttpTransportHeaders, EachRequestSendsItsOwnLines) {
  FakeProvider provider;
  provider.script([](const Call&) { return Reply::json(200, "{}"); });
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Headers headers;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"first", {{"X-A", "1"}}, std::nullopt},
      {"the same again", {{"X-A", "1"}}, std::nullopt},
      {"another value", {{"X-A", "2"}}, std::nullopt},
      {"a value that extends it", {{"X-A", "22"}}, std::nullopt},
      {"one line more, empty", {{"X-A", "2"}, {"X-B", ""}}, std::nullopt},
      {"none", {}, std::nullopt},
      {"a name that extends it", {{"X-AB", "2"}}, std::nullopt},
      {"with a body", {{"X-A", "1"}}, std::string("x=1")},
      {"the same without it", {{"X-A", "1"}}, std::nullopt},
      {"an agent of its own", {{"User-Agent", "mine"}}, std::nullopt},
  };
  auto& rt = test_support::runtime();
  auto transport = http::Transport::create(rt, {.public_only = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r{.method = c.body ? "POST" : "GET", .url = provider.base_url() + "/v1/x"};
    r.headers = c.headers;
    r.body = c.body;
    auto answer = test_support::run(rt, transport->perform(r));
    ASSERT_TRUE(answer) << http::with_causes(answer.error());
    const Call call = provider.calls().back();
    Headers sent;
    for (const auto& [name, value] : call.headers) {
      if (name.starts_with("X-")) sent.emplace_back(name, value);
    }
    EXPECT_EQ(sent, c.headers.empty() || c.headers[0].first == "User-Agent" ? Headers{} : c.headers);
    EXPECT_EQ(call.header("User-Agent"), c.headers.empty() || c.headers[0].first != "User-Agent"
                                             ? std::string("TarvoLocal/0.1.0")
                                             : c.headers[0].second);
    EXPECT_EQ(call.has_header("Expect"), false);
    EXPECT_EQ(call.body, c.body.value_or(""));
  }
}

// Kept handles carry no encoding choice from one request to the next: a
// request that leaves the encodings to the client gets the body decoded, one
// that names its own gets it as sent, whatever went before on the transport.
TEST(HttpTransportHeaders, EachRequestDecodesAsItAsks) {
  FakeProvider provider;
  const std::string text = R"({"items":[1,2,3]})";
  const std::string packed = test::gzip(text);
  provider.script([&](const Call&) {
    Reply r = Reply::json(200, packed);
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  struct Case {
    const char* name;
    std::optional<std::string> accept;  // the request's own Accept-Encoding
    bool post;
  };
  const Case cases[] = {
      {"left to the client", std::nullopt, false},
      {"its own", "gzip", false},
      {"left to the client after its own", std::nullopt, false},
      {"its own twice", "gzip", false},
      {"its own again", "gzip", false},
      {"left to the client after its own twice", std::nullopt, false},
      {"its own after the client's", "identity", false},
      {"a post left to the client", std::nullopt, true},
      {"a post with its own", "gzip", true},
      {"left to the client at the end", std::nullopt, false},
  };
  auto& rt = test_support::runtime();
  auto transport = http::Transport::create(rt, {.public_only = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r{.method = c.post ? "POST" : "GET", .url = provider.base_url() + "/v1/x"};
    if (c.accept) r.headers.emplace_back("Accept-Encoding", *c.accept);
    if (c.post) r.body = "x=1";
    auto answer = test_support::run(rt, transport->perform(r));
    ASSERT_TRUE(answer) << http::with_causes(answer.error());
    EXPECT_EQ(answer->body.text(), c.accept ? packed : text);
    const Call call = provider.calls().back();
    if (c.accept) {
      EXPECT_EQ(call.header("Accept-Encoding"), *c.accept);
    } else {
      EXPECT_NE(call.header("Accept-Encoding").find("gzip"), std::string::npos) << call.header("Accept-Encoding");
    }
  }
  EXPECT_EQ(transport->connections_made(), 1u);
}

}  // namespace

namespace {

// A runtime's connector transports serve that runtime only and go as it shuts
// down: a later runtime of the same process gets transports of its own.
TEST(HttpConnectorClients, EachRuntimeHasItsOwnAndLetsThemGoAsItShutsDown) {
  FakeProvider provider;
  provider.script([](const Call&) { return Reply::json(200, "{}"); });
  http::Request r{.method = "GET", .url = provider.base_url() + "/v1/x"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto rt = rt::Runtime::create({.workers = 2, .blocking_threads = 2}).value();
    auto client = http::connector_client(*rt, true);
    EXPECT_EQ(http::connector_client(*rt, true), client);
    EXPECT_NE(http::connector_client(*rt, false), client);
    auto answer = test_support::run(*rt, client->perform(r));
    ASSERT_TRUE(answer) << http::with_causes(answer.error());
    EXPECT_EQ(answer->status, 200);
    std::weak_ptr<http::Transport> kept = client;
    client.reset();
    rt->shutdown();
    EXPECT_TRUE(kept.expired());
  }
}

}  // namespace

namespace {

// The sign-in service is asked in JSON: a link whose query holds bytes that
// are no text is refused in a sentence, and nothing is sent.
TEST(HttpSendLoop, ALinkOfBytesThatAreNoTextIsNotSigned) {
  struct Case {
    const char* url;
    const char* params;  // what the service is asked to sign; "" when refused
  } cases[] = {
      {"/v1/me?a=%FF", ""},
      {"/v1/me?cursor=ok%C3&b=1", ""},
      {"/v1/me?%FE=1", ""},
      {"/v1/me?a=caf%C3%A9", R"({"a":"caf\u00e9"})"},
  };
  for (const auto& c : cases) {
    FakeProvider provider;
    test_support::FakeSignIn service;
    ConnectorFixture f(
        "hosts: [api.example.test]\nhttp: {base_url: 'https://api.example.test'}\n"
        "auth: {type: oauth2, service: shop, sign: true}\n",
        provider.base_url());
    f.client.credentials = signed_session(service.base_url());
    provider.then(Reply::json(200, "{}"));
    Sender send{f, test_support::decode_request(fmt::format("{{url: '{}'}}", c.url))};
    auto reply = send();
    if (*c.params) {
      ASSERT_TRUE(reply) << c.url << ": " << reply.error().message;
      ASSERT_EQ(service.requests().size(), 1u) << c.url;
      EXPECT_EQ(service.requests()[0]["params"].dump(-1, ' ', true), c.params) << c.url;
    } else {
      ASSERT_FALSE(reply) << c.url;
      EXPECT_EQ(reply.error().message,
                "The sign-in service can't sign this request to Shop: its address or form holds bytes that are not "
                "UTF-8 text.")
          << c.url;
      EXPECT_EQ(reply.error().kind, error::ErrorKind::Config) << c.url;
      EXPECT_TRUE(service.requests().empty()) << c.url;
      EXPECT_EQ(provider.call_count(), 0u) << c.url;
    }
  }
}

}  // namespace

namespace {

// A 2xx answer the on_success test calls a failure is refused; a body nested
// past any answer's depth is no JSON to the test, and the answer stands.
TEST(HttpSendLoop, OnSuccessTestsTheBodyAndReadsOneNestedTooDeepAsNoJson) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  struct Case {
    std::string body;
    bool ok;
    const char* message;
  } cases[] = {
      {R"({"ok":true})", true, ""},
      {R"({"ok":false})", false, R"(Shop returned 200: {"ok":false})"},
      {deep, true, ""},
  };
  for (const auto& c : cases) {
    FakeProvider provider;
    ConnectorFixture f(std::string(kShop) + "errors: {on_success: 'response.ok == false'}\n", provider.base_url());
    provider.script([&](const Call&) { return Reply::json(200, c.body); });
    Sender send{f, test_support::decode_request("{url: /v1/items}")};
    auto reply = send();
    ASSERT_EQ(reply.has_value(), c.ok) << c.body.substr(0, 20);
    if (c.ok) {
      EXPECT_EQ(reply->answer.body.text(), c.body);
    } else {
      EXPECT_EQ(reply.error().message, c.message);
    }
  }
}

}  // namespace

namespace {

// A compressed answer is decoded by the client, and one whose compressed
// stream does not come to its end, or does not decode, is no answer.
TEST(HttpTransport, ACompressedBodyThatEndsEarlyOrDoesNotDecodeFails) {
  std::string noise;
  std::uint32_t x = 1;
  for (int i = 0; i < 100000; ++i) {
    x = x * 1103515245 + 12345;
    noise += static_cast<char>('a' + (x >> 16) % 26);
  }
  const std::string packed = test::gzip(noise);
  auto coded = [](std::string coding, std::string body) {
    return Reply{.status = 200, .headers = {{"Content-Encoding", std::move(coding)}}, .body = std::move(body)};
  };
  struct Case {
    const char* label;
    Reply reply;
    std::string body;  // empty when the answer fails
    const char* cause;
  } cases[] = {
      {"whole", coded("gzip", packed), noise, ""},
      {"two members", coded("gzip", packed + test::gzip("tail")), noise + "tail", ""},
      {"ends early", coded("gzip", packed.substr(0, packed.size() / 2)), "", "the compressed body ended early"},
      {"no gzip", coded("gzip", "not gzip at all"), "", "the compressed body could not be decoded"},
      {"no deflate", coded("deflate", "not deflate"), "", "the compressed body could not be decoded"},
      {"not asked for", coded("br", "\x0b\x02\x80hi\x03"), "", "the compressed body could not be decoded"},
  };
  for (auto& c : cases) {
    FakeProvider provider;
    ConnectorFixture f("hosts: [api.example.test]\nhttp: {base_url: 'https://api.example.test', gzip: true}\n",
                       provider.base_url());
    provider.script([&](const Call&) { return c.reply; });
    Sender send{f, test_support::decode_request("{url: /v1/items}")};
    auto reply = send();
    if (!c.body.empty()) {
      ASSERT_TRUE(reply) << c.label << ": " << reply.error().message;
      EXPECT_EQ(reply->answer.body.text(), c.body) << c.label;
      continue;
    }
    ASSERT_FALSE(reply) << c.label;
    EXPECT_EQ(reply.error().message, "Could not reach Shop.") << c.label;
    EXPECT_EQ(reply.error().detail, c.cause) << c.label;
    EXPECT_EQ(provider.calls()[0].header("Accept-Encoding"), "deflate, gzip") << c.label;
  }
}

// A deflate body is kept until it decodes a byte, to be read again without
// zlib's wrapper; one that decodes nothing for long (zlib's wrapper, then
// block after empty block) is not kept whole in memory, and still decodes.
TEST(HttpTransport, ADeflateBodyThatDecodesNothingForLongIsNotKept) {
  auto heap = [] {
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  std::string body("\x78\x01", 2);
  const std::string empty_block("\x00\x00\x00\xff\xff", 5);
  while (body.size() < (std::size_t{16} << 20)) body += empty_block;
  // The last block: stored, final, "ok"; then the Adler-32 of "ok".
  body += std::string("\x01\x02\x00\xfd\xffok\x01\x4b\x00\xdb", 11);
  const std::size_t piece = 16384;
  std::string out;
  http::Inflater z(true);
  const auto before = heap();
  std::size_t most = 0;
  auto fed = http::Fed::Taken;
  for (std::size_t at = 0; at < body.size() && fed == http::Fed::Taken; at += piece) {
    fed = z.feed(body.data() + at, std::min(piece, body.size() - at), [&](const char* p, std::size_t n) {
      out.append(p, n);
      return true;
    });
    most = std::max(most, heap() > before ? heap() - before : 0);
  }
  EXPECT_EQ(fed, http::Fed::Taken);
  EXPECT_TRUE(z.whole());
  EXPECT_EQ(out, "ok");
  EXPECT_LT(most, std::size_t{1} << 20);
}

}  // namespace

namespace {

// A request time-out longer than the clock can count never fires, where its
// milliseconds wrapped round to a time-out of 1 ms and every request of the
// connector "did not answer in time".
TEST(HttpSendLoop, ATimeOutTooLongForTheClockNeverFires) {
  for (const char* seconds :
       {"18446744073709551615", "9223372036854775807", "10000000000000000", "9000000000000000", "9223372036854775"}) {
    FakeProvider provider;
    ConnectorFixture f(fmt::format("hosts: [api.example.test]\n"
                                   "http: {{base_url: 'https://api.example.test', timeout_seconds: {}}}\n",
                                   seconds),
                       provider.base_url());
    // The body comes a little later than the head: later than a wrapped
    // time-out, well within any real one.
    provider.script([](const Call&) { return Reply{.status = 200, .pieces = {"{}"}, .gap = 50ms}; });
    Sender send{f, test_support::decode_request("{url: /v1/items}")};
    auto reply = send();
    ASSERT_TRUE(reply) << seconds << ": " << reply.error().message;
    EXPECT_EQ(reply->answer.status, 200);
    EXPECT_EQ(reply->answer.body.text(), "{}");
  }
}

}  // namespace
