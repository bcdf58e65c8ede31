#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/http/address.hpp"
#include "ingest/http/answer.hpp"
#include "ingest/http/hosts.hpp"
#include "ingest/http/url.hpp"

namespace {

using namespace tarvo_ingest;
using Json = nlohmann::ordered_json;

http::Url url(const std::string& text) {
  auto u = http::parse_url(text);
  EXPECT_TRUE(u) << text;
  return u.value_or(http::Url{});
}

TEST(HttpAddressLiterals, RefusesPrivateAndLocalAddressesInEverySpelling) {
  struct Case {
    const char* host;
    const char* refusal;  // "" when allowed
  } cases[] = {
      {"10.0.0.1", "Refused connection to private or local address 10.0.0.1."},
      {"10.1.2.3", "Refused connection to private or local address 10.1.2.3."},
      {"127.0.0.1", "Refused connection to private or local address 127.0.0.1."},
      {"169.254.169.254", "Refused connection to private or local address 169.254.169.254."},
      {"172.31.0.1", "Refused connection to private or local address 172.31.0.1."},
      {"192.168.1.1", "Refused connection to private or local address 192.168.1.1."},
      {"0.0.0.0", "Refused connection to private or local address 0.0.0.0."},
      {"224.0.0.1", "Refused connection to private or local address 224.0.0.1."},
      {"255.255.255.255", "Refused connection to private or local address 255.255.255.255."},
      {"100.64.0.1", "Refused connection to private or local address 100.64.0.1."},
      {"[::1]", "Refused connection to private or local address [::1]."},
      {"[fd00::1]", "Refused connection to private or local address [fd00::1]."},
      {"[fe80::1]", "Refused connection to private or local address [fe80::1]."},
      {"[ff02::1]", "Refused connection to private or local address [ff02::1]."},
      {"[::ffff:10.0.0.1]", "Refused connection to private or local address [::ffff:10.0.0.1]."},
      {"[::10.0.0.1]", "Refused connection to private or local address [::10.0.0.1]."},
      {"[64:ff9b::a00:1]", "Refused connection to private or local address [64:ff9b::a00:1]."},
      {"[2002:a00:1::1]", "Refused connection to private or local address [2002:a00:1::1]."},
      // Local-use NAT64 and IPv4-translated addresses, whatever they carry.
      {"[64:ff9b:1::808:808]", "Refused connection to private or local address [64:ff9b:1::808:808]."},
      {"[64:ff9b:1:ffff::1]", "Refused connection to private or local address [64:ff9b:1:ffff::1]."},
      {"[::ffff:0:8.8.8.8]", "Refused connection to private or local address [::ffff:0:808:808]."},
      {"[::ffff:0:10.0.0.1]", "Refused connection to private or local address [::ffff:0:a00:1]."},
      {"[0:0:0:0:ffff:0:c0a8:101]", "Refused connection to private or local address [::ffff:0:c0a8:101]."},
      {"8.8.8.8", ""},
      {"172.32.0.1", ""},
      {"100.128.0.1", ""},
      {"192.0.2.1", ""},
      {"198.18.0.1", ""},
      {"[fec0::1]", ""},
      {"[64:ff9b::808:808]", ""},
      {"[2002:808:808::1]", ""},
      {"api.example.com", ""},
  };
  for (const auto& c : cases) {
    auto r = http::check_ip_literal(url(std::string("https://") + c.host + "/x"));
    if (*c.refusal == '\0') {
      EXPECT_TRUE(r) << c.host;
    } else {
      ASSERT_FALSE(r) << c.host;
      EXPECT_EQ(r.error().message, c.refusal);
      EXPECT_EQ(r.error().kind, error::ErrorKind::Config);
      EXPECT_FALSE(r.error().status);
    }
  }
}

// The connector layer's URLs pass the same reading as every host check, so a
// spelling that parsers read as two different hosts is never sent.
TEST(HttpUrlReading, RefusesWhatTheHostChecksRefuse) {
  struct Case {
    const char* text;
    bool read;
  } cases[] = {
      {"https://api.example.test/v1?a=1", true}, {"HTTPS://API.Example.Test:8443/v1", true},
      {"https://good.test\\@evil.test/", false}, {"https:\\\\evil.test/", false},
      {"https://ev%25il.test/", false},          {"https://1.2.3.4.5/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::parse_url(c.text).has_value(), c.read) << c.text;
  // Read again and again among more texts than the recent readings keep,
  // each text still gets its own reading.
  for (int round = 0; round < 3; ++round) {
    for (int page = 0; page < 20; ++page) {
      auto u = http::parse_url("https://api.example.test/v1?page=" + std::to_string(page));
      ASSERT_TRUE(u);
      EXPECT_EQ(u->query, "page=" + std::to_string(page));
      EXPECT_FALSE(http::parse_url("https://good.test\\@evil.test/"));
    }
  }
  auto base = url("https://api.example.test/v1/items");
  EXPECT_EQ(http::resolve_url(base, "../v2?page=2")->text(), "https://api.example.test/v2?page=2");
  EXPECT_FALSE(http::resolve_url(base, "https://good.test\\@evil.test/next"));
  EXPECT_FALSE(http::resolve_url(base, "..\\..\\admin"));
}

TEST(HttpPublicResolver, RefusesANameWithAnyPrivateAddress) {
  struct Case {
    std::vector<std::string> found;
    const char* error;  // "" when the name resolves
  } cases[] = {
      {{"93.184.216.34"}, ""},
      {{"93.184.216.34", "10.0.0.7"}, "refused private or local address 10.0.0.7 for api.example.com"},
      {{"::1"}, "refused private or local address ::1 for api.example.com"},
      {{"64:ff9b:1::a00:1"}, "refused private or local address 64:ff9b:1::a00:1 for api.example.com"},
      {{"::ffff:0:808:808"}, "refused private or local address ::ffff:0:808:808 for api.example.com"},
      {{}, "no addresses found for api.example.com"},
  };
  for (const auto& c : cases) {
    http::PublicDnsResolver resolver([&](const std::string&) { return http::Addresses(c.found); });
    auto r = resolver.resolve("api.example.com");
    if (*c.error == '\0') {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.found);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

TEST(HttpHostRules, MatchesPatternsAndRenderedHosts) {
  std::vector<std::string> patterns = {"*.example.com", "API.shop.test", ""};
  EXPECT_TRUE(files::host_allowed("CDN.Example.com", patterns));
  EXPECT_TRUE(files::host_allowed("a.b.example.com", patterns));
  EXPECT_FALSE(files::host_allowed("example.com", patterns));
  EXPECT_TRUE(files::host_allowed("api.SHOP.test", patterns));
  EXPECT_TRUE(files::host_allowed("", patterns));
  EXPECT_FALSE(files::host_allowed("evil-example.com", patterns));
  std::vector<std::string> exact = {"acme.myshop.test"};
  EXPECT_FALSE(files::may_call(url("http://acme.myshop.test/x"), {}, exact));
  EXPECT_TRUE(files::may_call(url("https://acme.myshop.test/x"), {}, exact));
  EXPECT_TRUE(files::may_call(url("http://cdn.example.com/x"), patterns, exact));
}

TEST(HttpAnswerParts, ReadsPathsHeadersAndRedactsAddresses) {
  Json v = Json::parse(R"({"a":[{"b":1}]})");
  ASSERT_NE(http::at_path(v, "a.0.b"), nullptr);
  EXPECT_EQ(*http::at_path(v, "a.0.b"), 1);
  EXPECT_EQ(*http::at_path(v, "a.+0.b"), 1);
  EXPECT_EQ(http::at_path(v, "a.-0.b"), nullptr);
  EXPECT_EQ(http::at_path(v, "a.x.b"), nullptr);
  EXPECT_EQ(http::at_path(v, "a.1.b"), nullptr);
  EXPECT_EQ(*http::at_path(v, ""), v);

  Json h = http::answer_headers({{"X-Usage", R"( {"call_count": 80})"},
                                 {"X-Broken", "{not json"},
                                 {"X-Bin", "caf\xc3\xa9"},
                                 {"X-A", "1"},
                                 {"x-a", "2"}});
  EXPECT_EQ(h.dump(), R"({"x-usage":{"call_count":80},"x-broken":"{not json","x-a":"2"})");
  // A value nested past any header's depth stays its text: the rules that
  // read the headers would copy it once a level.
  const std::string deep = std::string(40000, '[') + std::string(40000, ']');
  const std::string edge = std::string(128, '[') + std::string(128, ']');
  Json nested = http::answer_headers({{"X-Deep", deep}, {"X-Edge", edge}});
  EXPECT_EQ(nested["x-deep"], deep);
  EXPECT_TRUE(nested["x-edge"].is_array());

  EXPECT_EQ(http::redact_url("https://x.test/a?key=secret"), "https://x.test/a");
  EXPECT_EQ(http::redact_url("https://x.test/a"), "https://x.test/a");
}

TEST(HttpTransportErrors, WordsFailuresToConnectAndOthers) {
  http::TransportFailure connect{http::TransportFailure::Kind::Connect,
                                 "could not resolve the host",
                                 {"refused private or local address 10.0.0.1 for api.example.com"}};
  auto e = http::transport("Could not reach Shop", connect);
  EXPECT_EQ(e.message, "Could not reach Shop. Check this Mac's internet connection.");
  EXPECT_EQ(e.kind, error::ErrorKind::Transient);
  EXPECT_EQ(e.detail, "could not resolve the host: refused private or local address 10.0.0.1 for api.example.com");
  auto other = http::transport("Shop stopped sending data", {http::TransportFailure::Kind::Other, "broken", {}});
  EXPECT_EQ(other.message, "Shop stopped sending data.");
}

}  // namespace
