// fetch_url against a test host on a loopback address that the address
// checks count as public, and html_to_text on its own.
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/mcp/web_fetch.hpp"
#include "fake_provider.hpp"
#include "ingest/http/address.hpp"
#include "ingest/http/transport.hpp"
#include "rt/asio.hpp"
#include "rt/runtime.hpp"
#include "support/held_lookup.hpp"
#include "test_authority.hpp"
#include "text/html.hpp"

namespace {

using namespace tarvo_engine::mcp;
using Json = nlohmann::ordered_json;
namespace http = tarvo_ingest::http;

TEST(HtmlToText, KeepsTheReadableText) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"a<br>b", "a\nb"},
      {"x<p>y</p>z", "xy\nz"},
      {"<script>var s = \"</p>\";</script>T", "T"},
      {"<SCRIPT>x</SCRIPT>y", "y"},
      {"<script>x", "x"},
      {"<scripts>x</script>y", "y"},
      {"<style>p{}</style><noscript>n</noscript><svg><text>s</text></svg>ok", "ok"},
      {"1 < 2 and 3 > 2", "1 2"},
      {"AT&amp;T &lt;b&gt;", "AT&T <b>"},
      {"a&nbsp;&nbsp;b", "a b"},
      {"&#039; &#39; &quot;q&quot; &amp;lt; &amp;amp; &AMP;", "&#039; ' \"q\" < &amp; &AMP;"},
      {"<div><span></span></div>", ""},
      {"<p>One</p>\n\n\n\n<p>Two</p>", "One\n\nTwo"},
      {"\n\n  lead  \n\n\n trail \n\n", "lead\n\ntrail"},
      {"a \t\u00A0 b\r\nc\u3000d", "a b\nc d"},
      {"<h5>t</h5><h2>u</h2><li>v<hr>w</pre>x", "t\n\nu\n\nvw\nx"},
      {"<a href=\"x>y\">link</a>", "y\">link"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::html_to_text(c.html), c.text) << c.html;
}

class McpWebFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    in_addr test_host{};
    ::inet_pton(AF_INET, "127.0.0.2", &test_host);
    http::count_as_public_for_tests(test_host);
  }
  static void TearDownTestSuite() { http::count_as_public_for_tests(std::nullopt); }
  void SetUp() override {
    http::trust_test_authority(ca.ca_file());
    runtime = rt::Runtime::create({.workers = 2}).value();
    host.script([this](const test_support::Call& c) { return page(c); });
  }
  void TearDown() override {
    runtime->shutdown();
    http::trust_test_authority("");
  }

  // The test host's pages by path.
  static test_support::Reply page(const test_support::Call& c) {
    if (c.path == "/text") return {.headers = {{"Content-Type", "text/plain"}}, .body = "plain <b>words</b>"};
    if (c.path == "/html") {
      return {.headers = {{"Content-Type", "Text/HTML; charset=UTF-8"}},
              .body = "<h1>Title</h1><p>Body &amp; more</p>"};
    }
    if (c.path == "/missing") return {.status = 404, .headers = {{"Content-Type", "text/plain"}}, .body = "gone"};
    if (c.path.starts_with("/big/")) {
      return {.headers = {{"Content-Type", "application/json"}},
              .generated = std::stoull(c.path.substr(5)),
              .generate = [](std::uint64_t, char* out, std::size_t n) { std::fill(out, out + n, 'a'); }};
    }
    if (c.path.starts_with("/spaces/")) {
      return {.headers = {{"Content-Type", "text/html"}},
              .pieces = {"word"},
              .generated = std::stoull(c.path.substr(8)) - 4,
              .generate = [](std::uint64_t, char* out, std::size_t n) { std::fill(out, out + n, ' '); }};
    }
    if (c.path.starts_with("/hop/")) {
      int left = std::stoi(c.path.substr(5));
      return test_support::Reply::redirect(302, left == 0 ? "/text" : fmt::format("/hop/{}", left - 1));
    }
    if (c.path.starts_with("/moved-nowhere/")) {
      return {.status = std::stoi(c.path.substr(15)),
              .headers = {{"Content-Type", "text/plain"}},
              .body = "moved, but not said where"};
    }
    if (c.path == "/to-loopback") return test_support::Reply::redirect(302, "https://127.0.0.1/x");
    if (c.path == "/to-http") return test_support::Reply::redirect(301, "http://docs.example.test/x");
    if (c.path == "/to-script") return test_support::Reply::redirect(302, "javascript:alert(1)");
    if (c.path == "/to-data") return test_support::Reply::redirect(307, "data:text/html,<b>hi</b>");
    if (c.path == "/to-no-host") return test_support::Reply::redirect(302, "https:///");
    if (c.path.starts_with("/late-script/")) {
      int left = std::stoi(c.path.substr(13));
      return test_support::Reply::redirect(
          302, left == 0 ? std::string("javascript:alert(1)") : fmt::format("/late-script/{}", left - 1));
    }
    if (c.path == "/stall") {
      return {
          .headers = {{"Content-Type", "text/plain"}, {"Content-Length", "100"}}, .pieces = {"half"}, .stall = true};
    }
    return {.status = 500};
  }
  std::string at(std::string_view path) const {
    return fmt::format("https://docs.example.test:{}{}", host.port(), path);
  }

  ToolOutcome fetch(Json arguments, std::chrono::milliseconds total = std::chrono::seconds(20)) {
    auto lookup = [](const std::string& name) -> std::expected<http::Addresses, http::ResolveError> {
      if (name == "docs.example.test") return http::Addresses{"127.0.0.2"};
      if (name == "loopback.example.test") return http::Addresses{"127.0.0.1"};
      return std::unexpected(http::ResolveError{http::ResolveError::Kind::NotFound, "no addresses found"});
    };
    tools::FetchSettings settings{.total = total, .resolver = std::make_shared<http::PublicDnsResolver>(lookup)};
    return boost::asio::co_spawn(rt::executor(*runtime),
                                 tools::fetch_url(*runtime, JsonValue(std::move(arguments)), std::move(settings)),
                                 boost::asio::use_future)
        .get();
  }

  test_support::TestAuthority ca;
  test_support::FakeProvider host{&ca, "127.0.0.2"};
  std::unique_ptr<rt::Runtime> runtime;
};

TEST_F(McpWebFetch, AnswersThePageAsText) {
  auto plain = fetch({{"url", " " + at("/text") + " "}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->get().dump(), Json({{"url", " " + at("/text") + " "},
                                       {"finalUrl", at("/text")},
                                       {"status", 200},
                                       {"contentType", "text/plain"},
                                       {"truncated", false},
                                       {"content", "plain <b>words</b>"}})
                                     .dump());
  auto html = fetch({{"url", at("/html")}});
  ASSERT_TRUE(html) << html.error();
  EXPECT_EQ(html->get()["content"], "Title\nBody & more");
  auto missing = fetch({{"url", at("/missing")}});
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->get()["status"], 404);
  EXPECT_EQ(missing->get()["content"], "gone");
  ASSERT_FALSE(host.calls().empty());
  EXPECT_EQ(host.calls()[0].header("User-Agent"), "qel-agent/1.0");
}

TEST_F(McpWebFetch, ReadsAt256KiBAndCutsAtMaxChars) {
  struct Case {
    std::string path;
    Json max_chars;
    std::size_t chars;
    bool truncated;
  } cases[] = {
      {"/big/307200", nullptr, 32000, true}, {"/big/307200", 64000, 64000, true}, {"/big/20000", nullptr, 20000, false},
      {"/big/40000", nullptr, 32000, true},  {"/big/600", 100, 500, true},        {"/big/500", 100, 500, false},
      {"/big/70000", 100000, 64000, true},   {"/big/33000", "2000", 32000, true}, {"/big/33000", -1, 32000, true},
      {"/big/33000", 2.5, 32000, true},
  };
  for (const auto& c : cases) {
    Json arguments = {{"url", at(c.path)}};
    if (!c.max_chars.is_null()) arguments["maxChars"] = c.max_chars;
    auto r = fetch(arguments);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get()["content"].get<std::string>().size(), c.chars) << arguments.dump();
    EXPECT_EQ(r->get()["truncated"], c.truncated) << arguments.dump();
  }
}

