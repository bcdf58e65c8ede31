#include "url/url.hpp"

#include <gtest/gtest.h>

namespace {

using url::Fault;

// One row a spelling: the host it reads as, or the fault that refuses it.
struct HostCase {
  const char* text;
  const char* host;  // nullptr: refused with `fault`
  Fault fault = Fault::Malformed;
};

TEST(UrlParse, ReadsTheHostTheRequestGoesTo) {
  const HostCase cases[] = {
      {"https://good.test/x", "good.test"},
      // User information is not the host, on either side of the "@".
      {"https://evil@good.test", "good.test"},
      {"https://good.test@evil.test", "evil.test"},
      {"https://good.test:pw@evil.test/", "evil.test"},
      {"https://good.test%40x@evil.test/", "evil.test"},
      // A backslash: a slash to browsers, part of the user name to libcurl.
      {"https:\\\\evil.test", nullptr, Fault::BadSlashes},
      {"https://good.test\\@evil.test", nullptr, Fault::Backslash},
      {"https://evil.test\\.good.test/v1", nullptr, Fault::Backslash},
      // "#" and "?" end the authority, so what follows is no host.
      {"https://evil.test#@good.test", "evil.test"},
      {"https://evil.test?@good.test", "evil.test"},
      {"https://evil.test#.good.test/v1", "evil.test"},
      // A trailing dot is kept: the same host to DNS, matched by the caller.
      {"https://good.test./", "good.test."},
      {"https://[::1]:8080/x", "[::1]"},
      {"https://[2001:DB8::1]/", "[2001:db8::1]"},
      {"https://[fe80::1%25eth0]/", "[fe80::1]"},
      {"https://[::1/", nullptr, Fault::BadIpv6},
      {"https://[zz]/", nullptr, Fault::BadIpv6},
      // Percent-encoded hosts are decoded; "%" may not survive decoding.
      {"https://%65vil.test/", "evil.test"},
      {"https://Shop%2ETest/", "shop.test"},
      {"https://%25.test/", nullptr, Fault::BadHost},
      {"https://%zz.test/", nullptr, Fault::BadHost},
      {"https://a%2fb.test/", nullptr, Fault::BadHost},
      {"HTTPS://GOOD.Test/A", "good.test"},
      // Numbers: normalised when an IPv4 address, refused when they only look like one.
      {"https://0x7F.1/", "127.0.0.1"},
      {"https://1.2.3/", "1.2.0.3"},
      {"https://256.1.1.1/", nullptr, Fault::BadIpv4},
      {"https://shop.123/", nullptr, Fault::BadIpv4},
      {"https://0x100000000/", nullptr, Fault::BadIpv4},
      {"https://1.2.3.4.5/", nullptr, Fault::BadIpv4},
      {"https://", nullptr, Fault::NoHost},
      {"https://:443/", nullptr, Fault::NoHost},
      {"good.test/x", nullptr, Fault::NoScheme},
      {"//good.test/x", nullptr, Fault::NoScheme},
      {"https:good.test", nullptr, Fault::BadSlashes},
      {"https://bad host.test/", nullptr, Fault::BadHost},
      {"https://a<b.test/", nullptr, Fault::BadHost},
      {"https://good.test:99999/", nullptr, Fault::BadPort},
      {"https://good.test:x/", nullptr, Fault::BadPort},
      {"custom://Host.Example/x", "host.example"},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.text);
    if (c.host) {
      ASSERT_TRUE(u) << c.text << ": " << u.error().detail;
      EXPECT_EQ(u->host, c.host) << c.text;
    } else {
      ASSERT_FALSE(u) << c.text << " read as " << u->host;
      EXPECT_EQ(u.error().fault, c.fault) << c.text;
    }
  }
  EXPECT_FALSE(url::parse(std::string_view("https://good.test\0.evil.test/", 29)));
}

TEST(UrlParse, GivesEveryPart) {
  auto u = url::parse("HTTPS://User:pw@Shop.Test:0443/v1/a?x=1&y=2#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "shop.test");
  EXPECT_EQ(u->written_host, "Shop.Test");
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->path, "/v1/a");
  EXPECT_EQ(u->query, "x=1&y=2");
  EXPECT_TRUE(u->userinfo);
  EXPECT_TRUE(u->fragment);
  EXPECT_EQ(u->text, "https://User:pw@shop.test:443/v1/a?x=1&y=2#top");

  auto plain = url::parse("https://shop.test");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, std::nullopt);
  EXPECT_EQ(plain->path, "/");
  EXPECT_EQ(plain->query, std::nullopt);
  EXPECT_FALSE(plain->userinfo);
  EXPECT_FALSE(plain->fragment);
  EXPECT_EQ(plain->text, "https://shop.test/");
}

TEST(UrlParse, OptionsForTemplatedAndPastedText) {
  const char* templated = "https://api.test/v1/{{ id }}?q={{ q }}";
  EXPECT_FALSE(url::parse(templated));
  auto encoded = url::parse(templated, {.encode = true, .allow_spaces = true});
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->host, "api.test");
  // Spaces are still refused in the host.
  EXPECT_FALSE(url::parse("https://a b.test/", {.encode = true, .allow_spaces = true}));

  EXPECT_EQ(url::parse("https://").error().fault, Fault::NoHost);
  auto empty = url::parse("https://", {.empty_host = true});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->host, "");
}

}  // namespace