TEST_F(McpWebFetch, TheBodyLimitIsTruncationNotAFailure) {
  // A page of one word and blanks: its text is short whatever the body's size.
  struct Case {
    std::uint64_t bytes;
    bool truncated;
  } cases[] = {{262144, false}, {262145, true}, {300 * 1024, true}};
  for (const auto& c : cases) {
    auto r = fetch({{"url", at(fmt::format("/spaces/{}", c.bytes))}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get()["truncated"], c.truncated) << c.bytes;
    EXPECT_EQ(r->get()["status"], 200);
    EXPECT_EQ(r->get()["content"], "word");
  }
}

TEST_F(McpWebFetch, FollowsFourCheckedRedirects) {
  auto four = fetch({{"url", at("/hop/3")}});
  ASSERT_TRUE(four) << four.error();
  EXPECT_EQ(four->get()["finalUrl"], at("/text"));
  EXPECT_EQ(four->get()["content"], "plain <b>words</b>");
  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {"/hop/4", "Too many redirects."},
      {"/to-loopback", "Refusing private/local IP address: 127.0.0.1"},
      {"/to-http", "Only https:// URLs are allowed."},
      {"/to-script", "Only https:// URLs are allowed."},
      {"/to-data", "Only https:// URLs are allowed."},
      {"/to-no-host", "URL must include a host."},
      // The count comes first, whatever the target.
      {"/late-script/4", "Too many redirects."},
  };
  for (const auto& c : cases) {
    auto r = fetch({{"url", at(c.path)}});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), fmt::format("Failed to fetch {}: {}", at(c.path), c.why));
  }
}

// A redirect status that names no Location asks for no redirect: the page
// is answered with its status and text, as any other status is.
TEST_F(McpWebFetch, ARedirectStatusWithoutALocationIsThePage) {
  for (int status : {301, 302, 303, 307, 308}) {
    std::string path = fmt::format("/moved-nowhere/{}", status);
    auto r = fetch({{"url", at(path)}});
    ASSERT_TRUE(r) << status << ": " << r.error();
    EXPECT_EQ(r->get().dump(), Json({{"url", at(path)},
                                     {"finalUrl", at(path)},
                                     {"status", status},
                                     {"contentType", "text/plain"},
                                     {"truncated", false},
                                     {"content", "moved, but not said where"}})
                                   .dump());
  }
}

TEST_F(McpWebFetch, ConnectsToNoPrivateAddress) {
  test_support::FakeProvider loopback(&ca);
  std::string url = fmt::format("https://loopback.example.test:{}/text", loopback.port());
  auto r = fetch({{"url", url}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(fmt::format("Failed to fetch {}: ", url))) << r.error();
  EXPECT_NE(r.error().find("127.0.0.1"), std::string::npos) << r.error();
  EXPECT_TRUE(loopback.calls().empty());
}

TEST_F(McpWebFetch, AStalledBodyFailsAtTheDeadline) {
  auto r = fetch({{"url", at("/stall")}}, std::chrono::milliseconds(400));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(fmt::format("Error reading response from {}: ", at("/stall")))) << r.error();
}

// A host name whose lookup does not end holds no fetch past its time limit:
// the call fails when the limit passes, while the lookup is still held.
TEST_F(McpWebFetch, AHangingNameLookupEndsAtTheTimeLimit) {
  test::HeldLookup lookup;
  tools::FetchSettings settings{.total = std::chrono::milliseconds(200), .resolver = lookup.resolver()};
  auto fetched = boost::asio::co_spawn(
      rt::executor(*runtime), tools::fetch_url(*runtime, JsonValue(Json{{"url", at("/text")}}), std::move(settings)),
      boost::asio::use_future);
  // Only a guard against a test that would hang: the call ends at 200 ms.
  bool ended = fetched.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  lookup.release();
  ASSERT_TRUE(ended) << "the fetch waited on the lookup past its time limit";
  auto r = fetched.get();
  ASSERT_FALSE(r) << r->get().dump();
  EXPECT_EQ(r.error(), fmt::format("Failed to fetch {}: the time limit passed", at("/text")));
}

// A call cancelled by its caller ends at once, while the lookup of its host
// name still holds, and nothing of it waits for that lookup.
TEST_F(McpWebFetch, ACancelledFetchEndsWhileItsLookupHangs) {
  test::HeldLookup lookup;
  tools::FetchSettings settings{.resolver = lookup.resolver()};
  auto strand = boost::asio::make_strand(rt::executor(*runtime));
  boost::asio::cancellation_signal cancel;
  auto fetched = boost::asio::co_spawn(
      strand, tools::fetch_url(*runtime, JsonValue(Json{{"url", at("/text")}}), std::move(settings)),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  ASSERT_TRUE(lookup.entered_within(std::chrono::seconds(30))) << "the fetch never looked up its host";
  boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  // Only a guard against a test that would hang: the call ends when cancelled.
  bool ended = fetched.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  lookup.release();
  EXPECT_TRUE(ended) << "the cancelled fetch waited on the lookup";
  if (ended) {
    try {
      auto r = fetched.get();
      EXPECT_FALSE(r) << r->get().dump();
    } catch (const boost::system::system_error&) {
      // Cancelled: the caller drops the call.
    }
  }
}

// The request a call stops waiting for, at its time limit or because its
// caller cancelled the call, is told to stop: once the lookup that held it
// ends, nothing is sent to the host.
TEST_F(McpWebFetch, ARequestLeftBehindSendsNothingOnceItsLookupEnds) {
  for (bool cancelled : {false, true}) {
    test::HeldLookup lookup;
    tools::FetchSettings settings{
        .total = cancelled ? std::chrono::milliseconds(20'000) : std::chrono::milliseconds(200),
        .resolver = lookup.resolver()};
    auto strand = boost::asio::make_strand(rt::executor(*runtime));
    boost::asio::cancellation_signal cancel;
    auto fetched = boost::asio::co_spawn(
        strand, tools::fetch_url(*runtime, JsonValue(Json{{"url", at("/text")}}), std::move(settings)),
        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
    ASSERT_TRUE(lookup.entered_within(std::chrono::seconds(30))) << cancelled << ": no lookup";
    if (cancelled) boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
    // Only a guard against a test that would hang.
    bool ended = fetched.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    lookup.release();
    ASSERT_TRUE(ended) << cancelled;
    ASSERT_TRUE(lookup.resolver_gone_within(std::chrono::seconds(30))) << cancelled << ": the request did not end";
    EXPECT_EQ(host.call_count(), 0u) << cancelled << ": the request left behind was sent";
  }
}

TEST_F(McpWebFetch, RefusesBeforeAnyTraffic) {
  struct Case {
    Json arguments;
    const char* error;
  } cases[] = {
      {{{"url", "https://example.com"}, {"limit", 1}}, "limit isn't an argument here."},
      {Json::object(), "url is required."},
      {{{"url", 7}}, "url must be a string."},
      {{{"url", "http://docs.example.test/"}}, "Only https:// URLs are allowed."},
      {{{"url", "https://printer.local/"}}, "Refusing private/local host: printer.local"},
      {{{"url", "https://10.1.2.3/"}}, "Refusing private/local IP address: 10.1.2.3"},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.arguments);
    ASSERT_FALSE(r) << c.arguments.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(host.calls().empty());
}

}  // namespace
